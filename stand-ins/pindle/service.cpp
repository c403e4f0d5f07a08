#include "service.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/sqlite.h"
#include "core/url.h"
#include "rules.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace pindle {

enum class Access { Open, User, Control };

// One row of the routing table. dispatch compares pattern with the request's segments one by one,
// and what stands at each ":" reaches the handler in order as Params.
struct Service::Route {
  std::string method;
  std::vector<std::string> pattern;  // ":" is one path segment handed to the handler
  Access access;
  Handler handler;
};

namespace {

// Empty segments vanish, so "/api//dm/" gives api and dm and matches the same route as "/api/dm".
// Patterns go through the same function, which keeps both sides comparable.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

Service::Route route(std::string method, const std::string& path, Access access, auto handler) {
  return {std::move(method), split_path(path), access, handler};
}

}  // namespace

Reply json_reply(int status, const Json& body) {
  Reply r;
  r.status = status;
  // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
  // and stored text or an error message could then break the answer.
  r.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Reply message_reply(int status, const std::string& message) { return json_reply(status, {{"message", message}}); }

const std::vector<Service::Route>& Service::routes() {
  using A = Access;
  using S = Service;
  // The first row that fits both path and method wins, so a literal must stand before a ":" in the
  // same place. PUT /api/communities/reorder comes before PUT /api/communities/: for this reason;
  // the other way round, "reorder" would be taken for a community id. The table is built once, on
  // the first call, so pointers to its rows stay valid.
  static const std::vector<Route> table = {
      route("POST", "/api/auth/login", A::Open, &S::auth_login),
      route("POST", "/api/auth/verify-device", A::Open, &S::auth_verify_device),
      route("POST", "/api/auth/register", A::Open, &S::auth_register),
      route("GET", "/api/auth/phone/check", A::Open, &S::auth_phone_check),
      route("GET", "/api/auth/invite/validate", A::Open, &S::auth_invite_validate),
      route("POST", "/api/auth/verification/send", A::Open, &S::auth_send_code),

      route("GET", "/api/users/search", A::User, &S::users_search),
      route("GET", "/api/users/:/xp", A::User, &S::user_xp),
      route("GET", "/api/users/:/profile", A::User, &S::user_profile_get),
      route("PUT", "/api/users/:/profile", A::User, &S::user_profile_put),
      route("PUT", "/api/users/:/avatar", A::User, &S::user_avatar_put),
      route("GET", "/api/users/:/account", A::User, &S::user_account_get),
      route("DELETE", "/api/users/:/account", A::User, &S::user_account_delete),
      route("GET", "/api/users/:/security-status", A::User, &S::user_security_status),
      route("GET", "/api/users/:/security-logs", A::User, &S::user_security_logs),
      route("GET", "/api/users/:/devices", A::User, &S::user_devices),
      route("DELETE", "/api/users/:/devices/:", A::User, &S::user_device_delete),
      route("POST", "/api/users/:/sessions", A::User, &S::user_sessions_post),
      route("GET", "/api/users/:/contact", A::User, &S::user_contact),
      route("PUT", "/api/users/:/phone", A::User, &S::user_phone_put),
      route("PUT", "/api/users/:/email", A::User, &S::user_email_put),
      route("POST", "/api/users/:/password/reset-code", A::User, &S::user_reset_code),
      route("PUT", "/api/users/:/password", A::User, &S::user_password_put),
      route("GET", "/api/users/:/friends", A::User, &S::friends_list),
      route("POST", "/api/upload/avatar", A::Open, &S::upload_avatar),
      route("POST", "/api/upload/file", A::User, &S::upload_file),
      route("GET", "/api/upload/team_avatars", A::User, &S::upload_team_avatars),
      route("GET", "/api/oss/presign", A::User, &S::oss_presign),
      route("PUT", "/oss/put/:", A::Open, &S::oss_put),
      route("GET", "/oss/objects/:", A::Open, &S::object_get),

      route("POST", "/api/online-status/heartbeat", A::User, &S::presence_heartbeat),
      route("POST", "/api/online-status/batch", A::User, &S::presence_batch),
      route("POST", "/api/bot/sync", A::User, &S::bot_sync),
      route("POST", "/api/bot/offline", A::Open, &S::bot_offline),

      route("GET", "/api/guilds/user/:", A::User, &S::guilds_of_user),
      route("GET", "/api/communities", A::User, &S::communities_list),
      route("POST", "/api/communities", A::User, &S::community_create),
      route("PUT", "/api/communities/reorder", A::User, &S::communities_reorder),
      route("PUT", "/api/communities/:", A::User, &S::community_update),
      route("DELETE", "/api/communities/:", A::User, &S::community_delete),
      route("DELETE", "/api/communities/:/members/:", A::User, &S::community_member_delete),
      route("GET", "/api/communities/:/members", A::User, &S::community_members),
      route("POST", "/api/communities/:/invite", A::User, &S::community_invite),
      route("POST", "/api/communities/:/bots", A::User, &S::community_bots_add),
      route("PUT", "/api/communities/:/members/:/permission", A::User, &S::community_member_permission),
      route("PUT", "/api/communities/:/members/:/identity-group", A::User, &S::community_member_group),
      route("GET", "/api/communities/:/identity-groups", A::User, &S::identity_groups_list),
      route("POST", "/api/communities/:/identity-groups", A::User, &S::identity_group_create),
      route("PUT", "/api/communities/:/identity-groups/reorder", A::User, &S::identity_groups_reorder),
      route("PUT", "/api/communities/:/identity-groups/:", A::User, &S::identity_group_update),
      route("DELETE", "/api/communities/:/identity-groups/:", A::User, &S::identity_group_delete),
      route("GET", "/api/communities/:/categories", A::User, &S::categories_list),
      route("GET", "/api/communities/:/channels", A::User, &S::channels_list),
      route("POST", "/api/categories", A::User, &S::category_create),
      route("PUT", "/api/categories/:", A::User, &S::category_update),
      route("DELETE", "/api/categories/:", A::User, &S::category_delete),

      route("GET", "/api/channels/unread-batch", A::User, &S::unread_batch),
      route("POST", "/api/channels", A::User, &S::channel_create),
      route("PUT", "/api/channels/:", A::User, &S::channel_update),
      route("DELETE", "/api/channels/:", A::User, &S::channel_delete),
      route("GET", "/api/channels/:/members/check", A::User, &S::channel_members_check),
      route("GET", "/api/channels/:/members", A::User, &S::channel_members_get),
      route("POST", "/api/channels/:/members", A::User, &S::channel_members_add),
      route("DELETE", "/api/channels/:/members/:", A::User, &S::channel_member_delete),
      route("POST", "/api/channels/:/messages", A::User, &S::message_post),
      route("GET", "/api/channels/:/messages", A::User, &S::messages_get),
      route("DELETE", "/api/channels/:/messages", A::User, &S::messages_clear),
      route("DELETE", "/api/channels/:/messages/:", A::User, &S::message_delete),
      route("PUT", "/api/channels/:/messages/:/pin", A::User, &S::message_pin),
      route("PUT", "/api/channels/:/read-status", A::User, &S::channel_read_status),
      route("GET", "/api/channels/:/export", A::User, &S::channel_export),
      route("GET", "/api/messages/sync", A::User, &S::messages_sync),

      route("POST", "/api/friends/dm", A::User, &S::friend_dm),
      route("DELETE", "/api/friends/by_token/:", A::User, &S::friend_delete_by_token),
      route("DELETE", "/api/friends/:/:", A::User, &S::friend_delete),
      route("PUT", "/api/friends/:/:/accept", A::User, &S::friend_request_accept),
      route("POST", "/api/friend-requests", A::User, &S::friend_request_post),
      route("PUT", "/api/friend-requests/reject", A::User, &S::friend_request_reject),
      route("DELETE", "/api/friend-requests/:", A::User, &S::friend_request_cancel),
      route("POST", "/api/blocked-users", A::User, &S::blocked_add),
      route("DELETE", "/api/blocked-users/:", A::User, &S::blocked_remove),
      route("GET", "/api/blocked-users/:", A::User, &S::blocked_list),
      route("GET", "/api/staff", A::User, &S::staff_list),

      route("GET", "/api/notifications/:", A::User, &S::notifications_list),
      route("DELETE", "/api/notifications/:/:", A::User, &S::notification_delete),
      route("DELETE", "/api/notifications/:", A::User, &S::notifications_clear),

      route("GET", "/api/dm/list", A::User, &S::dm_list),
      route("POST", "/api/dm", A::User, &S::dm_create),
      route("POST", "/api/dm/find-or-create", A::User, &S::dm_find_or_create),
      route("GET", "/api/dm/:/members", A::User, &S::dm_members),
      route("PUT", "/api/dm/:/read-status", A::User, &S::channel_read_status),
      route("GET", "/api/groups", A::User, &S::groups_list),
      route("PUT", "/api/groups/:", A::User, &S::group_rename),
      route("DELETE", "/api/groups/:/leave", A::User, &S::group_leave),
      route("DELETE", "/api/groups/:/dissolve", A::User, &S::group_dissolve),

      route("GET", "/api/user/bots", A::User, &S::bots_list),
      route("POST", "/api/user/bots", A::User, &S::bot_create),
      route("PUT", "/api/user/bots/:", A::User, &S::bot_update),
      route("PUT", "/api/user/bots/:/token", A::User, &S::bot_token_reset),
      route("DELETE", "/api/user/bots/:", A::User, &S::bot_delete),
      route("POST", "/api/bot/messages", A::Open, &S::bot_message),
      route("POST", "/api/system/messages", A::Open, &S::system_message),
      route("GET", "/api/harrowen-agents", A::Open, &S::agents_list),
      route("POST", "/api/harrowen-agents/bind", A::Open, &S::agents_bind),
      route("POST", "/api/harrowen-agents/bots/bindings", A::Open, &S::agents_batch_bindings),
      route("GET", "/api/harrowen-agents/bot/:", A::Open, &S::agents_of_bot),
      route("DELETE", "/api/harrowen-agents/:", A::Open, &S::agents_unbind),

      route("GET", "/api/bot-templates", A::User, &S::catalogue_templates),
      route("GET", "/api/bot-templates/categories", A::User, &S::catalogue_template_categories),
      route("GET", "/api/bot-templates/supervisor-categories", A::User, &S::catalogue_supervisor_categories),
      route("GET", "/api/bot-templates/supervisor-package", A::User, &S::catalogue_supervisor_package),
      route("GET", "/api/pindle/knowledge/categories", A::User, &S::catalogue_knowledge_categories),
      route("GET", "/api/pindle/knowledge", A::User, &S::catalogue_knowledge_docs),
      route("GET", "/api/mp/accounts", A::User, &S::mp_accounts_list),
      route("POST", "/api/mp/accounts", A::User, &S::mp_account_create),
      route("DELETE", "/api/mp/accounts/:", A::User, &S::mp_account_delete),
      route("GET", "/api/ai/providers", A::Open, &S::catalogue_providers),
      route("GET", "/api/version", A::Open, &S::catalogue_version),
      route("GET", "/downloads/:", A::Open, &S::package_download),

      route("POST", "/__control/reset", A::Control, &S::control_reset),
      route("POST", "/__control/post", A::Control, &S::control_post),
      route("POST", "/__control/push", A::Control, &S::control_push),
      route("POST", "/__control/faults", A::Control, &S::control_faults_set),
      route("DELETE", "/__control/faults", A::Control, &S::control_faults_clear),
      route("GET", "/__control/log", A::Control, &S::control_log),
      route("GET", "/__control/codes", A::Control, &S::control_codes),
      route("GET", "/__control/rows/:", A::Control, &S::control_rows),
      route("GET", "/__control/peers", A::Control, &S::control_peers),
      route("POST", "/__control/settings", A::Control, &S::control_settings),
  };
  return table;
}

Service::Service(Options options) : opts_(std::move(options)) {}

// Must run before any request, since it opens the store the handlers use. The directories are
// created if they are missing and then limited to the owner.
void Service::open(const std::optional<fs::path>& seed) {
  fs::create_directories(opts_.state_dir);
  fs::create_directories(opts_.state_dir / "objects");
  ::chmod(opts_.state_dir.c_str(), 0700);
  ::chmod((opts_.state_dir / "objects").c_str(), 0700);
  store_.open(opts_.state_dir / "pindle.db");
  // The seed goes only into an empty store, so a restart on the same state directory keeps what
  // was there and ignores the seed.
  if (seed && store_.empty()) {
    // The read is capped at 64 MiB; a file that cannot be read, is not JSON or is not an object
    // stops the start with an exception.
    auto text = ostrel::core::read_file(*seed, 64u << 20);
    if (!text) throw std::runtime_error("cannot read seed " + seed->string());
    auto doc = parse_limited(*text);
    if (!doc || !doc->is_object()) throw std::runtime_error("seed " + seed->string() + " is not a JSON object");
    apply_seed(*doc);
  }
}

// The whole string has to match, so scheme, host and port all count: an entry for port 3000 does
// not admit port 3001.
bool Service::origin_allowed(const std::string& origin) const {
  return std::find(opts_.allowed_origins.begin(), opts_.allowed_origins.end(), origin) != opts_.allowed_origins.end();
}

void Service::add_cors(const ApiRequest& req, Reply& reply) const {
  // Sent even when no allow header follows, because the answer depends on Origin and a cache must
  // not give one origin's answer to another.
  reply.headers.emplace_back("Vary", "Origin");
  std::string origin = req.header("origin");
  if (origin.empty() || !origin_allowed(origin)) return;
  reply.headers.emplace_back("Access-Control-Allow-Origin", origin);
  // These three answer a browser's preflight and mean nothing on other methods. Without
  // Authorization in the list, a browser would not let a page send its token.
  if (req.method == "OPTIONS") {
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    reply.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Bot-Auth");
    reply.headers.emplace_back("Access-Control-Max-Age", "600");
  }
}

// The tokens table holds hashes, so the presented token is hashed and looked up, just as
// issue_token stored it. A missing header, another scheme, an empty token and an unknown one all
// give nullopt. The prefix is compared exactly, case included.
std::optional<Service::Caller> Service::authenticate(const ApiRequest& req) {
  std::string h = req.header("authorization");
  if (!h.starts_with("Bearer ")) return std::nullopt;
  std::string token = h.substr(7);
  if (token.empty()) return std::nullopt;
  std::string hash = ostrel::core::sha256_hex(token);
  auto user = store_.text("SELECT user_id FROM tokens WHERE token_hash = ?1", {hash});
  if (!user) return std::nullopt;
  // The hash goes along so that a handler can tell this session's row from the user's others
  // without holding the token.
  return Caller{*user, hash};
}

// Returns the first fault that fits, so earlier entries win over later ones. The pointer leads
// into faults_, so that list must not change while the request is being handled.
const Fault* Service::match_fault(const ApiRequest& req) {
  for (Fault& f : faults_) {
    // times is a budget: 0 is used up, a positive count drops by one for each match, and a
    // negative one never runs out. With times 2, the first two matching requests are hit and the
    // third passes on to later entries.
    if (f.times == 0) continue;
    if (f.method != "*" && f.method != req.method) continue;
    // A trailing * makes the rest a prefix: "/api/dm*" hits "/api/dm" and "/api/dm/list". Without
    // it the path must be equal. This is the raw request path, not the split one, so a trailing
    // slash counts here.
    bool hit = f.path.ends_with("*") ? req.path.starts_with(f.path.substr(0, f.path.size() - 1)) : req.path == f.path;
    if (!hit) continue;
    if (f.times > 0) --f.times;
    return &f;
  }
  return nullptr;
}

void Service::log_request(const ApiRequest& req, const std::string& user, int status) {
  // The path only: queries carry codes and device ids, bodies passwords and tokens.
  Json entry = {{"method", req.method}, {"path", req.path}, {"status", status}, {"at", now_ms()}};
  if (!req.header("origin").empty()) entry["origin"] = req.header("origin");
  entry["user_id"] = user.empty() ? Json(nullptr) : Json(user);
  request_log_.push_back(std::move(entry));
  // Keeps the latest 2000 entries by dropping the oldest.
  if (request_log_.size() > 2000) request_log_.erase(request_log_.begin());
}

// The origin test comes before routing, so a refused page cannot cause a handler's side effects
// even where the browser would only have hidden the answer. Requests without an Origin, such as
// those of command-line clients, pass.
Reply Service::handle(const ApiRequest& req) {
  std::string origin = req.header("origin");
  if (!origin.empty() && !origin_allowed(origin)) {
    // A page of another origin gets nothing to read and changes nothing.
    Reply r = message_reply(403, "origin not allowed");
    r.headers.emplace_back("Vary", "Origin");
    log_request(req, "", 403);
    return r;
  }
  // A preflight is answered here for any path and reaches neither the routes nor the request log.
  if (req.method == "OPTIONS") {
    Reply r;
    r.status = 204;
    r.content_type.clear();
    add_cors(req, r);
    return r;
  }
  Reply r = dispatch(req);
  add_cors(req, r);
  return r;
}

// Turns one request into one Reply: find the route, pick a fault, authenticate, then run the
// handler in a transaction. Each way out that answers also writes a log entry.
Reply Service::dispatch(const ApiRequest& req) {
  std::vector<std::string> segs = split_path(req.path);
  const Route* found = nullptr;
  Params params;
  // Remembers that some row had this path, whatever its method; that is the difference between 405
  // and 404.
  bool path_known = false;
  for (const Route& rt : routes()) {
    if (rt.pattern.size() != segs.size()) continue;
    Params p;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      // Decoding follows splitting, so an encoded slash stays inside its parameter: a%2Fb is one
      // segment and arrives as a/b. Literal segments are compared undecoded.
      if (rt.pattern[i] == ":")
        p.push_back(ostrel::core::percent_decode(segs[i]));
      else
        ok = rt.pattern[i] == segs[i];
    }
    if (!ok) continue;
    path_known = true;
    // HEAD is a GET without its body; the server leaves the body out.
    if (rt.method != req.method && !(req.method == "HEAD" && rt.method == "GET")) continue;
    found = &rt;
    params = std::move(p);
    break;
  }
  if (found == nullptr || (found->access == Access::Control && !opts_.control)) {
    // A Control route that is switched off was found, so it gives 404, not 405, and looks like a
    // path that does not exist.
    int status = path_known && found == nullptr ? 405 : 404;
    log_request(req, "", status);
    return message_reply(status, status == 404 ? "Not Found" : "Method Not Allowed");
  }

  // Matched before authentication, so a request that then ends in 401 still uses up one of the
  // fault's times.
  const Fault* fault = found->access == Access::Control ? nullptr : match_fault(req);
  Caller caller;
  if (found->access == Access::User) {
    auto c = authenticate(req);
    if (!c) {
      log_request(req, "", 401);
      return message_reply(401, "未登录或登录已过期");
    }
    caller = *c;
  }
  // These faults replace the answer, and the handler does not run, so the state stays as it was. A
  // fault with only a body, a drop or an echo setting does not enter here; the handler runs and
  // the rest is applied further down.
  if (fault != nullptr && (fault->hold || fault->status != 0 || fault->non_json)) {
    Reply r;
    r.hold = fault->hold;
    r.drop_sockets = fault->drop_sockets;
    r.status = fault->status != 0 ? fault->status : 200;
    if (fault->non_json) {
      r.content_type = "text/html; charset=utf-8";
      r.body = "<html><body>stand-in fault: not JSON</body></html>";
    } else {
      r.body = fault->body ? fault->body->dump() : Json{{"message", "stand-in fault"}}.dump();
    }
    // A held request is logged with status 0, because no answer goes out.
    log_request(req, caller.user_id, r.hold ? 0 : r.status);
    return r;
  }

  // Lets a handler see the fault during its run. Every path from here on has to set it back to
  // null, or a later handler would see a pointer that belongs to this request.
  current_fault_ = fault;
  Reply r;
  // One transaction per request: a refusal keeps what the handler recorded (a spent try),
  // a failure leaves nothing half done.
  auto tx = ostrel::core::SqliteTransaction::begin(store_.db());
  if (!tx) {
    current_fault_ = nullptr;
    log_request(req, caller.user_id, 503);
    return message_reply(503, "state busy");
  }
  try {
    // The reply is built before the commit, but its deferred frames run only after dispatch
    // returns, so clients hear of a message once it is stored.
    r = (this->*(found->handler))(req, caller, params);
    if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().message);
  } catch (const HttpError& e) {
    // The refusal becomes a fresh reply, so frames queued before the throw are not sent.
    r = message_reply(e.status, e.what());
    (void)tx->commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pindle-standin: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
    // Also reached when the commit itself fails. Replacing r drops the frames the handler had
    // queued, so no client is told of a message that was not kept.
    r = message_reply(500, "internal error");
  }
  current_fault_ = nullptr;
  // What is left of the fault after a normal run: the answer is genuine, but sockets may be
  // dropped after it or the frames moved behind it.
  if (fault != nullptr) {
    r.drop_sockets = r.drop_sockets || fault->drop_sockets;
    if (fault->echo == "after") r.echo_after = true;
  }
  log_request(req, caller.user_id, r.status);
  return r;
}

// shared rules

bool Service::is_own_bot(const std::string& user_id, const std::string& bot_id) {
  // Both columns must match, so an unknown bot and someone else's bot give the same false.
  return store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1 AND owner_id = ?2", {bot_id, user_id}) > 0;
}

// True for a member and also for the owner of a member bot. Code that needs the id itself to be a
// member has to use bot_in_channel.
bool Service::in_channel(const std::string& channel_id, const std::string& user_id) {
  if (store_.integer("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND member_id = ?2",
                     {channel_id, user_id}) > 0) {
    return true;
  }
  // A bot's owner may read and write where the bot is a member (the page posts as its bots).
  return store_.integer(
             "SELECT COUNT(*) FROM channel_members m JOIN bots b ON b.id = m.member_id "
             "WHERE m.channel_id = ?1 AND b.owner_id = ?2",
             {channel_id, user_id}) > 0;
}

// Looks for the exact id, without the owner rule of in_channel. Nothing here tests for a bot, so
// it works for a user's id as well, and scripted_answer relies on that.
bool Service::bot_in_channel(const std::string& channel_id, const std::string& bot_id) {
  return store_.integer("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?1 AND member_id = ?2",
                        {channel_id, bot_id}) > 0;
}

// Returns the first listed word that occurs anywhere in the content. The comparison is by bytes
// and case-sensitive, so "Spam" in the list does not catch "spam", but "spam" also catches
// "spammer".
std::optional<std::string> Service::refused_word(const std::string& content) {
  Json words = store_.doc("refused_words", Json::array());
  for (const Json& w : words) {
    // Empty entries have to be skipped: find("") succeeds at position 0 and would refuse every
    // message.
    if (w.is_string() && !w.get<std::string>().empty() && content.find(w.get<std::string>()) != std::string::npos) {
      return w.get<std::string>();
    }
  }
  return std::nullopt;
}

// Any type other than bot or system is looked up among users. Each branch has a fallback, so the
// name of an unknown id is never missing.
std::string Service::display_name(const std::string& id, const std::string& type) {
  if (type == "bot") return store_.text("SELECT name FROM bots WHERE id = ?1", {id}).value_or("Bot");
  if (type == "system") return store_.text("SELECT name FROM system_accounts WHERE id = ?1", {id}).value_or("系统通知");
  return store_.text("SELECT username FROM users WHERE id = ?1", {id}).value_or("用户");
}

// The users whose sockets should hear of this channel. A bot has its owner stand in for it, and
// the set removes repeats: one user with two bots in the channel appears once.
std::set<std::string> Service::audience(const std::string& channel_id) {
  std::set<std::string> users;
  for (const Json& r :
       store_.rows("SELECT CASE WHEN m.member_type = 'bot' THEN b.owner_id ELSE m.member_id END "
                   "FROM channel_members m LEFT JOIN bots b ON b.id = m.member_id WHERE m.channel_id = ?1",
                   {channel_id}, {"id"})) {
    // The LEFT JOIN gives NULL for a member bot that has no row in bots; such a member has nobody
    // to notify.
    if (r["id"].is_string()) users.insert(r["id"].get<std::string>());
  }
  return users;
}

void Service::note_sent(const std::string& what, const std::string& id) {
  order_log_.push_back({{"sent", what}, {"id", id}});
  // Keeps the latest 1000 entries.
  if (order_log_.size() > 1000) order_log_.erase(order_log_.begin());
}

// The frame is serialized once for all receivers. It is noted in the order log even if none of the
// users has a socket open.
void Service::send_to_users(const std::set<std::string>& users, const Json& frame) {
  std::string text = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (frame.contains("message_id")) note_sent("frame", id_text(frame["message_id"]));
  // The loop runs over a copy, so a change to peers_ during a send cannot invalidate it; the
  // shared pointers also keep each peer alive.
  auto peers = peers_;
  for (const auto& p : peers) {
    // A socket has no user_id until it registers, and until then it gets no broadcasts.
    if (!p->user_id.empty() && users.contains(p->user_id)) p->send_text(text);
  }
}

void Service::broadcast_later(Reply& reply, const std::set<std::string>& users, Json frame) {
  // Users and frame are captured by value because the handler's locals are gone when this runs.
  // Only this is held by pointer, so Service must outlive the reply.
  reply.deferred.push_back([this, users, frame = std::move(frame)] { send_to_users(users, frame); });
}

// ids

std::string Service::new_user_id() {
  // Draws until an id fits. A leading zero is refused, and so is a reserved pair: 012345 and
  // 129534 are both drawn again. The check is on the table, so ids of deleted users can come back.
  while (true) {
    std::string id = random_digits(6);
    if (id[0] == '0' || has_reserved_pair(id)) continue;
    if (store_.integer("SELECT COUNT(*) FROM users WHERE id = ?1", {id}) == 0) return id;
  }
}

std::string Service::new_bot_id() {
  while (true) {
    std::string id = random_digits(9);
    if (id[0] == '0' || has_reserved_pair(id)) continue;
    if (store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {id}) == 0) return id;
  }
}

std::string Service::new_channel_id() {
  while (true) {
    std::string id = random_digits(12);
    if (id[0] == '0' || has_reserved_pair(id)) continue;
    if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {id}) == 0) return id;
  }
}

std::string Service::new_message_id() {
  while (true) {
    // Seconds since the epoch followed by six random digits: at 1700000000123 ms with 004217 the
    // id is 1700000000004217. Ids from different seconds sort by time; within one second the order
    // is random.
    std::string id = std::to_string(now_ms() / 1000) + random_digits(6);
    if (store_.integer("SELECT COUNT(*) FROM messages WHERE id = ?1", {id}) == 0) return id;
  }
}

std::string Service::new_code(const std::string& target, const std::string& purpose) {
  std::string code = random_digits(6);
  // In milliseconds: 900000 for the purpose "email" and 300000 for any other.
  std::int64_t ttl = purpose == "email" ? 15 * 60'000 : 5 * 60'000;
  // The upsert leaves one code per target and purpose, so asking again makes the earlier code
  // useless and starts a new term.
  store_.exec(
      "INSERT INTO codes(target, purpose, code, expires_at) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(target, purpose) DO UPDATE SET code = excluded.code, expires_at = excluded.expires_at",
      {target, purpose, code, now_ms() + ttl});
  // Stands in for the text message or e-mail: whoever runs the stand-in reads it here.
  std::cout << fmt::format("pindle-standin: code for {} ({}): {}", target, purpose, code) << std::endl;
  return code;
}

// The plain token leaves only through the return value. The table gets its hash, so a token the
// client loses cannot be read back and a new one has to be issued.
std::string Service::issue_token(const std::string& user_id) {
  std::string token = "pt_" + random_hex(24);
  store_.exec("INSERT INTO tokens(token_hash, user_id, created_at) VALUES(?1, ?2, ?3)",
              {ostrel::core::sha256_hex(token), user_id, now_ms()});
  return token;
}

Json Service::user_json(const std::string& user_id) {
  auto u = store_.row("SELECT id, username, email, phone, avatar, bio, status, exp, user_type FROM users WHERE id = ?1",
                      {user_id}, {"id", "username", "email", "phone", "avatar", "bio", "status", "exp:i", "user_type"});
  // An unknown id gives JSON null, so callers must check before reading a field.
  if (!u) return nullptr;
  // Each level spans 100 points: exp 99 is level 1, 100 is level 2 and 250 is level 3.
  // post_message uses the same formula, and the two must stay alike.
  std::int64_t exp = (*u)["exp"].get<std::int64_t>();
  (*u)["level"] = exp / 100 + 1;
  (*u)["name"] = (*u)["username"];
  return *u;
}

std::string Service::object_url(const std::string& name) const { return opts_.base_url + "/oss/objects/" + name; }

// messages

Service::StoredMessage Service::post_message(NewMessage m, Reply& reply, const Fault* fault) {
  // Must run before any write and inside the caller's transaction, because dispatch commits even
  // when an HttpError is thrown. Membership is not checked here; that is for the caller to have
  // done.
  if (auto w = refused_word(m.content)) throw HttpError(400, "内容违规：包含不允许的词");
  std::string id = m.id;
  // A client may choose the id if it has 1 to 64 letters, digits, underscores or hyphens and is
  // still free. Otherwise the message is stored under a new id instead of being refused, so the
  // caller has to use the id in the result.
  bool usable = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }) && store_.integer("SELECT COUNT(*) FROM messages WHERE id = ?1", {id}) == 0;
  if (!usable) id = new_message_id();
  // A fault can make the stored id differ from the one the client sent: "auto" draws a new one,
  // anything else is taken literally, without the checks above.
  if (fault != nullptr && !fault->replace_id.empty()) {
    id = fault->replace_id == "auto" ? new_message_id() : fault->replace_id;
  }
  if (m.sender_name.empty()) m.sender_name = display_name(m.sender_id, m.sender_type);
  StoredMessage out;
  out.id = id;
  out.timestamp = now_ms();
  // Only users earn points, one per message. The total is read back after the update, so a user
  // going from 99 to 100 sees level 2 with this very message.
  if (m.sender_type == "user") {
    store_.exec("UPDATE users SET exp = exp + 1 WHERE id = ?1", {m.sender_id});
    out.sender_xp = store_.integer("SELECT exp FROM users WHERE id = ?1", {m.sender_id});
    out.sender_level = out.sender_xp / 100 + 1;
  }
  // The column and the frame then always hold an array, even if the caller set nothing.
  if (!m.mentioned_ids.is_array()) m.mentioned_ids = Json::array();
  store_.exec(
      "INSERT INTO messages(id, channel_id, sender_id, sender_name, sender_type, content, quoted_id, mentioned_ids, "
      "mentions, timestamp) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {id, m.channel_id, m.sender_id, m.sender_name, m.sender_type, m.content,
       m.quoted_id.empty() ? Value(nullptr) : Value(m.quoted_id), m.mentioned_ids.dump(),
       m.mentions.is_array() ? Value(m.mentions.dump()) : Value(nullptr), out.timestamp});
  std::string avatar;
  // System senders take the second query as well and get "" when no user has their id.
  if (m.sender_type == "bot")
    avatar = store_.text("SELECT avatar_url FROM bots WHERE id = ?1", {m.sender_id}).value_or("");
  else
    avatar = store_.text("SELECT avatar FROM users WHERE id = ?1", {m.sender_id}).value_or("");
  Json frame = {{"type", "message"},
                {"message_id", id},
                {"channel_id", m.channel_id},
                {"sender_id", m.sender_id},
                {"sender_name", m.sender_name},
                {"sender_avatar", avatar},
                {"sender_type", m.sender_type},
                {"content", m.content},
                {"timestamp", out.timestamp},
                {"mentioned_ids", m.mentioned_ids},
                {"mentions", m.mentions.is_array() ? m.mentions : Json::array()}};
  // quoted_id and user_xp are left out when they do not apply, so a client has to test for the
  // key.
  if (!m.quoted_id.empty()) frame["quoted_id"] = m.quoted_id;
  if (m.sender_type == "user") frame["user_xp"] = out.sender_xp;
  out.frame = frame;
  // The audience is fixed now, while the sending waits: someone who joins between the two does not
  // get this frame.
  broadcast_later(reply, audience(m.channel_id), frame);
  // The scripted sender is left out, because its answer comes back through post_message and would
  // otherwise be examined for an answer of its own. The query's frame is queued first, so clients
  // see it before the answer.
  if (m.sender_id != "000031") scripted_answer(m.channel_id, m.content, reply);
  return out;
}

// The logistics account answers every query posted in one of its direct messages.
void Service::scripted_answer(const std::string& channel_id, const std::string& content, Reply& reply) {
  if (!bot_in_channel(channel_id, "000031")) return;
  // Ordinary chat text is not JSON and ends here without an effect; the message itself has already
  // been stored.
  auto q = parse_limited(content);
  if (!q || !q->is_object() || str(*q, "op") != "query" || !q->contains("request_id")) return;
  // request_id is returned unchanged, whatever its JSON type, so the client can pair the result
  // with its query. The query is also echoed whole.
  Json answer = {{"op", "query_result"},
                 {"request_id", (*q)["request_id"]},
                 {"result", {{"status", "in_transit"}, {"query", *q}, {"text", "包裹运输中，预计明天送达"}}}};
  NewMessage m;
  m.channel_id = channel_id;
  m.sender_id = "000031";
  m.sender_type = "user";
  m.content = answer.dump();
  // Shares the query's transaction and Reply, so both messages are kept or lost together and their
  // frames go out in order. The null fault keeps a replace_id from reaching this message.
  post_message(std::move(m), reply, nullptr);
}

// live sync

void Service::socket_opened(const std::shared_ptr<Peer>& peer) { peers_.insert(peer); }

// Erasing a peer that is no longer in the set does nothing, so it may follow drop_all_sockets.
void Service::socket_closed(const std::shared_ptr<Peer>& peer) { peers_.erase(peer); }

// The server polls this to hold an answer back until the frames are written. Closed peers count as
// idle, so a dropped socket does not delay anyone.
bool Service::sockets_busy() const {
  return std::any_of(peers_.begin(), peers_.end(), [](const auto& p) { return p->busy(); });
}

void Service::drop_all_sockets() {
  // The set is emptied before the first close, so whatever a close sets off finds no peers left.
  // The explicit clear is needed because a moved-from set has no specified content.
  auto peers = std::move(peers_);
  peers_.clear();
  for (const auto& p : peers) p->close();
}

// Handles one text frame from a socket. No dispatch surrounds it, so each type does its own checks
// and answers over the same socket.
void Service::socket_frame(const std::shared_ptr<Peer>& peer, const std::string& text) {
  auto frame = parse_limited(text);
  if (!frame || !frame->is_object()) {
    peer->send_text(Json{{"type", "error"}, {"message", "frame is not a JSON object"}}.dump());
    return;
  }
  std::string type = str(*frame, "type");
  if (type == "register") {
    // value gives null for a missing key and id_text turns that into "", so a missing user_id ends
    // as an unknown user. Numbers and texts are both accepted.
    std::string user = id_text(frame->value("user_id", Json()));
    if (store_.integer("SELECT COUNT(*) FROM users WHERE id = ?1", {user}) == 0) {
      peer->send_text(Json{{"type", "error"}, {"message", "unknown user"}}.dump());
      return;
    }
    // From here on broadcasts reach this socket. Registering again replaces the user, while a
    // failed attempt leaves the earlier one in place.
    peer->user_id = user;
    peer->machine_hash = str(*frame, "machine_hash");
    socket_log_.push_back({{"user_id", user}, {"at", now_ms()}});
    if (socket_log_.size() > 1000) socket_log_.erase(socket_log_.begin());
    peer->send_text(Json{{"type", "ack"}, {"for", "register"}, {"user_id", user}}.dump());
    return;
  }
  if (type == "ping") {
    peer->send_text(Json{{"type", "ack"}, {"for", "ping"}}.dump());
    return;
  }
  if (type == "mp_reply") {
    store_.exec(
        "INSERT INTO mp_replies(mp_msg_id, content, error, at) VALUES(?1, ?2, ?3, ?4)",
        {id_text(frame->value("mp_msg_id", Json())), str(*frame, "content"),
         (*frame).contains("error") && !(*frame)["error"].is_null() ? Value((*frame)["error"].dump()) : Value(nullptr),
         now_ms()});
    return;
  }
  if (type == "sync_message") {
    // Echoes message_id, or null without one, so the client can tell which of its messages failed.
    // The lambda returns nothing, which is what allows return refuse(...) in this void function.
    auto refuse = [&](const std::string& why) {
      peer->send_text(Json{
          {"type", "error"},
          {"for", "sync_message"},
          {"message_id", (*frame).value("message_id", Json())},
          {"message",
           why}}.dump());
    };
    if (peer->user_id.empty()) return refuse("socket not registered");
    NewMessage m;
    m.channel_id = id_text(frame->value("channel_id", Json()));
    m.id = id_text(frame->value("message_id", Json()));
    m.content = str(*frame, "content");
    // An absent or empty type means user. The sender may then be left out too, because it is taken
    // from the registration.
    m.sender_type = str(*frame, "sender_type").empty() ? "user" : str(*frame, "sender_type");
    m.sender_id = id_text(frame->value("sender_id", Json()));
    m.sender_name = str(*frame, "sender_name");
    if (frame->contains("mentioned_ids") && (*frame)["mentioned_ids"].is_array())
      m.mentioned_ids = (*frame)["mentioned_ids"];
    if (m.sender_type == "bot") {
      // The bot may be named by sender_id or, if that is empty, by bot_id. It must belong to the
      // registered user and be a member itself, so in_channel, which is also true through another
      // bot, would be too wide here.
      std::string bot = m.sender_id.empty() ? id_text(frame->value("bot_id", Json())) : m.sender_id;
      if (!is_own_bot(peer->user_id, bot)) return refuse("sender is not a bot of the registered user");
      if (!bot_in_channel(m.channel_id, bot)) return refuse("bot is not a member of the channel");
      m.sender_id = bot;
    } else {
      if (m.sender_type != "user") return refuse("unknown sender type");
      // Naming someone else is refused, not silently corrected; after this the sender is the
      // registered user.
      if (!m.sender_id.empty() && m.sender_id != peer->user_id) return refuse("sender is not the registered user");
      m.sender_id = peer->user_id;
      if (!in_channel(m.channel_id, peer->user_id)) return refuse("not a member of the channel");
    }
    if (m.content.empty()) return refuse("empty content");
    // Only collects the deferred frames; it is not sent as an answer.
    Reply r;
    // All checks are done, and the message, the points and a scripted answer now share one
    // transaction. It ends with this block, so it is over before the frames go out.
    try {
      auto tx = ostrel::core::SqliteTransaction::begin(store_.db());
      if (!tx) return refuse("state busy");
      post_message(std::move(m), r, nullptr);
      // On a failed commit the function returns with r.deferred unrun, so nobody is sent a message
      // that was not stored.
      if (auto done = tx->commit(); !done) return refuse("state busy");
    } catch (const HttpError& e) {
      return refuse(e.what());
    } catch (const std::exception& e) {
      // A fault of ours must not end the socket's reader, nor the process.
      std::fprintf(stderr, "pindle-standin: sync_message failed: %s\n", e.what());
      return refuse("internal error");
    }
    // There is no separate ack: the sender belongs to the audience, as a member or as the owner of
    // a member bot, and so receives the message frame as confirmation.
    for (auto& f : r.deferred) f();
    return;
  }
  // Anything else is accepted and ignored, as a real service would log it.
}

}  // namespace pindle
