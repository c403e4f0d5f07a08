// Loads a seed document (format in README.md) into an empty state.
#include "rules.h"
#include "service.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace pindle {

namespace {

// Absent keys, non-objects and values that id_text turns into "" all give the fallback. So the
// number 123456 and the text "123456" read the same, and an explicit empty string cannot override
// a default.
std::string text_of(const Json& o, const char* key, const std::string& fallback = "") {
  if (!o.is_object() || !o.contains(key)) return fallback;
  std::string t = id_text(o[key]);
  return t.empty() ? fallback : t;
}

// Returns a reference into o or to one shared empty array, so callers loop without a check or a
// copy. The contains test must come first, because nlohmann's const operator[] has no defined
// result for a missing key.
const Json& list(const Json& o, const char* key) {
  static const Json empty = Json::array();
  return o.contains(key) && o[key].is_array() ? o[key] : empty;
}

}  // namespace

// Sections go in by dependency: bots before communities, groups and messages, because member_type
// looks them up, and a community's members before its channels, because add_channel copies them. A
// user or bot id of the wrong shape throws and abandons the rest.
void Service::apply_seed(const Json& seed) {
  // Inside a request's transaction already when the control interface resets.
  std::optional<ostrel::core::SqliteTransaction> tx;
  // Autocommit is off while a transaction is open, and SQLite cannot nest BEGIN, so one is begun
  // here only when the caller has none.
  if (sqlite3_get_autocommit(store_.db().handle()) != 0) {
    auto begun = ostrel::core::SqliteTransaction::begin(store_.db());
    if (!begun) throw std::runtime_error("seed: " + begun.error().message);
    tx.emplace(std::move(*begun));
  }
  std::int64_t t0 = now_ms() - 3'600'000;

  for (const Json& u : list(seed, "users")) {
    std::string id = text_of(u, "id");
    // A user that is not an object also stops here, since text_of gives it an empty id; the
    // contains and value calls below therefore work on objects.
    if (!is_user_id(id)) throw std::runtime_error(fmt::format("seed: user id {} is not 6 digits", id));
    std::string password = text_of(u, "password");
    store_.exec(
        "INSERT INTO users(id, username, email, phone, password_hash, avatar, bio, status, device_check, exp, user_type, "
        "created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        {id, text_of(u, "username", "用户" + id), u.contains("email") ? Value(text_of(u, "email")) : Value(nullptr),
         u.contains("phone") ? Value(text_of(u, "phone")) : Value(nullptr),
         password.empty() ? Value(nullptr) : Value(hash_password(password)), text_of(u, "avatar"), text_of(u, "bio"),
         text_of(u, "status"), std::int64_t{u.value("device_check", false) ? 1 : 0}, std::int64_t{u.value("exp", 0)},
         text_of(u, "user_type", "user"), t0});
    for (const Json& d : list(u, "known_devices")) {
      store_.exec("INSERT OR IGNORE INTO devices(user_id, machine_hash, last_active) VALUES(?1, ?2, ?3)",
                  {id, id_text(d), t0});
    }
  }
  for (const Json& a : list(seed, "system_accounts")) {
    store_.exec("INSERT INTO system_accounts(id, name, token) VALUES(?1, ?2, ?3)",
                {text_of(a, "id"), text_of(a, "name", "系统通知"), text_of(a, "token")});
  }
  for (const Json& i : list(seed, "invites")) {
    // An invite is a bare string or an object with code and uses. The string form, and an object
    // without uses, gets -1.
    std::string code = i.is_string() ? i.get<std::string>() : text_of(i, "code");
    // The cast matters: toupper on a negative char is undefined.
    for (char& ch : code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    store_.exec("INSERT INTO invites(code, uses_left) VALUES(?1, ?2)",
                {code, std::int64_t{i.is_object() ? i.value("uses", -1) : -1}});
  }
  for (const Json& b : list(seed, "bots")) {
    std::string id = text_of(b, "id");
    if (!is_bot_id(id)) throw std::runtime_error(fmt::format("seed: bot id {} is not 9 digits", id));
    store_.exec(
        "INSERT INTO bots(id, owner_id, name, avatar_url, token, machine_hash, device_name, status, create_time) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {id, text_of(b, "owner_id"), text_of(b, "name", "Bot"), text_of(b, "avatar_url"),
         text_of(b, "token", "bt_" + random_hex(24)),
         b.contains("machine_hash") ? Value(text_of(b, "machine_hash")) : Value(nullptr),
         b.contains("device_name") ? Value(text_of(b, "device_name")) : Value(nullptr), text_of(b, "status", "offline"),
         t0});
  }
  for (const Json& g : list(seed, "bindings")) {
    store_.exec("INSERT INTO bindings(agent_id, machine_hash, bot_id, device_name, uid) VALUES(?1, ?2, ?3, ?4, ?5)",
                {text_of(g, "agent_id"), text_of(g, "machine_hash"), text_of(g, "bot_id"), text_of(g, "device_name"),
                 text_of(g, "uid")});
  }
  // Anything not found in bots counts as a user, even an id that exists nowhere.
  auto member_type = [&](const std::string& id) {
    return std::string(store_.integer("SELECT COUNT(*) FROM bots WHERE id = ?1", {id}) > 0 ? "bot" : "user");
  };
  for (const Json& c : list(seed, "communities")) {
    // The fallback argument is evaluated before text_of runs, so store_.next is called even when
    // the seed names its own id.
    std::string cid = text_of(c, "id", std::to_string(store_.next("community", 10000001)));
    std::string owner = text_of(c, "owner_id");
    store_.exec("INSERT INTO communities(id, name, avatar, owner_id) VALUES(?1, ?2, ?3, ?4)",
                {cid, text_of(c, "name", "社区"), text_of(c, "avatar"), owner});
    // The owner goes in before the member list; where the list repeats the owner, the later OR
    // IGNORE insert does not replace this row.
    store_.exec(
        "INSERT INTO community_members(community_id, member_id, role, permission_level, joined_at) "
        "VALUES(?1, ?2, 'owner', 5, ?3)",
        {cid, owner, t0});
    for (const Json& m : list(c, "members")) {
      // A member is a bare id or an object. A bare id becomes a plain member with permission level
      // 2 and no group.
      std::string mid = m.is_object() ? text_of(m, "id") : id_text(m);
      const std::string group = m.is_object() ? text_of(m, "identity_group_id") : std::string();
      store_.exec(
          "INSERT OR IGNORE INTO community_members(community_id, member_id, member_type, role, permission_level, "
          "identity_group_id, joined_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          {cid, mid, member_type(mid), m.is_object() ? text_of(m, "role", "member") : "member",
           std::int64_t{m.is_object() ? m.value("permission_level", 2) : 2},
           group.empty() ? Value(nullptr) : Value(group), t0});
    }
    for (const Json& g : list(c, "identity_groups")) {
      store_.exec(
          "INSERT INTO identity_groups(id, community_id, name, color, sort_order) VALUES(?1, ?2, ?3, ?4, ?5)",
          {text_of(g, "id"), cid, text_of(g, "name"), text_of(g, "color"), std::int64_t{g.value("sort_order", 0)}});
    }
    // Call only after the member loop: the new channel takes as members whoever is in
    // community_members at that moment.
    auto add_channel = [&](const Json& ch, const std::string& category) {
      std::string id = text_of(ch, "id", new_channel_id());
      store_.exec(
          "INSERT INTO channels(id, kind, community_id, category_id, name, type, description, created_at) "
          "VALUES(?1, 'channel', ?2, ?3, ?4, ?5, ?6, ?7)",
          {id, cid, category.empty() ? Value(nullptr) : Value(category), text_of(ch, "name"),
           text_of(ch, "type", "text"), text_of(ch, "description"), t0});
      store_.exec(
          "INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) "
          "SELECT ?1, member_id, member_type FROM community_members WHERE community_id = ?2",
          {id, cid});
    };
    for (const Json& cat : list(c, "categories")) {
      std::string catid = text_of(cat, "id", std::to_string(store_.next("category", 3001)));
      store_.exec("INSERT INTO categories(id, community_id, name) VALUES(?1, ?2, ?3)",
                  {catid, cid, text_of(cat, "name")});
      for (const Json& ch : list(cat, "channels")) add_channel(ch, catid);
    }
    for (const Json& ch : list(c, "channels")) add_channel(ch, "");
  }
  for (const Json& pair : list(seed, "friends")) {
    if (!pair.is_array() || pair.size() != 2) continue;
    std::string fid = std::to_string(store_.next("friendship", 40001));
    // Friendship is one row per direction under a shared id: the pair 111111 and 222222 is stored
    // both ways round, so a lookup by user_id works from either side.
    store_.exec("INSERT OR IGNORE INTO friends(id, user_id, friend_id) VALUES(?1, ?2, ?3), (?1, ?3, ?2)",
                {fid, id_text(pair[0]), id_text(pair[1])});
  }
  for (const Json& dm : list(seed, "dms")) {
    const Json& m = list(dm, "members");
    if (m.size() == 2) ensure_dm(id_text(m[0]), id_text(m[1]));
  }
  for (const Json& g : list(seed, "groups")) {
    std::string creator = text_of(g, "creator_id");
    // Creator 123456 with a counter of 1 gives 123456951. The 95 is a reserved pair that
    // new_channel_id avoids, so a generated channel id cannot equal a group id.
    std::string id = fmt::format("{}95{}", creator, store_.next("group:" + creator, 1));
    store_.exec("INSERT INTO channels(id, kind, name, creator_id, created_at) VALUES(?1, 'group', ?2, ?3, ?4)",
                {id, text_of(g, "name"), creator, t0});
    store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, 'user')",
                {id, creator});
    for (const Json& m : list(g, "members")) {
      store_.exec("INSERT OR IGNORE INTO channel_members(channel_id, member_id, member_type) VALUES(?1, ?2, ?3)",
                  {id, id_text(m), member_type(id_text(m))});
    }
  }
  std::int64_t tick = 0;
  for (const Json& m : list(seed, "messages")) {
    std::string sender = text_of(m, "sender_id");
    std::string type = text_of(m, "sender_type", member_type(sender));
    // Braced initializers are evaluated left to right, so the id uses tick before the increment:
    // the first generated id ends in 0 and its message is dated t0 + 1000 ms. tick advances even
    // when the seed gives a timestamp.
    store_.exec(
        "INSERT INTO messages(id, channel_id, sender_id, sender_name, sender_type, content, timestamp) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {text_of(m, "id", new_message_id() + std::to_string(tick)), text_of(m, "channel_id"), sender,
         text_of(m, "sender_name", display_name(sender, type)), type, text_of(m, "content"),
         std::int64_t{m.value("timestamp", t0 + 1000 * ++tick)}});
  }
  for (const Json& n : list(seed, "notifications")) {
    Json body = n;
    // user_id gets its own column, so it leaves the stored copy; n still has it for the insert.
    body.erase("user_id");
    store_.exec("INSERT INTO notifications(id, user_id, body, created_at) VALUES(?1, ?2, ?3, ?4)",
                {std::to_string(store_.next("notification", 90001)), text_of(n, "user_id"), body.dump(), t0});
  }
  for (const char* key : {"refused_words", "bot_templates", "template_categories", "supervisor_packages",
                          "knowledge_categories", "knowledge_docs", "providers", "version", "team_avatars", "staff"}) {
    // A key the seed lacks leaves whatever document the store already holds.
    if (seed.contains(key)) store_.set_doc(key, seed[key]);
  }
  // Empty when the caller's transaction is in use; the commit is then the caller's, as dispatch
  // does for a request.
  if (tx) {
    if (auto done = tx->commit(); !done) throw std::runtime_error("seed: " + done.error().message);
  }
}

}  // namespace pindle
