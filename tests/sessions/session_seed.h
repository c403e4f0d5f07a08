/*
 * Creates the two session tables in the daemon's SQLite file and fills them from plain structs. A
 * seeded session becomes one metadata row, followed by one row per message in vector order. The
 * inserts go through one helper that prepares, binds, steps and finalizes a single statement.
 */
#pragma once
// Sessions written into the stand-in daemon's own database before it starts, so the
// reads have stored sessions and messages to find.
#include "brindlex/supervision_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

struct SeedMessage {
  std::string role;
  std::string content;
  std::string created_at;
};

struct SeedSession {
  std::string id;
  std::vector<SeedMessage> messages;
};

// Runs one statement that returns no rows, such as an INSERT: values[0] goes to ?1, values[1] to
// ?2 and so on. It returns void because ASSERT_EQ leaves a function with a plain return; a failed
// prepare therefore ends this call, not the caller's loop.
inline void exec_bound(sqlite3* db, const char* sql, const std::vector<std::string>& values) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (std::size_t i = 0; i < values.size(); ++i) {
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), values[i].data(), static_cast<int>(values[i].size()),
                      SQLITE_TRANSIENT);
  }
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
}

// Only before the daemon starts: it opens the database once, at start-up.
inline void seed_standin_sessions(const std::vector<SeedSession>& seeds) {
  std::filesystem::path db_path = daemon_config_dir() / "data" / "sessions" / "sessions.db";
  std::filesystem::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS session_metadata (session_id TEXT PRIMARY KEY, session_key TEXT "
                         "NOT NULL, agent_alias TEXT NOT NULL, created_at TEXT NOT NULL, last_activity TEXT NOT NULL, "
                         "message_count INTEGER NOT NULL DEFAULT 0);"
                         "CREATE TABLE IF NOT EXISTS session_messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, created_at TEXT NOT "
                         "NULL, turn_id TEXT);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const SeedSession& s : seeds) {
    // ?1 appears twice, so the id serves as both session_id and session_key. The count is bound as
    // text, and the column's INTEGER affinity stores it as a number: two messages give "2", kept
    // as 2.
    exec_bound(db,
               "INSERT INTO session_metadata VALUES (?1, ?1, 'ostrel', '2026-01-01T00:00:00Z', "
               "'2026-01-01T00:00:00Z', ?2)",
               {s.id, std::to_string(s.messages.size())});
    for (const SeedMessage& m : s.messages) {
      exec_bound(db, "INSERT INTO session_messages (session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4)",
                 {s.id, m.role, m.content, m.created_at});
    }
  }
  sqlite3_close(db);
}

}  // namespace ostrel::test
