/*
 * Keeps the service's state in one SQLite file and turns query results into JSON. open() has to
 * run first, since every other Store method but tables() works on the handle it creates. Queries
 * go through prepared(), which binds the values, and must() turns a failed SQLite result into a
 * std::runtime_error on the way. The table list and the schema are separate constants that have to
 * agree: wipe() walks the list, so a new table belongs in both.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace pindle {

namespace {

// Every column the handlers read; the control interface lists the same names.
const std::vector<std::pair<std::string, std::vector<std::string>>> kTables = {
    {"users",
     {"id", "username", "email", "phone", "avatar", "bio", "status", "device_check", "exp", "user_type", "created_at"}},
    {"tokens", {"user_id", "created_at"}},
    {"devices", {"user_id", "machine_hash", "device_name", "os", "last_active"}},
    {"codes", {"target", "purpose", "expires_at"}},
    {"challenges", {"user_id", "method", "tries_left", "created_at", "machine_hash"}},
    {"invites", {"code", "uses_left"}},
    {"communities", {"id", "name", "avatar", "owner_id", "sort_order"}},
    {"community_members",
     {"community_id", "member_id", "member_type", "role", "permission_level", "identity_group_id", "joined_at"}},
    {"identity_groups", {"id", "community_id", "name", "color", "sort_order", "is_default_bot"}},
    {"categories", {"id", "community_id", "name"}},
    {"channels",
     {"id", "kind", "community_id", "category_id", "name", "type", "description", "allow_bot_at_members", "creator_id",
      "created_at"}},
    {"channel_members", {"channel_id", "member_id", "member_type", "last_read_seq"}},
    {"messages",
     {"seq", "id", "channel_id", "sender_id", "sender_name", "sender_type", "content", "quoted_id", "mentioned_ids",
      "mentions", "timestamp", "pinned"}},
    {"friends", {"id", "user_id", "friend_id"}},
    {"friend_requests", {"id", "from_id", "to_id", "message", "status"}},
    {"blocked", {"user_id", "blocked_id"}},
    {"notifications", {"id", "user_id", "body", "created_at"}},
    {"presence", {"id", "status", "updated_at"}},
    {"bots",
     {"id", "owner_id", "name", "avatar_url", "soul", "machine_hash", "device_name", "knowledge_category", "status",
      "create_time"}},
    {"bindings", {"agent_id", "machine_hash", "bot_id", "device_name", "uid"}},
    {"mp_accounts", {"slug", "uid", "name", "appid", "bot_id", "callback_url", "status"}},
    {"mp_replies", {"mp_msg_id", "content", "error", "at"}},
    {"objects", {"name", "content_type", "size", "owner", "created_at"}},
    {"security_logs", {"id", "user_id", "action", "created_at"}},
    {"system_accounts", {"id", "name"}},
};

// Runs on each open. IF NOT EXISTS leaves a filled file as it is, which also means that a column
// added here does not reach a table that already exists. No foreign keys are declared, so deleting
// a row leaves the rows that refer to it, and wipe() can empty the tables in any order.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, username TEXT NOT NULL, email TEXT, phone TEXT,
  password_hash TEXT, avatar TEXT NOT NULL DEFAULT '', bio TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT '',
  device_check INTEGER NOT NULL DEFAULT 0, exp INTEGER NOT NULL DEFAULT 0, user_type TEXT NOT NULL DEFAULT 'user',
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(user_id TEXT NOT NULL, machine_hash TEXT NOT NULL, device_name TEXT, os TEXT,
  last_active INTEGER, PRIMARY KEY(user_id, machine_hash));
CREATE TABLE IF NOT EXISTS codes(target TEXT NOT NULL, purpose TEXT NOT NULL, code TEXT NOT NULL,
  expires_at INTEGER NOT NULL, misses INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(target, purpose));
CREATE TABLE IF NOT EXISTS challenges(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, method TEXT NOT NULL,
  tries_left INTEGER NOT NULL, created_at INTEGER NOT NULL, machine_hash TEXT, device_name TEXT, device_os TEXT);
CREATE TABLE IF NOT EXISTS invites(code TEXT PRIMARY KEY, uses_left INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS communities(id TEXT PRIMARY KEY, name TEXT NOT NULL, avatar TEXT NOT NULL DEFAULT '',
  owner_id TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS community_members(community_id TEXT NOT NULL, member_id TEXT NOT NULL,
  member_type TEXT NOT NULL DEFAULT 'user', role TEXT NOT NULL DEFAULT 'member', permission_level INTEGER NOT NULL DEFAULT 2,
  identity_group_id TEXT, joined_at INTEGER NOT NULL, PRIMARY KEY(community_id, member_id));
CREATE TABLE IF NOT EXISTS identity_groups(id TEXT PRIMARY KEY, community_id TEXT NOT NULL, name TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0, is_default_bot INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS categories(id TEXT PRIMARY KEY, community_id TEXT NOT NULL, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS channels(id TEXT PRIMARY KEY, kind TEXT NOT NULL, community_id TEXT, category_id TEXT,
  name TEXT NOT NULL DEFAULT '', type TEXT NOT NULL DEFAULT 'text', description TEXT NOT NULL DEFAULT '',
  allow_bot_at_members INTEGER NOT NULL DEFAULT 1, creator_id TEXT, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS channel_members(channel_id TEXT NOT NULL, member_id TEXT NOT NULL,
  member_type TEXT NOT NULL DEFAULT 'user', last_read_seq INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(channel_id, member_id));
CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  channel_id TEXT NOT NULL, sender_id TEXT NOT NULL, sender_name TEXT NOT NULL, sender_type TEXT NOT NULL,
  content TEXT NOT NULL, quoted_id TEXT, mentioned_ids TEXT NOT NULL DEFAULT '[]', mentions TEXT,
  timestamp INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS messages_by_channel ON messages(channel_id, timestamp);
CREATE TABLE IF NOT EXISTS friends(id TEXT NOT NULL, user_id TEXT NOT NULL, friend_id TEXT NOT NULL,
  PRIMARY KEY(user_id, friend_id));
CREATE TABLE IF NOT EXISTS friend_requests(id TEXT PRIMARY KEY, from_id TEXT NOT NULL, to_id TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'pending');
CREATE TABLE IF NOT EXISTS blocked(user_id TEXT NOT NULL, blocked_id TEXT NOT NULL, PRIMARY KEY(user_id, blocked_id));
CREATE TABLE IF NOT EXISTS notifications(id TEXT PRIMARY KEY, user_id TEXT NOT NULL, body TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS presence(id TEXT PRIMARY KEY, status TEXT NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bots(id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, name TEXT NOT NULL,
  avatar_url TEXT NOT NULL DEFAULT '', token TEXT NOT NULL UNIQUE, soul TEXT, machine_hash TEXT, device_name TEXT,
  knowledge_category TEXT, status TEXT NOT NULL DEFAULT 'offline', create_time INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS bindings(agent_id TEXT NOT NULL, machine_hash TEXT NOT NULL, bot_id TEXT NOT NULL,
  device_name TEXT, uid TEXT, PRIMARY KEY(machine_hash, agent_id));
CREATE TABLE IF NOT EXISTS mp_accounts(slug TEXT PRIMARY KEY, uid TEXT NOT NULL, name TEXT NOT NULL, appid TEXT,
  app_secret TEXT, token TEXT, encoding_aes_key TEXT, bot_id TEXT, callback_url TEXT, status TEXT NOT NULL DEFAULT 'active');
CREATE TABLE IF NOT EXISTS mp_replies(mp_msg_id TEXT NOT NULL, content TEXT, error TEXT, at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS objects(name TEXT PRIMARY KEY, content_type TEXT NOT NULL, size INTEGER,
  owner TEXT, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS security_logs(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL,
  action TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS system_accounts(id TEXT PRIMARY KEY, name TEXT NOT NULL, token TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS docs(key TEXT PRIMARY KEY, value TEXT NOT NULL);
)SQL";

// Moves the value out of the result, so it is handed on without a copy. For a void result the if
// constexpr drops the return and only the error check remains.
template <typename T>
T must(ostrel::core::SqliteResult<T> r) {
  if (!r) throw std::runtime_error("sqlite: " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

// Wall-clock time since the Unix epoch. It can step back when the system clock is set, so two
// calls need not give rising values.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The list names columns, not just tables: password_hash, the token columns, codes.code and
// mp_accounts.app_secret are in the schema but left out here, so a listing built from this does
// not show them. Keep new secret columns out as well.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Store::tables() { return kTables; }

void Store::open(const std::filesystem::path& file) {
  // Created 0600 before SQLite touches it, so no window shows it to other accounts.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_NOFOLLOW makes the open fail when the path is a symlink. The mode given there counts only
  // for a new file, so the fchmod below tightens one that already existed.
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  ::fchmod(fd, 0600);
  ::close(fd);
  ostrel::core::SqliteOpen o;
  o.wal = true;
  db_.emplace(must(ostrel::core::SqliteDb::open(file, o)));
  must(db_->exec(kSchema));
  // SQLite keeps these files beside the database in WAL mode, and the first holds row data too.
  // The result of chmod is ignored, as either file may be absent. += extends the file name, giving
  // x.db-wal, where / would add a path component.
  for (const char* side : {"-wal", "-shm"}) {
    std::filesystem::path p = file;
    p += side;
    ::chmod(p.c_str(), 0600);
  }
}

// Looks at users alone: a file with documents or counters but no user still counts as empty.
bool Store::empty() { return integer("SELECT COUNT(*) FROM users") == 0; }

void Store::wipe() {
  // A table name cannot be a bound parameter, so it is joined into the text; it comes from the
  // constant list, not from a caller.
  for (const auto& [name, cols] : kTables) exec("DELETE FROM " + name);
  // counters and docs are not in kTables, so they need their own statements.
  exec("DELETE FROM counters");
  exec("DELETE FROM docs");
  // SQLite's own table behind AUTOINCREMENT, present because messages and security_logs use it.
  // Clearing it lets seq start at 1 again, as in a new file.
  exec("DELETE FROM sqlite_sequence");
}

// The first value goes to ?1, as SQLite counts parameters from 1. SQLite reads a placeholder that
// was never bound as NULL, so a list that is too short does not show up as an error here.
ostrel::core::SqliteStatement Store::prepared(std::string_view sql, const std::vector<Value>& params) {
  auto st = must(db_->prepare(sql));
  int i = 1;
  for (const Value& v : params) {
    if (const auto* s = std::get_if<std::string>(&v))
      must(st.bind_text(i, *s));
    else if (const auto* n = std::get_if<std::int64_t>(&v))
      must(st.bind_int64(i, *n));
    else
      must(st.bind_null(i));
    ++i;
  }
  return st;
}

void Store::exec(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepared(sql, params);
  must(st.run());
}

// Names and kinds are matched to the result by position, not by the SQL's column names. Swapping
// two entries of the list puts the values under the wrong names without an error.
std::vector<Json> Store::rows(std::string_view sql, const std::vector<Value>& params,
                              std::initializer_list<std::string_view> columns) {
  auto st = prepared(sql, params);
  std::vector<Json> out;
  while (must(st.step())) {
    Json r = Json::object();
    int c = 0;
    for (std::string_view col : columns) {
      // "size:i" gives the name size and the kind i; a plain "name" has no colon and gets the kind
      // t.
      std::string name(col.substr(0, col.find(':')));
      char kind = col.find(':') == std::string_view::npos ? 't' : col.back();
      // Tested before the kind, so NULL becomes a JSON null for all kinds and stays distinct from
      // 0 or empty text.
      if (st.column_is_null(c)) {
        r[name] = nullptr;
      } else if (kind == 'i') {
        r[name] = st.column_int64(c);
      } else if (kind == 'j') {
        // Text that does not parse becomes null instead of failing the whole query.
        Json v = Json::parse(st.column_text(c), nullptr, false);
        r[name] = v.is_discarded() ? Json(nullptr) : v;
      } else {
        r[name] = st.column_text(c);
      }
      ++c;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<Json> Store::row(std::string_view sql, const std::vector<Value>& params,
                               std::initializer_list<std::string_view> columns) {
  // Reads all matches and keeps the first, so a query that can match many rows should bring its
  // own ORDER BY and LIMIT 1.
  auto all = rows(sql, params, columns);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// No row and a NULL in the first column both give nullopt; use row() where the difference matters.
std::optional<std::string> Store::text(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepared(sql, params);
  if (!must(st.step()) || st.column_is_null(0)) return std::nullopt;
  return st.column_text(0);
}

// No row and NULL both count as 0. Where a real 0 has to be told apart, use row() or text().
std::int64_t Store::integer(std::string_view sql, const std::vector<Value>& params) {
  auto st = prepared(sql, params);
  if (!must(st.step()) || st.column_is_null(0)) return 0;
  return st.column_int64(0);
}

// first counts only while the counter does not exist: next("n", 1000) returns 1000, then 1001, and
// a later call with another first goes on from there. After wipe() the counter starts at first
// again.
std::int64_t Store::next(const std::string& name, std::int64_t first) {
  exec("INSERT INTO counters(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = value + 1",
       {name, first});
  return integer("SELECT value FROM counters WHERE name = ?1", {name});
}

// A missing key and text that does not parse both give the fallback, but a stored JSON null does
// parse and comes back as null.
Json Store::doc(const std::string& key, Json fallback) {
  auto t = text("SELECT value FROM docs WHERE key = ?1", {key});
  if (!t) return fallback;
  Json v = Json::parse(*t, nullptr, false);
  return v.is_discarded() ? fallback : v;
}

// excluded.value is the new text, so a document is replaced whole, not merged. dump throws on a
// string that is not valid UTF-8, before anything is written.
void Store::set_doc(const std::string& key, const Json& value) {
  exec("INSERT INTO docs(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
       {key, value.dump()});
}

}  // namespace pindle
