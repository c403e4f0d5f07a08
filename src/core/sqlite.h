#pragma once
// A small RAII layer over libsqlite3: a connection, prepared statements whose values
// only ever travel as bound parameters, and a `BEGIN IMMEDIATE` transaction guard.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::core {

struct SqliteError {
  int code = 0;         // SQLite's extended result code
  std::string message;  // SQLite's text for it, with what was being done

  bool busy() const;  // SQLITE_BUSY or SQLITE_LOCKED (any extended form)
  std::string text() const { return message; }
};

template <typename T>
using SqliteResult = std::expected<T, SqliteError>;

struct SqliteOpen {
  enum class Mode { ReadOnly, ReadWrite, ReadWriteCreate };
  Mode mode = Mode::ReadWriteCreate;
  std::chrono::milliseconds busy_timeout{5'000};
  bool wal = false;  // switch the file to write-ahead logging after opening
};

class SqliteStatement;

// SQLite's storage class of a value; the numbers are SQLite's own (SQLITE_INTEGER ... SQLITE_NULL).
enum class SqliteType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

// One connection is used by one thread at a time (it is opened without SQLite's own
// per-connection mutex); open one per thread or guard it.
class SqliteDb {
 public:
  static SqliteResult<SqliteDb> open(const std::filesystem::path& file, const SqliteOpen& options = {});

  SqliteDb(SqliteDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb();

  // Statements without parameters (schema, pragmas); several may be separated by ';'.
  SqliteResult<void> exec(std::string_view sql);
  SqliteResult<SqliteStatement> prepare(std::string_view sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;  // rows changed by the last statement
  // Copies the whole "main" database into `target` with SQLite's online backup, replacing
  // what target held.
  SqliteResult<void> backup_to(SqliteDb& target);

  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters count from 1, as in SQL's ?1. Text and blobs are copied.
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_null(int index);
  SqliteResult<void> bind_blob(int index, std::span<const std::byte> value);
  // NULL for nullopt.
  SqliteResult<void> bind_opt_text(int index, const std::optional<std::string>& value);
  SqliteResult<void> bind_opt_int64(int index, const std::optional<std::int64_t>& value);

  // True while a row is there to read; false once the statement is done. A statement
  // left between rows keeps its read open (and a COMMIT waiting) until reset or destroyed.
  SqliteResult<bool> step();
  // Steps to the end, for statements that return no rows.
  SqliteResult<void> run();
  // Back to before the first step, bindings kept.
  void reset();

  // Column reads of the current row; columns count from 0.
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::string column_blob(int column) const;
  // The same reads with SQL NULL as nullopt.
  std::optional<std::string> column_opt_text(int column) const;
  std::optional<std::int64_t> column_opt_int64(int column) const;
  int column_count() const;
  // The storage class of the value and the name the statement gives the column, for
  // readers that look columns up by name.
  SqliteType column_type(int column) const;
  int parameter_count() const;
  std::string column_name(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteResult<void> check_bind(int rc, int index, const char* what);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on creation (the write lock is taken at once, so a busy database shows
// here and not halfway through); ROLLBACK on destruction unless commit() succeeded.
class SqliteTransaction {
 public:
  static SqliteResult<SqliteTransaction> begin(SqliteDb& db);

  SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  SqliteResult<void> commit();

 private:
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}
  SqliteDb* db_ = nullptr;  // null once committed or rolled back
};

}  // namespace ostrel::core
