#pragma once
// The dispatcher: hands queued tickets to worker agents and records how each attempt
// ended. It runs on the ticket loop's own single-threaded runtime; dispatch, the run
// tasks it starts and the recording all run there. The run itself (a worker's chat
// session), the relays and the session probes are ports that the ticket loop plugs in.
//
// Locks: the store's, the ledger's, the active-run table's and each attempt's cancel
// flag are taken one at a time, never two together, never across a wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

using Clock = std::chrono::steady_clock;

struct LoopConfig {
  std::uint32_t max_inflight = 2;
  std::uint32_t per_worker = 1;
  std::chrono::seconds run_timeout{7200};
  std::chrono::seconds worker_cooldown{1800};  // also the run task's duration
  std::uint32_t backlog_threshold = 50;
};

// Per-worker runs in flight, failure streaks and cool-downs.
struct WorkerLedger {
  std::map<std::string, std::uint64_t> in_flight;
  std::map<std::string, std::uint32_t> failure_streak;
  std::map<std::string, Clock::time_point> cooldown_until;
};
// The caller holds the ledger's lock for each of these.
bool worker_available(const WorkerLedger& ledger, std::uint32_t per_worker, Clock::time_point now,
                      const std::string& worker);
void record_worker_failure(WorkerLedger& ledger, const std::string& worker, Clock::duration cooldown,
                           Clock::time_point now);
void clear_worker_failures(WorkerLedger& ledger, const std::string& worker);
void release_worker_slot(WorkerLedger& ledger, const std::string& worker);

// one attempt's run

struct RunDone {
  enum class Status { None, Ready, Blocked };
  std::string summary;
  core::Json artifacts = core::Json::array();
  std::optional<core::Json> detail;  // the first approval the run refused
  Status status = Status::None;
};
struct RunFailed {
  std::string message;
  std::string code;  // "timeout", "disconnected", "worker_error", "approval_required", ...
};
using RunOutcome = std::variant<RunDone, RunFailed>;

// Runs one attempt of a ticket in the worker's session. The awaitable starts when awaited.
using RunPort = std::function<core::Task<RunOutcome>(Ticket ticket, std::string worker)>;

// Set once, by whoever stops the attempt first; that one gives the worker's slot back.
struct CancelFlag {
  std::mutex mutex;
  bool set = false;
  std::function<void()> on_set;  // the one waiter, called once when the flag gets set
  // True for the caller that set it; that caller wakes the waiter, outside the lock.
  bool claim() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex);
      if (std::exchange(set, true)) return false;
      wake = std::move(on_set);
    }
    if (wake) wake();
    return true;
  }
  bool is_set() {
    std::lock_guard lock(mutex);
    return set;
  }
  // Registers the waiter; false, and nothing registered, when the flag is set already.
  bool wake_on_set(std::function<void()> wake) {
    std::lock_guard lock(mutex);
    if (set) return false;
    on_set = std::move(wake);
    return true;
  }
};

// A one-shot stop signal: the sender lives in the active-run entry and fires when it is
// told to or when it is dropped (its entry taken out of the table).
class StopSignal {
 public:
  // `keep_alive` holds what owns the executor (the loop's runtime), so a sender that
  // fires late never posts to a destroyed one.
  explicit StopSignal(core::asio::any_io_executor executor, std::shared_ptr<void> keep_alive = {});
  // The receiving end: completes once the sender fired or was dropped.
  core::Task<void> wait();
  class Sender {
   public:
    explicit Sender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { fire(); }
    void fire();

   private:
    std::shared_ptr<StopSignal> signal_;
  };

 private:
  std::shared_ptr<void> keep_alive_;  // before the timer: the timer goes first
  core::asio::steady_timer timer_;
  std::atomic<bool> fired_{false};
};

struct RunEntry {
  std::string worker;
  std::int64_t run_id = 0;
  Clock::time_point started;
  std::unique_ptr<StopSignal::Sender> stop;
  bool cancelled = false;
  std::shared_ptr<CancelFlag> flag;
};

// ports for relays and probes (the ticket-runs side provides them)

struct RelayFailure {
  std::string code;
  std::string message;
  std::string text() const { return "[" + code + "] " + message; }
};
enum class DirectDelivery { Sent, NoIdentity, Unlinked, Lost };

class OutcomeRelay {
 public:
  virtual ~OutcomeRelay() = default;
  virtual core::Task<std::expected<DirectDelivery, RelayFailure>> relay_direct(const Ticket& ticket) = 0;
  virtual core::Task<std::expected<void, RelayFailure>> relay_to_session(const Ticket& ticket) = 0;
  virtual core::Task<std::expected<void, RelayFailure>> relay_to_session_after_dm(const Ticket& ticket) = 0;
};

class MainDmSender {
 public:
  virtual ~MainDmSender() = default;
  virtual core::Task<std::expected<DirectDelivery, RelayFailure>> send(const std::string& persona,
                                                                       const std::string& text) = 0;
};

struct ProbeError {
  std::string message;
  std::string code;  // wake_no_gateway, wake_probe_timeout, wake_probe_failed, wake_abort_failed
};
enum class SessionActivity { Running, Idle, Gone };
// Session id → whole seconds since its last activity (none when unknown).
using RunningSessions = std::map<std::string, std::optional<std::int64_t>>;

// What the daemon says of a woken session.
class SessionProbePort {
 public:
  virtual ~SessionProbePort() = default;
  virtual core::Task<std::expected<SessionActivity, ProbeError>> probe_session_state(std::string session_id) = 0;
  virtual core::Task<std::expected<RunningSessions, ProbeError>> list_running_sessions() = 0;
  virtual core::Task<std::expected<void, ProbeError>> abort_zombie_session(std::string session_id) = 0;
};

// A relayed result's session, checked later to make sure its turn is not stuck.
struct PendingWake {
  std::string ticket_id;
  std::string session_id;
  std::string requester;
  Clock::time_point due;
  std::optional<Clock::time_point> last_probe;
  std::uint32_t failed_checks = 0;
};

struct RelayState {
  std::mutex backoff_mutex;
  std::map<std::string, Clock::time_point> relay_backoff;
  std::mutex wakes_mutex;
  std::map<std::string, PendingWake> pending_wakes;
};

// The agent link's current session of an agent, or none.
using ActiveSessionLookup = std::function<core::Task<std::optional<std::string>>(std::string requester)>;

// The verification pass of a cycle.
using VerificationPass = std::function<core::Task<StoreResult<std::size_t>>()>;

// When the distillation reminder was last evaluated; one per process.
struct DistillTimer {
  std::mutex mutex;
  std::uint64_t interval_secs = 1200;
  std::optional<Clock::time_point> last_check;
};
std::shared_ptr<DistillTimer> process_distill_timer();

// the shared state of the dispatcher

struct DispatcherContext {
  fs::path config_dir;  // <data root>/config
  LoopConfig config;
  std::shared_ptr<Store> store;
  std::shared_ptr<WorkerProfiles> profiles;
  RunPort run_port;
  // Optional. While it answers false nothing is claimed: a run that cannot reach the
  // daemon would only spend one of the ticket's attempts.
  std::function<bool()> gateway_known;
  ActiveSessionLookup session_lookup;       // optional
  std::shared_ptr<OutcomeRelay> relay;      // optional
  std::shared_ptr<MainDmSender> dm;         // optional
  VerificationPass verify;                  // optional
  std::shared_ptr<SessionProbePort> probe;  // optional; enables the wake checks
  std::shared_ptr<DistillTimer> distill_timer = process_distill_timer();
  RelayState relay_state;

  std::mutex ledger_mutex;
  WorkerLedger ledger;
  std::mutex running_mutex;
  std::map<std::string, RunEntry> running;
  // Run tasks report here when they end; the cycle drains it.
  std::atomic<std::uint64_t> wakes{0};
  std::atomic<bool> shutdown{false};
  // What owns the executor the run tasks run on; their stop signals hold it.
  std::shared_ptr<void> run_runtime;
  // The monotonic clock the run ages are measured on (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // How long an overdue run may take to stop before the reap gives its slot back.
  std::chrono::milliseconds reap_grace{30'000};
};

struct TickSummary {
  std::uint64_t expired_runs = 0;
  std::uint64_t dispatched_runs = 0;
  std::uint64_t queued_tickets = 0;
  bool backlog = false;
};

// Ends the runs past run_timeout (this process's, then tickets left running by none).
core::Task<StoreResult<std::uint64_t>> reap_timed_out_runs(std::shared_ptr<DispatcherContext> ctx);
// Reports finished tickets to their requesters: the main direct message first, then the
// requester's chat session; the number relayed.
core::Task<StoreResult<std::uint64_t>> relay_results(std::shared_ptr<DispatcherContext> ctx);
// Follows up the sessions the relay woke: idle is done, a stuck turn is interrupted and
// the result relayed once more.
core::Task<StoreResult<std::uint64_t>> check_pending_wakes(std::shared_ptr<DispatcherContext> ctx);

struct DistillOutcome {
  enum class Kind { FirstCycle, NotDue, BelowThreshold, Sent, DmUnavailable, SendFailed, Failed };
  Kind kind = Kind::FirstCycle;
  std::int64_t cur = 0, delta = 0;
  std::string text;                                      // the reason or the error
  std::int64_t elapsed_secs = 0, interval_secs = 0;      // NotDue
  std::int64_t watermark = 0, last_notified = 0, n = 0;  // BelowThreshold
};
// The cycle's log line for one outcome (debug, info or warning by its kind).
void log_distill_outcome(const DistillOutcome& outcome);
// Reminds the supervisor persona to dispatch a distillation once enough tickets
// accumulated; at most once per configured interval. Never fails the cycle.
core::Task<DistillOutcome> check_distill_reminder(std::shared_ptr<DispatcherContext> ctx);
std::string distill_reminder_text(std::int64_t delta, std::int64_t cur, std::int64_t since_watermark, bool curate_hint);

// One cycle: time-outs, dispatch, verification, relay, wake checks, reminder, queue count.
core::Task<StoreResult<TickSummary>> dispatcher_tick(std::shared_ptr<DispatcherContext> ctx);

// Fails every queued ticket pinned to `pinned`, which no admitted worker can take, with
// a reason that says why; the number failed.
StoreResult<std::size_t> fail_pinned_tickets(DispatcherContext& ctx, const std::string& pinned);

// One dispatch pass: the number of runs started.
core::Task<StoreResult<std::size_t>> dispatch_queued_tickets(std::shared_ptr<DispatcherContext> ctx);

// One attempt, from the run port's outcome to its records; started by dispatch.
core::Task<void> ticket_run_task(std::shared_ptr<DispatcherContext> ctx, Ticket ticket, std::string worker,
                                 std::shared_ptr<StopSignal> stop, std::shared_ptr<CancelFlag> flag);

// Stops an attempt (the user's cancel, a time-out): takes its entry out, and gives the
// slot back when it is the first to set the flag. False when no entry was there.
bool cancel_inflight_run(DispatcherContext& ctx, const std::string& ticket_id);

// The recording of an outcome, each in one transaction.
StoreResult<void> finish_run_done(Store& store, std::int64_t run_id, const std::string& summary);
StoreResult<void> finish_run_blocked(Store& store, std::int64_t run_id, const std::string& summary);
StoreResult<void> finish_run_command_denied(Store& store, std::int64_t run_id, const std::string& summary,
                                            const core::Json& detail);
StoreResult<void> finish_run_approval_required(Store& store, std::int64_t run_id, const core::Json& request);

// folders

fs::path agent_workspace_dir(const fs::path& config_dir, const std::string& agent);
fs::path ticket_work_dir(const fs::path& config_dir, const std::string& worker, const std::string& ticket_id);
std::optional<fs::path> create_ticket_work_dir(const fs::path& config_dir, const std::string& worker,
                                               const std::string& ticket_id);

struct StagedFile {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;
};
// Copies the files of the ticket's manifest into <work folder>/inbox, checked against
// their sizes and digests; nothing outside the work folder is written, no link followed.
std::expected<std::vector<StagedFile>, std::string> stage_inbox_files(const fs::path& config_dir,
                                                                      const std::string& ticket_id,
                                                                      const std::string& worker);

}  // namespace ostrel::tickets
