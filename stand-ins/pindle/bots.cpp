// Bots, their device bindings, and the posts made with a bot's or a service account's token.
#include "rules.h"
#include "service.h"

#include <fmt/format.h>

namespace pindle {

namespace {

// Manages bots, ties a bot to an agent on a device, and posts messages under a bot's or a service
// account's token. A handler reads its input, checks rights, runs SQL through store_ and builds a
// Reply. Routes that change a bot first pass REQUIRE_OWN_BOT, so the bot id in the path must
// belong to the caller. The two posting routes ignore the caller and go by the X-Bot-Auth header,
// then hand a NewMessage to post_message and carry its deferred work over to their own reply.
// Bindings live in their own table, keep a bot on one device, and are dropped when the bot is
// deleted.
const char* kBotColumns = "id, owner_id, name, avatar_url, token, status, create_time, machine_hash, device_name";

}  // namespace

// Expects a row carrying the names that bots_list selects. The id goes out under both bot_id and
// id. The result includes the token, which bots_list can return because it reads just the caller's
// own bots.
Json Service::bot_json(const Json& row) {
  return {{"bot_id", row["id"]},
          {"id", row["id"]},
          {"name", row["name"]},
          {"avatar_url", row["avatar_url"]},
          {"token", row["token"]},
          // The record calls a synced bot "active"; presence calls it "online" (one column holds both).
          {"status", row["status"] == "online" ? Json("active") : row["status"]},
          {"create_time", row["create_time"]},
          {"owner_id", row["owner_id"]}};
}

// Lists the caller's bots grouped by device. The uid parameter must match the caller, and
// machine_hash optionally narrows the list to one device.
Reply Service::bots_list(const ApiRequest& req, const Caller& c, const Params&) {
  if (req.param("uid") != c.user_id) throw HttpError(403, "不能查看其他用户的机器人");
  std::string filter = req.param("machine_hash");
  std::map<std::string, Json> devices;
  // The map sorts by device id, so this vector keeps the order in which devices first appear,
  // which follows create_time. Bots created on d2, d1, d2 give the groups d2, d1, with two bots
  // under d2.
  std::vector<std::string> order;
  // Names are matched to the selected columns by position, so kBotColumns and this list must
  // change together.
  for (const Json& b : store_.rows(
           fmt::format("SELECT {} FROM bots WHERE owner_id = ?1 ORDER BY create_time", kBotColumns), {c.user_id},
           {"id", "owner_id", "name", "avatar_url", "token", "status", "create_time:i", "machine_hash",
            "device_name"})) {
    // Bots without a machine_hash share one group under the empty id. A non-empty filter leaves
    // that group out.
    std::string dev = b["machine_hash"].is_string() ? b["machine_hash"].get<std::string>() : "";
    if (!filter.empty() && dev != filter) continue;
    if (!devices.contains(dev)) {
      // A device counts as online when a current peer has both this user and this hash. The empty
      // id is ruled out here, so the group of deviceless bots reads as offline.
      bool online = std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) {
        return p->user_id == c.user_id && !dev.empty() && p->machine_hash == dev;
      });
      // The group takes its device_name from the oldest bot in it. A different name on a later bot
      // of the same device is ignored.
      devices[dev] = {{"device_id", dev},
                      {"device_name", b["device_name"].is_string() ? b["device_name"] : Json("")},
                      {"machine_status", online ? "online" : "offline"},
                      {"bots", Json::array()}};
      order.push_back(dev);
    }
    devices[dev]["bots"].push_back(bot_json(b));
  }
  Json out = Json::array();
  for (const std::string& d : order) out.push_back(devices[d]);
  return json_reply(200, {{"devices", out}});
}

// The owner is taken from the caller. A user_id in the body is optional and serves just as a
// cross-check, giving 403 when it names someone else.
Reply Service::bot_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string owner = id_text(body.value("user_id", Json()));
  if (!owner.empty() && owner != c.user_id) throw HttpError(403, "不能替其他用户创建机器人");
  std::string name = str(body, "name");
  if (name.empty()) throw HttpError(400, "机器人名称不能为空");
  std::string id = new_bot_id();
  std::string token = "bt_" + random_hex(24);
  // Absent and empty optional fields are both stored as NULL. bots_list relies on this shape when
  // it tests machine_hash and device_name with is_string.
  auto opt = [&](const char* k) { return str(body, k).empty() ? Value(nullptr) : Value(str(body, k)); };
  store_.exec(
      "INSERT INTO bots(id, owner_id, name, avatar_url, token, soul, machine_hash, device_name, knowledge_category, "
      "create_time) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {id, c.user_id, name, str(body, "avatar_url"), token, opt("soul"), opt("machine_hash"), opt("device_name"),
       opt("knowledge_category"), now_ms()});
  // The id and token appear at the top level and again under data, so either place can be read.
  Reply r =
      json_reply(200, {{"bot_id", id}, {"token", token}, {"name", name}, {"data", {{"bot_id", id}, {"token", token}}}});
  broadcast_later(r, {c.user_id}, {{"type", "new_bot"}, {"bot_id", id}, {"uid", c.user_id}});
  return r;
}

// The bot exists (404) and is the caller's (403).
#define REQUIRE_OWN_BOT(bot)                                                    \
  do {                                                                          \
    auto owner = store_.text("SELECT owner_id FROM bots WHERE id = ?1", {bot}); \
    if (!owner) throw HttpError(404, "机器人不存在");                           \
    if (*owner != c.user_id) throw HttpError(403, "这不是你的机器人");          \
  } while (0)

// A field missing from the body stays as it was. An empty name is ignored, while an empty
// avatar_url is written and clears the picture.
Reply Service::bot_update(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_OWN_BOT(p[0]);
  Json body = parse_body(req.body);
  if (body.contains("name") && !str(body, "name").empty())
    store_.exec("UPDATE bots SET name = ?2 WHERE id = ?1", {p[0], str(body, "name")});
  if (body.contains("avatar_url"))
    store_.exec("UPDATE bots SET avatar_url = ?2 WHERE id = ?1", {p[0], str(body, "avatar_url")});
  // Reads the row back so that the reply and the frame carry the stored values, even when the body
  // changed nothing. The ownership check above has already found this row, which is why the result
  // is dereferenced directly.
  auto b = store_.row("SELECT name, avatar_url FROM bots WHERE id = ?1", {p[0]}, {"name", "avatar_url"});
  Reply r = json_reply(200, *b);
  broadcast_later(r, {c.user_id},
                  {{"type", "bot_updated"}, {"bot_id", p[0]}, {"name", (*b)["name"]}, {"uid", c.user_id}});
  return r;
}

// Overwrites the stored token, so bot_message and system_message stop finding the bot under the
// old one and answer 401. The new token is returned to the caller without a broadcast.
Reply Service::bot_token_reset(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_OWN_BOT(p[0]);
  std::string token = "bt_" + random_hex(24);
  store_.exec("UPDATE bots SET token = ?2 WHERE id = ?1", {p[0], token});
  return json_reply(200, {{"token", token}});
}

// Rows that refer to the bot go first, the bot itself last. Messages it sent are left in place;
// messages_sync still returns them, because it joins bots with a LEFT JOIN.
Reply Service::bot_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_OWN_BOT(p[0]);
  store_.exec("DELETE FROM bindings WHERE bot_id = ?1", {p[0]});
  store_.exec("DELETE FROM channel_members WHERE member_id = ?1", {p[0]});
  store_.exec("DELETE FROM community_members WHERE member_id = ?1", {p[0]});
  store_.exec("DELETE FROM bots WHERE id = ?1", {p[0]});
  Reply r = json_reply(200, {{"success", true}});
  broadcast_later(r, {c.user_id}, {{"type", "bot_deleted"}, {"bot_id", p[0]}, {"uid", c.user_id}});
  return r;
}

// Posts as the bot whose token is in the header. The sender's id, type and name come from that
// token's row, not from the body, so a request cannot choose another sender.
Reply Service::bot_message(const ApiRequest& req, const Caller&, const Params&) {
  std::string token = req.header("x-bot-auth");
  // An empty header skips the lookup and ends in the same 401 as an unknown token.
  auto bot =
      token.empty() ? std::nullopt : store_.row("SELECT id, name FROM bots WHERE token = ?1", {token}, {"id", "name"});
  if (!bot) throw HttpError(401, "机器人令牌无效");
  Json body = parse_body(req.body);
  std::string channel = id_text(body.value("channel_id", Json()));
  // An unknown channel gives 404 before membership is looked at, so 403 means that the channel
  // exists but the bot is not in it.
  if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {channel}) == 0) throw HttpError(404, "频道不存在");
  if (!bot_in_channel(channel, (*bot)["id"])) throw HttpError(403, "机器人不在这个频道里");
  NewMessage m;
  m.channel_id = channel;
  m.id = id_text(body.value("id", Json()));
  m.sender_id = (*bot)["id"];
  m.sender_type = "bot";
  m.sender_name = (*bot)["name"];
  m.content = str(body, "content");
  // A value that is not an array is ignored rather than refused.
  if (body.contains("mentioned_ids") && body["mentioned_ids"].is_array()) m.mentioned_ids = body["mentioned_ids"];
  if (m.content.empty()) throw HttpError(400, "消息内容不能为空");
  // Exists to collect the deferred work that post_message adds. The reply sent to the client is
  // built separately below, so that work has to be moved into it or it would be lost with r.
  Reply r;
  // m is given away here. The reply below therefore takes the name from the bot row and the id
  // from s.
  StoredMessage s = post_message(std::move(m), r, current_fault_);
  Reply out = json_reply(200, {{"success", true},
                               {"id", s.id},
                               {"message_id", s.id},
                               {"timestamp", s.timestamp},
                               {"sender_type", "bot"},
                               {"sender_name", (*bot)["name"]}});
  out.deferred = std::move(r.deferred);
  return out;
}

// Accepts a bot's token or a system account's token. Either way the message is stored with
// sender_type "system".
Reply Service::system_message(const ApiRequest& req, const Caller&, const Params&) {
  std::string token = req.header("x-bot-auth");
  if (token.empty()) throw HttpError(401, "缺少 X-Bot-Auth");
  auto bot = store_.text("SELECT id FROM bots WHERE token = ?1", {token});
  auto account = store_.text("SELECT id FROM system_accounts WHERE token = ?1", {token});
  if (!bot && !account) throw HttpError(401, "X-Bot-Auth 无效");
  Json body = parse_body(req.body);
  std::string channel = id_text(body.value("channel_id", Json()));
  if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {channel}) == 0) throw HttpError(404, "频道不存在");
  // Membership is asked of bots. A system account may post to a channel it is not a member of, as
  // long as the channel exists.
  if (bot && !bot_in_channel(channel, *bot)) throw HttpError(403, "机器人不在这个频道里");
  std::string system_id = id_text(body.value("system_id", Json()));
  // A service account posts as itself; a bot's token relays as the named system sender.
  if (account) system_id = *account;
  // Reached with an empty id when a bot's token came without a system_id. For example, an account
  // with id "000007" posts as "000007" whatever the body says, while a bot that names "000005"
  // posts as "000005" and one that names nothing posts as "000002".
  if (system_id.empty()) system_id = "000002";
  NewMessage m;
  m.channel_id = channel;
  m.sender_id = system_id;
  m.sender_type = "system";
  m.content = str(body, "content");
  if (m.content.empty()) throw HttpError(400, "消息内容不能为空");
  Reply r;
  StoredMessage s = post_message(std::move(m), r, current_fault_);
  Reply out =
      json_reply(200, {{"id", s.id}, {"sender_name", display_name(system_id, "system")}, {"sender_type", "system"}});
  out.deferred = std::move(r.deferred);
  return out;
}

// device bindings (asked without a user token by the desktop side)

Reply Service::agents_list(const ApiRequest& req, const Caller&, const Params&) {
  // Tells a missing parameter from an empty one. Missing means every device, while present but
  // empty is refused with 400.
  bool filtered = req.query.contains("machine_hash");
  std::string device = req.param("machine_hash");
  if (filtered && device.empty()) throw HttpError(400, "device_id required");
  // An empty ?1 switches the filter off. The sort by machine_hash is required by the grouping
  // below, and the names list renames machine_hash to device_id by position. The LEFT JOIN keeps a
  // binding whose bot row is gone, with a null bot_name.
  auto rows = store_.rows(
      "SELECT g.agent_id, g.machine_hash, g.device_name, g.bot_id, b.name FROM bindings g "
      "LEFT JOIN bots b ON b.id = g.bot_id WHERE ?1 = '' OR g.machine_hash = ?1 ORDER BY g.machine_hash, g.agent_id",
      {device}, {"agent_id", "device_id", "device_name", "bot_id", "bot_name"});
  Json entries = Json::array();
  Json devices = Json::array();
  for (const Json& r : rows) {
    Json e = {{"id", r["agent_id"]},
              {"agent_id", r["agent_id"]},
              {"binding", {{"bot_id", r["bot_id"]}, {"bot_name", r["bot_name"]}}}};
    // This setting picks between two reply shapes: a flat list where an entry carries its device,
    // or agents nested under their device.
    if (agents_list_shape_ == "array") {
      e["device_id"] = r["device_id"];
      e["device_name"] = r["device_name"];
      entries.push_back(e);
      continue;
    }
    // Compares with the last group alone, which works because the rows arrive sorted by device.
    // Unsorted rows would produce the same device twice.
    if (devices.empty() || devices.back()["device_id"] != r["device_id"]) {
      devices.push_back({{"device_id", r["device_id"]}, {"device_name", r["device_name"]}, {"agents", Json::array()}});
    }
    devices.back()["agents"].push_back(e);
  }
  if (agents_list_shape_ == "array") return json_reply(200, entries);
  // A requested device with no bindings still gets an entry with an empty agents list, but without
  // a device_name. The flat shape returns an empty list instead.
  if (devices.empty() && filtered) devices.push_back({{"device_id", device}, {"agents", Json::array()}});
  return json_reply(200, {{"devices", devices}});
}

// Binds an agent on a device to a bot, replacing earlier bindings of either one on that device.
Reply Service::agents_bind(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string device = str(body, "machine_hash");
  std::string agent = str(body, "agent_id");
  std::string bot = id_text(body.value("bot_id", Json()));
  std::string uid = id_text(body.value("uid", Json()));
  if (device.empty()) throw HttpError(400, "device_id required");
  if (agent.empty()) throw HttpError(400, "agent_id required");
  auto owner = store_.text("SELECT owner_id FROM bots WHERE id = ?1", {bot});
  // uid is optional. When given it must be the bot's owner, and a mismatch gets the same 404 as a
  // bot that does not exist.
  if (!owner || (!uid.empty() && uid != *owner)) throw HttpError(404, "bot not found");
  // A bot may be rebound within its device but not moved to another one. It has to be unbound
  // there first.
  auto elsewhere =
      store_.text("SELECT machine_hash FROM bindings WHERE bot_id = ?1 AND machine_hash != ?2", {bot, device});
  if (elsewhere || refuse_bind_devices_.contains(device)) throw HttpError(403, "bot is bound to another device");
  // Clears both sides so that the pair stays one to one. If agent a holds bot 1 and agent b holds
  // bot 2 on one device, binding a to bot 2 removes both rows and adds a with 2; bot 1 and agent b
  // end up unbound.
  store_.exec("DELETE FROM bindings WHERE bot_id = ?1 OR (machine_hash = ?2 AND agent_id = ?3)", {bot, device, agent});
  store_.exec("INSERT INTO bindings(agent_id, machine_hash, bot_id, device_name, uid) VALUES(?1, ?2, ?3, ?4, ?5)",
              {agent, device, bot, str(body, "device_name"), uid});
  return json_reply(200, {{"success", true}, {"agent_id", agent}, {"bot_id", bot}, {"device_id", device}});
}

// Without machine_hash the agent id is unbound on every device that has it. Removing nothing is
// still a success, with removed at 0.
Reply Service::agents_unbind(const ApiRequest& req, const Caller&, const Params& p) {
  std::string device = req.param("machine_hash");
  store_.exec("DELETE FROM bindings WHERE agent_id = ?1 AND (?2 = '' OR machine_hash = ?2)", {p[0], device});
  return json_reply(200, {{"success", true}, {"removed", store_.changes()}});
}

// Answers with an object keyed by bot id, so a repeated id yields one entry. When bot_ids is
// missing or not an array the object is empty.
Reply Service::agents_batch_bindings(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  std::string device = str(body, "machine_hash");
  Json out = Json::object();
  if (body.contains("bot_ids") && body["bot_ids"].is_array()) {
    for (const Json& v : body["bot_ids"]) {
      std::string bot = id_text(v);
      // With a device given, a bot bound elsewhere is reported as unbound. Unbound entries have no
      // device_id key.
      auto b =
          store_.row("SELECT agent_id, machine_hash FROM bindings WHERE bot_id = ?1 AND (?2 = '' OR machine_hash = ?2)",
                     {bot, device}, {"agent_id", "device_id"});
      out[bot] = b ? Json{{"bound", true}, {"agent_id", (*b)["agent_id"]}, {"device_id", (*b)["device_id"]}}
                   : Json{{"bound", false}, {"agent_id", nullptr}};
    }
  }
  return json_reply(200, out);
}

Reply Service::agents_of_bot(const ApiRequest& req, const Caller&, const Params& p) {
  std::string device = req.param("machine_hash");
  // The device is a preference here, not a filter. The comparison in ORDER BY yields 1 for the
  // matching row and 0 for others, so DESC puts the match first, and a binding on another device
  // is still returned when there is no match.
  auto b = store_.row(
      "SELECT agent_id, machine_hash, device_name FROM bindings WHERE bot_id = ?1 "
      "ORDER BY machine_hash = ?2 DESC LIMIT 1",
      {p[0], device}, {"agent_id", "device_id", "device_name"});
  if (!b)
    return json_reply(200, {{"bound", false}, {"agent_id", nullptr}, {"agent_name", nullptr}, {"device_id", nullptr}});
  std::string agent = (*b)["agent_id"];
  // The alias is what follows the first slash: in "team/coder" the slash is at 4, so the text from
  // 5 on gives "coder". An id without a slash is used whole.
  std::string alias = agent.substr(agent.find('/') == std::string::npos ? 0 : agent.find('/') + 1);
  return json_reply(200, {{"bound", true},
                          {"agent_id", agent},
                          {"agent_name", alias},
                          {"device_id", (*b)["device_id"]},
                          {"device_name", (*b)["device_name"]}});
}

}  // namespace pindle
