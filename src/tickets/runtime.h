#pragma once
// The ticket runtime: the thread `superagent-tick-default` that runs the dispatcher cycle
// every 2 s and writes the heartbeat, the run of one attempt in the worker's own chat
// session (contract prompt, approval answers, report file, precheck), the ports the
// dispatcher reaches the daemon and the agent links through, the outcome senders over the
// companion service, and the start-up that assembles them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brindlex/brindlex.h"
#include "brindlex/ws/ws.h"
#include "core/json.h"
#include "core/runtime.h"
#include "tickets/dispatcher.h"
#include "tickets/outcome.h"
#include "tickets/tickets.h"
#include "tickets/verify.h"

namespace ostrel::agent_link {
class AgentLinks;
}

namespace ostrel::tickets {

// report.json

struct ReportFile {
  enum class Status { None, Ready, Blocked };
  std::string summary;  // trimmed
  std::vector<std::string> artifacts;
  std::string notes;
  Status status = Status::None;
};
// The work folder's report, else <tickets dir>/<id>/report.json; none when neither is
// readable, and none (logged) when the one read is not JSON.
std::optional<core::Json> read_report_value(const fs::path& config_dir, const fs::path& tickets_dir,
                                            const std::string& ticket_id, const std::string& worker);
// The report's status values, as the worker must write them: the contract names these.
struct ReportStatusName {
  std::string_view text;
  ReportFile::Status status;
};
inline constexpr ReportStatusName kReportStatuses[] = {{"ready", ReportFile::Status::Ready},
                                                       {"blocked", ReportFile::Status::Blocked}};
// None when the value is not an object; a status not in kReportStatuses is left at None
// (logged when `warn`).
std::optional<ReportFile> parse_report(const core::Json& value, bool warn = true);
bool has_usable_summary(const std::optional<std::string>& done_text, const std::optional<core::Json>& report);

// approvals

struct CommandVerdict {
  enum class Kind { Allowed, Denied, NoCommand };
  Kind kind = Kind::Allowed;
  std::string command;  // Denied
  std::string pattern;  // Denied: "rm -rf /" or "rm -rf /*"
  std::string summary;  // NoCommand
};
// The guard before a shell command runs unattended: it catches a recursive removal of
// the root, nothing else (a command that hides it, e.g. `sh -c "..."` or `find / -delete`,
// passes).
CommandVerdict check_shell_command(std::string_view summary);
std::string approval_required_payload(const core::Json& frame, const std::string& session_key);

// one run

// What an `error` frame of the worker means.
RunFailed classify_worker_error(const core::Json& frame);

using TailReader =
    std::function<core::Task<std::expected<std::optional<std::string>, RunFailed>>(std::string session_key)>;
using RunEventRecorder =
    std::function<void(const std::string& ticket_id, const std::string& kind, const core::Json& detail)>;

struct RunEnvironment {
  fs::path tickets_dir;  // <data root>/tickets
  fs::path config_dir;   // <data root>/config
  std::optional<std::string> token;
  std::uint16_t port = 0;
  brindlex::WsTimeouts connect_limits = brindlex::kChatConnectLimits;
  TailReader tail_reader;
  RunEventRecorder event_recorder;  // optional
  std::shared_ptr<const std::atomic<bool>> shutdown;
  CheckExecutor execute;  // where the precheck's checks run
};

std::string ticket_session_key(const std::string& ticket_id, std::int64_t attempt);
// The first user turn's contract in front of the task.
std::string ticket_contract(const std::string& ticket_id, const fs::path& work_dir);

core::Task<RunOutcome> run_ticket_in_session(RunEnvironment env, Ticket ticket, std::string worker);

// ports

using GatewayEndpointProvider = std::function<std::optional<brindlex::GatewayEndpoint>()>;

RunEventRecorder run_event_recorder(std::shared_ptr<Store> store);
RunPort worker_run_port(fs::path data_root, GatewayEndpointProvider endpoint, RunEventRecorder recorder);

SessionRelayPort session_relay_port(GatewayEndpointProvider endpoint);
core::Task<std::expected<void, RelayFailure>> session_send(brindlex::GatewayEndpoint endpoint, std::string agent,
                                                           std::string session, std::string text);
// The agent link's current session of an agent, never a ticket run's.
ActiveSessionLookup active_session_lookup(agent_link::AgentLinks& links);
std::optional<std::string> usable_link_session(const std::optional<std::string>& session_id);

// the loop

struct LoopStats {
  std::mutex error_mutex;
  std::optional<std::string> last_error;
  std::atomic<std::uint64_t> ticks{0}, failed_rounds{0}, panics{0}, probe_hits{0};
};

struct LoopCollaborators {
  RunPort run_port;
  GatewayEndpointProvider endpoint;  // optional: without an endpoint nothing is dispatched
  ActiveSessionLookup session_lookup;
  std::shared_ptr<OutcomeRelay> relay;
  std::shared_ptr<MainDmSender> dm;
  std::shared_ptr<SessionProbePort> probe;
  std::shared_ptr<WorkerProfiles> profiles;
  CheckExecutor execute;  // default: the blocking pool
};

struct LoopStartOptions {
  fs::path data_root;
  std::optional<fs::path> config_dir;  // none: <data root>/config
  std::optional<fs::path> heartbeat_path;
  std::chrono::milliseconds tick{2000};
  std::chrono::milliseconds backoff{30000};
  std::uint32_t failures_before_backoff = 5;
  std::shared_ptr<Store> store;
  LoopCollaborators collaborators;
};

struct LoopHandle {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::shared_ptr<LoopStats> stats = std::make_shared<LoopStats>();
  std::shared_ptr<DispatcherContext> context;
  std::mutex thread_mutex;
  std::thread thread;
};

// The per-run time limit from config.toml: T × k (k from max_tool_iterations, 1..3, else
// 4), at least 300 s; 7200 s without a usable T.
std::chrono::seconds derive_run_timeout(const fs::path& config_dir);
// The settings fixed in code, with run_timeout from config.toml.
LoopConfig fixed_loop_config(std::chrono::seconds run_timeout);
// Puts back into the queue what an earlier process left running: the number requeued.
StoreResult<std::size_t> requeue_running_tickets(Store& store);

// Starts the loop `default` unless one is live: its handle, or the error text.
std::expected<std::shared_ptr<LoopHandle>, std::string> start_ticket_loop(LoopStartOptions options);
// Stops it, waiting at most `grace` for its cycle to end.
void stop_ticket_loop(std::chrono::milliseconds grace = std::chrono::seconds(5));
// The latest started loop's dispatcher, while it lives.
std::shared_ptr<DispatcherContext> current_dispatcher();
// Stops the ticket's run in the current dispatcher and gives its slot back; false when
// no run of it was there (or it was stopped already).
bool cancel_inflight_run(const std::string& ticket_id);

// The loop's options as the start-up assembles them on a data root: the real ports, the
// companion-service senders, the worker profiles; none when the store cannot be opened
// (the error text).
std::expected<LoopStartOptions, std::string> ticket_service_options(const fs::path& data_root,
                                                                    agent_link::AgentLinks& links);
// The whole service on the user's data root (set-up); logs and goes on when it fails.
void start_ticket_service(const fs::path& data_root, agent_link::AgentLinks& links);
// The same on a thread of its own: the window does not wait for tickets.db; the page's
// ticket commands and the loop's stop wait for this start (ticket_service_start).
// `links` lives for the process.
void start_ticket_service_in_background(const fs::path& data_root, agent_link::AgentLinks& links);

}  // namespace ostrel::tickets
