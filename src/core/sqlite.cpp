/*
 * Wraps SQLite's C interface in owning objects that report failures as SqliteError values. A
 * connection from open runs SQL text through exec or hands out statements through prepare; a
 * statement is bound, stepped, read column by column, and reset before it is bound again.
 * Statements keep the raw sqlite3 pointer for their error texts, whereas a transaction guard
 * points at the SqliteDb itself. Failures are worded right after the failing call, because
 * SQLite's message belongs to the connection and a later call may replace it.
 */
#include "core/sqlite.h"
#include "core/try.h"

#include "core/disk.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <optional>

namespace ostrel::core {

namespace {

// A full disk names the file that could not grow, in the words every writer uses for it.
std::optional<std::string> disk_full_detail(sqlite3* db, int rc) {
  if ((rc & 0xFF) != SQLITE_FULL || db == nullptr) return std::nullopt;
  const char* file = sqlite3_db_filename(db, "main");
  int err = sqlite3_system_errno(db);
  // An errno that is_disk_full does not recognize is replaced by ENOSPC, so the text gives a
  // full-disk reason whenever SQLite itself said SQLITE_FULL.
  return disk_full_text("写数据库",
                        file != nullptr && *file != '\0' ? file : ":memory:", is_disk_full(err) ? err : ENOSPC);
}

SqliteError error_of(sqlite3* db, int rc, std::string_view doing) {
  if (auto full = disk_full_detail(db, rc)) return SqliteError{rc, fmt::format("{}: {}", doing, *full)};
  const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError{rc, fmt::format("{}: {}", doing, detail)};
}

int size_arg(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(n); }

}  // namespace

bool SqliteError::busy() const {
  // An extended code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xFF is 5, SQLITE_BUSY.
  int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

SqliteResult<SqliteDb> SqliteDb::open(const std::filesystem::path& file, const SqliteOpen& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.mode) {
    case SqliteOpen::Mode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case SqliteOpen::Mode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case SqliteOpen::Mode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  // The handle exists even when opening failed and must be closed either way.
  SqliteDb db(raw);
  // The error text is built before `db` goes out of scope and closes `raw`, whose message it
  // reads.
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw, rc, fmt::format("open {}", file.string())));
  sqlite3_extended_result_codes(raw, 1);
  // Set before the WAL switch, which needs a lock on the file, so that it waits for other
  // connections instead of failing at once. A count of zero or less turns waiting off.
  sqlite3_busy_timeout(raw, static_cast<int>(options.busy_timeout.count()));
  if (options.wal) {
    OSTREL_CHECK(db.exec("PRAGMA journal_mode=WAL"));
  }
  return db;
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    // With statements still open, sqlite3_close_v2 puts off the real close until the last of them
    // is finalized.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteDb::~SqliteDb() { sqlite3_close_v2(db_); }

SqliteResult<void> SqliteDb::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating NUL, which a string_view does not promise, hence the
  // copy.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  auto full = disk_full_detail(db_, rc);
  SqliteError e{rc, fmt::format("exec: {}", full ? *full : message != nullptr ? message : sqlite3_errstr(rc))};
  sqlite3_free(message);
  return std::unexpected(std::move(e));
}

// Compiles only the first statement in `sql`; what follows it is not reported, as no tail pointer
// is passed.
SqliteResult<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), size_arg(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc, "prepare"));
  }
  return SqliteStatement(db_, stmt);
}

std::int64_t SqliteDb::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int SqliteDb::changes() const { return sqlite3_changes(db_); }

SqliteResult<void> SqliteDb::backup_to(SqliteDb& target) {
  sqlite3_backup* backup = sqlite3_backup_init(target.db_, "main", db_, "main");
  if (backup == nullptr) {
    return std::unexpected(SqliteError{sqlite3_extended_errcode(target.db_), sqlite3_errmsg(target.db_)});
  }
  int rc = SQLITE_OK;
  // Copies 100 pages per step: a database of 250 pages takes three steps, the last returning
  // SQLITE_DONE. SQLITE_BUSY and SQLITE_LOCKED end the loop too and come back as errors, without a
  // retry.
  do {
    rc = sqlite3_backup_step(backup, 100);
  } while (rc == SQLITE_OK);
  // Finishing comes before the check so that the backup is released on failure too; an incomplete
  // copy is then rolled back in the target.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(SqliteError{rc, fmt::format("backup: {}", sqlite3_errstr(rc))});
  return {};
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteResult<void> SqliteStatement::check_bind(int rc, int index, const char* what) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_of(db_, rc, fmt::format("bind {} to ?{}", what, index)));
}

SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index,
                    "text");
}

SqliteResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), index, "integer");
}

SqliteResult<void> SqliteStatement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value), index, "real");
}

SqliteResult<void> SqliteStatement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_, index), index, "null");
}

SqliteResult<void> SqliteStatement::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

SqliteResult<void> SqliteStatement::bind_opt_int64(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

SqliteResult<void> SqliteStatement::bind_blob(int index, std::span<const std::byte> value) {
  // sqlite3_bind_blob with a null pointer binds NULL; a zero-length blob stays a blob.
  if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0), index, "blob");
  return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT), index, "blob");
}

SqliteResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc, "step"));
}

SqliteResult<void> SqliteStatement::run() {
  for (;;) {
    OSTREL_TRY(row, step());
    if (!*row) return {};
  }
}

// The result is dropped because sqlite3_reset only repeats the error of the last step, which step
// already returned.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }

bool SqliteStatement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SqliteStatement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // The order matters: sqlite3_column_text may convert the value to UTF-8, and the byte count must
  // be that of the converted text. The count also keeps NUL bytes inside the text.
  int bytes = sqlite3_column_bytes(stmt_, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes))
                         : std::string();
}

std::optional<std::string> SqliteStatement::column_opt_text(int column) const {
  // NULL is tested first, since the type SQLite reports is undefined once a read has converted the
  // value.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> SqliteStatement::column_opt_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::string SqliteStatement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int bytes = sqlite3_column_bytes(stmt_, column);
  // SQLite returns null for a zero-length blob as well as for SQL NULL, so both become an empty
  // string; column_is_null tells them apart.
  return data != nullptr ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(bytes)) : std::string();
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

SqliteType SqliteStatement::column_type(int column) const {
  return static_cast<SqliteType>(sqlite3_column_type(stmt_, column));
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::string SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? std::string(name) : std::string();
}

SqliteResult<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db) {
  OSTREL_CHECK(db.exec("BEGIN IMMEDIATE"));
  // The guard keeps this address, so `db` must not be moved or destroyed while the guard lives.
  return SqliteTransaction(&db);
}

// Some errors, a full disk among them, can make SQLite roll back by itself. The autocommit test
// then skips a ROLLBACK that would find no transaction.
SqliteTransaction::~SqliteTransaction() {
  // Nothing to report from a destructor; a failed rollback leaves SQLite's own
  // automatic rollback when the connection closes.
  if (db_ != nullptr && sqlite3_get_autocommit(db_->handle()) == 0) (void)db_->exec("ROLLBACK");
}

SqliteResult<void> SqliteTransaction::commit() {
  if (db_ == nullptr) return std::unexpected(SqliteError{SQLITE_MISUSE, "commit: the transaction is already over"});
  OSTREL_CHECK(db_->exec("COMMIT"));
  // Cleared only after COMMIT has succeeded: after SQLITE_BUSY the transaction is still open, so
  // commit can be called again, or the destructor rolls back.
  db_ = nullptr;
  return {};
}

}  // namespace ostrel::core
