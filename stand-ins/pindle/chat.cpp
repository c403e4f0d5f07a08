// Channels, messages, direct messages and group chats.
#include "rules.h"
#include "service.h"

#include "core/text.h"
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>
#include <sstream>

namespace pindle {

namespace {

// Serves channels, their messages and members, direct messages and group chats, which share the
// channels, channel_members and messages tables and differ by the channel's kind. Routes on one
// channel begin with REQUIRE_MEMBER, and those that manage a community's channel add
// REQUIRE_MANAGER. Posting goes through post_message, whose deferred work is moved to the final
// reply, while other changes queue their frames with broadcast_later. Handlers that remove members
// or a channel and announce it take the audience before deleting the rows. Unread counts compare a
// message's seq with the last_read_seq kept on the member's row.
std::vector<std::string> id_list(const Json& body, std::string_view key) {
  std::vector<std::string> out;
  if (!body.is_object() || !body.contains(key) || !body[std::string(key)].is_array()) return out;
  for (const Json& v : body[std::string(key)]) {
    if (std::string id = id_text(v); !id.empty()) out.push_back(id);
  }
  return out;
}

// Empty parts are dropped, so "a,,b," gives a and b. Spaces are kept and duplicates stay in the
// list.
std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

// The channel exists (404) and the caller is in it (403).
#define REQUIRE_MEMBER(channel, user)                                                  \
  do {                                                                                 \
    if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {channel}) == 0) \
      throw HttpError(404, "频道不存在");                                              \
    if (!in_channel(channel, user)) throw HttpError(403, "你不在这个频道里");          \
  } while (0)

// A community channel is changed by its community's owner or admins; a DM or group chat
// by its members.
#define REQUIRE_MANAGER(channel, user)                                                                          \
  do {                                                                                                          \
    auto community = store_.text("SELECT community_id FROM channels WHERE id = ?1", {channel});                 \
    if (community && store_.integer("SELECT COUNT(*) FROM community_members WHERE community_id = ?1 AND "       \
                                    "member_id = ?2 AND (role IN ('owner', 'admin') OR permission_level >= 4)", \
                                    {*community, user}) == 0)                                                   \
      throw HttpError(403, "没有管理这个频道的权限");                                                           \
  } while (0)

// Counts messages by others that lie past the user's read mark. With the mark at 10, a message by
// another at 9, an own one at 11 and another's at 12, the count is 1. Without a mark COALESCE uses
// 0.
std::int64_t Service::unread_count(const std::string& channel_id, const std::string& user_id) {
  return store_.integer(
      "SELECT COUNT(*) FROM messages WHERE channel_id = ?1 AND sender_id != ?2 AND seq > "
      "COALESCE((SELECT last_read_seq FROM channel_members WHERE channel_id = ?1 AND member_id = ?2), 0)",
      {channel_id, user_id});
}

// Works on a copy of the row. The numeric pinned column becomes the boolean is_pinned, with a
// missing column read as not pinned, and the internal seq is removed.
Json Service::message_json(const Json& row) {
  Json m = row;
  m["is_pinned"] = row.value("pinned", 0) != 0;
  m.erase("pinned");
  m.erase("seq");
  return m;
}

// Returns the id of the DM between a and b, creating it when needed. The id is derived from the
// two members, so calls with the arguments swapped find the same channel.
std::string Service::ensure_dm(const std::string& a, const std::string& b) {
  auto is_bot = [&](const std::string& id) {
    return store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {id}) > 0;
  };
  std::string id;
  // Between a bot and a user the bot's id goes first; otherwise the smaller id in string order
  // does. User 1001 and bot 2002 give 2002991001, and users 1001 and 1002 give 1001991002.
  // dm_find_or_create repeats this rule and must be kept in step.
  if (is_bot(a) != is_bot(b))
    id = is_bot(a) ? a + "99" + b : b + "99" + a;
  else
    id = a < b ? a + "99" + b : b + "99" + a;
  // Members are written just when the channel is created. An existing DM is returned as it stands,
  // so someone who has left it is not added back here.
  if (store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {id}) == 0) {
    store_.exec("INSERT INTO channels(id, kind, creator_id, created_at) VALUES(?1, 'dm', ?2, ?3)", {id, a, now_ms()});
    for (const std::string& m : {a, b}) {
      store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, ?3)",
                  {id, m, std::string(is_bot(m) ? "bot" : "user")});
    }
  }
  return id;
}

// Builds a list entry as one viewer sees it: a DM shows the other side, so the two members get
// different names and avatars for the same channel. Returns null when the channel does not exist.
Json Service::dm_entry(const std::string& channel_id, const std::string& viewer) {
  auto ch = store_.row("SELECT id, kind, name, creator_id FROM channels WHERE id = ?1", {channel_id},
                       {"id", "kind", "name", "creator_id"});
  if (!ch) return nullptr;
  auto members = store_.rows("SELECT member_id, member_type FROM channel_members WHERE channel_id = ?1", {channel_id},
                             {"member_id", "member_type"});
  Json e = {{"id", channel_id},
            {"creator_id", (*ch)["creator_id"]},
            {"member_count", members.size()},
            {"type", (*ch)["kind"]}};
  if ((*ch)["kind"] == "dm") {
    // Takes the first member who is not the viewer. If none is left, the peer and name keys are
    // absent, so readers of the entry need defaults, as dm_create has.
    for (const Json& m : members) {
      std::string id = m["member_id"];
      if (id == viewer) continue;
      e["peer_id"] = id;
      e["friendId"] = id;
      e["display_name"] = display_name(id, m["member_type"]);
      e["name"] = e["display_name"];
      e["display_avatar"] = m["member_type"] == "bot"
                                ? store_.text("SELECT avatar_url FROM bots WHERE id = ?1", {id}).value_or("")
                                : store_.text("SELECT avatar FROM users WHERE id = ?1", {id}).value_or("");
      e["peer_type"] = m["member_type"];
      break;
    }
  } else {
    e["name"] = (*ch)["name"];
    // Groups use the key avatar while DMs use display_avatar. dm_create tries both in turn.
    e["avatar"] = "";
  }
  auto last = store_.row("SELECT content, timestamp FROM messages WHERE channel_id = ?1 ORDER BY seq DESC LIMIT 1",
                         {channel_id}, {"content", "timestamp:i"});
  // Both last-message fields are null for a channel without messages.
  e["last_message"] = last ? (*last)["content"] : Json(nullptr);
  e["last_message_at"] = last ? (*last)["timestamp"] : Json(nullptr);
  e["unread_count"] = unread_count(channel_id, viewer);
  return e;
}

Reply Service::channel_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string community = id_text(body.value("community_id", Json()));
  // The same test as REQUIRE_MANAGER, made on the community because the channel does not exist
  // yet. An unknown community has no member rows and so also ends in 403.
  if (store_.integer("SELECT COUNT(*) FROM community_members WHERE community_id = ?1 AND member_id = ?2 AND "
                     "(role IN ('owner', 'admin') OR permission_level >= 4)",
                     {community, c.user_id}) == 0) {
    throw HttpError(403, "没有管理这个社区的权限");
  }
  std::string id = new_channel_id();
  // An empty or missing type becomes "text".
  std::string type = str(body, "type").empty() ? "text" : str(body, "type");
  store_.exec(
      "INSERT INTO channels(id, kind, community_id, category_id, name, type, creator_id, created_at) "
      "VALUES(?1, 'channel', ?2, ?3, ?4, ?5, ?6, ?7)",
      {id, community, id_text(body.value("category_id", Json())), str(body, "name"), type, c.user_id, now_ms()});
  // Copies the community's members as they are now, so that they pass the membership checks on the
  // new channel. This comes before audience(id) is taken for the broadcast.
  store_.exec(
      "INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) "
      "SELECT ?1, member_id, member_type FROM community_members WHERE community_id = ?2",
      {id, community});
  Reply r = json_reply(200, {{"data", {{"id", id}, {"name", str(body, "name")}, {"type", type}}}, {"id", id}});
  broadcast_later(r, audience(id), {{"type", "community_changed"}, {"community_id", community}});
  return r;
}

// Writes just the fields present in the body, one statement per field. For a DM or group chat
// REQUIRE_MANAGER lets any member through, since such a channel has no community.
Reply Service::channel_update(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  REQUIRE_MANAGER(p[0], c.user_id);
  Json body = parse_body(req.body);
  if (body.contains("name")) store_.exec("UPDATE channels SET name = ?2 WHERE id = ?1", {p[0], str(body, "name")});
  if (body.contains("description"))
    store_.exec("UPDATE channels SET description = ?2 WHERE id = ?1", {p[0], str(body, "description")});
  if (body.contains("category_id"))
    store_.exec("UPDATE channels SET category_id = ?2 WHERE id = ?1", {p[0], id_text(body["category_id"])});
  // Takes a boolean or a number and stores 0 or 1: false gives 0, true gives 1, and 2 gives 1.
  if (body.contains("allow_bot_at_members"))
    store_.exec(
        "UPDATE channels SET allow_bot_at_members = ?2 WHERE id = ?1",
        {p[0], std::int64_t{body["allow_bot_at_members"].is_boolean() ? body["allow_bot_at_members"].get<bool>()
                                                                      : body.value("allow_bot_at_members", 1) != 0}});
  Reply r = json_reply(200, {{"success", true}});
  // A channel outside a community has no community_id, and the frame then carries null.
  auto community = store_.text("SELECT community_id FROM channels WHERE id = ?1", {p[0]});
  broadcast_later(r, audience(p[0]),
                  {{"type", "community_changed"}, {"community_id", community ? Json(*community) : Json()}});
  return r;
}

Reply Service::channel_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  REQUIRE_MANAGER(p[0], c.user_id);
  // The audience and the community are read while the rows still exist. After the deletes below
  // there would be nobody left to notify and no community to name.
  auto who = audience(p[0]);
  auto community = store_.text("SELECT community_id FROM channels WHERE id = ?1", {p[0]});
  store_.exec("DELETE FROM messages WHERE channel_id = ?1", {p[0]});
  store_.exec("DELETE FROM channel_members WHERE channel_id = ?1", {p[0]});
  store_.exec("DELETE FROM channels WHERE id = ?1", {p[0]});
  Reply r = json_reply(200, {{"success", true}});
  broadcast_later(r, who, {{"type", "community_changed"}, {"community_id", community ? Json(*community) : Json()}});
  return r;
}

// Lists members in the order they joined, by rowid. A member is matched against both users and
// bots, and COALESCE takes the name and avatar from whichever matched.
Reply Service::channel_members_get(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json out = Json::array();
  // Taken by value because the loop adds keys to the row. Permission and identity group columns
  // come from the channel's community, so they are null in DMs and group chats.
  for (Json m : store_.rows(
           "SELECT m.member_id, m.member_type, COALESCE(u.username, b.name), COALESCE(u.avatar, b.avatar_url), "
           "cm.permission_level, cm.identity_group_id, g.name, g.color, g.sort_order, b.device_name "
           "FROM channel_members m JOIN channels ch ON ch.id = m.channel_id "
           "LEFT JOIN users u ON u.id = m.member_id LEFT JOIN bots b ON b.id = m.member_id "
           "LEFT JOIN community_members cm ON cm.community_id = ch.community_id AND cm.member_id = m.member_id "
           "LEFT JOIN identity_groups g ON g.id = cm.identity_group_id WHERE m.channel_id = ?1 ORDER BY m.rowid",
           {p[0]},
           {"member_id", "member_type", "name", "avatar", "permission_level:i", "identity_group_id",
            "identity_group_name", "identity_group_color", "identity_group_sort_order:i", "device_name"})) {
    std::string id = m["member_id"];
    // The same id, name and type go out under a second set of keys beside member_id, name and
    // member_type.
    m["user_id"] = id;
    m["username"] = m["name"];
    m["user_type"] = m["member_type"];
    auto st = store_.text("SELECT status FROM presence WHERE id = ?1", {id});
    // A member without a presence row counts as offline.
    m["online_status"] = st.value_or("offline");
    out.push_back(std::move(m));
  }
  return json_reply(200, {{"data", out}});
}

// A channel member may add both users and bots. The reply and the frame list the ids that were
// actually new.
Reply Service::channel_members_add(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json body = parse_body(req.body);
  Json joined = Json::array();
  // This first pass does nothing but check. An unknown id is refused before the second pass
  // writes, so a bad list adds nobody.
  for (const char* key : {"user_ids", "bot_ids"}) {
    bool bots = std::string_view(key) == "bot_ids";
    for (const std::string& id : id_list(body, key)) {
      bool exists =
          store_.integer(bots ? "SELECT COUNT(*) FROM bots WHERE id = ?1" : "SELECT COUNT(*) FROM users WHERE id = ?1",
                         {id}) > 0;
      if (!exists) throw HttpError(404, fmt::format("{} 不存在", id));
    }
  }
  for (const char* key : {"user_ids", "bot_ids"}) {
    bool bots = std::string_view(key) == "bot_ids";
    for (const std::string& id : id_list(body, key)) {
      store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, ?3)",
                  {p[0], id, std::string(bots ? "bot" : "user")});
      // OR IGNORE leaves an existing member alone and changes() is then 0, which keeps that id out
      // of the added list. It must be read straight after the insert.
      if (store_.changes() > 0) joined.push_back(id);
    }
  }
  Reply r = json_reply(200, {{"success", true}, {"added", joined}});
  // The audience is taken after the inserts so that it reflects the new membership. The frame is
  // sent even when nobody was new.
  broadcast_later(r, audience(p[0]), {{"type", "member_joined"}, {"channel_id", p[0]}, {"joined_member_ids", joined}});
  return r;
}

Reply Service::channel_members_check(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json checked = Json::object();
  for (const char* key : {"user_ids", "bot_ids"}) {
    for (const std::string& id : comma_list(req.param(key))) checked[id] = bot_in_channel(p[0], id);
  }
  return json_reply(200, {{"checked", checked}});
}

Reply Service::channel_member_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  // Users may remove themselves and their own bots without managing rights. Removing someone else
  // in a community channel takes an owner or admin.
  if (p[1] != c.user_id && !is_own_bot(c.user_id, p[1])) REQUIRE_MANAGER(p[0], c.user_id);
  // Taken before the delete so that the removed member is still among those told.
  auto who = audience(p[0]);
  store_.exec("DELETE FROM channel_members WHERE channel_id = ?1 AND member_id = ?2", {p[0], p[1]});
  Reply r = json_reply(200, {{"success", true}});
  broadcast_later(r, who, {{"type", "member_status_change"}, {"channel_id", p[0]}, {"removed_member_id", p[1]}});
  return r;
}

// Posts as the caller or as one of the caller's bots, depending on sender_type, which defaults to
// "user".
Reply Service::message_post(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json body = parse_body(req.body);
  NewMessage m;
  m.channel_id = p[0];
  m.id = id_text(body.value("id", Json()));
  m.content = str(body, "content");
  m.sender_type = str(body, "sender_type").empty() ? "user" : str(body, "sender_type");
  m.sender_id = id_text(body.value("sender_id", Json()));
  m.sender_name = str(body, "sender_name");
  m.quoted_id = id_text(body.value("quoted_id", Json()));
  // Both lists are taken just when they are arrays; other values are ignored and the message is
  // still posted.
  if (body.contains("mentioned_ids") && body["mentioned_ids"].is_array()) m.mentioned_ids = body["mentioned_ids"];
  if (body.contains("mentions") && body["mentions"].is_array()) m.mentions = body["mentions"];
  if (m.sender_type == "bot") {
    // Owning the bot is not enough: the bot must itself be a member of this channel.
    if (!is_own_bot(c.user_id, m.sender_id) || !bot_in_channel(p[0], m.sender_id)) {
      throw HttpError(403, "不能以这个机器人的名义发言");
    }
  } else if (m.sender_type == "user") {
    if (!m.sender_id.empty() && m.sender_id != c.user_id) throw HttpError(403, "不能以其他用户的名义发言");
    // Fills in the sender when the body left it out. An id naming another user was refused above.
    m.sender_id = c.user_id;
  } else {
    // Other types, "system" included, cannot be posted through this route; system_message in the
    // bot code writes those.
    throw HttpError(400, "sender_type 不合法");
  }
  if (m.content.empty()) throw HttpError(400, "消息内容不能为空");
  // Receives the deferred work from post_message, which is moved to the real reply below. Without
  // that move it would be dropped together with r.
  Reply r;
  StoredMessage s = post_message(std::move(m), r, current_fault_);
  Reply out = json_reply(
      200, {{"id", s.id}, {"sender_xp", s.sender_xp}, {"sender_level", s.sender_level}, {"timestamp", s.timestamp}});
  out.deferred = std::move(r.deferred);
  return out;
}

// Returns the latest 200 messages, oldest first. The user_id parameter is optional but must be the
// caller when given.
Reply Service::messages_get(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  if (!req.param("user_id").empty() && req.param("user_id") != c.user_id)
    throw HttpError(403, "不能查看其他用户的数据");
  Json out = Json::array();
  for (const Json& m : store_.rows(
           "SELECT id, sender_id, sender_name, content, timestamp, sender_type FROM messages WHERE channel_id = ?1 "
           "ORDER BY seq DESC LIMIT 200",
           {p[0]}, {"id", "sender_id", "sender_name", "content", "timestamp:i", "sender_type"})) {
    // Rows come newest first so that LIMIT keeps the latest. Inserting at the front turns them
    // round: seq 3, 2, 1 becomes 1, 2, 3.
    out.insert(out.begin(), m);
  }
  return json_reply(200, {{"data", out}});
}

// Deletes the messages but keeps the channel, its members and their read marks. No frame is sent,
// so other clients are not told by this route.
Reply Service::messages_clear(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  REQUIRE_MANAGER(p[0], c.user_id);
  store_.exec("DELETE FROM messages WHERE channel_id = ?1", {p[0]});
  return json_reply(200, {{"success", true}});
}

Reply Service::message_delete(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  auto sender = store_.text("SELECT sender_id FROM messages WHERE channel_id = ?1 AND id = ?2", {p[0], p[1]});
  if (!sender) throw HttpError(404, "消息不存在");
  // The author may delete a message, and so may the owner of the bot that sent it. For anyone else
  // the managing right decides.
  if (*sender != c.user_id && !is_own_bot(c.user_id, *sender)) REQUIRE_MANAGER(p[0], c.user_id);
  store_.exec("DELETE FROM messages WHERE channel_id = ?1 AND id = ?2", {p[0], p[1]});
  if (store_.changes() == 0) throw HttpError(404, "消息不存在");
  Reply r = json_reply(200, {{"success", true}});
  broadcast_later(r, audience(p[0]), {{"type", "message_deleted"}, {"channel_id", p[0]}, {"message_id", p[1]}});
  return r;
}

// Toggles the pin, so two calls cancel out and a repeated request undoes the first. Membership is
// enough to pin.
Reply Service::message_pin(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  // 1 - pinned swaps 0 and 1, provided the column holds nothing else.
  store_.exec("UPDATE messages SET pinned = 1 - pinned WHERE channel_id = ?1 AND id = ?2", {p[0], p[1]});
  if (store_.changes() == 0) throw HttpError(404, "消息不存在");
  // The update does not say which way it went, so the new state is read back. It selects both the
  // reply's flag and the type of frame.
  bool pinned = store_.integer("SELECT pinned FROM messages WHERE id = ?1", {p[1]}) != 0;
  Reply r = json_reply(200, {{"success", true}, {"is_pinned", pinned}});
  broadcast_later(
      r, audience(p[0]),
      {{"type", pinned ? "message_pinned" : "message_unpinned"}, {"channel_id", p[0]}, {"message_id", p[1]}});
  return r;
}

// Serves history in pages going back in time, with messages inside a page ordered oldest first.
Reply Service::messages_sync(const ApiRequest& req, const Caller& c, const Params&) {
  std::string channel = req.param("channel_id");
  REQUIRE_MEMBER(channel, c.user_id);
  std::int64_t limit = 50;
  // A missing, unreadable or zero limit leaves 50, and larger values are capped: 1000 becomes 500.
  if (auto l = ostrel::core::parse_u32(req.param("limit")); l && *l > 0) limit = std::min<std::int64_t>(*l, 500);
  // The largest value stands for no bound, so a request without a readable before gets the newest
  // page. The comparison in the query is strict, so a message stamped exactly at before is left
  // out.
  std::int64_t before = INT64_MAX;
  // The page sends an ISO 8601 time; milliseconds are taken too.
  if (auto b = ostrel::core::parse_u64(req.param("before")); b)
    before = static_cast<std::int64_t>(*b);
  else if (auto t = ostrel::core::parse_rfc3339_millis(req.param("before")); t)
    before = *t;
  // Asks for one row more than the page holds, to learn whether older messages exist without a
  // second count. Result names are matched to columns by position.
  auto rows = store_.rows(
      "SELECT m.id, m.sender_id, m.sender_name, m.sender_type, m.content, m.timestamp, m.quoted_id, m.mentioned_ids, "
      "m.mentions, m.pinned, COALESCE(u.avatar, b.avatar_url, ''), u.exp FROM messages m "
      "LEFT JOIN users u ON u.id = m.sender_id LEFT JOIN bots b ON b.id = m.sender_id "
      "WHERE m.channel_id = ?1 AND m.timestamp < ?2 ORDER BY m.timestamp DESC, m.seq DESC LIMIT ?3",
      {channel, before, limit + 1},
      {"id", "senderId", "senderName", "senderType", "content", "timestamp:i", "quotedId", "mentionedIds:j",
       "mentions:j", "isPinned:i", "senderAvatar", "userXp:i"});
  bool has_more = static_cast<std::int64_t>(rows.size()) > limit;
  // Rows are newest first, so the extra one at the back is the oldest. With a limit of 50 and 51
  // rows found, 50 are returned and has_more is true.
  if (has_more) rows.pop_back();
  Json out = Json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    Json m = *it;
    m["isPinned"] = m["isPinned"] == 1;
    // Messages stored without these lists get empty arrays, so a client can loop over them without
    // a null check.
    if (!m["mentionedIds"].is_array()) m["mentionedIds"] = Json::array();
    if (!m["mentions"].is_array()) m["mentions"] = Json::array();
    out.push_back(std::move(m));
  }
  return json_reply(200, {{"messages", out}, {"has_more", has_more}});
}

// Moves the caller's read mark to the named message, or to the newest one in the channel when none
// is named, and returns the unread count that remains.
Reply Service::channel_read_status(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json body = parse_body(req.body);
  std::string msg = id_text(body.value("last_read_msg_id", Json()));
  std::int64_t seq =
      msg.empty() ? 0 : store_.integer("SELECT seq FROM messages WHERE channel_id = ?1 AND id = ?2", {p[0], msg});
  // In an empty channel MAX is NULL and COALESCE keeps the seq at 0.
  if (seq == 0) seq = store_.integer("SELECT COALESCE(MAX(seq), 0) FROM messages WHERE channel_id = ?1", {p[0]});
  // MAX keeps the mark from moving back. If it is at 12 and a late request names a message with
  // seq 9, it stays at 12.
  store_.exec(
      "UPDATE channel_members SET last_read_seq = MAX(last_read_seq, ?3) WHERE channel_id = ?1 AND member_id = ?2",
      {p[0], c.user_id, seq});
  return json_reply(200, {{"success", true}, {"unread_count", unread_count(p[0], c.user_id)}});
}

Reply Service::unread_batch(const ApiRequest& req, const Caller& c, const Params&) {
  Json out = Json::object();
  for (const std::string& id : comma_list(req.param("channel_ids"))) {
    // A channel the caller is not in reports 0 instead of failing the whole batch.
    out[id] = in_channel(id, c.user_id) ? unread_count(id, c.user_id) : 0;
  }
  return json_reply(200, {{"data", out}});
}

// Writes the whole history as plain text, one entry per message in seq order. Line breaks inside a
// message are kept, so an entry may span several lines.
Reply Service::channel_export(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  std::string text;
  for (const Json& m :
       store_.rows("SELECT sender_name, content, timestamp FROM messages WHERE channel_id = ?1 ORDER BY seq", {p[0]},
                   {"name", "content", "timestamp:i"})) {
    // Timestamps are in milliseconds while time_t here takes seconds. The time is printed in the
    // server's local zone.
    std::time_t t = m["timestamp"].get<std::int64_t>() / 1000;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    text += fmt::format("[{}] {}: {}\n", when, m["name"].get<std::string>(), m["content"].get<std::string>());
  }
  // Built by hand because json_reply would produce JSON; the status stays at the default of Reply.
  Reply r;
  r.body = std::move(text);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

// direct messages and groups

Reply Service::dm_list(const ApiRequest& req, const Caller& c, const Params&) {
  if (req.param("user_id") != c.user_id) throw HttpError(403, "不能查看其他用户的数据");
  Json out = Json::array();
  // Sorted by when the DM was created, newest first, not by its latest message. dm_entry then runs
  // several queries for each channel found.
  for (const Json& ch : store_.rows("SELECT ch.id FROM channels ch JOIN channel_members m ON m.channel_id = ch.id "
                                    "WHERE ch.kind = 'dm' AND m.member_id = ?1 ORDER BY ch.created_at DESC",
                                    {c.user_id}, {"id"})) {
    out.push_back(dm_entry(ch["id"], c.user_id));
  }
  return json_reply(200, {{"data", out}});
}

// Opens a DM with one other member or creates a group, depending on dm_type, which defaults to
// "dm".
Reply Service::dm_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string initiator = id_text(body.value("initiator_id", Json()));
  if (!initiator.empty() && initiator != c.user_id) throw HttpError(403, "不能替其他用户创建会话");
  std::vector<std::string> others = id_list(body, "participant_ids");
  // Clients may list the caller among the participants. Dropping the id here makes [me, bob] mean
  // the same as [bob], and a list of just the caller is refused below as empty.
  std::erase(others, c.user_id);
  // Participants are checked before anything is written, so an unknown id leaves no half-filled
  // group.
  for (const std::string& o : others) {
    if (store_.integer("SELECT (SELECT COUNT(*) FROM users WHERE id = ?1) + (SELECT COUNT(*) FROM bots WHERE id = ?1)",
                       {o}) == 0) {
      throw HttpError(404, fmt::format("{} 不存在", o));
    }
  }
  if (others.empty()) throw HttpError(400, "participant_ids 不能为空");
  std::string type = str(body, "dm_type").empty() ? "dm" : str(body, "dm_type");
  std::string id;
  if (type == "dm") {
    // A repeated id still counts twice, so [bob, bob] is refused as a DM.
    if (others.size() != 1) throw HttpError(400, "私聊只能有一个对象");
    id = ensure_dm(c.user_id, others[0]);
  } else if (type == "group") {
    // The number comes from a counter kept per creator, so a user can make many groups with the
    // same people. For user 1001 and a counter value of 3 the id is 1001953.
    id = fmt::format("{}95{}", c.user_id, store_.next("group:" + c.user_id, 1));
    std::string name = str(body, "name");
    store_.exec("INSERT INTO channels(id, kind, name, creator_id, created_at) VALUES(?1, 'group', ?2, ?3, ?4)",
                {id, name, c.user_id, now_ms()});
    // The caller goes first because member lists are sorted by rowid, which puts the creator at
    // the top.
    others.insert(others.begin(), c.user_id);
    for (const std::string& m : others) {
      bool bot = store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {m}) > 0;
      store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, ?3)",
                  {id, m, std::string(bot ? "bot" : "user")});
    }
  } else {
    throw HttpError(400, "dm_type 不合法");
  }
  // Reads the channel back as the caller sees it: the name is the peer's in a DM and the given one
  // in a group.
  Json e = dm_entry(id, c.user_id);
  Json data = {{"id", id},
               {"dm_id", id},
               {"friendName", e.value("name", Json(""))},
               {"name", e.value("name", Json(""))},
               {"avatar", e.value("display_avatar", e.value("avatar", Json("")))},
               {"member_count", e["member_count"]}};
  Reply r = json_reply(200, {{"data", data}});
  // The frame is also sent when the DM already existed, unlike in dm_find_or_create.
  Json frame =
      type == "group" ? Json{{"type", "new_group"}, {"group_id", id}} : Json{{"type", "new_dm"}, {"dm_id", id}};
  broadcast_later(r, audience(id), frame);
  return r;
}

// Finds or creates a DM for the caller or for a bot the caller owns, and reports which of the two
// happened.
Reply Service::dm_find_or_create(const ApiRequest& req, const Caller& c, const Params&) {
  Json body = parse_body(req.body);
  std::string user = id_text(body.value("user_id", Json()));
  std::string target = id_text(body.value("target_id", Json()));
  if (user.empty()) user = c.user_id;
  if (user != c.user_id && !is_own_bot(c.user_id, user)) throw HttpError(403, "不能替其他用户创建会话");
  if (target.empty() || target == user) throw HttpError(400, "target_id 不合法");
  if (store_.integer("SELECT (SELECT COUNT(*) FROM users WHERE id = ?1) + (SELECT COUNT(*) FROM bots WHERE id = ?1)",
                     {target}) == 0) {
    throw HttpError(404, "目标不存在");
  }
  bool existed = false;
  std::string id;
  {
    auto is_bot = [&](const std::string& x) {
      return store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {x}) > 0;
    };
    // Works out the id by the same rule as ensure_dm, because ensure_dm does not say whether it
    // created the channel. If the two rules differed, created would be reported wrongly.
    std::string probe = is_bot(user) != is_bot(target) ? (is_bot(user) ? user + "99" + target : target + "99" + user)
                                                       : (user < target ? user + "99" + target : target + "99" + user);
    // Has to be asked before ensure_dm runs; afterwards the channel exists in either case.
    existed = store_.integer("SELECT COUNT(*) FROM channels WHERE id = ?1", {probe}) > 0;
    id = ensure_dm(user, target);
  }
  Reply r = json_reply(200, {{"data", {{"dm_id", id}, {"created", !existed}}}});
  if (!existed) broadcast_later(r, audience(id), {{"type", "new_dm"}, {"dm_id", id}});
  return r;
}

// Does not look at the kind of channel, so it answers for groups too. Members come in the order
// they were added.
Reply Service::dm_members(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json out = Json::array();
  for (Json m :
       store_.rows("SELECT m.member_id, m.member_type, COALESCE(u.username, b.name), COALESCE(u.avatar, b.avatar_url), "
                   "b.device_name FROM channel_members m LEFT JOIN users u ON u.id = m.member_id "
                   "LEFT JOIN bots b ON b.id = m.member_id WHERE m.channel_id = ?1 ORDER BY m.rowid",
                   {p[0]}, {"user_id", "member_type", "name", "avatar", "device_name"})) {
    m["username"] = m["name"];
    out.push_back(std::move(m));
  }
  return json_reply(200, {{"data", {{"members", out}}}});
}

Reply Service::groups_list(const ApiRequest& req, const Caller& c, const Params&) {
  if (req.param("user_id") != c.user_id) throw HttpError(403, "不能查看其他用户的数据");
  Json out = Json::array();
  // The counterpart of dm_list for kind 'group', with the same order by creation time.
  for (const Json& ch : store_.rows("SELECT ch.id FROM channels ch JOIN channel_members m ON m.channel_id = ch.id "
                                    "WHERE ch.kind = 'group' AND m.member_id = ?1 ORDER BY ch.created_at DESC",
                                    {c.user_id}, {"id"})) {
    out.push_back(dm_entry(ch["id"], c.user_id));
  }
  return json_reply(200, {{"data", out}});
}

Reply Service::group_rename(const ApiRequest& req, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  Json body = parse_body(req.body);
  // The test on kind turns the id of a DM or community channel into 0 changes and thus a 404.
  // Giving a group its present name still counts as a change, because SQLite counts matched rows.
  store_.exec("UPDATE channels SET name = ?2 WHERE id = ?1 AND kind = 'group'", {p[0], str(body, "name")});
  if (store_.changes() == 0) throw HttpError(404, "群聊不存在");
  return json_reply(200, {{"success", true}});
}

// Removes the caller's membership row and nothing else. The group and its messages remain, even
// after the last member has gone.
Reply Service::group_leave(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  store_.exec("DELETE FROM channel_members WHERE channel_id = ?1 AND member_id = ?2", {p[0], c.user_id});
  return json_reply(200, {{"success", true}});
}

Reply Service::group_dissolve(const ApiRequest&, const Caller& c, const Params& p) {
  REQUIRE_MEMBER(p[0], c.user_id);
  // An id that is not a group yields no value, which compares unequal to the caller, so it gets
  // the same 403 as a member who did not create the group.
  if (store_.text("SELECT creator_id FROM channels WHERE id = ?1 AND kind = 'group'", {p[0]}) != c.user_id) {
    throw HttpError(403, "只有群主可以解散群聊");
  }
  // Messages and members go before the channel row they refer to. No frame is sent to the former
  // members.
  store_.exec("DELETE FROM messages WHERE channel_id = ?1", {p[0]});
  store_.exec("DELETE FROM channel_members WHERE channel_id = ?1", {p[0]});
  store_.exec("DELETE FROM channels WHERE id = ?1", {p[0]});
  return json_reply(200, {{"success", true}});
}

}  // namespace pindle
