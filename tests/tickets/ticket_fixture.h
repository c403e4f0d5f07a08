/*
 * Lets tests play the tickets tool server, writing and reading the same tickets.db as the program
 * over a separate connection. Its first step is to let the program's store create or upgrade the
 * file, after which rows go in from a struct whose defaults describe a sealed, queued ticket.
 * Results come back as text or as a number from the first column of the first row. The tests open
 * the store through a helper that reports a failed open together with its error.
 */
#pragma once
// Tickets written the way the tickets tool server writes them: through a connection of
// its own to the same file.
#include "core/paths.h"
#include "core/sqlite.h"
#include "tickets/tickets.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel::test {

struct NewTicket {
  std::string id;
  std::string state = "queued";
  std::string created_at = "2026-01-01T00:00:00.000Z";
  std::int64_t priority = 50;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 2;
  std::string title = "";
  // Any text counts as sealed; nullopt makes an unsealed ticket, which the next store open cancels
  // if it is live.
  std::optional<std::string> sha = std::string("sealed");
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_error;
  std::optional<std::string> depends_on;
  std::optional<std::string> pinned;
  std::optional<std::string> started_at;
  std::string scope = "{}";
  std::int64_t not_before = 0;
};

// The tool server's side: a second connection to tickets.db.
class ToolServer {
 public:
  explicit ToolServer(const std::filesystem::path& db_file) {
    auto db = core::SqliteDb::open(db_file, {.wal = true});
    if (!db) throw std::runtime_error("tool server connection: " + db.error().text());
    db_.emplace(std::move(*db));
  }
  // The file as the program left it after its first open.
  static ToolServer at_home() {
    {
      // The inner scope closes this store before the second connection opens. The schema must
      // exist by then, because the connection itself creates no tables.
      auto first = tickets::Store::open(core::data_root());
    }
    return ToolServer(core::data_root() / "superagent" / "tickets.db");
  }

  core::SqliteDb& db() { return *db_; }

  void exec(const std::string& sql) {
    auto r = db_->exec(sql);
    // A failed ASSERT leaves this method but not the calling test, which runs on with the failure
    // recorded.
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // The id also fills idempotency_key, and created_at also fills updated_at. An empty title
  // becomes "title " plus the id.
  void insert(const NewTicket& t) {
    auto st = db_->prepare(
        "INSERT INTO tickets (id, title, task_text, requester, source_channel, state, priority, attempt, max_attempts,"
        " created_at, updated_at, idempotency_key, acceptance_sha256, last_error_code, last_error, depends_on,"
        " pinned_assignee, started_at, scope, not_before)"
        " VALUES (?1, ?2, 'do it', 'boss', 'mcp', ?3, ?4, ?5, ?6, ?7, ?7, ?1, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    ASSERT_TRUE(st) << st.error().text();
    auto text_or_null = [&](int i, const std::optional<std::string>& v) {
      if (v)
        (void)st->bind_text(i, *v);
      else
        (void)st->bind_null(i);
    };
    (void)st->bind_text(1, t.id);
    (void)st->bind_text(2, t.title.empty() ? "title " + t.id : t.title);
    (void)st->bind_text(3, t.state);
    (void)st->bind_int64(4, t.priority);
    (void)st->bind_int64(5, t.attempt);
    (void)st->bind_int64(6, t.max_attempts);
    (void)st->bind_text(7, t.created_at);
    text_or_null(8, t.sha);
    text_or_null(9, t.last_error_code);
    text_or_null(10, t.last_error);
    text_or_null(11, t.depends_on);
    text_or_null(12, t.pinned);
    text_or_null(13, t.started_at);
    (void)st->bind_text(14, t.scope);
    (void)st->bind_int64(15, t.not_before);
    auto r = st->run();
    ASSERT_TRUE(r) << r.error().text();
  }

  std::string text(const std::string& sql) {
    auto st = db_->prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    // SQL NULL reads as the word NULL, so it differs from an empty text.
    return st->column_is_null(0) ? "NULL" : st->column_text(0);
  }
  // A non-numeric result throws from stoll.
  std::int64_t count(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  std::optional<core::SqliteDb> db_;
};

inline tickets::Store open_store() {
  auto store = tickets::Store::open(core::data_root());
  EXPECT_TRUE(store) << (store ? "" : store.error().text());
  return std::move(*store);
}

}  // namespace ostrel::test
