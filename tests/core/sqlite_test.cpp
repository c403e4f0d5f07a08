/*
 * Exercises the SQLite wrapper on real database files under the test root: binding and reading
 * values, backup, error results and transactions. The helpers throw when an open or a count fails,
 * which ends the test at once, while the tests inspect the returned results themselves. A database
 * is declared before the statements and guards that use it, so it is destroyed after them. Each
 * test has file names of its own, so the tables of one do not collide with those of another.
 */
#include "core/sqlite.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

using test::test_root;
namespace fs = std::filesystem;

// Throws the error text instead of returning it, so callers can use the database without a check.
// The connection is moved out of the result, which ends with this function.
SqliteDb open_db(const fs::path& file, SqliteOpen options = {}) {
  auto db = SqliteDb::open(file, options);
  if (!db) throw std::runtime_error(db.error().text());
  return std::move(*db);
}

// Reports failure by throwing because the ASSERT_ macros can only be used in functions that return
// void.
std::int64_t count_rows(SqliteDb& db) {
  auto stmt = db.prepare("select count(*) from notes");
  if (!stmt) throw std::runtime_error(stmt.error().text());
  auto row = stmt->step();
  // Two different failures: !row means that the step itself failed, !*row that it ended without a
  // row.
  if (!row || !*row) throw std::runtime_error("no count");
  return stmt->column_int64(0);
}

// A failed ASSERT_ here leaves only this helper; the calling test records the failure but runs on.
// The id column is SQLite's rowid under another name, which the check of last_insert_rowid below
// relies on.
void make_notes(SqliteDb& db) {
  ASSERT_TRUE(db.exec("create table notes (id integer primary key, body text, score real, data blob)"));
}

TEST(Sqlite, BoundValuesStayData) {
  SqliteDb db = open_db(test_root() / "notes.db");
  make_notes(db);
  // The explicit length of 10 keeps the text behind the zero byte; without it the string would end
  // after "nul".
  const std::vector<std::string> hostile = {
      "'); drop table notes; --", "\" or 1=1 --", "?1", "", std::string("nul\0inside", 10), "配对\n\t'x'",
  };
  for (const std::string& text : hostile) {
    auto insert = db.prepare("insert into notes (body) values (?1)");
    ASSERT_TRUE(insert) << insert.error().text();
    ASSERT_TRUE(insert->bind_text(1, text));
    ASSERT_TRUE(insert->run());
  }
  // The full count shows that the table survived the first text and that each insert added exactly
  // one row.
  EXPECT_EQ(count_rows(db), static_cast<std::int64_t>(hostile.size()));
  for (const std::string& text : hostile) {
    // Both columns are aggregates, so there is one row even when nothing matches, and the count of
    // 0 is then reported by the check below. Parameters are numbered from 1, columns from 0.
    auto find = db.prepare("select count(*), max(body) from notes where body = ?1");
    ASSERT_TRUE(find);
    ASSERT_TRUE(find->bind_text(1, text));
    auto row = find->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(find->column_int64(0), 1) << text;
    EXPECT_EQ(find->column_text(1), text);
  }
  // An empty text is a text, not NULL.
  auto nulls = db.prepare("select count(*) from notes where body is null");
  ASSERT_TRUE(nulls && *nulls->step());
  EXPECT_EQ(nulls->column_int64(0), 0);
}

TEST(Sqlite, EveryKindOfValueRoundTrips) {
  SqliteDb db = open_db(test_root() / "kinds.db");
  make_notes(db);
  auto insert = db.prepare("insert into notes (id, body, score, data) values (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  // Holds a zero byte and a byte that no valid UTF-8 contains. The length must be given, as the
  // literal would otherwise end at its first byte.
  const std::string bytes("\x00\xFF\x01", 3);
  ASSERT_TRUE(insert->bind_int64(1, INT64_MAX));
  ASSERT_TRUE(insert->bind_null(2));
  ASSERT_TRUE(insert->bind_double(3, -0.25));
  ASSERT_TRUE(insert->bind_blob(4, std::as_bytes(std::span(bytes.data(), bytes.size()))));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(db.last_insert_rowid(), INT64_MAX);
  EXPECT_EQ(db.changes(), 1);

  // Reset keeps the bindings; an empty blob is a blob, not NULL.
  insert->reset();
  // The id has to be bound anew, since a second run with the old one would repeat the primary key.
  // Body and score are left alone and carry over.
  ASSERT_TRUE(insert->bind_int64(1, 1));
  ASSERT_TRUE(insert->bind_blob(4, {}));
  ASSERT_TRUE(insert->run());

  // Descending order puts the INT64_MAX row first and the row with id 1 second. typeof has SQLite
  // name the stored type, so the empty blob is told apart from NULL by more than an empty string.
  auto read = db.prepare("select id, body, score, data, typeof(data) from notes order by id desc");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->column_count(), 5);
  ASSERT_TRUE(*read->step());
  EXPECT_EQ(read->column_int64(0), INT64_MAX);
  EXPECT_EQ(read->column_type(0), SqliteType::Integer);
  EXPECT_EQ(read->column_type(1), SqliteType::Null);
  EXPECT_EQ(read->column_type(2), SqliteType::Real);
  EXPECT_EQ(read->column_type(3), SqliteType::Blob);
  EXPECT_EQ(read->column_type(4), SqliteType::Text);
  EXPECT_TRUE(read->column_is_null(1));
  EXPECT_EQ(read->column_double(2), -0.25);
  EXPECT_EQ(read->column_blob(3), bytes);
  ASSERT_TRUE(*read->step());
  EXPECT_EQ(read->column_int64(0), 1);
  // Not bound since the reset, so this is the value from the first run.
  EXPECT_EQ(read->column_double(2), -0.25);
  EXPECT_EQ(read->column_text(4), "blob");
  EXPECT_EQ(read->column_blob(3), "");
  EXPECT_FALSE(*read->step());
}

// NULL and nullopt stand for each other both ways; a present value, even empty or zero,
// is never taken for NULL.
TEST(Sqlite, OptionalValuesRoundTripAsNull) {
  SqliteDb db = open_db(test_root() / "optional.db");
  ASSERT_TRUE(db.exec("create table t (id integer primary key, body text, n integer)"));
  struct Case {
    std::optional<std::string> body;
    std::optional<std::int64_t> n;
  };
  // Covers both values absent, both present but empty or zero, and each one absent alone.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", 0}, {"配对", -7}, {std::nullopt, INT64_MIN}, {"x", std::nullopt}};
  auto insert = db.prepare("insert into t (id, body, n) values (?1, ?2, ?3)");
  ASSERT_TRUE(insert);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    insert->reset();
    // The index serves as the id, so that "order by id" returns the rows in the order of cases.
    ASSERT_TRUE(insert->bind_int64(1, static_cast<std::int64_t>(i)));
    ASSERT_TRUE(insert->bind_opt_text(2, cases[i].body));
    ASSERT_TRUE(insert->bind_opt_int64(3, cases[i].n));
    ASSERT_TRUE(insert->run());
  }
  // The last two columns let SQL itself judge what is NULL. Without them, two mistakes that cancel
  // out, such as storing nullopt as empty text and reading empty text as nullopt, could go
  // unnoticed.
  auto read = db.prepare("select body, n, body is null, n is null from t order by id");
  ASSERT_TRUE(read);
  for (const Case& c : cases) {
    ASSERT_TRUE(*read->step());
    EXPECT_EQ(read->column_opt_text(0), c.body);
    EXPECT_EQ(read->column_opt_int64(1), c.n);
    EXPECT_EQ(read->column_int64(2) != 0, !c.body);
    EXPECT_EQ(read->column_int64(3) != 0, !c.n);
  }
  EXPECT_FALSE(*read->step());
}

TEST(Sqlite, BackupReplacesTheTargetWithACopy) {
  SqliteDb db = open_db(test_root() / "source.db");
  make_notes(db);
  ASSERT_TRUE(db.exec("insert into notes (body) values ('one'), ('two')"));
  SqliteDb target = open_db(test_root() / "copy.db");
  // A table that the source lacks, to tell a replacement from a merge.
  ASSERT_TRUE(target.exec("create table stale (x)"));
  ASSERT_TRUE(db.backup_to(target));
  EXPECT_EQ(count_rows(target), 2);
  // Table names are resolved when a statement is prepared, so this fails once the table is gone.
  EXPECT_FALSE(target.prepare("select * from stale"));
  // A read-only target cannot take the copy, and says so.
  SqliteDb reader = open_db(test_root() / "copy.db", {.mode = SqliteOpen::Mode::ReadOnly});
  auto refused = db.backup_to(reader);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message, "");
}

TEST(Sqlite, ErrorsAreValues) {
  // SQLite creates a missing file but not a missing directory, so this open must fail, and its
  // error must name the file.
  auto missing = SqliteDb::open(test_root() / "none" / "x.db");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("x.db"), std::string::npos);

  SqliteOpen read_only;
  read_only.mode = SqliteOpen::Mode::ReadOnly;
  EXPECT_FALSE(SqliteDb::open(test_root() / "never-created.db", read_only));
  EXPECT_FALSE(fs::exists(test_root() / "never-created.db"));

  SqliteDb db = open_db(test_root() / "errors.db");
  make_notes(db);
  auto bad = db.prepare("select a_column from nowhere");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("no such"), std::string::npos) << bad.error().text();
  auto stmt = db.prepare("select ?1");
  ASSERT_TRUE(stmt);
  // The statement has a single parameter, so index 2 does not exist.
  EXPECT_FALSE(stmt->bind_text(2, "out of range"));
  // The first insert succeeds and the second repeats id 1: an error in a later statement of the
  // batch must also be reported.
  EXPECT_FALSE(db.exec("insert into notes (id) values (1); insert into notes (id) values (1)"));

  auto ro = SqliteDb::open(test_root() / "errors.db", read_only);
  ASSERT_TRUE(ro);
  // Preparing a write on a read-only connection works; the refusal comes only when the statement
  // runs.
  auto write = ro->prepare("insert into notes (body) values ('x')");
  ASSERT_TRUE(write);
  EXPECT_FALSE(write->run());
}

// Inserts two rows under a transaction guard and then leaves by one of three ways: a throw, an
// early return or a commit. The first two never touch the guard, so undoing the rows is left to
// its destructor. Each insert statement lives inside the loop body and is gone before the
// transaction ends.
std::expected<void, std::string> add_two_then_fail(SqliteDb& db, bool fail_early, bool throw_instead) {
  auto tx = SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error().text());
  for (int i = 0; i < 2; ++i) {
    auto insert = db.prepare("insert into notes (body) values ('x')");
    if (!insert || !insert->run()) return std::unexpected("insert");
  }
  if (throw_instead) throw std::runtime_error("halfway");
  if (fail_early) return std::unexpected("early return");
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().text());
  return {};
}

// Both failing calls have already inserted their two rows when they leave, so a count of 0 shows a
// real rollback. After the successful call the count is 2, not 4 or 6.
TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  SqliteDb db = open_db(test_root() / "tx.db");
  make_notes(db);
  EXPECT_FALSE(add_two_then_fail(db, true, false));
  EXPECT_EQ(count_rows(db), 0);
  EXPECT_THROW(add_two_then_fail(db, false, true), std::runtime_error);
  EXPECT_EQ(count_rows(db), 0);
  EXPECT_TRUE(add_two_then_fail(db, false, false));
  EXPECT_EQ(count_rows(db), 2);

  // A committed guard cannot commit twice, and the next one starts cleanly.
  auto tx = SqliteTransaction::begin(db);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->commit());
  EXPECT_TRUE(SqliteTransaction::begin(db));
}

TEST(SqliteTransaction, ASecondWriterIsToldItIsBusy) {
  SqliteOpen wal;
  wal.wal = true;
  // With no timeout a locked database is reported at once. Waiting could not help here, because
  // the connection that holds the lock is driven by this same thread.
  wal.busy_timeout = std::chrono::milliseconds(0);
  SqliteDb first = open_db(test_root() / "busy.db", wal);
  make_notes(first);
  SqliteDb second = open_db(test_root() / "busy.db", wal);

  {
    // Asks the database for the mode in force, since a request for WAL can leave the old mode in
    // place without an error.
    auto mode = first.prepare("pragma journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
  }

  auto holding = SqliteTransaction::begin(first);
  ASSERT_TRUE(holding);
  // The refusal must come from begin itself, before any write is tried, so begin has to take the
  // write lock straight away.
  auto blocked = SqliteTransaction::begin(second);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().busy()) << blocked.error().text();

  // Readers still see the last committed state while the write lock is held.
  EXPECT_EQ(count_rows(second), 0);
  auto committed = holding->commit();
  ASSERT_TRUE(committed) << committed.error().text();
  EXPECT_TRUE(SqliteTransaction::begin(second));
}

}  // namespace
}  // namespace ostrel::core
