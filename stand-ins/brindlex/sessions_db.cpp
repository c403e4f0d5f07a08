/*
 * Stores chat sessions and their messages in one SQLite file. SessionsDb::open creates the folder,
 * file and tables, upgrades an older layout and returns an object that owns the connection until
 * close. The methods prepare a fresh Stmt for each query, bind the values and copy rows out into
 * plain structs. A session row must exist before its messages, because the connection enforces the
 * foreign key. The two free functions at the end work from a config folder and open their own
 * connection.
 */
#include "sessions_db.h"

#include <algorithm>

#include "common.h"
#include "locks.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace brindlex {

namespace {

// Runs at each open, hence IF NOT EXISTS throughout. AUTOINCREMENT does not reuse ids, so id order
// is insertion order, and the (session_id, id) index serves one session's rows already sorted.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS session_metadata (
  session_id     TEXT PRIMARY KEY,
  session_key    TEXT NOT NULL,
  agent_alias    TEXT NOT NULL,
  created_at     TEXT NOT NULL,
  last_activity  TEXT NOT NULL,
  message_count  INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ix_session_agent ON session_metadata(agent_alias);
CREATE TABLE IF NOT EXISTS session_messages (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id  TEXT NOT NULL REFERENCES session_metadata(session_id) ON DELETE CASCADE,
  role        TEXT NOT NULL,
  content     TEXT NOT NULL,
  created_at  TEXT NOT NULL,
  turn_id     TEXT
);
CREATE INDEX IF NOT EXISTS ix_messages_session ON session_messages(session_id, id);
)sql";

// Version 2 keeps a model's tool calls and their results beside the conversation.
constexpr const char* kToolColumns[] = {
    "ALTER TABLE session_messages ADD COLUMN tool_calls TEXT",
    "ALTER TABLE session_messages ADD COLUMN tool_call_id TEXT",
};

// A prepared statement that finalises itself; values are always bound, never spliced.
class Stmt {
 public:
  // When preparing fails, s_ stays null: step_row and run then return false, and finalising null
  // does nothing.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the statement
    // runs. Parameters count from 1, while the result columns read below count from 0.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // False means either no more rows or an error, so a loop over it ends in both cases.
  bool step_row() { return s_ != nullptr && sqlite3_step(s_) == SQLITE_ROW; }
  bool run() { return s_ != nullptr && sqlite3_step(s_) == SQLITE_DONE; }
  std::string text(int col) {
    // The text is fetched before its length, since fetching may convert the value and change its
    // byte count. A NULL column reads as an empty string.
    const unsigned char* t = sqlite3_column_text(s_, col);
    // With its length: a stored text may hold a NUL, and what follows it is part of it.
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, col));
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), n);
  }
  std::int64_t int64(int col) { return sqlite3_column_int64(s_, col); }

 private:
  sqlite3_stmt* s_ = nullptr;
};

sqlite3* open_raw(const fs::path& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a handle, which has to be closed; closing null is
    // harmless.
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 5 seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  // SQLite keeps this setting per connection, so it is repeated for each one opened.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  return db;
}

}  // namespace

fs::path sessions_db_path(const fs::path& config_dir) { return config_dir / "data" / "sessions" / "sessions.db"; }

std::expected<std::unique_ptr<SessionsDb>, std::string> SessionsDb::open(const fs::path& config_dir) {
  fs::path path = sessions_db_path(config_dir);
  if (!make_private_dirs(path.parent_path())) return std::unexpected("cannot create " + path.parent_path().string());
  sqlite3* db = open_raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (db == nullptr) return std::unexpected("cannot open " + path.string());
  // From here the object owns the connection, and the early returns below close it through the
  // destructor. Their error text is built before that happens.
  std::unique_ptr<SessionsDb> out(new SessionsDb(db));
  // The daemon runs for days while the store only grows: SQLite's page cache (2 MiB by
  // default) would grow with it, so it is kept small; a turn reads only a session's newest rows.
  out->exec("PRAGMA cache_size = -256");
  if (!out->exec("PRAGMA journal_mode = WAL") || !out->exec(kSchema)) {
    return std::unexpected(fmt::format("cannot prepare {}: {}", path.string(), sqlite3_errmsg(db)));
  }
  // A new file reports 0, so it takes the same upgrade path as an old one: kSchema lacks the two
  // tool columns, and the ALTER statements add them.
  std::int64_t version = 0;
  {
    Stmt v(db, "PRAGMA user_version");
    if (v.step_row()) version = v.int64(0);
  }
  if (version < 2) {
    for (const char* sql : kToolColumns) out->exec(sql);  // an existing column is fine
    // Stamped last, so an upgrade cut short runs again at the next open; columns it had already
    // added merely make their ALTER fail.
    if (!out->exec("PRAGMA user_version = 2")) {
      return std::unexpected(fmt::format("cannot prepare {}: {}", path.string(), sqlite3_errmsg(db)));
    }
  }
  return out;
}

SessionsDb::~SessionsDb() { close(); }

bool SessionsDb::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::vector<SessionRow> SessionsDb::load_sessions() {
  std::vector<SessionRow> out;
  // There is no ORDER BY, so callers must not rely on the order of sessions.
  Stmt s(db_,
         "SELECT session_id, session_key, agent_alias, created_at, last_activity, message_count FROM session_metadata");
  while (s.step_row()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.int64(5)});
  return out;
}

// Inserts a new session or updates the one with the same id. The update leaves created_at out, so
// the first stored value stays. INSERT OR REPLACE would not do here: it deletes the old row, and
// the cascade would take the session's messages with it.
void SessionsDb::upsert_session(const SessionRow& r) {
  Stmt s(
      db_,
      "INSERT INTO session_metadata (session_id, session_key, agent_alias, created_at, last_activity, message_count) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id) DO UPDATE SET session_key = ?2, agent_alias = ?3, "
      "last_activity = ?5, message_count = ?6");
  s.bind(1, r.session_id).bind(2, r.session_key).bind(3, r.agent_alias).bind(4, r.created_at).bind(5, r.last_activity);
  s.bind(6, r.message_count);
  if (!s.run()) log_warn(fmt::format("sessions.db: cannot store session: {}", sqlite3_errmsg(db_)));
}

void SessionsDb::add_message(const std::string& session_id, const std::string& role, const std::string& content,
                             const std::string& created_at, const std::string& turn_id, const std::string& tool_calls,
                             const std::string& tool_call_id) {
  // Empty tool fields are stored as NULL and come back through Stmt::text as empty strings, which
  // is what StoredMessage::visible tests.
  Stmt s(db_,
         "INSERT INTO session_messages (session_id, role, content, created_at, turn_id, tool_calls, tool_call_id) "
         "VALUES (?1, ?2, ?3, ?4, ?5, NULLIF(?6, ''), NULLIF(?7, ''))");
  s.bind(1, session_id).bind(2, role).bind(3, content).bind(4, created_at).bind(5, turn_id).bind(6, tool_calls);
  s.bind(7, tool_call_id);
  // The caller learns of a failure only through the log. One cause is a session_id without a
  // session_metadata row, so upsert_session goes first.
  if (!s.run()) log_warn(fmt::format("sessions.db: cannot store message: {}", sqlite3_errmsg(db_)));
}

std::vector<StoredMessage> SessionsDb::messages(const std::string& session_id) {
  std::vector<StoredMessage> out;
  Stmt s(
      db_,
      "SELECT role, content, created_at, tool_calls, tool_call_id, turn_id FROM session_messages WHERE session_id = ?1 "
      "ORDER BY id");
  s.bind(1, session_id);
  while (s.step_row()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
  return out;
}

std::vector<StoredMessage> SessionsDb::newest_messages(const std::string& session_id, std::size_t limit) {
  std::vector<StoredMessage> out;
  // Descending order with a limit picks the rows at the end, and the reverse below restores
  // reading order. With ids 1 to 5 and a limit of 2, the query gives 5, 4 and the caller gets 4,
  // 5.
  Stmt s(db_,
         "SELECT role, content, created_at, tool_calls, tool_call_id, turn_id FROM session_messages WHERE session_id = "
         "?1 ORDER BY id DESC LIMIT ?2");
  s.bind(1, session_id).bind(2, static_cast<std::int64_t>(limit));
  while (s.step_row()) out.push_back({s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
  std::reverse(out.begin(), out.end());
  return out;
}

void SessionsDb::delete_session(const std::string& session_id) {
  // Messages go first, so stopping between the two statements leaves a session without messages
  // rather than messages without a session.
  Stmt m(db_, "DELETE FROM session_messages WHERE session_id = ?1");
  m.bind(1, session_id).run();
  Stmt s(db_, "DELETE FROM session_metadata WHERE session_id = ?1");
  s.bind(1, session_id).run();
}

void SessionsDb::close() {
  // A null db_ marks a closed store, so an explicit close followed by the destructor's is fine.
  if (db_ == nullptr) return;
  // Must run while the connection is still open; TRUNCATE also cuts the WAL file to zero length.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db_);
  db_ = nullptr;
}

std::expected<long long, std::string> rename_agent_sessions(const fs::path& config_dir, const std::string& from,
                                                            const std::string& to) {
  fs::path path = sessions_db_path(config_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  // Opened without the create flag and without SessionsDb::open, so a rename neither makes a
  // database nor upgrades its layout.
  sqlite3* db = open_raw(path, SQLITE_OPEN_READWRITE);
  if (db == nullptr) return std::unexpected("cannot open " + path.string());
  long long moved = 0;
  {
    Stmt s(db, "UPDATE session_metadata SET agent_alias = ?1 WHERE agent_alias = ?2");
    s.bind(1, to).bind(2, from);
    if (!s.run()) {
      std::string why = sqlite3_errmsg(db);
      sqlite3_close(db);
      return std::unexpected(fmt::format("cannot update {}: {}", path.string(), why));
    }
    // Counts the rows the WHERE clause matched, so renaming an alias to itself still reports its
    // sessions. Zero matches is a success.
    moved = sqlite3_changes(db);
  }
  sqlite3_close(db);
  return moved;
}

nlohmann::json dump_sessions(const fs::path& config_dir) {
  nlohmann::json out = {{"sessions", nlohmann::json::array()}};
  std::error_code ec;
  // Checked first because SessionsDb::open would create an empty database. A missing file and a
  // failed open both give {"sessions": []}.
  if (!fs::exists(sessions_db_path(config_dir), ec)) return out;
  auto db = SessionsDb::open(config_dir);
  if (!db) return out;
  for (const SessionRow& r : (*db)->load_sessions()) {
    nlohmann::json msgs = nlohmann::json::array();
    for (const StoredMessage& m : (*db)->messages(r.session_id)) {
      nlohmann::json row = {{"role", m.role}, {"content", m.content}, {"created_at", m.created_at}};
      // Exceptions are turned off, so one malformed stored text does not abort the whole dump.
      if (!m.tool_calls.empty()) row["tool_calls"] = nlohmann::json::parse(m.tool_calls, nullptr, false);
      if (!m.tool_call_id.empty()) row["tool_call_id"] = m.tool_call_id;
      msgs.push_back(std::move(row));
    }
    out["sessions"].push_back({{"session_id", r.session_id},
                               {"session_key", r.session_key},
                               {"agent_alias", r.agent_alias},
                               {"created_at", r.created_at},
                               {"last_activity", r.last_activity},
                               {"message_count", r.message_count},
                               {"messages", msgs}});
  }
  return out;
}

}  // namespace brindlex
