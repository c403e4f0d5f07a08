// The HTTP surface on the same listener as /ws/chat.
#include "chat.h"
#include "config_values.h"
#include "core/json.h"
#include "core/text.h"
#include "routes.h"
#include "scenario.h"
#include "secrets.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace brindlex {

namespace {

// 8u << 20 is 8,388,608 bytes. The limit is held against the whole request body, so the JSON
// around the content counts too. A body of exactly this size passes, and one byte more gets 413.
constexpr std::size_t kCanvasLimit = 8u << 20;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// What a route function hands back. The coroutine handle() turns it into a standin::Reply: res
// goes out as the answer, possibly altered by scenario switches, while after and hold steer what
// happens to the connection. When hold is set, res is not looked at.
struct Reply {
  Response res;
  std::function<void()> after;  // runs once the answer is written
  bool hold = false;            // never answer (daemon.shutdown=no-answer)
};

// Every answer built here goes through this function, so each one carries a content type and the
// server header. The 11 is Beast's number for HTTP/1.1. No length is set here, which is why
// cut_short has to prepare the payload itself.
Reply make(unsigned status, std::string body, const char* type) {
  Reply r;
  r.res = Response{static_cast<http::status>(status), 11};
  r.res.set(http::field::content_type, type);
  r.res.set(http::field::server, fmt::format("brindlex/{}", kVersion));
  r.res.body() = std::move(body);
  return r;
}
Reply json(unsigned status, const Json& body) { return make(status, ostrel::core::to_compact(body), kJsonType); }
// The common error shape: a short code for programs under "error" and a sentence for people under
// "message".
Reply error(unsigned status, std::string code, std::string message) {
  return json(status, {{"error", std::move(code)}, {"message", std::move(message)}});
}
Reply not_found() { return error(404, "not_found", "no such resource"); }
// Takes the status that auth_status gives, 401 or 403, and picks the matching error code. The
// message is the same for both.
Reply unauthorized(unsigned status = 401) {
  return error(status, status == 403 ? "forbidden" : "unauthorized", "missing or invalid gateway token");
}

// "prefix=value;prefix=value": the value of the longest prefix of `path`.
std::optional<std::string> path_switch(std::string_view name, std::string_view path) {
  // An example with the value "/api=401;/api/config=500": the path /api/config matches both items
  // and gets "500", while /api/tools matches only the first and gets "401". Prefixes are compared
  // as plain text, not by segment, so "/api/s" covers both /api/status and /api/sessions.
  auto v = scenario().find(name);
  if (!v) return std::nullopt;
  std::optional<std::string> best;
  std::size_t best_len = 0;
  for (const std::string& item : split(*v, ';')) {
    std::size_t eq = item.find('=');
    // Items without '=' are skipped. The split is at the first '=', so a value may itself contain
    // '=', but it can't contain ';', which has already ended the item.
    if (eq == std::string::npos) continue;
    std::string_view prefix = ostrel::core::trim(std::string_view(item).substr(0, eq));
    // An empty prefix would match every path, so it is ignored. The >= lets the later of two equal
    // prefixes win.
    if (!prefix.empty() && path.starts_with(prefix) && prefix.size() >= best_len) {
      best = item.substr(eq + 1);
      best_len = prefix.size();
    }
  }
  return best;
}

// `present` tells a request with no Authorization header from one with an unusable header: "Basic
// abc" yields an empty token with present set to true. /api/status depends on that difference. The
// scheme is matched with its exact capitals and one space.
std::string bearer_of(const Request& req, bool& present) {
  auto h = req.find(http::field::authorization);
  present = h != req.end();
  if (!present) return "";
  std::string_view v = h->value();
  if (!v.starts_with("Bearer ")) return "";
  return std::string(ostrel::core::trim(v.substr(7)));
}

// 0 when the request carries an accepted token.
int auth_status(const Gateway& g, const Request& req) {
  bool present = false;
  std::string token = bearer_of(req, present);
  // A missing header, another scheme and a blank token all end here as 401, so check_token only
  // sees text that is not empty.
  if (token.empty()) return 401;
  return g.check_token(token);
}

bool admin_ok(const Gateway& g, const Request& req) {
  auto h = req.find("x-brindlex-admin-token");
  // An unset admin token must refuse everyone. Without this test an empty header would have the
  // same length as the empty token, and comparing zero bytes succeeds.
  if (h == req.end() || g.admin_token.empty()) return false;
  std::string_view given = ostrel::core::trim(h->value());
  // Constant time: the token guards the stop and the pairing codes.
  return given.size() == g.admin_token.size() && CRYPTO_memcmp(given.data(), g.admin_token.data(), given.size()) == 0;
}

// The form in which the session list shows a session. The state and running answers build their
// own objects, so a field added here doesn't appear there.
Json session_json(const Session& s) {
  return {{"session_id", s.id},
          {"session_key", s.key},
          {"agent_alias", s.agent},
          {"created_at", s.created_at},
          {"last_activity", s.last_activity},
          {"message_count", s.message_count}};
}

// Secrets become "***" (set) or "" (unset).
void mask_secrets(Json& v) {
  // Walks the whole tree in place. Arrays are entered so that objects inside them are masked as
  // well; any other value that is not an object ends the recursion.
  if (!v.is_object()) {
    if (v.is_array()) {
      for (Json& e : v) mask_secrets(e);
    }
    return;
  }
  for (auto& [k, e] : v.items()) {
    // The key decides, not the value. Only a string under a secret key is replaced; an object or
    // array under such a key is walked like any other, and its own keys decide again.
    if (is_secret_segment(k) && e.is_string())
      e = e.get<std::string>().empty() ? "" : "***";
    else
      mask_secrets(e);
  }
}

Reply api_config(const Gateway& g) {
  std::string shape = scenario().get("config.shape", "ok");
  if (shape == "not-json") return make(200, "stand-in: configuration unavailable", kTextType);
  // A copy, because g.config holds decrypted secrets that the daemon itself goes on using. Masking
  // comes before the reshaping below, so every shape that returns configuration returns it masked.
  Json c = g.config;
  mask_secrets(c);
  // Clients can count on agents, risk_profiles and providers.models being objects even when the
  // configuration lacks them or has another type there. The shape switches below then remove or
  // move exactly these parts, and the "flat-providers" one relies on models existing.
  for (const char* table : {"agents", "risk_profiles"}) {
    if (!c.contains(table) || !c[table].is_object()) c[table] = Json::object();
  }
  if (!c.contains("providers") || !c["providers"].is_object()) c["providers"] = Json::object();
  if (!c["providers"].contains("models") || !c["providers"]["models"].is_object())
    c["providers"]["models"] = Json::object();
  if (shape == "no-providers")
    c.erase("providers");
  else if (shape == "flat-providers")
    c["providers"] = c["providers"]["models"];
  else if (shape == "no-agents")
    c.erase("agents");
  else if (shape == "no-risk-profiles")
    c.erase("risk_profiles");
  return json(200, c);
}

Reply api_tools(const Gateway& g, const std::map<std::string, std::string>& query) {
  // An empty or absent agent parameter picks a default: "ostrel" when such an agent exists,
  // otherwise the first agent, otherwise an empty name. The answer names the agent that was used.
  std::string agent = query.contains("agent") ? query.at("agent") : "";
  if (agent.empty()) {
    auto all = g.agents();
    agent = std::find(all.begin(), all.end(), "ostrel") != all.end() ? "ostrel" : (all.empty() ? "" : all.front());
  }
  Json tools = Json::array();
  for (const char* name : {"shell", "file_read", "file_write", "ask_user", "send_message_to_peer", "canvas"}) {
    tools.push_back({{"name", name}, {"source", "builtin"}});
  }
  // Only servers from the agent's own bundles count, and of these only the ones in state "ready",
  // so the list can grow or shrink as servers change state. A server "files" with a tool "read" is
  // listed as "files__read".
  std::set<std::string> servers = g.agent_mcp_servers(agent);
  bool any = false;
  if (!scenario().is("tools.hide-mcp", "true")) {
    for (const McpServerView& v : g.mcp->view()) {
      if (!servers.contains(v.name) || v.state != "ready") continue;
      any = true;
      for (const std::string& t : v.tools)
        tools.push_back({{"name", v.name + "__" + t}, {"source", "mcp"}, {"server", v.name}});
    }
  }
  // The two meta tools appear once, however many servers there are, and only if at least one ready
  // server was listed. Hiding the MCP tools therefore hides these too.
  if (any) {
    tools.push_back({{"name", "mcp_resources"}, {"source", "mcp-meta"}});
    tools.push_back({{"name", "mcp_prompts"}, {"source", "mcp-meta"}});
  }
  // Names from the scenario are added as they stand, without a check against those already listed.
  // Blank items, such as the one between the commas in "a,,b", are dropped.
  for (const std::string& extra : split(scenario().get("tools.extra", ""), ',')) {
    std::string e(ostrel::core::trim(extra));
    if (!e.empty()) tools.push_back({{"name", e}, {"source", "stand-in"}});
  }
  return json(200, {{"agent", agent}, {"tools", tools}});
}

Reply api_status(const Gateway& g) {
  Json servers = Json::array();
  // Unlike the tool list, this shows every server that the manager knows, in whatever state, with
  // the number of its tools instead of their names.
  for (const McpServerView& v : g.mcp->view()) {
    servers.push_back({{"name", v.name}, {"state", v.state}, {"tools", v.tools.size()}});
  }
  // Clock is a steady clock, so setting the system time doesn't disturb the uptime. The cast cuts
  // off fractions: 59.9 seconds is reported as 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g.started).count();
  return json(200, {{"status", "ok"},
                    {"version", std::string(kVersion)},
                    {"pid", static_cast<long long>(::getpid())},
                    {"gateway_port", g.opts.port},
                    {"uptime_secs", uptime},
                    {"agents", g.agents()},
                    {"mcp_servers", servers}});
}

// Exchanges a pairing code for a gateway token. No token is asked for here, since a client that
// pairs has none yet; the code in the header is the proof. A header of only spaces counts as
// missing and gets 400, a wrong code 403.
Reply pair(Gateway& g, const Request& req) {
  auto h = req.find("x-pairing-code");
  if (h == req.end() || ostrel::core::trim(h->value()).empty())
    return error(400, "bad_request", "missing X-Pairing-Code");
  if (!g.take_pair_code(std::string(ostrel::core::trim(h->value())))) {
    return json(403, {{"paired", false}, {"error", "invalid_pairing_code"}});
  }
  // The token is issued before the scenario mode is read, so it is issued even when the answer
  // says "paired": false or leaves the token out.
  std::string token = g.issue_token();
  std::string mode = scenario().get("pair.response", "ok");
  if (mode == "no-paired") return json(200, {{"token", token}});
  if (mode == "paired-false") return json(200, {{"paired", false}, {"token", token}});
  if (mode == "no-token") return json(200, {{"paired", true}});
  // Swaps the first three characters of the token for "tok_" and puts spaces around it, so the
  // client receives text that differs from the issued token.
  if (mode == "no-prefix") return json(200, {{"paired", true}, {"token", "  tok_" + token.substr(3) + "  "}});
  if (mode == "not-json") return make(200, "ok", kTextType);
  // "http:503" answers with status 503. Text after the colon that is not a number gives 500. The
  // session delete and abort switches use the same form.
  if (mode.starts_with("http:"))
    return error(ostrel::core::parse_u32(mode.substr(5)).value_or(500), "stand-in", "pairing refused");
  return json(200, {{"paired", true}, {"token", token}});
}

// Serves everything under /api/canvas; the number of path segments selects the list, one canvas or
// its history. The caller has already checked the token and that there are at least two segments.
Reply canvas(Gateway& g, http::verb method, const std::vector<std::string>& parts, const Request& req) {
  if (parts.size() == 2) {
    if (method != http::verb::get) return error(405, "method_not_allowed", "use GET");
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [id, c] : g.canvases) order.emplace_back(c.updated, id);
    // The pairs start with the update counter, so sorting them in reverse puts the most recently
    // updated canvas first. Equal counters fall back to the id, in descending order.
    std::sort(order.rbegin(), order.rend());
    Json ids = Json::array();
    for (const auto& [u, id] : order) ids.push_back(id);
    return json(200, {{"canvases", ids}});
  }
  const std::string& id = parts[2];
  if (!valid_canvas_id(id)) return error(400, "bad_request", "canvas id must be 1-64 of A-Z a-z 0-9 _ -");
  // Looked up once for the history, read and delete branches. A post doesn't need it, because it
  // may name a canvas that doesn't exist yet.
  auto it = g.canvases.find(id);
  if (parts.size() == 4 && parts[3] == "history") {
    if (method != http::verb::get) return error(405, "method_not_allowed", "use GET");
    if (it == g.canvases.end()) return not_found();
    Json frames = Json::array();
    for (const Json& f : it->second.frames) frames.push_back(f);
    return json(200, {{"canvas_id", id}, {"frames", frames}});
  }
  if (parts.size() != 3) return not_found();
  if (method == http::verb::get) {
    // A canvas without frames counts as not found here, while its history answers 200 with an
    // empty list.
    if (it == g.canvases.end() || it->second.frames.empty()) return not_found();
    return json(200, {{"canvas_id", id}, {"frame", it->second.frames.back()}});
  }
  if (method == http::verb::delete_) {
    if (it == g.canvases.end()) return json(404, {{"deleted", false}, {"error", "not_found"}});
    g.canvases.erase(it);
    // Saved after the erase, so that what is written no longer contains the canvas.
    g.save_canvases();
    return json(200, {{"deleted", true}});
  }
  if (method == http::verb::post || method == http::verb::put) {
    if (req.body().size() > kCanvasLimit) return error(413, "payload_too_large", "canvas frames are limited to 8 MiB");
    auto body = parse_outside_json(req.body());
    std::string content;
    std::string type = "html";
    // The [] operator on a non-const object adds a null for an absent key, so a body without
    // "content" fails is_string and falls through to the 400 below.
    if (body && body->is_object() && (*body)["content"].is_string()) {
      content = (*body)["content"].get<std::string>();
      if (body->contains("content_type")) {
        if (!(*body)["content_type"].is_string()) return error(400, "bad_request", "content_type must be a string");
        type = (*body)["content_type"].get<std::string>();
      }
    } else if (body && body->is_array() && !body->empty() && (*body)[0].is_string()) {
      // The array form carries the same two values by position: ["<p>hi</p>", "html"]. With only
      // one element the type stays "html". Elements after the second are ignored.
      content = (*body)[0].get<std::string>();
      if (body->size() > 1) {
        if (!(*body)[1].is_string()) return error(400, "bad_request", "content_type must be a string");
        type = (*body)[1].get<std::string>();
      }
    } else {
      return error(400, "bad_request", "body must be {\"content\":…,\"content_type\":…}");
    }
    static const std::set<std::string> allowed = {"html", "svg", "markdown", "text", "eval"};
    if (!allowed.contains(type))
      return error(400, "bad_request", fmt::format("content_type '{}' is not allowed", type));
    // Only an id that breaks the naming rule yields no frame id, and valid_canvas_id refused those
    // above. The dereference in the next line depends on that check staying in front.
    auto frame_id = g.add_canvas_frame(id, content, type);
    return json(200, {{"ok", true}, {"canvas_id", id}, {"frame_id", *frame_id}});
  }
  return error(405, "method_not_allowed", "use GET, POST, PUT or DELETE");
}

// Serves everything under /api/sessions. The two-segment case must return first, because the code
// after it reads parts[2]. find_session takes a server id or the client's key, so either works in
// the path.
Reply sessions(Gateway& g, http::verb method, const std::vector<std::string>& parts) {
  if (parts.size() == 2) {
    if (method != http::verb::get) return error(405, "method_not_allowed", "use GET");
    std::vector<std::shared_ptr<Session>> all;
    for (const auto& [id, s] : g.sessions) all.push_back(s);
    // The times are compared as text, newest first, so the order is right only while last_activity
    // is kept in a format whose text order is its time order.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->last_activity > b->last_activity; });
    Json list = Json::array();
    for (const auto& s : all) list.push_back(session_json(*s));
    return json(200, {{"sessions", list}});
  }
  // Tested before the lookup, so "running" in this position is the list of busy sessions and not a
  // session's name. A session counts as running as long as it has a turn, which includes one
  // waiting for an approval.
  if (parts.size() == 3 && parts[2] == "running") {
    if (method != http::verb::get) return error(405, "method_not_allowed", "use GET");
    Json list = Json::array();
    for (const auto& [id, s] : g.sessions) {
      if (!s->turn) continue;
      list.push_back({{"session_id", s->id},
                      {"session_key", s->key},
                      {"agent_alias", s->agent},
                      {"turn_id", s->turn->id},
                      {"started_at", s->turn->started_at},
                      {"last_activity", s->last_activity}});
    }
    return json(200, {{"sessions", list}});
  }
  auto s = g.find_session(parts[2]);
  if (parts.size() == 3) {
    if (method != http::verb::delete_) return error(405, "method_not_allowed", "use DELETE");
    std::string mode = scenario().get("sessions.delete", "ok");
    // A forced refusal comes before the existence check, so even an unknown session gets the
    // forced status instead of 404.
    if (mode.starts_with("http:"))
      return error(ostrel::core::parse_u32(mode.substr(5)).value_or(500), "stand-in", "delete refused");
    if (!s) return json(404, {{"deleted", false}, {"error", "not_found"}});
    // Two modes make the answer and the effect differ: "deleted-false" reports a failure, and
    // "keep" reports success while the session stays. Neither one deletes anything.
    if (mode == "deleted-false") return json(200, {{"deleted", false}});
    if (mode != "keep") g.delete_session(s);
    return json(200, {{"deleted", true}});
  }
  if (parts.size() != 4) return not_found();
  if (!s) return error(404, "not_found", fmt::format("no session {}", parts[2]));
  if (parts[3] == "state" && method == http::verb::get) {
    Json turn = s->turn ? Json(s->turn->id) : Json(nullptr);
    return json(200, {{"session_id", s->id},
                      {"state", s->turn ? "running" : "idle"},
                      {"turn_id", turn},
                      {"agent_alias", s->agent},
                      {"message_count", s->message_count},
                      {"last_activity", s->last_activity}});
  }
  if (parts[3] == "messages" && method == http::verb::get) {
    Json list = Json::array();
    // Without a database the answer is still 200, with an empty message list.
    if (g.db) {
      for (const StoredMessage& m : g.db->messages(s->id)) {
        if (!m.visible()) continue;
        list.push_back({{"role", m.role}, {"content", m.content}, {"created_at", m.created_at}});
      }
    }
    return json(200, {{"session_id", s->id}, {"session_persistence", true}, {"messages", list}});
  }
  if (parts[3] == "abort" && method == http::verb::post) {
    std::string mode = scenario().get("abort.status", "auto");
    if (mode.starts_with("http:"))
      return error(ostrel::core::parse_u32(mode.substr(5)).value_or(500), "stand-in", "abort refused");
    // Read before the abort, because the answer tells whether a turn was running when the request
    // came in. A mode other than "auto" or "http:…" changes only the reported status; the abort
    // still takes place.
    bool running = s->turn != nullptr;
    if (running) abort_turn(g, s->turn, true);
    if (mode != "auto") return json(200, {{"status", mode}});
    return json(200, {{"status", running ? "aborted" : "no_active_response"}});
  }
  return error(405, "method_not_allowed", "method not allowed here");
}

Reply shutdown(Gateway& g) {
  std::string mode = scenario().get("daemon.shutdown", "ok");
  if (mode == "no-answer") {
    // This returns before `after` is set, so the client waits for an answer and the daemon keeps
    // running.
    Reply r;
    r.hold = true;
    return r;
  }
  Reply r = json(200, {{"ok", true}, {"status", "shutting_down"}});
  if (mode == "ignore") return r;
  long long delay =
      mode.starts_with("slow:") ? static_cast<long long>(ostrel::core::parse_u64(mode.substr(5)).value_or(0)) : 0;
  // The stop is put in `after` so that the client gets its answer before the shutdown begins.
  // "slow:1500" starts it 1500 ms after the answer; an unreadable number counts as 0 and stops at
  // once.
  r.after = [&g, delay]() {
    if (delay <= 0) return g.request_shutdown("POST /admin/shutdown");
    // The handler holds a copy of the shared pointer, which keeps the timer alive after this
    // function returns. A timer destroyed here would cancel its wait, and the shutdown would start
    // at once instead of after the delay.
    auto t = std::make_shared<asio::steady_timer>(g.io, std::chrono::milliseconds(delay));
    t->async_wait([&g, t](boost::system::error_code) { g.request_shutdown("POST /admin/shutdown (slow)"); });
  };
  return r;
}

// Out of line: inlined into the coroutine that routes, it trips GCC 12's false alarm on
// Asio's coroutine frames.
[[gnu::noinline]] std::optional<Reply> refused_by_table(http::verb m, const std::vector<std::string>& parts) {
  switch (match_route(std::string_view(http::to_string(m)), parts)) {
    case RouteMatch::Unlisted: return not_found();
    case RouteMatch::OtherMethod: return error(405, "method_not_allowed", "not served for this method");
    case RouteMatch::Listed: break;
  }
  return std::nullopt;
}

// Chooses the answer for an ordinary request. It has no suspension point, so on the single io
// thread nothing else changes sessions or canvases between a lookup and its use.
Reply route(Gateway& g, const Request& req, const tcp::endpoint& peer) {
  std::string_view target = req.target();
  std::string path(target.substr(0, target.find('?')));
  std::map<std::string, std::string> query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    for (const std::string& pair : split(target.substr(q + 1), '&')) {
      std::size_t eq = pair.find('=');
      // "a=b=c" gives the key a and the value "b=c", and "flag" alone gives an empty value. A
      // repeated key keeps its last value.
      query[percent_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
    }
  }
  std::vector<std::string> parts;
  // Decoding follows the split, so an encoded slash (%2F) stays inside its segment. Empty segments
  // are dropped: "/api//config/" and "/api/config" give the same parts. Branches that compare
  // `path` still need the exact spelling.
  for (const std::string& seg : split(path, '/')) {
    if (!seg.empty()) parts.push_back(percent_decode(seg));
  }
  // A HEAD is routed as its GET; the server sends the answer's header alone.
  http::verb m = req.method() == http::verb::head ? http::verb::get : req.method();
  // Only what the daemon serves (routes.h); the branches below may answer less.
  if (auto refused = refused_by_table(m, parts)) return std::move(*refused);
  if (path == "/health") {
    if (m != http::verb::get) return error(405, "method_not_allowed", "use GET");
    // Reports "starting" until the configured number of milliseconds has passed since listening
    // began. With the default of 0 there is no such phase. A daemon that is stopping says so
    // first, whatever the delay.
    bool delayed =
        Clock::now() < g.listening_since + std::chrono::milliseconds(scenario().get_int("daemon.health-delay-ms", 0));
    if (g.stopping) return json(503, {{"status", "stopping"}});
    if (delayed || scenario().is("daemon.start", "never-healthy")) return json(503, {{"status", "starting"}});
    return json(200, {{"status", "ok"}});
  }
  if (path == "/pair") return m == http::verb::post ? pair(g, req) : error(405, "method_not_allowed", "use POST");
  if (path == "/admin/shutdown") {
    if (m != http::verb::post) return error(405, "method_not_allowed", "use POST");
    if (!peer.address().is_loopback()) return error(403, "forbidden", "loopback only");
    // Any page the user's browser opens can post to loopback: only the admin token or a
    // paired client's token may stop the daemon.
    if (!admin_ok(g, req) && auth_status(g, req) != 0) {
      return error(401, "unauthorized", "missing or invalid admin or gateway token");
    }
    return shutdown(g);
  }
  if (path == "/admin/paircode" || path == "/admin/reload") {
    if (m != http::verb::post) return error(405, "method_not_allowed", "use POST");
    if (!admin_ok(g, req)) return error(401, "unauthorized", "missing or invalid admin token");
    if (path == "/admin/paircode") {
      // Without a body, or without "new" in it, the codes handed out earlier stay valid. {"new":
      // true} is passed on as invalidate_others, so the fresh code replaces them.
      bool fresh = false;
      if (!req.body().empty()) {
        auto body = parse_outside_json(req.body());
        if (!body || !body->is_object()) return error(400, "bad_request", "body must be a JSON object");
        if (auto n = body->find("new"); n != body->end()) {
          if (!n->is_boolean()) return error(400, "bad_request", "'new' must be a boolean");
          fresh = n->get<bool>();
        }
      }
      return json(200, {{"pairing_code", g.new_pair_code(fresh)}, {"expires_in_secs", 300}});
    }
    std::string mode = scenario().get("reload", "standalone-503");
    if (mode == "ok-200") return json(200, {{"ok", true}});
    if (mode == "401") return error(401, "unauthorized", "stand-in refuses the admin token");
    return make(503,
                "brindlex standalone gateway: no daemon supervisor; /admin/reload cannot reload, restart the process",
                kTextType);
  }
  if (path == "/admin/memory") {
    if (m != http::verb::get) return error(405, "method_not_allowed", "use GET");
    if (!admin_ok(g, req)) return error(401, "unauthorized", "missing or invalid admin token");
    return json(200, {{"turns", Turn::alive},
                      {"sessions", g.sessions.size()},
                      {"sockets", g.sockets.size()},
                      {"canvases", g.canvases.size()}});
  }
  if (path == "/api/status") {
    if (m != http::verb::get) return error(405, "method_not_allowed", "use GET");
    // The status can be read without a token, but a token that is sent must be a good one. That
    // way a client with a stale token learns about it here instead of getting a 200.
    bool present = false;
    bearer_of(req, present);
    if (present) {
      if (int refused = auth_status(g, req); refused != 0) return unauthorized(static_cast<unsigned>(refused));
    }
    return api_status(g);
  }
  if (parts.empty() || parts[0] != "api") return not_found();
  // The one token check for all routes below. api_config, api_tools, sessions and canvas don't
  // check again, so a new branch that needs a token belongs after this line.
  if (int refused = auth_status(g, req); refused != 0) return unauthorized(static_cast<unsigned>(refused));
  if (parts.size() == 2 && parts[1] == "config")
    return m == http::verb::get ? api_config(g) : error(405, "method_not_allowed", "use GET");
  if (parts.size() == 2 && parts[1] == "tools")
    return m == http::verb::get ? api_tools(g, query) : error(405, "method_not_allowed", "use GET");
  if (parts.size() >= 2 && parts[1] == "sessions") return sessions(g, m, parts);
  if (parts.size() >= 2 && parts[1] == "canvas") return canvas(g, m, parts, req);
  return not_found();
}

// The chat socket's row of routes.h; outside the coroutine below, whose frame stays small.
bool socket_listed(std::string_view path) {
  std::vector<std::string> segments;
  for (const std::string& seg : split(path, '/')) {
    if (!seg.empty()) segments.push_back(percent_decode(seg));
  }
  return match_route("WS", segments) == RouteMatch::Listed;
}

// The answer's head promising its whole body, then only its first `sent` bytes and the
// end of the connection: a peer that fails while its answer is read.
standin::Reply cut_short(Response res, std::size_t sent) {
  // Sets Content-Length from the full body before the head is written out. With a 500-byte body
  // and sent = 10, the client is promised 500 bytes, receives 10 and then sees the connection end.
  res.prepare_payload();
  res.keep_alive(false);
  std::string head;
  head += fmt::format("HTTP/1.1 {} {}\r\n", res.result_int(), std::string(res.reason()));
  for (const auto& field : res)
    head += fmt::format("{}: {}\r\n", std::string(field.name_string()), std::string(field.value()));
  head += "\r\n";
  head += res.body().substr(0, std::min(sent, res.body().size()));
  // The upgrade form hands over the raw stream, which allows an answer shorter than its own head
  // promises. The text is moved into the closure because `res` is gone by the time this runs.
  return standin::Reply::upgrade([head = std::move(head)](beast::tcp_stream stream, Request) -> Task<void> {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  });
}

// The scenario's changes to an answer: its status, its body, the charset it names.
void apply_answer_switches(Reply& r, std::string_view path) {
  // A forced status replaces the whole Reply, `after` included, so a forced answer to
  // /admin/shutdown doesn't stop the daemon. The body switches apply only when no status is
  // forced, and only to 2xx answers.
  if (auto forced = path_switch("http.status", path)) {
    r = make(ostrel::core::parse_u32(*forced).value_or(500), R"({"error":"stand-in"})", kJsonType);
  } else if (auto body = path_switch("http.body", path); body && r.res.result_int() / 100 == 2) {
    r.res.body() = *body;
  } else if (auto hex = path_switch("http.body-hex", path); hex && r.res.result_int() / 100 == 2) {
    // Hex text that can't be decoded leaves the original body in place.
    if (auto bytes = standin::hex_bytes(*hex)) r.res.body() = std::move(*bytes);
  }
  if (auto charset = path_switch("http.charset", path)) {
    // Everything from the first ';' on is cut off before the new charset is added: "text/plain;
    // charset=utf-8" with "latin1" becomes "text/plain; charset=latin1". This works on forced
    // answers too.
    std::string type(r.res[http::field::content_type]);
    r.res.set(http::field::content_type, fmt::format("{}; charset={}", type.substr(0, type.find(';')), *charset));
  }
}

// Suspends only the calling coroutine; the io thread goes on serving others. The wait's error is
// ignored, so a cancelled timer simply ends the pause early.
Task<void> pause(Gateway& g, std::chrono::milliseconds d) {
  asio::steady_timer t(g.io, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The path of each request: refresh the scenario, split off upgrades, apply refusal and delay,
// route, alter the answer, record it, and pack it for the server. The delay comes before the
// routing, so a delayed request sees the daemon's state as it is after the wait.
Task<standin::Reply> handle(Gateway& g, Request& req, const tcp::endpoint& peer) {
  scenario().refresh();
  std::string path(req.target().substr(0, req.target().find('?')));
  if (websocket::is_upgrade(req)) {
    if (path == "/ws/chat" && socket_listed(path)) {
      co_return standin::Reply::upgrade([&g](beast::tcp_stream stream, Request upgrade) {
        return serve_chat(g, std::move(stream), std::move(upgrade));
      });
    }
    // An upgrade for any other path gets an ordinary 404, and the connection is closed after it.
    standin::Reply refused = standin::Reply::answer(std::move(not_found().res));
    refused.close = true;
    co_return refused;
  }
  // Health checks are still answered, so the daemon looks alive while other requests are dropped.
  // Upgrades have already been handled above and are not affected.
  if (scenario().is("http.refuse", "true") && path != "/health") co_return standin::Reply::drop();
  if (auto delay = path_switch("http.delay", path)) {
    co_await pause(g, std::chrono::milliseconds(ostrel::core::parse_u64(*delay).value_or(0)));
  }
  Reply r = route(g, req, peer);
  // Held open without an answer for as long as the process lives.
  if (r.hold) co_return standin::Reply::hold();
  apply_answer_switches(r, path);
  bool present = false;
  std::string token = bearer_of(req, present);
  Json headers = Json::object();
  // The record gets a fingerprint in place of the token. A header that is present but unusable is
  // recorded with the fingerprint of an empty string.
  if (present) headers["authorization"] = "Bearer " + fingerprint(token);
  record({{"kind", "http"},
          {"method", std::string(req.method_string())},
          {"path", std::string(req.target())},
          {"headers", headers},
          {"body_bytes", req.body().size()},
          {"status", r.res.result_int()}});
  // The cut comes after the record, which therefore shows the status of the answer, not that its
  // body was cut short.
  auto cut = path_switch("http.cut", path);
  standin::Reply out = cut ? cut_short(std::move(r.res), ostrel::core::parse_u64(*cut).value_or(0))
                           : standin::Reply::answer(std::move(r.res));
  // Must be worked out before r.after is moved from on the next line. Closing the connection keeps
  // a client from sending further requests on it while the daemon goes down.
  out.close = static_cast<bool>(r.after) || g.stopping;
  out.after = std::move(r.after);
  co_return out;
}

}  // namespace

// Compares explicit ASCII ranges, so the result doesn't depend on the locale and bytes above 127
// are refused. The length is counted in bytes: 64 pass, 65 don't.
bool valid_canvas_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The handler keeps a reference to the gateway, so the gateway must outlive the server that calls
// it.
standin::Handler http_handler(Gateway& g) {
  return [&g](Request& req, const tcp::endpoint& peer) { return handle(g, req, peer); };
}

standin::Response http_error_answer(http::status status, std::string_view code, std::string_view message) {
  return error(static_cast<unsigned>(status), std::string(code), std::string(message)).res;
}

RouteMatch match_route(std::string_view method, std::span<const std::string> segments) {
  RouteMatch found = RouteMatch::Unlisted;
  for (const Route& r : kRoutes) {
    std::vector<std::string> want = split(r.path, '/');
    std::erase_if(want, [](const std::string& w) { return w.empty(); });
    if (want.size() != segments.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < want.size() && same; ++i) {
      // A "{name}" segment in the table accepts any text, other segments must be equal. With a row
      // "/a/{id}", the path /a/7 matches and /a/7/b doesn't, because the segment counts differ.
      same = want[i].starts_with('{') || want[i] == segments[i];
    }
    if (!same) continue;
    if (r.method == method) return RouteMatch::Listed;
    // The search goes on after a row that fits in path but not in method, since a later row may
    // list the same path with the wanted method. Only if none does is the result OtherMethod,
    // which becomes a 405.
    found = RouteMatch::OtherMethod;
  }
  return found;
}

// Gives the table that match_route searches as text, one "METHOD path" line per row in table
// order, with placeholders left as written.
std::vector<std::string> route_lines() {
  std::vector<std::string> out;
  for (const Route& r : kRoutes) out.push_back(fmt::format("{} {}", r.method, r.path));
  return out;
}

}  // namespace brindlex
