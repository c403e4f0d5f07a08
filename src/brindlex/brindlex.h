#pragma once
// The daemon's front door: start it or make sure it runs, stop it, restart it, what the
// rest of the program may know of it (its endpoint and facts), and the hooks every start
// runs. The slots behind it are process-wide, so there is one Daemon per process: the
// application registers it as managed state and commands reach it through the
// application; code that runs where no application exists (tests, the start before the
// first window) is handed the same object.
//
// Everything that starts or stops blocks for seconds: call it on the blocking pool.
#include "core/http.h"
#include "core/json.h"
#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct DaemonControl;
struct RuntimeFacts;

// Where the running, paired daemon listens on 127.0.0.1 and the token it wants.
struct GatewayEndpoint {
  std::uint16_t port = 0;
  std::optional<std::string> token;
};

// The record of the last failed start.
struct BootFailure {
  std::string code;
  std::string title;
  std::string reason;  // redacted
  std::string action;
  std::string log_path;
  std::string at;  // RFC 3339 local time, whole seconds
};

// One consistent-enough reading of what the supervision knows (each field read once).
struct DaemonFacts {
  std::uint16_t port = 0;  // 0: not started
  std::optional<std::uint32_t> pid;
  bool paired = false;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> located_binary;
  bool needs_key = false;
  std::uint32_t init_ms = 0;
  std::optional<BootFailure> last_failure;
};

struct RuntimeRunInfo {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  bool started = false;
};
// {"port", "pid", "started"} in this order; a missing pid is null.
core::OrderedJson runtime_run_info_json(const RuntimeRunInfo& info);

class Daemon {
 public:
  // Runs after a daemon became this program's daemon (spawned or adopted), with its
  // endpoint. A plain function, so the coroutine owns its argument.
  using StartedHook = core::Task<void> (*)(GatewayEndpoint endpoint);

  // The one Daemon of the process, and the handle the application registers.
  static Daemon& process();
  static std::shared_ptr<Daemon> shared();

  // Records `resource_dir` once per process, then starts or reuses the daemon: its port,
  // or the start failure's text (logged).
  std::expected<std::uint16_t, std::string> start(std::optional<std::filesystem::path> resource_dir);
  // The start of the set-up hook: start() on the blocking pool, then the started hooks,
  // awaited. A failure is logged and never stops start-up.
  core::Task<void> boot_start(std::optional<std::filesystem::path> resource_dir);
  // The daemon-lifecycle lock, one per process. ensure_running and restart take it; a span
  // that stops the daemon, changes what it reads and starts it again (provider and agent
  // creation, mail account changes, the risk and browser-tool restarts) holds it from the
  // stop to the start, so one caller's stop never lands inside another's start. A holder
  // calls the forms below that take the held lock, never the ones that take it again.
  using LifecycleLock = std::unique_lock<std::mutex>;
  [[nodiscard]] static LifecycleLock lifecycle_lock();
  // A known port is probed and its token refreshed; a dead one is cleared and the daemon
  // started again.
  std::expected<RuntimeRunInfo, std::string> ensure_running();
  std::expected<RuntimeRunInfo, std::string> ensure_running(const LifecycleLock& held);
  // Stop, forget the port, ensure_running.
  std::expected<RuntimeRunInfo, std::string> restart();
  std::expected<RuntimeRunInfo, std::string> restart(const LifecycleLock& held);
  std::expected<void, std::string> stop();
  // The stop and restart around an agent edit that the daemon refuses while it runs.
  DaemonControl edit_control();

  // None while no port is known.
  std::optional<GatewayEndpoint> endpoint() const;
  DaemonFacts facts() const;
  // What a configuration edit needs of the daemon.
  RuntimeFacts edit_facts() const;

  // Hooks are kept for the whole run; the same hook added twice runs once.
  void on_started(StartedHook hook);

 private:
  Daemon() = default;
  struct Started;
  std::expected<Started, std::string> start_now(std::optional<std::filesystem::path> resource_dir);
  std::expected<RuntimeRunInfo, std::string> ensure_running_locked();
  std::expected<RuntimeRunInfo, std::string> restart_locked();
  std::vector<StartedHook> hooks() const;
  // Detached: nobody waits for what the hooks do.
  void run_hooks_detached(const GatewayEndpoint& endpoint) const;

  mutable std::mutex hooks_mutex_;
  std::vector<StartedHook> hooks_;
};

// The Daemon registered with `app` (an application handle, or null where none exists),
// else the process's.
template <typename App>
Daemon& daemon_of(const App* app) {
  if (app != nullptr) {
    if (auto daemon = app->template state<Daemon>()) return *daemon;
  }
  return Daemon::process();
}

// the one client of the daemon's loopback HTTP API: every request goes to 127.0.0.1
// on the daemon's port with its gateway token as bearer, with the caller's time limits. A
// client either reads the daemon's endpoint at each call (the one the application
// registers) or is pinned to one port and token. Blocking: call it on the blocking pool.

struct GatewayApiError {
  enum class Kind {
    NotRunning,  // no port known
    Transport,   // no answer: refused, timed out, ...
    Status,      // an answer outside 2xx
  };
  Kind kind = Kind::NotRunning;
  core::HttpError transport;  // Transport
  long status = 0;            // Status
  std::string body;           // Status

  // libcurl's text for Transport, "HTTP <status>" for Status.
  std::string text() const;
};

struct GatewayCall {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::vector<core::HttpHeader> headers;
  std::optional<std::size_t> max_body;  // none: the transfer keeps any length
};

class GatewayApi {
 public:
  // Reads `daemon`'s endpoint at each call; `daemon` must outlive the client.
  explicit GatewayApi(const Daemon& daemon);
  // Pinned to one endpoint (a token of none sends no Authorization header).
  explicit GatewayApi(GatewayEndpoint endpoint);
  // The client of the process's Daemon, where no application exists.
  static const GatewayApi& process();

  // The endpoint the next call uses; none while no port is known.
  std::optional<GatewayEndpoint> endpoint() const;
  // A client pinned to the endpoint of now.
  std::optional<GatewayApi> snapshot() const;

  // Any status is an answer; only a missing port or a failed transport are errors. A
  // `json_body` is sent as application/json.
  std::expected<core::HttpResponse, GatewayApiError> send(std::string_view method, std::string_view path,
                                                          const std::optional<std::string>& json_body = std::nullopt,
                                                          const GatewayCall& call = {}) const;
  // 2xx answers; any other status is a Status error.
  std::expected<core::HttpResponse, GatewayApiError> get(std::string_view path, const GatewayCall& call = {}) const;
  std::expected<core::HttpResponse, GatewayApiError> post(std::string_view path, std::string json_body,
                                                          const GatewayCall& call = {}) const;
  std::expected<core::HttpResponse, GatewayApiError> del(std::string_view path, const GatewayCall& call = {}) const;

  // One path segment, percent-encoded (a session id, a canvas id).
  static std::string segment(std::string_view text);

 private:
  std::expected<core::HttpResponse, GatewayApiError> checked(std::string_view method, std::string_view path,
                                                             const std::optional<std::string>& json_body,
                                                             const GatewayCall& call) const;
  const Daemon* daemon_ = nullptr;
  std::optional<GatewayEndpoint> pinned_;
};

// The client registered with `app` (an application handle, or null where none exists),
// else the process's.
template <typename App>
const GatewayApi& gateway_api_of(const App* app) {
  if (app != nullptr) {
    if (auto api = app->template state<GatewayApi>()) return *api;
  }
  return GatewayApi::process();
}

// GET /health on 127.0.0.1:<port> (2 s a try) until a 2xx, trying at once and then after
// each pause, for at most `total`. Blocking. Restarts that prove the daemon back use it.
bool wait_gateway_health(std::uint16_t port, std::chrono::milliseconds total = std::chrono::seconds(15),
                         std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// what the rest of the program needs of the supervision at its edges

// Where the user gets the baseline provider's API key (the platform of its base URL).
inline constexpr const char* kBaselineKeyPageUrl =
    "https://platform.minimaxi.com/user-center/basic-information/interface-key";

// What the search for the daemon's executable finds now, as the diagnostics show it.
struct BinaryLookup {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> source;   // the candidate's label
  std::optional<std::string> version;  // "major.minor.patch"
  std::string status;                  // "found", else the search error's code
  std::optional<std::string> error;    // the search error's text
};
BinaryLookup look_up_binary(std::optional<std::filesystem::path> resource_dir, const std::filesystem::path& data_root);

// The set-up hook's step: seeds the supervisor persona only when the main bot's workspace
// already exists, and logs a failure as a warning (it never stops the start).
void seed_supervisor_persona_on_start(const std::filesystem::path& data_root);

// Pairs anew with the daemon at `port` after it refused the token (an agent link's
// one re-pair): the data root's saved gateway-token is deleted first, so a fresh one-time
// code is asked for. The new token, or the pairing error's text. Blocking.
std::expected<std::string, std::string> pair_gateway_afresh(const std::filesystem::path& binary,
                                                            const std::filesystem::path& data_root, std::uint16_t port);

// Keys of one table of the daemon's configuration read through its command line, for
// readers that fall back to defaults: each key's value in the order asked, or none when
// it is secret, missing, or could not be read. One run for the whole table when it can.
std::vector<std::optional<core::Json>> read_config_values_or_none(const std::filesystem::path& binary,
                                                                  const std::filesystem::path& config_dir,
                                                                  const std::string& table,
                                                                  const std::vector<std::string>& keys);

// A digest of each provider's API key in config.toml as the running daemon was started
// with it (reference → digest; a provider without a key has none). None while it is not
// known: no daemon started by this process, or one of an earlier run taken over. The
// daemon shows a set key only masked, so this alone tells that a saved key is not in use.
std::optional<std::map<std::string, std::string>> started_provider_keys();

// The daemon executable and configuration folder that configuration edits use now, or
// the text of why there are none (not located, no API key, a failed start).
struct ConfigEditTarget {
  std::filesystem::path binary;
  std::filesystem::path config_dir;
};
std::expected<ConfigEditTarget, std::string> config_edit_target(const Daemon& daemon);
// One key read through the daemon's command line; the failure's text otherwise.
struct ConfigKeyRead {
  enum class Kind { Value, Secret, Absent };
  Kind kind = Kind::Absent;
  core::Json value;
};
std::expected<ConfigKeyRead, std::string> read_config_key(const ConfigEditTarget& target, std::string_view key);
// (key, value) sets applied as one edit: lint, backup, the sets in order, validation,
// rollback on failure. The failure's text otherwise.
std::expected<void, std::string> set_config_values(const ConfigEditTarget& target,
                                                   const std::vector<std::pair<std::string, std::string>>& sets);

// Runs `change` while holding the configuration folder's write lock, the lock of the
// command-line edits, so a text rewrite of config.toml and an edit never interleave.
// Waits at most 10 s; `timed_out` then, else the lock file's error text.
struct ConfigLockError {
  bool timed_out = false;
  std::string text;
};
std::expected<void, ConfigLockError> with_config_write_lock(const std::filesystem::path& config_dir,
                                                            const std::function<void()>& change);

// One edit of an apply_config_edits batch: a table made ("config init") or a key set.
struct ConfigEdit {
  bool init = false;
  std::string key;    // the table path of an init
  std::string value;  // a set's value text
};
std::expected<void, std::string> apply_config_edits(const ConfigEditTarget& target,
                                                    const std::vector<ConfigEdit>& edits);

// One run of the daemon's command line (with --config-dir), under its time limit. A run
// that ended: its outputs and whether it exited 0 without complaining; the failure's text
// when it could not be run or finished.
struct DaemonCommandOutput {
  std::string out;
  std::string err;
  bool success = false;
};
std::expected<DaemonCommandOutput, std::string> run_daemon_command(const ConfigEditTarget& target,
                                                                   std::string_view step,
                                                                   const std::vector<std::string>& args);

// What areas above the daemon's add to every start (the API keys, the mail accounts):
// installed at start-up before the first start; one of the same name replaces another.
struct BootContribution {
  std::string name;
  // After the configuration is in place, before its checks; it never fails the start.
  std::function<void(const ConfigEditTarget&)> adjust_configuration;
  // Variables set on the daemon's process after its base environment, in order.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::filesystem::path& data_root,
                                                                 const std::filesystem::path& config_dir)>
      environment;
};
void install_boot_contribution(BootContribution contribution);
std::vector<BootContribution> boot_contributions();
// The agents whose chat link is up now, each with its server session id: the agent list
// marks them online. The link area above this one installs it at start-up; while none is
// installed no agent is online.
using OnlineSessionsHook = std::function<std::map<std::string, std::string>()>;
void install_online_sessions_hook(OnlineSessionsHook hook);
std::map<std::string, std::string> online_sessions();
// The agent alias rule's refusal text for `alias` (the text of kind alias-invalid or
// alias-reserved), none when the alias is valid; for areas that take aliases from the page.
std::optional<std::string> alias_refusal(std::string_view alias);

// At exit: stop_runtime and the leftover sweep, once per process (later calls log and
// return at once, also while the first still runs).
void exit_cleanup();

}  // namespace ostrel::brindlex
