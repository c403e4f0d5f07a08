#pragma once
// The user's monitors: the database shared with the monitors MCP server, the check kinds,
// the shell runner, the recording of a check with its state move and notification, the
// direct-message channel, the failure explainer and the scheduler thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/sqlite.h"
#include "core/start_gate.h"
#include "core/time.h"

namespace ostrel::monitor {

namespace fs = std::filesystem;
using core::Json;

// The clock every monitor time comes from; tests move it.
using Clock = std::function<core::SystemTime()>;
core::SystemTime system_now();

// Local RFC 3339 with whole seconds, "Z" for a zero offset.
std::string rfc3339_seconds(core::SystemTime t);
std::int64_t epoch_seconds(core::SystemTime t);

enum class MonitorKind { Http, Shell, Metric };
enum class MonitorState { Ok, Warn, Bad, Unknown, Paused };
enum class NotifyMode { Ui, Dm, Both };

MonitorKind parse_monitor_kind(std::string_view text);
MonitorState parse_monitor_state(std::string_view text);
std::string_view kind_text(MonitorKind kind);
std::string_view state_text(MonitorState state);
std::string_view mode_text(NotifyMode mode);

struct Rule {
  std::int64_t consecutive_bad = 1;
};

struct Notify {
  std::optional<std::string> quiet;
  std::optional<std::int64_t> consecutive;
  std::optional<std::string> alias;
  std::optional<NotifyMode> mode;
  std::optional<std::string> dm_id;
  // Epoch seconds until which ok and warn are held back: a mute of a day or more cannot
  // be told by a time-of-day window alone.
  std::optional<std::int64_t> muted_until;
};

Rule parse_rule(std::string_view text);
Notify parse_notify(std::string_view text);

struct Monitor {
  std::string id;
  std::string name;
  std::string goal;
  MonitorKind kind = MonitorKind::Http;
  Json spec = Json::object();
  std::int64_t interval_secs = 0;
  Rule rule;
  Notify notify;
  MonitorState state = MonitorState::Unknown;
  std::string state_since;
  std::int64_t consecutive_bad = 0;
  std::optional<std::string> last_check_at;
  std::int64_t next_run_at = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<MonitorState> last_notified_state;
  std::optional<std::string> last_notify_error;
};

// One open monitors.db: one connection, used only under `mutex`.
struct MonitorDb {
  MonitorDb(fs::path p, core::SqliteDb c) : path(std::move(p)), conn(std::move(c)) {}
  fs::path path;
  std::mutex mutex;
  core::SqliteDb conn;
};
using MonitorDbHandle = std::shared_ptr<MonitorDb>;

inline constexpr int kSchemaVersion = 3;

fs::path monitors_db_path(const fs::path& data_root);
std::expected<MonitorDbHandle, std::string> open_monitor_db_at(const fs::path& path);
// The user's database, for the page's commands: after the scheduler's start, when one runs.
std::expected<MonitorDbHandle, std::string> open_monitor_db();

// Maps one row of "SELECT * FROM monitors".
std::expected<Monitor, std::string> map_monitor_row(core::SqliteStatement& row);
// Under the lock. Nothing when no live row has that id.
std::expected<std::optional<Monitor>, std::string> load_live_monitor(MonitorDb& db, const std::string& id);
std::expected<std::optional<Monitor>, std::string> load_live_monitor_locked(MonitorDb& db, const std::string& id);

// checks

struct CheckResult {
  MonitorState state = MonitorState::Unknown;
  std::string summary;
  std::optional<std::string> evidence;
  Json metrics = Json::object();
  std::uint64_t duration_ms = 0;
};

// Set by the scheduler's stop: running commands are killed and requests aborted.
struct Cancel {
  std::atomic<bool> stop{false};
};

struct ShellOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t stdout_bytes = 0;  // all bytes written, also those past the kept 8 MiB
  std::uint64_t stderr_bytes = 0;
  std::int32_t exit_code = 0;
  std::uint64_t duration_ms = 0;
};

inline constexpr std::size_t kMaxCapture = 8u << 20;

// bash -lc in a process group of its own, with an allow-listed environment; "TIMEOUT:<ms>"
// when the time-out expired (the group is killed).
std::expected<ShellOutput, std::string> run_shell_command(const std::string& command, std::uint64_t timeout_ms,
                                                          const Cancel* cancel = nullptr);

std::vector<double> find_numbers(std::string_view text);
std::optional<double> extract_number(std::string_view text, std::string_view mode, std::int64_t index);
bool threshold_breached(std::string_view op, double value, double threshold);
std::string tail_lines(std::string_view text, std::size_t n);
std::string format_value(double v);
std::string format_threshold(double v);

CheckResult execute_check(const Monitor& monitor, const Cancel* cancel = nullptr);

// explanation and notification

class FailureExplainer {
 public:
  virtual ~FailureExplainer() = default;
  virtual std::optional<std::string> explain(const Monitor& monitor, const CheckResult& result) const = 0;
};

class NoExplainer final : public FailureExplainer {
 public:
  std::optional<std::string> explain(const Monitor&, const CheckResult&) const override { return std::nullopt; }
};

class LlmExplainer final : public FailureExplainer {
 public:
  LlmExplainer(std::string base_url, std::optional<std::string> api_key, std::string model);
  std::optional<std::string> explain(const Monitor& monitor, const CheckResult& result) const override;
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds timeout{8'000};
  const Cancel* cancel = nullptr;

 private:
  std::string base_url_;
  std::optional<std::string> api_key_;
  std::string model_;
};

std::string explain_prompt(const Monitor& monitor, const CheckResult& result);
// From OSTRELAI_MONITOR_LLM_URL/KEY/MODEL; NoExplainer when unset, or when the key would
// travel to a host that is neither https nor loopback (one warning).
std::shared_ptr<const FailureExplainer> explainer_from_env(const Cancel* cancel = nullptr);

// Credentials go only to https:// or to a loopback host.
bool credential_url_allowed(std::string_view url);

struct MonitorNotifyConfig {
  std::optional<std::string> system_id;
  std::optional<std::string> api_url;
  std::optional<std::string> bot_token;
  std::optional<std::string> default_dm_id;
};

MonitorNotifyConfig load_monitor_notify_config(const fs::path& path);
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text);

struct NotifyOutcome {
  enum class Kind { Sent, Failed, Missing };
  Kind kind = Kind::Missing;
  std::optional<std::string> message_id;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_type;
  std::string message;  // Failed and Missing
};

class MonitorNotifier {
 public:
  virtual ~MonitorNotifier() = default;
  virtual NotifyOutcome send_dm(const std::string& channel_id, std::string content) const = 0;
  virtual std::optional<std::string> default_dm_id() const = 0;
};

class BotDmNotifier final : public MonitorNotifier {
 public:
  BotDmNotifier(fs::path config_path, std::string builtin_base);
  NotifyOutcome send_dm(const std::string& channel_id, std::string content) const override;
  std::optional<std::string> default_dm_id() const override;
  const Cancel* cancel = nullptr;

 private:
  fs::path config_path_;
  std::string builtin_base_;
};

// The template written when monitor-config.json is missing: 0600, atomically.
void write_notify_template(const fs::path& path, const std::string& builtin_base);

// recording

// Starts one check's thread; throws std::system_error when the system has none to give.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_plain_thread(std::function<void()> body);

struct CheckEnv {
  MonitorDbHandle db;
  std::shared_ptr<const MonitorNotifier> notifier;
  std::shared_ptr<const FailureExplainer> explainer;
  Clock clock = system_now;
  const Cancel* cancel = nullptr;
  ThreadStarter start_thread = start_plain_thread;  // tests make the k-th start fail
};

bool quiet_now(const Notify& notify, core::SystemTime now);
// The monitor after the run, or the error text (logged).
std::expected<Monitor, std::string> run_monitor_check(const Monitor& monitor, const CheckEnv& env);
std::expected<void, std::string> set_last_notify_error(MonitorDb& db, const std::string& id,
                                                       const std::optional<std::string>& text);

// scheduler

struct SchedulerOptions {
  std::string companion_base;  // the built-in companion base address (https)
  Clock clock = system_now;
  std::chrono::milliseconds pass_period{10'000};
  std::chrono::milliseconds stop_join_limit{3'000};
};

// Claims up to `limit` due monitors in one transaction and moves their next run.
std::expected<std::vector<Monitor>, std::string> claim_due(MonitorDb& db, std::int64_t now, int limit,
                                                           core::SystemTime wall);

// One pass: claim, then run the claimed checks side by side and wait for them all. A
// check whose thread cannot be started runs on the caller's thread.
std::expected<std::size_t, std::string> run_one_pass(const CheckEnv& env, int limit);

// Nothing when started, or when another live process holds the lock.
std::optional<std::string> start_monitor_scheduler(const fs::path& data_root, SchedulerOptions options);
// The start above on a thread of its own, its failure logged: the window does not wait for
// the database, and open_monitor_db waits for this start instead (the commands run on the
// blocking pool). Stopping the scheduler waits for it too.
void start_monitor_scheduler_in_background(const fs::path& data_root, SchedulerOptions options);
core::StartGate& monitor_scheduler_start();
void stop_monitor_scheduler();
bool monitor_scheduler_running();

}  // namespace ostrel::monitor
