#pragma once
// The ticket store: `superagent/tickets.db` under the data root, shared with the tickets
// tool server (another process, through SQLite's WAL locking). It holds the tickets, one
// run row per attempt, each ticket's event log, the acceptance-check rows and a small
// key/value table. The tool server inserts tickets; this program moves their states and
// records why. Every committed change is announced to the page as "ticket:changed".
//
// Store operations lock the store's connection mutex themselves; connection routines
// (taking a `core::SqliteDb&`) run under a lock the caller holds and never lock. Every
// transaction that reads and then writes is BEGIN IMMEDIATE: under WAL a deferred one
// fails at once when the tool server commits between its read and its first write.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/sqlite.h"
#include "core/start_gate.h"
#include "core/time.h"

namespace ostrel::tickets {

namespace fs = std::filesystem;

// errors and records

struct StoreError {
  enum class Kind { Sqlite, Io, Json, Refusal };
  Kind kind = Kind::Refusal;
  std::string message;
  // "sqlite: …", "io: …", "json: …", or a refusal's text alone.
  std::string text() const;

  static StoreError sqlite(const core::SqliteError& e) { return {Kind::Sqlite, e.text()}; }
  static StoreError refusal(std::string text) { return {Kind::Refusal, std::move(text)}; }
};
template <typename T>
using StoreResult = std::expected<T, StoreError>;

inline constexpr std::string_view kLiveStates[] = {"queued", "running", "verifying", "waiting"};
bool is_terminal_state(std::string_view state);  // ready, failed, cancelled

// The 34 columns of a whole ticket, in schema order, as every full SELECT names them.
extern const std::string_view kTicketColumns;

struct Ticket {
  std::string id;
  std::optional<std::int64_t> short_no;
  std::string title;
  std::string task_text;
  core::Json scope;
  core::Json acceptance;
  std::string requester;
  std::string source_channel;
  std::optional<std::string> source_msg_id;
  std::optional<std::string> assignee;
  std::string state;
  std::int64_t priority = 50;
  std::int64_t attempt = 0;
  std::int64_t max_attempts = 2;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> summary;
  core::Json artifacts;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_code;
  std::string idempotency_key;
  double cost_usd = 0;
  std::int64_t tokens_in = 0;
  std::int64_t tokens_out = 0;
  std::optional<std::string> source_session;
  std::optional<std::string> acceptance_sha256;
  std::optional<std::string> pinned_assignee;
  std::int64_t verify_budget_secs = 300;
  std::int64_t not_before = 0;
  std::optional<std::string> depends_on;
  std::optional<std::string> source_channel_id;
  std::optional<std::int64_t> waived_at;
  // Derived, filled only by load_ticket and the listings.
  std::optional<std::string> depends_on_title;
  std::int64_t waiting_delay_secs = 0;
  bool user_accepted = false;
};

struct TicketEvent {
  std::int64_t id = 0;
  std::string ticket_id, at, kind, actor;
  core::Json detail;  // null when the stored text is not JSON
};

struct TicketRun {
  std::int64_t id = 0;
  std::string ticket_id;
  std::int64_t attempt = 0;
  std::string worker, session_id, state, started_at;
  std::optional<std::string> ended_at;
  double cost_usd = 0;
  std::optional<std::string> error;
};

struct TicketCheck {
  std::int64_t id = 0;
  std::string ticket_id;
  std::int64_t attempt = 0, idx = 0;
  std::string kind;
  std::optional<bool> ok;  // none: pending or waiting for a person
  core::Json detail;
  std::string checked_at;
};

// Lenient read of a stored JSON text: anything malformed (or too deep) is null.
core::Json lenient_json(std::string_view text);
std::string now_rfc3339();

// the store

inline constexpr std::string_view kBackupSuffix = ".bak-shortno-20261207";

class Store {
 public:
  // Opens <data root>/superagent/tickets.db, creating and upgrading the schema.
  static StoreResult<Store> open(const fs::path& data_root);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  const fs::path& path() const { return path_; }
  // What an open runs on a file already up to date, again on this connection: for a store
  // kept open while other connections write.
  StoreResult<void> refresh();

  // The connection under the store's mutex, for callers that run connection routines.
  class Locked {
   public:
    core::SqliteDb& db() { return store_->db_; }

   private:
    friend class Store;
    explicit Locked(Store* store) : store_(store), lock_(*store->mutex_) {}
    Store* store_;
    std::unique_lock<std::mutex> lock_;
  };
  Locked lock() { return Locked(this); }

 private:
  Store(fs::path path, core::SqliteDb db)
      : path_(std::move(path)), db_(std::move(db)), mutex_(std::make_unique<std::mutex>()) {}
  fs::path path_;
  core::SqliteDb db_;
  std::unique_ptr<std::mutex> mutex_;
};

// "打开工单库失败：{}" over Store::open of the user's data root.
// The page's way in: after the ticket service's start (tickets a kill left running put back
// in the queue), when one runs.
std::expected<Store, std::string> open_ticket_store_at_home();
// The ticket service's start behind the window; whatever needs its outcome waits here
// (never on the GTK thread).
core::StartGate& ticket_service_start();

// Removes the attachment folders <data root>/superagent/inbox/<ticket id> whose ticket was
// never committed (the tickets tool server fills the folder before its commit; a kill in
// between leaves it). Runs under the database's write lock, which the tool server holds
// from before it makes the folder until after its commit or its own clean-up, so a
// creation in flight in any process is waited for (at most `wait`) and never mistaken for
// a leftover. Only folders named like a ticket id are looked at, none through a link. The
// ids removed, or why the sweep did not run (a busy database among them).
std::expected<std::vector<std::string>, std::string> sweep_orphan_inboxes(
    const fs::path& data_root, std::chrono::milliseconds wait = std::chrono::seconds(5));

// BEGIN IMMEDIATE and COMMIT with their failures as the store's error.
StoreResult<core::SqliteTransaction> begin_transaction(core::SqliteDb& db);
StoreResult<void> commit_transaction(core::SqliteTransaction& tx);
// The refusal a change to a ticket already in a terminal state gets.
StoreError terminated_refusal(std::string_view state);

// Runs one statement without parameters that yields no row; the rows it changed.
StoreResult<int> sqlite_execute(core::SqliteDb& db, std::string_view sql);

// One parameter of a statement: text, integer or NULL.
using SqlValue = std::variant<std::string_view, std::int64_t, std::nullptr_t>;
// `sql` prepared with `values` bound as ?1, ?2, ….
StoreResult<core::SqliteStatement> prepare_bound(core::SqliteDb& db, std::string_view sql,
                                                 std::initializer_list<SqlValue> values);
// The same, run to its end.
StoreResult<void> run_bound(core::SqliteDb& db, std::string_view sql, std::initializer_list<SqlValue> values);
// The first column of every row as text.
StoreResult<std::vector<std::string>> text_rows(core::SqliteDb& db, std::string_view sql,
                                                std::initializer_list<SqlValue> values = {});
// Cancels the ticket when its acceptance list was never sealed and its state matches
// `state_clause`, with the "upgrade_unsealed" error and a "cancelled" event; whether it was.
StoreResult<bool> cancel_if_unsealed(core::SqliteDb& db, std::string_view id, std::string_view state_clause);

// store operations (lock the store)

StoreResult<std::optional<Ticket>> load_ticket(Store& store, std::string_view id);
StoreResult<std::vector<Ticket>> list_recent_tickets(Store& store, std::int64_t limit);
// How many of the `limit` most recently created tickets are queued, without loading them.
StoreResult<std::uint64_t> count_recent_queued(Store& store, std::int64_t limit);
StoreResult<std::vector<TicketEvent>> list_ticket_events(Store& store, std::string_view id);
StoreResult<std::vector<TicketRun>> list_ticket_runs(Store& store, std::string_view id);
StoreResult<std::vector<TicketCheck>> list_ticket_checks(Store& store, std::string_view id);
StoreResult<std::int64_t> max_short_no(Store& store);
StoreResult<std::optional<std::string>> meta_get(Store& store, std::string_view key);
StoreResult<void> meta_set(Store& store, std::string_view key, std::string_view value);

// connection routines (the caller holds the connection)

StoreResult<std::string> ticket_state_of(core::SqliteDb& db, std::string_view id);
StoreResult<void> fill_ticket_waits(core::SqliteDb& db, Ticket& ticket);
StoreResult<bool> ticket_user_accepted(core::SqliteDb& db, std::string_view id, std::int64_t attempt);
StoreResult<std::vector<TicketEvent>> list_ticket_events(core::SqliteDb& db, std::string_view id);
StoreResult<std::vector<TicketRun>> list_ticket_runs(core::SqliteDb& db, std::string_view id);
StoreResult<std::vector<TicketCheck>> list_ticket_checks(core::SqliteDb& db, std::string_view id);
// The first row of a statement that yields the ticket columns (by name) as a Ticket,
// derived fields at their defaults; no row is the Sqlite error "Query returned no rows".
StoreResult<Ticket> map_ticket_row(const core::SqliteStatement& row);
// Every row of `sql`, which yields the ticket columns, as a Ticket likewise.
StoreResult<std::vector<Ticket>> ticket_rows(core::SqliteDb& db, std::string_view sql,
                                             std::initializer_list<SqlValue> values = {});
// The columns a board card shows (and its waits need), in this order, read by position
// from the first column on; the ticket's other fields stay at their defaults.
extern const std::string_view kBoardColumns;
extern const int kBoardColumnCount;
StoreResult<Ticket> map_board_row(const core::SqliteStatement& row);
// Event detail stored as compact JSON with sorted keys, at the time given.
StoreResult<void> insert_ticket_event_at(core::SqliteDb& db, std::string_view ticket_id, std::string_view kind,
                                         std::string_view actor, std::string_view at, const core::Json& detail);
StoreResult<void> append_ticket_event(core::SqliteDb& db, std::string_view ticket_id, std::string_view kind,
                                      std::string_view actor, const core::Json& detail);
// The manual checks of an attempt still without a verdict: [{"detail","idx","kind"}].
StoreResult<core::Json> collect_pending_checks(core::SqliteDb& db, std::string_view id, std::int64_t attempt);

// state changes

// Fails a live ticket and closes its open run rows; does not announce it.
StoreResult<void> fail_ticket(Store& store, std::string_view id, std::string_view code, std::string_view error);
// After a bad attempt: back to the queue (true) or failed (false).
StoreResult<bool> retry_or_fail_ticket(Store& store, std::string_view id);
// Re-reads the ticket and announces its state; silent when it cannot be read.
void notify_ticket_reload(Store& store, std::string_view id);

// the ticket-change hook

using TicketChangedHook = std::function<void(const std::string& id, const std::string& state)>;
void install_ticket_hook(TicketChangedHook hook);
// Calls the installed hook outside the hook's lock; nothing without one.
void emit_ticket_changed(const std::string& id, const std::string& state);

// settings in superagent_meta

inline constexpr std::int64_t kDistillDefault = 50;
inline constexpr std::int64_t kDistillMin = 1;
inline constexpr std::int64_t kDistillMax = 100000;
std::int64_t read_distill_every_n(Store& store);

// supervisors and workers

struct SupervisorSlot {
  std::uint8_t slot = 0;
  std::string alias, bot_id, name, label;
  std::optional<std::string> category;
  std::map<std::string, core::Json> extra;
};
struct SupervisorTable {
  std::uint32_t version = 1;
  std::vector<SupervisorSlot> slots;
  std::map<std::string, core::Json> extra;
};
enum class SupervisorTableStatus { Loaded, Missing, Unreadable, Invalid };

SupervisorTable default_supervisor_table();
// Never fails: a missing, unreadable or invalid file gives the default table.
std::pair<SupervisorTable, SupervisorTableStatus> parse_supervisor_table(const fs::path& file);
// The first rule the table breaks, as its message.
std::optional<std::string> validate_supervisor_table(const SupervisorTable& table);
std::optional<std::string> validate_supervisor_category(std::string_view category);
// Pretty JSON, known keys first in their order, then the extras; ends with a newline.
std::string supervisor_table_text(const SupervisorTable& table);
fs::path supervisors_json_path(const fs::path& data_root);

struct WorkerProfileSnapshot {
  std::vector<std::string> workers;      // enabled agents, byte order
  std::vector<std::string> supervisors;  // "ostrel" first
  std::map<std::string, std::string> levels;
  std::map<std::string, bool> capable;
};

// The agents of the daemon's config.toml and their risk profiles, plus the supervisors,
// rescanned once per freshness window, and at once when either file was replaced or
// written since the last scan: a worker created while a ticket waits is seen on the next
// dispatcher cycle, not at the end of the window.
class WorkerProfiles {
 public:
  explicit WorkerProfiles(fs::path config_dir, std::chrono::seconds window = std::chrono::seconds(30));
  std::vector<std::string> worker_aliases();
  std::string worker_level(const std::string& alias);
  bool worker_capable(const std::string& alias);
  std::vector<std::string> supervisor_aliases();
  WorkerProfileSnapshot snapshot();

 private:
  // What stat says of a file: device, inode, size, modification time in ns; all 0 when absent.
  using FileStamp = std::array<std::int64_t, 4>;
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::pair<FileStamp, FileStamp> stamps;
    WorkerProfileSnapshot snapshot;
  };
  std::pair<FileStamp, FileStamp> stamps() const;

  fs::path config_dir_, table_path_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::optional<Cached> cached_;
};
WorkerProfileSnapshot scan_worker_profiles(const fs::path& config_dir, const fs::path& table_path);

// Not a supervisor (trimmed comparison), level "full", capable.
bool is_dispatchable_worker(const WorkerProfileSnapshot& profiles, const std::string& alias);
// One path component that is safe to join: not empty, ".", "..", longer than 128 bytes,
// and without '/', '\', NUL or a control character.
bool is_safe_path_component(std::string_view name);

}  // namespace ostrel::tickets
