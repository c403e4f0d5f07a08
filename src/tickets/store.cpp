// Opening tickets.db: the schema, and the upgrades of older files. Every step leaves an
// up-to-date file unchanged, because the page's commands open the store on every call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

namespace {

// Opens the ticket database, brings its schema and rows up to date, and supplies the statement and
// transaction helpers that turn SQLite errors into StoreError. Store::open sets up the connection
// and then runs bring_up_to_date, which Store::refresh repeats on a live one. The schema steps are
// skipped when a process-wide list, guarded by a mutex, holds a stamp equal to the file's present
// one; numbering and cancelling rows are checked each time. IF NOT EXISTS leaves an existing table
// as it is, so a new column belongs both here and in kColumnAdds. A separate sweep deletes inbox
// folders that have no ticket.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS tickets (
  id TEXT PRIMARY KEY,
  short_no INTEGER,
  title TEXT NOT NULL,
  task_text TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT '{}',
  acceptance TEXT NOT NULL DEFAULT '[]',
  requester TEXT NOT NULL,
  source_channel TEXT NOT NULL,
  source_msg_id TEXT,
  source_session TEXT,
  source_channel_id TEXT,
  acceptance_sha256 TEXT,
  assignee TEXT,
  pinned_assignee TEXT,
  state TEXT NOT NULL DEFAULT 'queued',
  priority INTEGER NOT NULL DEFAULT 50,
  attempt INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 2,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  ended_at TEXT,
  summary TEXT,
  artifacts TEXT NOT NULL DEFAULT '[]',
  last_error TEXT,
  last_error_code TEXT,
  idempotency_key TEXT NOT NULL,
  cost_usd REAL NOT NULL DEFAULT 0,
  tokens_in INTEGER NOT NULL DEFAULT 0,
  tokens_out INTEGER NOT NULL DEFAULT 0,
  verify_budget_secs INTEGER NOT NULL DEFAULT 300,
  not_before INTEGER NOT NULL DEFAULT 0,
  depends_on TEXT,
  waived_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS ux_tickets_idem ON tickets(idempotency_key);
CREATE INDEX IF NOT EXISTS ix_tickets_live ON tickets(state, priority DESC, created_at);
CREATE TABLE IF NOT EXISTS ticket_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket_id TEXT NOT NULL REFERENCES tickets(id),
  attempt INTEGER NOT NULL,
  worker TEXT NOT NULL,
  session_id TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  cost_usd REAL NOT NULL DEFAULT 0,
  error TEXT,
  UNIQUE(ticket_id, attempt)
);
CREATE TABLE IF NOT EXISTS ticket_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket_id TEXT NOT NULL,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  actor TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS ix_events_ticket ON ticket_events(ticket_id, id);
CREATE TABLE IF NOT EXISTS superagent_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ticket_checks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket_id TEXT NOT NULL,
  attempt INTEGER NOT NULL,
  idx INTEGER NOT NULL,
  kind TEXT NOT NULL,
  ok INTEGER,
  detail TEXT NOT NULL DEFAULT '{}',
  checked_at TEXT NOT NULL
);
)SQL";

// Columns older files lack, in the order they are added.
struct ColumnAdd {
  std::string_view name, declaration;
};
// SQLite adds a NOT NULL column to a table only with a non-null default, so such entries carry
// one. short_no is not listed because upgrade_short_no adds it with a backup and numbering.
constexpr ColumnAdd kColumnAdds[] = {
    {"source_session", "TEXT"},
    {"acceptance_sha256", "TEXT"},
    {"pinned_assignee", "TEXT"},
    {"verify_budget_secs", "INTEGER NOT NULL DEFAULT 300"},
    {"not_before", "INTEGER NOT NULL DEFAULT 0"},
    {"depends_on", "TEXT"},
    {"source_channel_id", "TEXT"},
    {"waived_at", "INTEGER"},
};

constexpr std::string_view kUnsealedReason = "升级前未封存，不予验收";

StoreResult<bool> table_has_column(core::SqliteDb& db, std::string_view column) {
  auto st = db.prepare("PRAGMA table_info(tickets)");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return false;
    // Column 1 of table_info is the column's name. The comparison is exact, including case.
    if (st->column_text(1) == column) return true;
  }
}

StoreResult<void> add_column_if_missing(core::SqliteDb& db, std::string_view name, std::string_view declaration) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding an existing column is an error, so the
  // table is asked first.
  OSTREL_TRY(has, table_has_column(db, name));
  if (*has) return {};
  OSTREL_TRY(added, sqlite_execute(db, fmt::format("ALTER TABLE tickets ADD COLUMN {} {}", name, declaration)));
  return {};
}

StoreResult<std::int64_t> single_int(core::SqliteDb& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return std::unexpected(StoreError{StoreError::Kind::Sqlite, "Query returned no rows"});
  return st->column_int64(0);
}

// Numbers only the rows without one, in creation order, after the highest number used.
StoreResult<void> backfill_short_no(core::SqliteDb& db) {
  // MAX over no numbers is NULL, which COALESCE turns into 0, so numbering starts at 1. If the
  // highest is 7, three unnumbered rows get 8, 9 and 10. Both callers hold a transaction around
  // this.
  OSTREL_TRY(top, single_int(db, "SELECT COALESCE(MAX(short_no), 0) FROM tickets"));
  OSTREL_TRY(ids, text_rows(db, "SELECT id FROM tickets WHERE short_no IS NULL ORDER BY created_at ASC, id ASC"));
  auto update = db.prepare("UPDATE tickets SET short_no=?1 WHERE id=?2 AND short_no IS NULL");
  if (!update) return std::unexpected(StoreError::sqlite(update.error()));
  std::int64_t n = *top;
  for (const auto& id : *ids) {
    ++n;
    // The statement is reused for each row, and SQLite refuses new bindings on one that has been
    // stepped and not reset.
    update->reset();
    if (auto b = update->bind_int64(1, n); !b) return std::unexpected(StoreError::sqlite(b.error()));
    if (auto b = update->bind_text(2, id); !b) return std::unexpected(StoreError::sqlite(b.error()));
    if (auto r = update->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  }
  return {};
}

StoreResult<void> backup_before_short_no(core::SqliteDb& db, const fs::path& db_path) {
  fs::path backup_path = db_path;
  // += extends the file name itself, so the backup lies beside the database; / would have made a
  // path below it.
  backup_path += std::string(kBackupSuffix);
  std::error_code ignored;
  // An earlier backup is replaced. The error is ignored here, but opening the target and copying
  // into it are both checked, and a failure there stops the upgrade before the table is altered.
  fs::remove(backup_path, ignored);
  auto target = core::SqliteDb::open(backup_path);
  if (!target) return std::unexpected(StoreError::sqlite(target.error()));
  if (auto copied = db.backup_to(*target); !copied) {
    return std::unexpected(StoreError{StoreError::Kind::Sqlite, copied.error().message});
  }
  return {};
}

StoreResult<void> copy_meta_key(core::SqliteDb& db, std::string_view new_key, std::string_view legacy_key) {
  auto has = db.prepare("SELECT 1 FROM superagent_meta WHERE key=?1");
  if (!has) return std::unexpected(StoreError::sqlite(has.error()));
  (void)has->bind_text(1, new_key);
  auto found = has->step();
  if (!found) return std::unexpected(StoreError::sqlite(found.error()));
  // A value under the new key wins, so later opens do not set it back to the legacy one. The
  // legacy row is read but not removed.
  if (*found) return {};
  auto legacy = db.prepare("SELECT value FROM superagent_meta WHERE key=?1");
  if (!legacy) return std::unexpected(StoreError::sqlite(legacy.error()));
  (void)legacy->bind_text(1, legacy_key);
  auto row = legacy->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return {};
  std::string value = legacy->column_text(0);
  auto put = db.prepare(
      "INSERT INTO superagent_meta(key, value) VALUES(?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!put) return std::unexpected(StoreError::sqlite(put.error()));
  (void)put->bind_text(1, new_key);
  (void)put->bind_text(2, value);
  if (auto r = put->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

// A live ticket whose acceptance list was never sealed cannot be verified: cancel it.
StoreResult<void> cancel_unsealed_tickets(core::SqliteDb& db) {
  // The same clause picks the candidates and guards the update in cancel_if_unsealed, so both use
  // one meaning of live.
  constexpr std::string_view kLive = "state NOT IN ('ready','failed','cancelled')";
  // The IS NULL test must stay in the query: SQLite uses the partial index ix_tickets_unsealed
  // only when the WHERE clause implies the index's own condition.
  OSTREL_TRY(ids, text_rows(db, fmt::format("SELECT id FROM tickets\nWHERE acceptance_sha256 IS NULL\nAND {}", kLive)));
  for (const auto& id : *ids) {
    // Each ticket on its own, re-checked under the write lock: the tool server may have
    // sealed or finished it since the read above.
    OSTREL_TRY(tx, begin_transaction(db));
    OSTREL_CHECK(cancel_if_unsealed(db, id, kLive));
    OSTREL_CHECK(commit_transaction(*tx));
  }
  return {};
}

StoreResult<void> backfill_missing_short_no(core::SqliteDb& db) {
  // The count only decides whether a transaction is worth opening, so a file with all rows
  // numbered is not written to. backfill_short_no selects the rows again inside the transaction.
  auto missing = single_int(db, "SELECT count(*) FROM tickets WHERE short_no IS NULL");
  if (!missing) return std::unexpected(missing.error());
  if (*missing > 0) {
    OSTREL_TRY(tx, begin_transaction(db));
    if (auto b = backfill_short_no(db); !b) return std::unexpected(b.error());
    OSTREL_CHECK(commit_transaction(*tx));
  }
  return {};
}

// Which file (device, inode) at which schema version: what a finished full open leaves.
struct SchemaStamp {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t version = 0;
  // All four fields must match. A different file put at the same path shows in the device and
  // inode, and a schema change in the version.
  bool operator==(const SchemaStamp&) const = default;
};

// No stamp, because the file or its version could not be read, counts as not up to date, so the
// caller runs the full schema steps.
std::optional<SchemaStamp> schema_stamp(core::SqliteDb& db, const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // SQLite keeps this number in the file and raises it when the schema changes, whichever
  // connection made the change. Row changes do not move it.
  auto version = single_int(db, "PRAGMA schema_version");
  if (!version) return std::nullopt;
  return SchemaStamp{path.string(), st.st_dev, st.st_ino, *version};
}

std::mutex& stamps_mutex() {
  static std::mutex m;
  return m;
}
std::vector<SchemaStamp>& stamps() {
  static auto* s = new std::vector<SchemaStamp>();  // lives for the process
  return *s;
}

bool up_to_date(const SchemaStamp& stamp) {
  std::lock_guard lock(stamps_mutex());
  return std::find(stamps().begin(), stamps().end(), stamp) != stamps().end();
}

void remember_up_to_date(const SchemaStamp& stamp) {
  std::lock_guard lock(stamps_mutex());
  auto& all = stamps();
  // Keeps one stamp per path, so the list does not grow as versions change: a stamp at version 12
  // is dropped when the same path is stored at version 15.
  std::erase_if(all, [&](const SchemaStamp& s) { return s.path == stamp.path; });
  all.push_back(stamp);
}

StoreResult<void> upgrade_short_no(core::SqliteDb& db, const fs::path& db_path) {
  OSTREL_TRY(has, table_has_column(db, "short_no"));
  // A new file also takes this branch, since kSchema already creates the column.
  if (*has) {
    if (auto b = backfill_missing_short_no(db); !b) return std::unexpected(b.error());
    // A unique index in SQLite accepts many NULLs, so rows written later without a number do not
    // collide before they are numbered.
    auto index = sqlite_execute(db, "CREATE UNIQUE INDEX IF NOT EXISTS idx_tickets_short_no ON tickets(short_no)");
    if (!index) return std::unexpected(index.error());
    return {};
  }
  // The copy is made before the transaction starts, so it holds the table as it was without
  // short_no.
  OSTREL_CHECK(backup_before_short_no(db, db_path));
  // Column, numbers and index are committed together. If the column were committed alone, the next
  // open would take the branch above and make no backup.
  OSTREL_TRY(tx, begin_transaction(db));
  if (auto a = sqlite_execute(db, "ALTER TABLE tickets ADD COLUMN short_no INTEGER"); !a) {
    return std::unexpected(a.error());
  }
  OSTREL_CHECK(backfill_short_no(db));
  if (auto i = sqlite_execute(db, "CREATE UNIQUE INDEX IF NOT EXISTS idx_tickets_short_no ON tickets(short_no)"); !i) {
    return std::unexpected(i.error());
  }
  OSTREL_CHECK(commit_transaction(*tx));
  return {};
}

// What every open runs on the connection: the schema steps unless the file is known to be
// up to date, then the numbers and cancellations owed to rows other writers left.
StoreResult<void> bring_up_to_date(core::SqliteDb& db, const fs::path& path) {
  // A file this process already brought up to date, with no schema change since (by
  // anyone: SQLite counts them in the file), needs none of the schema steps again.
  auto seen = schema_stamp(db, path);
  if (!seen || !up_to_date(*seen)) {
    // The script goes through exec because it holds many statements, while a prepared statement
    // covers only one.
    if (auto schema = db.exec(kSchema); !schema) return std::unexpected(StoreError::sqlite(schema.error()));
    // Must come before the index on acceptance_sha256 and the cancelling of unsealed tickets,
    // which both name a column that older files get only here.
    for (const auto& add : kColumnAdds) {
      if (auto a = add_column_if_missing(db, add.name, add.declaration); !a) return std::unexpected(a.error());
    }
    if (auto s = upgrade_short_no(db, path); !s) return std::unexpected(s.error());
    if (auto m = copy_meta_key(db, "last_distill_short_no", "last_distill_count"); !m)
      return std::unexpected(m.error());
    if (auto m = copy_meta_key(db, "last_notified_short_no", "last_notified_count"); !m) {
      return std::unexpected(m.error());
    }
    if (auto i =
            sqlite_execute(db, "CREATE INDEX IF NOT EXISTS ix_tickets_created ON tickets(created_at DESC, id DESC)");
        !i) {
      return std::unexpected(i.error());
    }
    // Only unsealed tickets are in it, so the check below (paid by every open) reads
    // nothing on a file that has none, however many tickets it holds.
    if (auto i = sqlite_execute(db,
                                "CREATE INDEX IF NOT EXISTS ix_tickets_unsealed ON tickets(state) "
                                "WHERE acceptance_sha256 IS NULL");
        !i) {
      return std::unexpected(i.error());
    }
    // The stamp is taken anew because the steps above may have raised the schema version; the one
    // in seen could then never match on the next open.
    if (auto now = schema_stamp(db, path)) remember_up_to_date(*now);
  } else if (auto s = backfill_missing_short_no(db); !s) {
    // Rows the tool server wrote without a number still get one, as on a full open.
    return std::unexpected(s.error());
  }
  // Runs on both paths, because an unsealed row can appear without any schema change.
  OSTREL_CHECK(cancel_unsealed_tickets(db));
  return {};
}

}  // namespace

std::string StoreError::text() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + message;
    case Kind::Io: return "io: " + message;
    case Kind::Json: return "json: " + message;
    // A refusal is a sentence meant to be read as it stands, so it gets no prefix.
    case Kind::Refusal: break;
  }
  return message;
}

StoreResult<core::SqliteStatement> prepare_bound(core::SqliteDb& db, std::string_view sql,
                                                 std::initializer_list<SqlValue> values) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  // SQLite numbers parameters from 1, so the first value goes to ?1. A parameter used twice takes
  // one value: fail_ticket writes ?3 to both ended_at and updated_at and passes the time once.
  int i = 1;
  for (const auto& v : values) {
    core::SqliteResult<void> bound;
    if (auto* t = std::get_if<std::string_view>(&v))
      bound = st->bind_text(i, *t);
    else if (auto* n = std::get_if<std::int64_t>(&v))
      bound = st->bind_int64(i, *n);
    else
      bound = st->bind_null(i);
    if (!bound) return std::unexpected(StoreError::sqlite(bound.error()));
    ++i;
  }
  return std::move(*st);
}

// Success says nothing about how many rows matched; a caller that needs to know reads db.changes()
// straight afterwards, as cancel_if_unsealed does.
StoreResult<void> run_bound(core::SqliteDb& db, std::string_view sql, std::initializer_list<SqlValue> values) {
  OSTREL_TRY(st, prepare_bound(db, sql, values));
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

namespace {

// Every row of a bound statement, each taken by `read`, which may fail.
template <typename T, typename Read>
StoreResult<std::vector<T>> read_rows(core::SqliteDb& db, std::string_view sql, std::initializer_list<SqlValue> values,
                                      Read read) {
  OSTREL_TRY(st, prepare_bound(db, sql, values));
  std::vector<T> out;
  while (true) {
    auto row = st->step();
    // An error part way through drops the rows read so far, so a caller gets the whole list or an
    // error.
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) break;
    OSTREL_TRY(value, read(*st));
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

StoreResult<std::vector<std::string>> text_rows(core::SqliteDb& db, std::string_view sql,
                                                std::initializer_list<SqlValue> values) {
  return read_rows<std::string>(
      db, sql, values, [](const core::SqliteStatement& row) -> StoreResult<std::string> { return row.column_text(0); });
}

// The SELECT list must fit what map_ticket_row reads; the stale-run query builds its list from
// kTicketColumns for that.
StoreResult<std::vector<Ticket>> ticket_rows(core::SqliteDb& db, std::string_view sql,
                                             std::initializer_list<SqlValue> values) {
  return read_rows<Ticket>(db, sql, values, [](const core::SqliteStatement& row) { return map_ticket_row(row); });
}

// Call it inside a transaction, so that the cancelled state and its event are committed together.
// state_clause becomes part of the SQL text, so pass a fixed condition and no outside input.
StoreResult<bool> cancel_if_unsealed(core::SqliteDb& db, std::string_view id, std::string_view state_clause) {
  std::string now = now_rfc3339();
  OSTREL_CHECK(run_bound(db,
                         fmt::format("UPDATE tickets SET state='cancelled', last_error_code='upgrade_unsealed',\n"
                                     "last_error=?3, ended_at=?1, updated_at=?1\n"
                                     "WHERE id=?2 AND acceptance_sha256 IS NULL AND {}",
                                     state_clause),
                         {now, id, kUnsealedReason}));
  // Must be read before the event is appended, since that insert would replace the count. Zero
  // means the ticket is gone, sealed or no longer matches the clause, and then no event is
  // written.
  if (db.changes() == 0) return false;
  OSTREL_CHECK(append_ticket_event(db, id, "cancelled", "system", core::Json{{"reason", kUnsealedReason}}));
  return true;
}

StoreResult<core::SqliteTransaction> begin_transaction(core::SqliteDb& db) {
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(StoreError::sqlite(tx.error()));
  return std::move(*tx);
}

StoreResult<void> commit_transaction(core::SqliteTransaction& tx) {
  if (auto c = tx.commit(); !c) return std::unexpected(StoreError::sqlite(c.error()));
  return {};
}

StoreError terminated_refusal(std::string_view state) {
  return StoreError::refusal(fmt::format("工单已终止（{}）", state));
}

// For a single statement without parameters or result rows; either one is reported as an error.
// The calls here use it for ALTER TABLE and CREATE INDEX.
StoreResult<int> sqlite_execute(core::SqliteDb& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  if (int needed = st->parameter_count(); needed != 0) {
    return std::unexpected(StoreError{
        StoreError::Kind::Sqlite, fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", needed)});
  }
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (*row) {
    return std::unexpected(
        StoreError{StoreError::Kind::Sqlite, "Execute returned results - did you mean to call query?"});
  }
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after a schema statement it
  // still holds an earlier statement's number.
  return db.changes();
}

StoreResult<Store> Store::open(const fs::path& data_root) {
  fs::path dir = data_root / "superagent";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A folder that already exists is not an error, so this fires only when the folder cannot be
  // made.
  if (ec) return std::unexpected(StoreError{StoreError::Kind::Io, ec.message()});
  fs::path path = dir / "tickets.db";
  auto db = core::SqliteDb::open(path);
  if (!db) return std::unexpected(StoreError::sqlite(db.error()));
  {
    auto st = db->prepare("PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return std::unexpected(StoreError{StoreError::Kind::Sqlite, "Query returned no rows"});
  }
  // The busy time-out of 5000 ms is the wrapper's default.
  if (auto fk = db->exec("PRAGMA foreign_keys = ON"); !fk) return std::unexpected(StoreError::sqlite(fk.error()));
  // Runs before the Store is built, so a failed upgrade gives the caller an error and no Store.
  OSTREL_CHECK(bring_up_to_date(*db, path));
  return Store(std::move(path), std::move(*db));
}

StoreResult<void> Store::refresh() {
  // The mutex is held through a pointer, as a std::mutex cannot be moved while a Store is moved
  // out of open.
  std::lock_guard lock(*mutex_);
  return bring_up_to_date(db_, path_);
}

core::StartGate& ticket_service_start() {
  static auto* gate = new core::StartGate;  // never destroyed: the start's thread is detached
  return *gate;
}

std::expected<Store, std::string> open_ticket_store_at_home() {
  // Blocks the calling thread until the gate lets it through, so the database is not opened before
  // then.
  ticket_service_start().wait();
  auto store = Store::open(core::data_root());
  if (!store) return std::unexpected(fmt::format("打开工单库失败：{}", store.error().text()));
  return std::move(*store);
}

namespace {

// The tool server names a ticket by a lower-case UUID: 8-4-4-4-12 hex digits.
bool is_ticket_id_name(std::string_view name) {
  // 32 hex digits and 4 dashes make 36 characters.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The dashes follow groups of 8, 4, 4 and 4: 8, then 8+1+4 = 13, then 18 and 23. Any other
    // character must be a lower-case hex digit, so names such as ".." or ones with a slash never
    // reach the removal.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> sweep_orphan_inboxes(const fs::path& data_root,
                                                                          std::chrono::milliseconds wait) {
  std::vector<std::string> removed;
  fs::path dir = data_root / "superagent";
  fs::path db_path = dir / "tickets.db";
  // Later lookups and removals go through this descriptor, so they stay in the folder opened here
  // even if its path is changed meanwhile.
  core::UniqueFd inbox(::open((dir / "inbox").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inbox) return removed;  // no inbox folder (or a link in its place): nothing of ours
  struct stat st{};
  // Without a database there is nothing to compare with, and every folder would look like an
  // orphan, so nothing is removed.
  if (::stat(db_path.c_str(), &st) != 0) return removed;
  auto db = core::SqliteDb::open(db_path, {.mode = core::SqliteOpen::Mode::ReadWrite, .busy_timeout = wait});
  if (!db) return std::unexpected(db.error().text());
  // Stays open until the function returns, covering the lookups and the removals. It changes no
  // rows, so there is no commit.
  auto tx = core::SqliteTransaction::begin(*db);
  if (!tx) return std::unexpected(tx.error().text());
  auto known = db->prepare("SELECT 1 FROM tickets WHERE id=?1");
  if (!known) return std::unexpected(known.error().text());

  // Names are collected first, so that no entry is removed while readdir is still walking the
  // folder.
  std::vector<std::string> candidates;
  {
    // closedir also closes the descriptor it was given, so the listing gets a duplicate and inbox
    // stays usable below.
    DIR* listing = ::fdopendir(::dup(inbox.get()));
    if (!listing) return std::unexpected(core::os_error_text(errno));
    while (dirent* entry = ::readdir(listing)) {
      if (is_ticket_id_name(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  for (const std::string& id : candidates) {
    struct stat entry{};
    // An entry that has vanished, a plain file or a symbolic link is skipped, even if its name
    // looks like a ticket id.
    if (::fstatat(inbox.get(), id.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
    known->reset();
    (void)known->bind_text(1, id);
    auto row = known->step();
    if (!row) return std::unexpected(row.error().text());
    // A ticket row in any state keeps its folder, finished and cancelled ones included.
    if (*row) continue;
    // A folder that could not be removed is left out of the result without an error, and a later
    // sweep will come across it again.
    if (core::remove_tree_at(inbox.get(), id) == 0) removed.push_back(id);
  }
  return removed;
}

}  // namespace ostrel::tickets
