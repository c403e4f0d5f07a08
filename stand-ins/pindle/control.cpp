// The test control interface under /__control/, served only with --control.
#include "rules.h"
#include "service.h"

#include <fmt/format.h>

namespace pindle {

// Gives tests direct control over the running service: they can wipe and reseed it, post as a
// known sender, push raw text to sockets, script faults and read back logs or table rows. The
// handlers act on the same store_, peers_ and faults_ members as the rest of Service, so a change
// takes effect without a restart. Input they refuse is thrown as HttpError rather than returned. A
// reset clears faults, logs, store and stored objects first and applies a seed last, so seeded
// data lands on a clean base.
Reply Service::control_reset(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  drop_all_sockets();
  faults_.clear();
  request_log_ = Json::array();
  socket_log_ = Json::array();
  order_log_ = Json::array();
  store_.wipe();
  std::error_code ec;
  // Both calls take an error_code, so a missing objects directory gives an end iterator and the
  // loop does not run, and a file that cannot be removed is passed over.
  for (const auto& entry : fs::directory_iterator(opts_.state_dir / "objects", ec)) fs::remove(entry.path(), ec);
  if (body.contains("seed")) {
    if (!body["seed"].is_object()) throw HttpError(400, "seed must be an object");
    apply_seed(body["seed"]);
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::control_post(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  NewMessage m;
  m.sender_id = id_text(body.value("as", Json()));
  m.channel_id = id_text(body.value("channel_id", Json()));
  m.content = str(body, "content");
  m.id = id_text(body.value("id", Json()));
  if (body.contains("mentioned_ids") && body["mentioned_ids"].is_array()) m.mentioned_ids = body["mentioned_ids"];
  // The sender's type comes from the table that holds the id, not from the request. The order
  // matters if an id is in more than one table: bots win over system accounts, and those win over
  // users.
  if (store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {m.sender_id}) > 0)
    m.sender_type = "bot";
  else if (store_.integer("SELECT COUNT(*) FROM system_accounts WHERE id = ?1", {m.sender_id}) > 0)
    m.sender_type = "system";
  else if (store_.integer("SELECT COUNT(*) FROM users WHERE id = ?1", {m.sender_id}) > 0)
    m.sender_type = "user";
  else
    throw HttpError(404, "unknown sender");
  if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {m.channel_id}) == 0)
    throw HttpError(404, "unknown channel");
  // post_message gets r only to collect its deferred work. The answer is built separately in out,
  // so r.deferred must be moved across or that work would be lost with r.
  Reply r;
  StoredMessage s = post_message(std::move(m), r, nullptr);
  Reply out = json_reply(200, {{"id", s.id}, {"timestamp", s.timestamp}, {"frame", s.frame}});
  out.deferred = std::move(r.deferred);
  return out;
}

Reply Service::control_push(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string user = id_text(body.value("user_id", Json()));
  // A string in "text" goes out byte for byte, which lets a test send something that is not valid
  // JSON. Otherwise "frame" is serialised, and with neither key the peers get "{}".
  std::string text = body.contains("text") && body["text"].is_string() ? body["text"].get<std::string>()
                                                                       : body.value("frame", Json::object()).dump();
  int sent = 0;
  // Loops over a copy, so a peer that leaves peers_ during a send cannot invalidate the iterator.
  // A user with two open sockets gets the text twice and counts as 2.
  for (const auto& p : std::set(peers_)) {
    if (p->user_id == user) {
      p->send_text(text);
      ++sent;
    }
  }
  return json_reply(200, {{"sockets", sent}});
}

Reply Service::control_faults_set(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  Fault f;
  f.method = str(body, "method").empty() ? "*" : str(body, "method");
  f.path = str(body, "path");
  if (f.path.empty()) throw HttpError(400, "path required");
  f.status = body.value("status", 0);
  if (body.contains("body")) f.body = body["body"];
  f.hold = body.value("hold", false);
  f.non_json = body.value("non_json", false);
  f.drop_sockets = body.value("drop_sockets", false);
  f.replace_id = str(body, "replace_id");
  f.echo = str(body, "echo");
  f.times = body.value("times", -1);
  // An empty echo is allowed and means the field was not given. The check comes before push_back,
  // so a refused fault never enters the list.
  if (!f.echo.empty() && f.echo != "before" && f.echo != "after") throw HttpError(400, "echo is before or after");
  faults_.push_back(std::move(f));
  return json_reply(200, {{"faults", faults_.size()}});
}

Reply Service::control_faults_clear(const ApiRequest&, const Caller&, const Params&) {
  faults_.clear();
  return json_reply(200, {{"faults", 0}});
}

Reply Service::control_log(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, {{"requests", request_log_}, {"sockets", socket_log_}, {"order", order_log_}});
}

Reply Service::control_codes(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, {{"codes", store_.rows("SELECT target, purpose, code, expires_at FROM codes ORDER BY rowid",
                                                {}, {"target", "purpose", "code", "expires_at:i"})}});
}

Reply Service::control_rows(const ApiRequest&, const Caller&, const Params& p) {
  for (const auto& [name, columns] : Store::tables()) {
    if (name != p[0]) continue;
    // Only names from the fixed table list reach the SQL text.
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    sql += " FROM " + name + " ORDER BY rowid";
    auto st = store_.db().prepare(sql);
    if (!st) throw std::runtime_error(st.error().message);
    Json out = Json::array();
    while (true) {
      // step has three outcomes: an error, true for a row to read, and false at the end. Hence the
      // test on more itself and then on *more.
      auto more = st->step();
      if (!more) throw std::runtime_error(more.error().message);
      if (!*more) break;
      Json row = Json::object();
      for (std::size_t i = 0; i < columns.size(); ++i) {
        int col = static_cast<int>(i);
        if (st->column_is_null(col))
          row[columns[i]] = nullptr;
        else
          row[columns[i]] = st->column_text(col);
      }
      out.push_back(std::move(row));
    }
    return json_reply(200, {{"rows", out}});
  }
  throw HttpError(404, "unknown table");
}

Reply Service::control_settings(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  if (body.contains("challenge_ttl_ms"))
    challenge_ttl_ = std::chrono::milliseconds(body.value("challenge_ttl_ms", 180'000));
  if (body.contains("agents_list_shape")) agents_list_shape_ = str(body, "agents_list_shape");
  // The given list replaces the old one instead of adding to it, so an empty array lifts all
  // refusals. Leaving the key out keeps the present list.
  if (body.contains("refuse_bind_devices")) {
    refuse_bind_devices_.clear();
    for (const Json& d : body["refuse_bind_devices"]) refuse_bind_devices_.insert(id_text(d));
  }
  return json_reply(200, {{"success", true}});
}

}  // namespace pindle
