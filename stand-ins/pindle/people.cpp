// Accounts, presence, communities, friends, notifications and the catalogue documents.
#include "rules.h"
#include "service.h"

#include <fmt/format.h>

#include <algorithm>

namespace pindle {

namespace {

// Answers the account, community, friend, notification and catalogue requests from the shared
// store_, mostly as one guarded SQL statement and a JSON reply. Handlers for personal data first
// compare the id named in the path, query or body with the caller through self_only; community
// handlers use REQUIRE_COMMUNITY instead, which also looks at role or membership. Both throw
// HttpError, so a handler that gets past its guard may write. Membership, friendship and presence
// rows written by one handler decide what others list or allow. Live-sync messages are attached to
// the Reply with broadcast_later after the rows are written.
void self_only(const std::string& named, const std::string& caller) {
  if (named != caller) throw HttpError(403, "不能访问其他用户的数据");
}

// A missing key or a value that is not an array gives an empty list rather than an error. Entries
// for which id_text gives nothing are dropped; order and duplicates are kept, which
// identity_groups_reorder relies on for its positions.
std::vector<std::string> ids_of(const Json& body, const char* key) {
  std::vector<std::string> out;
  if (body.contains(key) && body[key].is_array()) {
    for (const Json& v : body[key]) {
      if (std::string id = id_text(v); !id.empty()) out.push_back(id);
    }
  }
  return out;
}

// Builds a "contains" pattern in which the user's own wildcards are literal: a_b becomes %a\_b%.
// The query must say ESCAPE '\' for this to work, as users_search does, since SQLite's LIKE has no
// escape character by default.
std::string like_pattern(const std::string& q) {
  std::string out = "%";
  for (char ch : q) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "%";
}

}  // namespace

// users

namespace {

// Levels as the service counts them: eleven titles, the first ten of five levels each,
// level costs growing with the cube of the title's rank; past level 50 the last title.
Json xp_answer(std::int64_t exp) {
  // Indexed by rank, which is level / 5. Levels 0 to 49 use entries 0 to 9, and entry 10 is
  // reached only by the return after the loop.
  static const char* kTitles[] = {"新手", "小虾", "学徒", "匠人", "精英",  "高手",
                                  "大牛", "大师", "宗师", "传奇", "大宗师"};
  // The share of a rank's gap that each of its five levels costs. The shares add up to 1, so a
  // rank costs its gap less what rounding down takes off: 5 + 7 + 10 + 12 + 15 = 49 of 50 for rank
  // 0.
  static const double kShares[] = {0.10, 0.15, 0.20, 0.25, 0.30};
  // Negative experience counts as 0 for the level, while the answer still reports the stored exp.
  std::int64_t left = std::max<std::int64_t>(exp, 0);
  for (int level = 0; level < 50; ++level) {
    const int rank = level / 5;
    const std::int64_t step = rank + 1;
    // Rank 0 gives 1 * 1 * 1 * 50 = 50 and rank 1 gives 2 * 2 * 2 * 50 = 400, so level 5 costs 40
    // where level 0 costs 5.
    const std::int64_t gap = step * step * step * 50;
    const auto cost = static_cast<std::int64_t>(static_cast<double>(gap) * kShares[level % 5]);
    // What is left after paying for the lower levels is the progress inside this one. With exp 30
    // the costs 5, 7 and 10 are paid, 8 remain, and 8 < 12 stops at level 3 with 8 of 12. An exact
    // match pays for the level and moves on, so exp 5 is level 1 with 0.
    if (left < cost) {
      return {{"exp", exp}, {"level", level}, {"title", kTitles[rank]}, {"xp_in_level", left}, {"xp_for_level", cost}};
    }
    left -= cost;
  }
  // All 50 levels are paid for. Both progress numbers are 0, so a client that divides them must
  // treat level 50 as a special case.
  return {{"exp", exp}, {"level", 50}, {"title", kTitles[10]}, {"xp_in_level", 0}, {"xp_for_level", 0}};
}

}  // namespace

Reply Service::user_xp(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  return json_reply(200, xp_answer(store_.integer("SELECT exp FROM users WHERE id = ?1", {c.user_id})));
}

// Has no self_only check, so a signed-in user can look up someone else. That is why the query
// leaves out phone and email, which user_account_get and user_contact give only to their owner.
Reply Service::user_profile_get(const ApiRequest&, const Caller&, const Params& p) {
  auto u = store_.row("SELECT id, username, avatar, bio, status FROM users WHERE id = ?1", {p[0]},
                      {"id", "username", "avatar", "bio", "status"});
  if (!u) throw HttpError(404, "用户不存在");
  return json_reply(200, *u);
}

Reply Service::user_profile_put(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  for (const char* k : {"username", "status", "bio"}) {
    if (body.contains(k) && body[k].is_string()) {
      // A column name cannot be a bound parameter, so it is formatted into the SQL. It must keep
      // coming from the fixed list above, never from the request. Keys that are absent or not
      // strings leave their column as it was.
      store_.exec(fmt::format("UPDATE users SET {} = ?2 WHERE id = ?1", k), {c.user_id, str(body, k)});
    }
  }
  return json_reply(200, {{"success", true}, {"user", user_json(c.user_id)}});
}

Reply Service::user_avatar_put(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  store_.exec("UPDATE users SET avatar = ?2 WHERE id = ?1", {c.user_id, str(body, "avatar")});
  return json_reply(200, {{"avatar", str(body, "avatar")}});
}

Reply Service::user_account_get(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  return json_reply(200, *store_.row("SELECT phone, email FROM users WHERE id = ?1", {c.user_id}, {"phone", "email"}));
}

Reply Service::user_account_delete(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // The six statements all bind the caller's id as ?1. A friendship is stored as two rows, one for
  // each side, so the friends statement matches both columns; otherwise the other person would
  // keep a friend who no longer exists.
  for (const char* sql :
       {"DELETE FROM tokens WHERE user_id = ?1", "DELETE FROM devices WHERE user_id = ?1",
        "DELETE FROM channel_members WHERE member_id = ?1", "DELETE FROM community_members WHERE member_id = ?1",
        "DELETE FROM friends WHERE user_id = ?1 OR friend_id = ?1", "DELETE FROM users WHERE id = ?1"}) {
    store_.exec(sql, {c.user_id});
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::user_security_status(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // A bound phone or e-mail is the second factor that new-device sign-ins can use.
  auto contact = store_.row("SELECT device_check, phone, email FROM users WHERE id = ?1", {c.user_id},
                            {"device_check:i", "phone", "email"});
  // Reads through contact without a check of its own, so it may be called only where contact is
  // known to hold a row. The && in the expression below ensures that.
  auto filled = [&](const char* key) {
    return (*contact)[key].is_string() && !(*contact)[key].get<std::string>().empty();
  };
  // One of three things is enough: a non-zero device_check, a phone or an e-mail. The is_number
  // test keeps a NULL device_check from being read as an integer.
  bool bound =
      contact && (((*contact)["device_check"].is_number() && (*contact)["device_check"].get<std::int64_t>() != 0) ||
                  filled("phone") || filled("email"));
  return json_reply(200, {{"twofa_bound", bound}});
}

Reply Service::user_security_logs(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // Sorting by descending id before the limit keeps the newest 100 entries, newest first.
  Json logs =
      store_.rows("SELECT id, action, created_at FROM security_logs WHERE user_id = ?1 ORDER BY id DESC LIMIT 100",
                  {c.user_id}, {"id:i", "action", "created_at:i"});
  return json_reply(200, {{"logs", logs}});
}

Reply Service::user_devices(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json out = Json::array();
  // The last argument names the result columns by position. A ":i" suffix asks for an integer and
  // is not part of the key, so the value is read back as last_active.
  for (Json d : store_.rows("SELECT machine_hash, device_name, os, last_active FROM devices WHERE user_id = ?1 "
                            "ORDER BY last_active DESC",
                            {c.user_id}, {"machine_hash", "device_name", "os", "last_active:i"})) {
    std::string hash = d["machine_hash"];
    // Sign-ins name the bare machine id, the live socket the device id, which is the bare
    // id with the product suffix ("…_ostrelai"): both are the same installation.
    bool online = std::any_of(peers_.begin(), peers_.end(), [&](const auto& peer) {
      // With the stored hash abc, a peer named abc or abc_ostrelai matches, but abcd does not,
      // because the underscore is part of the prefix. An empty stored hash matches no peer.
      return peer->user_id == c.user_id && !hash.empty() &&
             (peer->machine_hash == hash || peer->machine_hash.starts_with(hash + "_"));
    });
    d["id"] = hash;
    d["device"] = d["device_name"];
    d["is_current"] = online;
    d["online_status"] = online ? "online" : "offline";
    d["brand"] = "";
    d["model"] = "";
    d["ip"] = "127.0.0.1";
    out.push_back(std::move(d));
  }
  return json_reply(200, {{"sessions", out}});
}

Reply Service::user_device_delete(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  store_.exec("DELETE FROM devices WHERE user_id = ?1 AND machine_hash = ?2", {c.user_id, p[1]});
  return json_reply(200, {{"success", true}});
}

Reply Service::user_sessions_post(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  if (str(body, "machine_hash").empty()) throw HttpError(400, "machine_hash required");
  // record_device takes its fields under sign-in names, so the request's "os" has to be passed on
  // as "device_os".
  record_device(c.user_id, {{"machine_hash", str(body, "machine_hash")},
                            {"device_name", str(body, "device_name")},
                            {"device_os", str(body, "os")}});
  return json_reply(200, {{"success", true}});
}

Reply Service::user_contact(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  auto u = *store_.row("SELECT phone, email FROM users WHERE id = ?1", {c.user_id}, {"phone", "email"});
  // The flags are false for NULL and for an empty string alike, so a client need not tell the two
  // apart.
  u["has_phone"] = u["phone"].is_string() && !u["phone"].get<std::string>().empty();
  u["has_email"] = u["email"].is_string() && !u["email"].get<std::string>().empty();
  return json_reply(200, u);
}

Reply Service::user_phone_put(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  // The code is checked against the number in this request, not the one on file, so it must have
  // been made for the same number that is stored next. A refused code leaves both the account and
  // the security log untouched.
  if (!take_code(str(body, "phone"), "phone", str(body, "code"))) throw HttpError(400, "验证码错误或已过期");
  store_.exec("UPDATE users SET phone = ?2 WHERE id = ?1", {c.user_id, str(body, "phone")});
  security_log(c.user_id, "bind_phone");
  return json_reply(200, {{"success", true}});
}

Reply Service::user_email_put(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  // Works like user_phone_put, but with "email" as the purpose. A code made for one purpose is
  // looked up under that purpose, so the word must agree with the one given to new_code.
  if (!take_code(str(body, "email"), "email", str(body, "code"))) throw HttpError(400, "验证码错误或已过期");
  store_.exec("UPDATE users SET email = ?2 WHERE id = ?1", {c.user_id, str(body, "email")});
  security_log(c.user_id, "bind_email");
  return json_reply(200, {{"success", true}});
}

Reply Service::user_reset_code(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // Anything but "email" means phone, so method can hold just these two words. That matters
  // because it is used as a column name in the SQL, as well as the purpose under which
  // user_password_put later looks for the code.
  std::string method = req.param("method") == "email" ? "email" : "phone";
  auto target = store_.text(fmt::format("SELECT {} FROM users WHERE id = ?1", method), {c.user_id});
  if (!target || target->empty()) throw HttpError(400, method == "email" ? "还没有绑定邮箱" : "还没有绑定手机号");
  new_code(*target, method);
  return json_reply(200, {{"success", true}});
}

Reply Service::user_password_put(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json body = parse_body(req.body);
  std::string next = str(body, "new_password");
  // size() counts bytes and both bounds are included, so lengths 6 and 20 pass while 5 and 21 are
  // refused.
  if (next.size() < 6 || next.size() > 20) throw HttpError(400, "密码长度需为6-20位");
  auto u = *store_.row("SELECT password_hash, phone, email FROM users WHERE id = ?1", {c.user_id},
                       {"password_hash", "phone", "email"});
  bool ok = false;
  // A non-empty old password decides the path: if it is wrong, a code in the same request is not
  // tried. An account without a password hash fails this test and has to use a code.
  if (!str(body, "old_password").empty()) {
    ok = u["password_hash"].is_string() && check_password(str(body, "old_password"), u["password_hash"]);
  } else {
    // The request does not say where its code was sent, so the phone is tried first and then the
    // e-mail. The !ok test stops the second attempt once the first has succeeded.
    for (const char* m : {"phone", "email"}) {
      if (!ok && u[m].is_string()) ok = take_code(u[m], m, str(body, "code"));
    }
  }
  if (!ok) throw HttpError(400, "原密码或验证码错误");
  store_.exec("UPDATE users SET password_hash = ?2 WHERE id = ?1", {c.user_id, hash_password(next)});
  security_log(c.user_id, "change_password");
  return json_reply(200, {{"success", true}});
}

// The comparison id = ?1 yields 1 or 0, so sorting it in descending order puts an exact id match
// ahead of the names. Searching for 12 lists user 12 first and then users whose name contains 12,
// at most 20 in all. An empty query returns early, since its pattern would match all names.
Reply Service::users_search(const ApiRequest& req, const Caller&, const Params&) {
  std::string q = req.param("q");
  if (q.empty()) return json_reply(200, Json::array());
  Json out = store_.rows(
      "SELECT id, username, avatar FROM users WHERE id = ?1 OR username LIKE ?2 ESCAPE '\\' "
      "ORDER BY id = ?1 DESC, id LIMIT 20",
      {q, like_pattern(q)}, {"id", "username", "avatar"});
  return json_reply(200, out);
}

// presence

Reply Service::presence_heartbeat(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  // A body without user_id is taken to mean the caller. The field can confirm the caller's
  // identity but not change it, and the write below uses c.user_id anyway.
  self_only(id_text(body.value("user_id", Json(c.user_id))), c.user_id);
  std::string status = str(body, "status").empty() ? "online" : str(body, "status");
  // Keeps a single row for an id: the first heartbeat inserts it and later ones overwrite status
  // and time.
  store_.exec(
      "INSERT INTO presence(id, status, updated_at) VALUES(?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET "
      "status = excluded.status, updated_at = excluded.updated_at",
      {c.user_id, status, now_ms()});
  return json_reply(200, {{"success", true}});
}

// Users and bots share one result object keyed by id, and bots are written second, so an id in
// both lists ends up with the bot's status. Users are read from presence and bots from their own
// table; an id found in neither reads as offline.
Reply Service::presence_batch(const ApiRequest& req, const Caller&, const Params&) {
  Json body = parse_body(req.body);
  Json out = Json::object();
  for (const std::string& id : ids_of(body, "user_ids")) {
    out[id] = store_.text("SELECT status FROM presence WHERE id = ?1", {id}).value_or("offline");
  }
  for (const std::string& id : ids_of(body, "bot_ids")) {
    std::string status = store_.text("SELECT status FROM bots WHERE id = ?1", {id}).value_or("offline");
    // A bot marked "active" is reported as "online", the word used for users. Other stored words
    // pass through unchanged.
    out[id] = status == "active" ? "online" : status;
  }
  return json_reply(200, {{"data", out}});
}

Reply Service::bot_sync(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  self_only(id_text(body.value("uid", Json(c.user_id))), c.user_id);
  for (const std::string& id : ids_of(body, "bot_ids")) {
    // The owner test sits in the WHERE clause, so someone else's bot is passed over without an
    // error. Bots missing from the list keep their status and are not set offline here.
    store_.exec("UPDATE bots SET status = 'online' WHERE id = ?1 AND owner_id = ?2", {id, c.user_id});
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::bot_offline(const ApiRequest& req, const Caller&, const Params&) {
  // Sent as a beacon when the page unloads: no token, any content type.
  Json body = parse_body(req.body);
  std::string uid = id_text(body.value("uid", Json()));
  std::string device = str(body, "machine_hash");
  // Both values are needed because they form the WHERE clause together: only this owner's bots on
  // this device go offline, and those on the owner's other machines stay as they are.
  if (uid.empty() || device.empty()) throw HttpError(400, "uid and machine_hash required");
  store_.exec("UPDATE bots SET status = 'offline' WHERE owner_id = ?1 AND machine_hash = ?2", {uid, device});
  return json_reply(200, {{"success", true}});
}

// communities

namespace {
// Role and level are alternatives: a plain member raised to level 4 through
// community_member_permission counts as an administrator without a change of role. Like the other
// queries given to REQUIRE_COMMUNITY, it takes the community as ?1 and the caller as ?2.
constexpr const char* kIsAdmin =
    "SELECT COUNT(*) FROM community_members WHERE community_id = ?1 AND member_id = ?2 AND "
    "(role IN ('owner', 'admin') OR permission_level >= 4)";
constexpr const char* kIsMember = "SELECT COUNT(*) FROM community_members WHERE community_id = ?1 AND member_id = ?2";
}  // namespace

// Expands inside a handler and uses its store_ and c, so the Caller parameter has to be named c.
// The 404 for an unknown community comes before the 403 for missing rights. The do/while makes it
// one statement, which community_member_delete needs under its unbraced if. The community argument
// is evaluated twice, so it should have no side effects.
#define REQUIRE_COMMUNITY(community, query, text)                                           \
  do {                                                                                      \
    if (store_.integer("SELECT COUNT(*) FROM communities WHERE id = ?1", {community}) == 0) \
      throw HttpError(404, "社区不存在");                                                   \
    if (store_.integer(query, {community, c.user_id}) == 0) throw HttpError(403, text);     \
  } while (0)

Reply Service::guilds_of_user(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // community_id is selected twice on purpose: the reply carries it both as "id" and as
  // "community_id".
  Json out = store_.rows(
      "SELECT community_id, community_id, role, permission_level FROM community_members "
      "WHERE member_id = ?1",
      {c.user_id}, {"id", "community_id", "role", "permission_level:i"});
  return json_reply(200, out);
}

Reply Service::communities_list(const ApiRequest&, const Caller& c, const Params&) {
  Json out = store_.rows(
      "SELECT c.id, c.name, c.avatar, c.owner_id, c.sort_order FROM communities c "
      "JOIN community_members m ON m.community_id = c.id WHERE m.member_id = ?1 ORDER BY c.sort_order, c.id",
      {c.user_id}, {"id", "name", "avatar", "owner_id", "sort_order:i"});
  return json_reply(200, out);
}

Reply Service::community_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string owner = id_text(body.value("owner_id", Json(c.user_id)));
  self_only(owner, c.user_id);
  if (str(body, "name").empty()) throw HttpError(400, "社区名称不能为空");
  std::string id = std::to_string(store_.next("community", 10000001));
  store_.exec("INSERT INTO communities(id, name, avatar, owner_id) VALUES(?1, ?2, ?3, ?4)",
              {id, str(body, "name"), str(body, "avatar"), c.user_id});
  // The creator needs a member row as well as owner_id, because communities_list and the kIsMember
  // and kIsAdmin checks look only at community_members. Without it the owner could neither see nor
  // manage the new community.
  store_.exec(
      "INSERT INTO community_members(community_id, member_id, role, permission_level, joined_at) "
      "VALUES(?1, ?2, 'owner', 5, ?3)",
      {id, c.user_id, now_ms()});
  return json_reply(200, {{"id", id}, {"data", {{"id", id}, {"name", str(body, "name")}}}});
}

Reply Service::community_update(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  if (body.contains("name")) store_.exec("UPDATE communities SET name = ?2 WHERE id = ?1", {p[0], str(body, "name")});
  if (body.contains("avatar"))
    store_.exec("UPDATE communities SET avatar = ?2 WHERE id = ?1", {p[0], str(body, "avatar")});
  return json_reply(200, {{"success", true}});
}

Reply Service::community_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], "SELECT COUNT(*) FROM communities WHERE id = ?1 AND owner_id = ?2",
                    "只有社区所有者可以删除社区");
  // The order matters: messages and channel members are found through the channels table, so they
  // must go before the channels do. The community row itself goes last.
  for (const char* sql :
       {"DELETE FROM messages WHERE channel_id IN (SELECT id FROM channels WHERE community_id = ?1)",
        "DELETE FROM channel_members WHERE channel_id IN (SELECT id FROM channels WHERE community_id = ?1)",
        "DELETE FROM channels WHERE community_id = ?1", "DELETE FROM categories WHERE community_id = ?1",
        "DELETE FROM identity_groups WHERE community_id = ?1", "DELETE FROM community_members WHERE community_id = ?1",
        "DELETE FROM communities WHERE id = ?1"}) {
    store_.exec(sql, {p[0]});
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::community_member_delete(const ApiRequest&, const Caller& c, const Params& p) {
  // People may remove themselves without admin rights; removing someone else needs them. On the
  // first path the community is not looked up either, so leaving an unknown one deletes nothing
  // and still succeeds.
  if (p[1] != c.user_id) REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  store_.exec("DELETE FROM community_members WHERE community_id = ?1 AND member_id = ?2", {p[0], p[1]});
  // Channel membership is stored apart from community membership, so it has to be removed too. The
  // subquery limits this to channels of this community and leaves the person's other channels
  // alone.
  store_.exec(
      "DELETE FROM channel_members WHERE member_id = ?2 AND channel_id IN "
      "(SELECT id FROM channels WHERE community_id = ?1)",
      {p[0], p[1]});
  return json_reply(200, {{"success", true}});
}

Reply Service::communities_reorder(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  if (body.contains("items") && body["items"].is_array()) {
    for (const Json& it : body["items"]) {
      // The new position is stored on the community row, which communities_list sorts by.
      // Communities the caller does not belong to are filtered out by the subquery, so they are
      // skipped without an error.
      store_.exec(
          "UPDATE communities SET sort_order = ?2 WHERE id = ?1 AND id IN "
          "(SELECT community_id FROM community_members WHERE member_id = ?3)",
          {id_text(it.value("id", Json())), std::int64_t{it.value("sort_order", 0)}, c.user_id});
    }
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::community_members(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsMember, "你不在这个社区里");
  Json out = Json::array();
  // A member id can belong to a user or a bot, so both tables are joined and COALESCE takes the
  // name and avatar from whichever has a row. The joins are LEFT joins, so a member without a
  // group, or with neither row, is still listed, with nulls.
  for (Json m : store_.rows(
           "SELECT m.member_id, COALESCE(u.username, b.name), m.role, m.member_type, m.permission_level, "
           "m.identity_group_id, g.color, m.joined_at, COALESCE(u.avatar, b.avatar_url) FROM community_members m "
           "LEFT JOIN users u ON u.id = m.member_id LEFT JOIN bots b ON b.id = m.member_id "
           "LEFT JOIN identity_groups g ON g.id = m.identity_group_id WHERE m.community_id = ?1 ORDER BY m.joined_at",
           {p[0]},
           {"user_id", "username", "role", "user_type", "permission_level:i", "identity_group_id",
            "identity_group_color", "joined_at:i", "avatar"})) {
    m["name"] = m["username"];
    m["online_status"] =
        store_.text("SELECT status FROM presence WHERE id = ?1", {m["user_id"].get<std::string>()}).value_or("offline");
    out.push_back(std::move(m));
  }
  return json_reply(200, {{"data", out}});
}

Reply Service::community_invite(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  std::string name = str(body, "username");
  auto user = store_.text("SELECT id FROM users WHERE username = ?1 OR id = ?1", {name});
  if (!user) throw HttpError(404, "用户不存在");
  // OR IGNORE leaves an existing membership alone, so inviting someone again does not reset their
  // role or join time.
  store_.exec("INSERT OR IGNORE INTO community_members(community_id, member_id, joined_at) VALUES(?1, ?2, ?3)",
              {p[0], *user, now_ms()});
  std::vector<std::string> channels;
  for (const Json& ch : store_.rows("SELECT id FROM channels WHERE community_id = ?1", {p[0]}, {"id"})) {
    store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id) VALUES(?1, ?2)", {ch["id"], *user});
    channels.push_back(ch["id"]);
  }
  std::string code = random_hex(3);
  // 7 * 86'400'000 ms is 604'800'000 ms, seven days from now. The LL suffix forces 64-bit
  // arithmetic, which milliseconds since the epoch need anyway.
  Reply r = json_reply(200, {{"invite_code", code}, {"expire_at", now_ms() + 7 * 86'400'000LL}, {"user_id", *user}});
  // Runs after all channel rows are inserted, so audience is worked out with the new member
  // already in place.
  for (const std::string& ch : channels) {
    broadcast_later(r, audience(ch), {{"type", "member_joined"}, {"channel_id", ch}, {"joined_member_ids", {*user}}});
  }
  return r;
}

Reply Service::community_bots_add(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  std::string bot = id_text(body.value("bot_id", Json()));
  if (!is_own_bot(c.user_id, bot)) throw HttpError(403, "只能添加自己的机器人");
  store_.exec(
      "INSERT OR IGNORE INTO community_members(community_id, member_id, member_type, joined_at) "
      "VALUES(?1, ?2, 'bot', ?3)",
      {p[0], bot, now_ms()});
  // No usable channel ids means all channels of the community, not none, so an empty list in the
  // request has the same effect as leaving it out.
  std::vector<std::string> channels = ids_of(body, "channel_ids");
  if (channels.empty()) {
    for (const Json& ch : store_.rows("SELECT id FROM channels WHERE community_id = ?1", {p[0]}, {"id"}))
      channels.push_back(ch["id"]);
  }
  Reply r = json_reply(200, {{"success", true}});
  for (const std::string& ch : channels) {
    // Skips ids from the request that belong to another community. An unknown channel gives an
    // empty optional, which also differs from p[0], so it is skipped as well.
    if (store_.text("SELECT community_id FROM channels WHERE id = ?1", {ch}) != p[0]) continue;
    store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, 'bot')",
                {ch, bot});
    broadcast_later(r, audience(ch), {{"type", "member_joined"}, {"channel_id", ch}, {"joined_member_ids", {bot}}});
  }
  return r;
}

Reply Service::community_member_permission(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  // Without a level in the body the member gets 2. From 4 upwards kIsAdmin accepts the member, so
  // this call can grant and take away management rights. An id that is not a member matches no row
  // and still answers success.
  store_.exec("UPDATE community_members SET permission_level = ?3 WHERE community_id = ?1 AND member_id = ?2",
              {p[0], p[1], std::int64_t{body.value("permission_level", 2)}});
  return json_reply(200, {{"success", true}});
}

Reply Service::community_member_group(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  std::string group = id_text(body.value("identity_group_id", Json()));
  // A missing or blank group id is stored as NULL, which is how a member is taken out of a group.
  // Both branches are wrapped in Value because the conditional operator needs a common type.
  store_.exec("UPDATE community_members SET identity_group_id = ?3 WHERE community_id = ?1 AND member_id = ?2",
              {p[0], p[1], group.empty() ? Value(nullptr) : Value(group)});
  return json_reply(200, {{"success", true}});
}

Reply Service::identity_groups_list(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsMember, "你不在这个社区里");
  Json out = store_.rows(
      "SELECT id, name, color, sort_order, is_default_bot FROM identity_groups WHERE community_id = ?1 "
      "ORDER BY sort_order, id",
      {p[0]}, {"id", "name", "color", "sort_order:i", "is_default_bot:i"});
  // The column is read as an integer but clients get a boolean. NULL also compares unequal to 1
  // and becomes false.
  for (Json& g : out) g["is_default_bot"] = g["is_default_bot"] == 1;
  return json_reply(200, {{"data", out}});
}

Reply Service::identity_group_create(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  std::string id = std::to_string(store_.next("identity_group", 501));
  // The current number of groups serves as the sort order, which puts the new one at the end: with
  // groups at 0, 1 and 2 it gets 3. If a deletion has led to equal values, identity_groups_list
  // falls back to the id.
  store_.exec("INSERT INTO identity_groups(id, community_id, name, color, sort_order) VALUES(?1, ?2, ?3, ?4, ?5)",
              {id, p[0], str(body, "name"), str(body, "color"),
               store_.integer("SELECT COUNT(*) FROM identity_groups WHERE community_id = ?1", {p[0]})});
  return json_reply(200, {{"data", {{"id", id}, {"name", str(body, "name")}, {"color", str(body, "color")}}}});
}

Reply Service::identity_group_update(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  // A key missing from the body is bound as NULL, and COALESCE then keeps the stored value, so
  // name and color can be changed separately.
  store_.exec(
      "UPDATE identity_groups SET name = COALESCE(?3, name), color = COALESCE(?4, color) "
      "WHERE community_id = ?1 AND id = ?2",
      {p[0], p[1], body.contains("name") ? Value(str(body, "name")) : Value(nullptr),
       body.contains("color") ? Value(str(body, "color")) : Value(nullptr)});
  // changes() reports on the latest statement, so nothing may be executed between it and the
  // UPDATE. SQLite counts matched rows even when the values stay the same, so a 404 means the
  // group is not in this community.
  if (store_.changes() == 0) throw HttpError(404, "身份组不存在");
  return json_reply(200, {{"data", *store_.row("SELECT id, name, color FROM identity_groups WHERE id = ?1", {p[1]},
                                               {"id", "name", "color"})}});
}

Reply Service::identity_group_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  store_.exec("DELETE FROM identity_groups WHERE community_id = ?1 AND id = ?2", {p[0], p[1]});
  // Members must not keep pointing at a deleted group. They stay in the community, now without a
  // group.
  store_.exec(
      "UPDATE community_members SET identity_group_id = NULL WHERE community_id = ?1 AND identity_group_id = ?2",
      {p[0], p[1]});
  return json_reply(200, {{"success", true}});
}

Reply Service::identity_groups_reorder(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  std::int64_t i = 0;
  for (const std::string& id : ids_of(body, "group_ids")) {
    // Positions follow the order of the list: 503, 501 gives 503 position 0 and 501 position 1.
    // Groups left out keep their old number, so a client should send the full list. An id from
    // another community changes nothing but still uses up a position.
    store_.exec("UPDATE identity_groups SET sort_order = ?3 WHERE community_id = ?1 AND id = ?2", {p[0], id, i++});
  }
  return json_reply(200, {{"success", true}});
}

Reply Service::categories_list(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsMember, "你不在这个社区里");
  return json_reply(
      200, store_.rows("SELECT id, community_id, name FROM categories WHERE community_id = ?1 ORDER BY rowid", {p[0]},
                       {"id", "community_id", "name"}));
}

Reply Service::category_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  // The community comes from the body rather than the path here, so the body has to be parsed
  // before the rights check.
  std::string community = id_text(body.value("community_id", Json()));
  REQUIRE_COMMUNITY(community, kIsAdmin, "没有管理这个社区的权限");
  std::string id = std::to_string(store_.next("category", 3001));
  store_.exec("INSERT INTO categories(id, community_id, name) VALUES(?1, ?2, ?3)", {id, community, str(body, "name")});
  return json_reply(200, {{"id", id}, {"data", {{"id", id}, {"name", str(body, "name")}}}});
}

Reply Service::category_update(const ApiRequest& req, const Caller& c, const Params& p) {
  // The path names only the category, so its community is looked up first and the caller's rights
  // are checked against that one.
  std::string community = store_.text("SELECT community_id FROM categories WHERE id = ?1", {p[0]}).value_or("");
  REQUIRE_COMMUNITY(community, kIsAdmin, "没有管理这个社区的权限");
  Json body = parse_body(req.body);
  store_.exec("UPDATE categories SET name = ?2 WHERE id = ?1", {p[0], str(body, "name")});
  return json_reply(200, {{"data", {{"id", p[0]}, {"name", str(body, "name")}}}});
}

Reply Service::category_delete(const ApiRequest&, const Caller& c, const Params& p) {
  std::string community = store_.text("SELECT community_id FROM categories WHERE id = ?1", {p[0]}).value_or("");
  REQUIRE_COMMUNITY(community, kIsAdmin, "没有管理这个社区的权限");
  // Channels outlive their category. They are detached before it is deleted, and channels_list
  // then shows them at the top level.
  store_.exec("UPDATE channels SET category_id = NULL WHERE category_id = ?1", {p[0]});
  store_.exec("DELETE FROM categories WHERE id = ?1", {p[0]});
  return json_reply(200, {{"success", true}});
}

Reply Service::channels_list(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_COMMUNITY(p[0], kIsMember, "你不在这个社区里");
  // The type column is selected twice to fill both "type" and "channel_type". Rows whose kind is
  // not 'channel' are left out.
  auto channels = store_.rows(
      "SELECT id, name, type, type, category_id, allow_bot_at_members, description, community_id FROM channels "
      "WHERE community_id = ?1 AND kind = 'channel' ORDER BY created_at, rowid",
      {p[0]},
      {"id", "name", "type", "channel_type", "category_id", "allow_bot_at_members:i", "description", "community_id"});
  for (Json& ch : channels) ch["allow_bot_at_members"] = ch["allow_bot_at_members"] == 1;
  Json out = Json::array();
  for (Json cat :
       store_.rows("SELECT id, name FROM categories WHERE community_id = ?1 ORDER BY rowid", {p[0]}, {"id", "name"})) {
    cat["type"] = "category";
    cat["channels"] = Json::array();
    // Each channel is copied into the category it names, and the outer query's order is kept
    // inside the category. A category without channels still appears, with an empty array.
    for (const Json& ch : channels) {
      if (ch["category_id"] == cat["id"]) cat["channels"].push_back(ch);
    }
    out.push_back(std::move(cat));
  }
  for (const Json& ch : channels) {
    // Channels with no category, or with one that is not listed, follow the categories at the top
    // level instead of disappearing. With category A, channel x in A and channel y in none, the
    // result is A holding x, then y.
    bool placed = std::any_of(out.begin(), out.end(), [&](const Json& cat) { return ch["category_id"] == cat["id"]; });
    if (!placed) out.push_back(ch);
  }
  return json_reply(200, out);
}

// friends

Reply Service::friends_list(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json out = Json::array();
  // The query reads just the caller's side of each friendship. The inner join drops a friend whose
  // user row no longer exists.
  for (const Json& f :
       store_.rows("SELECT f.id, u.id, u.username, u.avatar FROM friends f JOIN users u ON u.id = f.friend_id "
                   "WHERE f.user_id = ?1 ORDER BY u.id",
                   {c.user_id}, {"friendship_id", "id", "username", "avatar"})) {
    std::string status =
        store_.text("SELECT status FROM presence WHERE id = ?1", {f["id"].get<std::string>()}).value_or("offline");
    // The same friend is given twice, flat and nested under "user", and the id appears as "id",
    // "userId" and "user.id". Only the nested copy carries online_status.
    out.push_back(
        {{"friendship_id", f["friendship_id"]},
         {"id", f["id"]},
         {"userId", f["id"]},
         {"username", f["username"]},
         {"avatar", f["avatar"]},
         {"user", {{"id", f["id"]}, {"username", f["username"]}, {"avatar", f["avatar"]}, {"online_status", status}}}});
  }
  return json_reply(200, out);
}

Reply Service::friend_delete(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // Confirms that the friendship is one of the caller's before the delete below, which goes by id
  // alone. Both rows of a friendship share that id, so one delete ends it for both people.
  auto other = store_.text("SELECT friend_id FROM friends WHERE id = ?1 AND user_id = ?2", {p[1], c.user_id});
  if (!other) throw HttpError(404, "好友关系不存在");
  store_.exec("DELETE FROM friends WHERE id = ?1", {p[1]});
  return json_reply(200, {{"success", true}});
}

Reply Service::friend_delete_by_token(const ApiRequest&, const Caller& c, const Params& p) {
  // Takes the other person's id instead of the friendship id and removes both directions. Unlike
  // friend_delete, it succeeds even if the two were not friends.
  store_.exec("DELETE FROM friends WHERE (user_id = ?1 AND friend_id = ?2) OR (user_id = ?2 AND friend_id = ?1)",
              {c.user_id, p[0]});
  return json_reply(200, {{"success", true}});
}

Reply Service::friend_dm(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string other = id_text(body.value("friend_id", Json()));
  // Friendship is checked from the caller's side only, which is enough because
  // friend_request_accept writes both sides together.
  if (store_.integer("SELECT COUNT(*) FROM friends WHERE user_id = ?1 AND friend_id = ?2", {c.user_id, other}) == 0) {
    throw HttpError(403, "对方还不是你的好友");
  }
  std::string id = ensure_dm(c.user_id, other);
  return json_reply(200, {{"dm_id", id}, {"data", {{"dm_id", id}}}});
}

Reply Service::friend_request_post(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string to = id_text(body.value("to_user_id", Json()));
  if (store_.integer("SELECT COUNT(*) FROM users WHERE id = ?1", {to}) == 0) throw HttpError(404, "用户不存在");
  if (to == c.user_id) throw HttpError(400, "不能添加自己为好友");
  std::string id = std::to_string(store_.next("friend_request", 70001));
  store_.exec("INSERT INTO friend_requests(id, from_id, to_id, message) VALUES(?1, ?2, ?3, ?4)",
              {id, c.user_id, to, str(body, "message")});
  std::string nid = std::to_string(store_.next("notification", 90001));
  // Stored as JSON text in the notification's body. notifications_list parses it and lifts these
  // fields to the top level, so the keys here are what the client sees; request_id is what it
  // needs to accept or reject.
  Json note = {{"type", "friend_request"},
               {"request_id", id},
               {"from_user_id", c.user_id},
               {"from_username", display_name(c.user_id, "user")},
               {"message", str(body, "message")}};
  store_.exec("INSERT INTO notifications(id, user_id, body, created_at) VALUES(?1, ?2, ?3, ?4)",
              {nid, to, note.dump(), now_ms()});
  return json_reply(200, {{"id", id}, {"request_id", id}});
}

Reply Service::friend_request_cancel(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(req.param("from_uid"), c.user_id);
  // Only a pending request of the caller's own can be withdrawn. One already accepted or rejected
  // stays, and the reply is success in either case.
  store_.exec("DELETE FROM friend_requests WHERE id = ?1 AND from_id = ?2 AND status = 'pending'", {p[0], c.user_id});
  return json_reply(200, {{"success", true}});
}

Reply Service::friend_request_accept(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  // The request must be addressed to the caller and still be pending, so accepting it a second
  // time, or after a rejection, answers 404 and creates no second friendship.
  auto from = store_.text("SELECT from_id FROM friend_requests WHERE id = ?1 AND to_id = ?2 AND status = 'pending'",
                          {p[1], c.user_id});
  if (!from) throw HttpError(404, "好友请求不存在");
  store_.exec("UPDATE friend_requests SET status = 'accepted' WHERE id = ?1", {p[1]});
  std::string fid = std::to_string(store_.next("friendship", 40001));
  // Writes one row for each direction under the same friendship id: for users 7 and 9 the pairs
  // (7, 9) and (9, 7). Queries can then filter on user_id alone, and friend_delete can remove both
  // rows by id.
  store_.exec("INSERT OR IGNORE INTO friends(id, user_id, friend_id) VALUES(?1, ?2, ?3), (?1, ?3, ?2)",
              {fid, c.user_id, *from});
  std::string dm = ensure_dm(c.user_id, *from);
  Reply r = json_reply(200, {{"success", true}, {"dm_id", dm}});
  broadcast_later(r, {c.user_id, *from}, {{"type", "new_dm"}, {"dm_id", dm}});
  return r;
}

Reply Service::friend_request_reject(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  self_only(id_text(body.value("uid", Json())), c.user_id);
  // The row is kept with a new status rather than deleted, and friend_request_accept no longer
  // finds it because it looks for pending ones.
  store_.exec("UPDATE friend_requests SET status = 'rejected' WHERE id = ?1 AND to_id = ?2",
              {id_text(body.value("request_id", Json())), c.user_id});
  return json_reply(200, {{"success", true}});
}

Reply Service::blocked_add(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  self_only(id_text(body.value("user_id", Json())), c.user_id);
  // Blocking the same person twice is harmless, as OR IGNORE skips the second row. The block goes
  // one way, from the caller to the named user.
  store_.exec("INSERT OR IGNORE INTO blocked(user_id, blocked_id) VALUES(?1, ?2)",
              {c.user_id, id_text(body.value("blocked_user_id", Json()))});
  return json_reply(200, {{"success", true}});
}

Reply Service::blocked_remove(const ApiRequest& req, const Caller& c, const Params& p) {
  self_only(req.param("user_id"), c.user_id);
  store_.exec("DELETE FROM blocked WHERE user_id = ?1 AND blocked_id = ?2", {c.user_id, p[0]});
  return json_reply(200, {{"success", true}});
}

Reply Service::blocked_list(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  return json_reply(200,
                    store_.rows("SELECT u.id, u.username, u.avatar FROM blocked k JOIN users u ON u.id = k.blocked_id "
                                "WHERE k.user_id = ?1",
                                {c.user_id}, {"id", "username", "avatar"}));
}

Reply Service::staff_list(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, store_.doc("staff", Json::array()));
}

// notifications

Reply Service::notifications_list(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  Json out = Json::array();
  for (const Json& n :
       store_.rows("SELECT id, body, created_at FROM notifications WHERE user_id = ?1 ORDER BY created_at DESC",
                   {c.user_id}, {"id", "body:j", "created_at:i"})) {
    // The ":j" suffix on body asks for parsed JSON. If the result is not an object, an empty one
    // is used, so the assignments that follow always have an object to write to.
    Json e = n["body"].is_object() ? n["body"] : Json::object();
    // Set after the body is copied, so the row's own id and time replace any fields of the same
    // name inside it.
    e["id"] = n["id"];
    e["created_at"] = n["created_at"];
    out.push_back(std::move(e));
  }
  return json_reply(200, out);
}

Reply Service::notification_delete(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  store_.exec("DELETE FROM notifications WHERE user_id = ?1 AND id = ?2", {c.user_id, p[1]});
  return json_reply(200, {{"success", true}});
}

Reply Service::notifications_clear(const ApiRequest&, const Caller& c, const Params& p) {
  self_only(p[0], c.user_id);
  store_.exec("DELETE FROM notifications WHERE user_id = ?1", {c.user_id});
  return json_reply(200, {{"success", true}});
}

// catalogue documents and mini-program accounts

Reply Service::catalogue_templates(const ApiRequest& req, const Caller&, const Params&) {
  Json all = store_.doc("bot_templates", Json::array());
  std::string category = req.param("category");
  Json out = Json::array();
  for (const Json& t : all) {
    // No category in the query means all templates; otherwise the category must match exactly.
    if (category.empty() || str(t, "category") == category) out.push_back(t);
  }
  return json_reply(200, {{"templates", out}});
}

Reply Service::catalogue_template_categories(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, {{"categories", store_.doc("template_categories", Json::array())}});
}

Reply Service::catalogue_supervisor_categories(const ApiRequest&, const Caller&, const Params&) {
  Json out = Json::array();
  Json all = store_.doc("supervisor_packages", Json::object());
  // The document is an object whose keys are the categories. It is held in a named variable
  // because items() refers to it instead of copying it. A package without a name is listed under
  // its key.
  for (const auto& [key, pkg] : all.items()) {
    out.push_back({{"category", key}, {"name", pkg.value("name", key)}, {"descr", pkg.value("descr", "")}});
  }
  return json_reply(200, {{"categories", out}});
}

Reply Service::catalogue_supervisor_package(const ApiRequest& req, const Caller&, const Params&) {
  Json all = store_.doc("supervisor_packages", Json::object());
  std::string category = req.param("category");
  if (!all.contains(category)) throw HttpError(404, "没有这个主管包");
  Json pkg = all[category];
  // The category exists only as the key in the document, so it is added to the copy that is sent.
  pkg["category"] = category;
  return json_reply(200, pkg);
}

Reply Service::catalogue_knowledge_categories(const ApiRequest&, const Caller&, const Params&) {
  return json_reply(200, {{"data", store_.doc("knowledge_categories", Json::array())}});
}

Reply Service::catalogue_knowledge_docs(const ApiRequest& req, const Caller&, const Params&) {
  Json out = Json::array();
  Json docs = store_.doc("knowledge_docs", Json::array());
  for (const Json& d : docs) {
    // Needs an exact match on category. There is no "all" case for a missing parameter as in
    // catalogue_templates.
    if (str(d, "category") == req.param("category")) out.push_back(d);
  }
  return json_reply(200, {{"data", out}});
}

Reply Service::mp_accounts_list(const ApiRequest& req, const Caller& c, const Params&) {
  self_only(req.param("uid"), c.user_id);
  // Leaves out app_secret, token and encoding_aes_key. The last two are returned when the account
  // is created, so a client has to keep them from that reply.
  Json items = store_.rows("SELECT slug, name, status, appid, bot_id, callback_url FROM mp_accounts WHERE uid = ?1",
                           {c.user_id}, {"slug", "name", "status", "appid", "bot_id", "callback_url"});
  return json_reply(200, {{"items", items}});
}

Reply Service::mp_account_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  self_only(id_text(body.value("uid", Json())), c.user_id);
  std::string bot = id_text(body.value("bot_id", Json()));
  // The bot is optional, but one that is named must belong to the caller.
  if (!bot.empty() && !is_own_bot(c.user_id, bot)) throw HttpError(403, "这不是你的机器人");
  std::string slug = "mp" + random_hex(6);
  std::string token = str(body, "token").empty() ? random_hex(8) : str(body, "token");
  std::string aes =
      str(body, "encoding_aes_key").empty() ? random_hex(21).substr(0, 43) : str(body, "encoding_aes_key");
  // The random slug identifies the account in its callback address and is also the key for
  // deleting it. The full address is stored, so it keeps the base URL that was in force at
  // creation.
  std::string callback = opts_.base_url + "/mp/callback/" + slug;
  store_.exec(
      "INSERT INTO mp_accounts(slug, uid, name, appid, app_secret, token, encoding_aes_key, bot_id, callback_url) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {slug, c.user_id, str(body, "name"), str(body, "appid"), str(body, "app_secret"), token, aes, bot, callback});
  return json_reply(200, {{"slug", slug}, {"callback_url", callback}, {"token", token}, {"encoding_aes_key", aes}});
}

Reply Service::mp_account_delete(const ApiRequest&, const Caller& c, const Params& p) {
  store_.exec("DELETE FROM mp_accounts WHERE slug = ?1 AND uid = ?2", {p[0], c.user_id});
  // An unknown slug and one owned by somebody else both change no row and get the same 404.
  if (store_.changes() == 0) throw HttpError(404, "公众号不存在");
  return json_reply(200, {{"success", true}});
}

Reply Service::catalogue_providers(const ApiRequest&, const Caller&, const Params&) {
  // This is the document that add_local_model rewrites at start, so a local model appears first
  // here.
  return json_reply(200, {{"providers", store_.doc("providers", Json::array())}});
}

Reply Service::catalogue_version(const ApiRequest& req, const Caller&, const Params&) {
  Json v = store_.doc("version", Json::object());
  // A version document counts as a release only if it has a "version" key. A store without the
  // document gets the empty default and so answers 404 too.
  if (!v.contains("version")) throw HttpError(404, "no release published");
  (void)req;
  return json_reply(200, v);
}

}  // namespace pindle
