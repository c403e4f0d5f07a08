/*
 * Starts, restarts, stops and reports on the local gateway daemon, and gives callers the port and
 * token they need to reach it. The start paths go through start_gateway, while port, pid and token
 * sit in slots shared by the whole process. The ensure and restart paths hold one lifecycle mutex,
 * and their overloads that take a held lock let a caller keep it across a longer span. After a
 * start, the registered hooks receive the endpoint, either detached or awaited in turn, so the
 * token has to be stored before they run.
 */
#include "brindlex/brindlex.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "brindlex/agents/edit.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/runtime_facts.h"
#include "brindlex/supervision/stop.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/recent_log.h"
#include "core/text.h"
#include "core/try.h"

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway";
constexpr std::string_view kBootLog = "ostrelai_lib";
constexpr auto kStartHealthWait = std::chrono::seconds(30);

struct StartKind {
  std::string_view kind;
  std::string_view code;
};

// The first string is the broad category and the second a narrower code for the log. start_now
// compares the category with "needs-key" to choose how loudly to report, so the two must change
// together.
StartKind start_kind(const BootError& e) {
  switch (e.kind) {
    case BootError::Kind::Locate: return {"runtime-start", "binary"};
    case BootError::Kind::Config: return {"config-io", "config-io"};
    case BootError::Kind::ConfigInvalid: return {"runtime-start", "config-invalid"};
    case BootError::Kind::ApiKeyMissing: return {"needs-key", "needs-key"};
    case BootError::Kind::Port: return {"runtime-start", "port"};
    case BootError::Kind::Start: return {"runtime-start", "runtime"};
  }
  return {"runtime-start", "runtime"};
}

// Forgets the port and pid without stopping anything (the child slot stays).
void clear_port() {
  // The swap hands back the old value in the same step, which is how the log can tell a cleared
  // port from one that was already empty.
  std::uint16_t old = swap_runtime_port(0);
  set_runtime_pid(0);
  if (old != 0) {
    log::warn(kLog, "clear_port: 清掉端口句柄 {}（/health 已确认不通，接下来会真的重启运行时）", old);
  } else {
    log::warn(kLog, "clear_port: 端口句柄本来就是空的（PORT=0），无需清理");
  }
}

bool probe_runtime_health(std::uint16_t port) { return probe_health("127.0.0.1", port, std::chrono::seconds(2)); }

// Pairs with the daemon on `port` and stores the token.
std::expected<void, std::string> refresh_pair_token(std::uint16_t port) {
  // Pairing needs the path of the executable, so an unknown path fails before the daemon is
  // contacted. The token slot is written only after pairing succeeds, so a failure leaves the
  // earlier token in place.
  auto exe = located_brindlex_binary();
  if (!exe) return std::unexpected("不知道运行时二进制路径，无法校验 token（请重启应用）");
  fs::path root = core::data_root();
  auto paired = pair_gateway(new_pair_target(*exe, root / "config", root, port));
  if (!paired) return std::unexpected(fmt_pair_error(paired.error()));
  set_gateway_token(paired->token);
  return {};
}

// Reads the token slot at the moment of the call, so call it after pairing. The endpoint carries
// no token when the slot is empty.
GatewayEndpoint endpoint_of(std::uint16_t port) { return GatewayEndpoint{port, gateway_token()}; }

// A boot answers early, without a binary, when the daemon was already this program's.
bool newly_ours(const BootReady& ready) { return !ready.binary.empty(); }

constexpr core::JsonRecord kRunInfoJson{
    core::Field{"port", &RuntimeRunInfo::port},
    core::Field{"pid", &RuntimeRunInfo::pid},
    core::Field{"started", &RuntimeRunInfo::started},
};

}  // namespace

struct Daemon::Started {
  std::uint16_t port = 0;
  // False when the boot found a daemon that was already this program's; start and boot_start then
  // skip the hooks.
  bool fresh = false;
};

core::OrderedJson runtime_run_info_json(const RuntimeRunInfo& info) { return kRunInfoJson.of(info); }

std::shared_ptr<Daemon> Daemon::shared() {
  static std::shared_ptr<Daemon> daemon(new Daemon());
  return daemon;
}

Daemon& Daemon::process() { return *shared(); }

void Daemon::on_started(StartedHook hook) {
  std::lock_guard lock(hooks_mutex_);
  // Registering the same hook twice keeps one entry, so it does not run twice for one start.
  if (std::find(hooks_.begin(), hooks_.end(), hook) == hooks_.end()) hooks_.push_back(hook);
}

std::vector<Daemon::StartedHook> Daemon::hooks() const {
  // Callers get a copy, so the hooks run without hooks_mutex_ held and a hook may itself call
  // on_started without deadlocking.
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

void Daemon::run_hooks_detached(const GatewayEndpoint& endpoint) const {
  // The tasks are spawned and not awaited: the caller goes on before they finish, and they may
  // overlap.
  for (StartedHook hook : hooks()) core::runtime().spawn(hook(endpoint));
}

std::expected<Daemon::Started, std::string> Daemon::start_now(std::optional<fs::path> resource_dir) {
  fs::path root = core::data_root();
  // A refused record is only logged; this start still uses the folder passed in.
  if (!record_resource_dir(resource_dir)) log::debug(kLog, "record_resource_dir: 已经记过，忽略这次");
  auto started = start_gateway(root, resource_dir);
  if (started) {
    log::info(kLog, "ensure_gateway_running: 运行时已就绪 port={} pid={}", started->port,
              core::debug_option(started->pid));
    return Started{started->port, newly_ours(*started)};
  }
  std::string message = fmt_boot_error(started.error());
  StartKind kind = start_kind(started.error());
  // A missing API key waits on the user rather than being a fault, so it is logged as information
  // and kept out of the recent log. Other failures go to both.
  if (kind.kind == "needs-key") {
    log::info(kLog, "ensure_gateway_running: {}", message);
  } else {
    core::push_recent_log("runtime-start", message);
    log::error(kLog, "ensure_gateway_running: {}（{}）", message, kind.code);
  }
  return std::unexpected(message);
}

std::expected<std::uint16_t, std::string> Daemon::start(std::optional<fs::path> resource_dir) {
  OSTREL_TRY(started, start_now(std::move(resource_dir)));
  if (started->fresh) run_hooks_detached(endpoint_of(started->port));
  return started->port;
}

core::Task<void> Daemon::boot_start(std::optional<fs::path> resource_dir) {
  // start_now blocks, so it runs on the blocking pool while this coroutine is suspended. The job
  // holds its own copy of the folder but only a plain pointer to the Daemon, which must outlive
  // it.
  auto job = [this, resource_dir] { return start_now(resource_dir); };
  auto running = co_await core::run_blocking(std::move(job));
  if (running) {
    if (!running->fresh) co_return;
    const GatewayEndpoint endpoint = endpoint_of(running->port);
    // Awaited one by one in registration order, unlike the detached run in start, so a later hook
    // begins after the earlier one has finished.
    for (StartedHook hook : hooks()) co_await hook(endpoint);
    co_return;
  }
  // The failure ends here as a log line, and the task still completes normally.
  if (runtime_needs_key()) {
    log::info(kBootLog, "启动时未拉起运行时：{}（等待填写 API Key）", running.error());
  } else {
    log::warn(kBootLog, "启动时拉起运行时失败（不致命）: {}", running.error());
  }
}

// The ensure and restart paths, and the spans that stop and start the daemon around an
// edit, one at a time: two overlapping starts would each spawn a daemon, and the slots
// could keep only one of them.
namespace {
std::mutex g_lifecycle;

void require_held(const Daemon::LifecycleLock& held) {
  // Owning some lock is not enough: one that was released, moved from or taken on another mutex is
  // refused as well.
  if (!held.owns_lock() || held.mutex() != &g_lifecycle) throw std::logic_error("daemon lifecycle lock not held");
}
}  // namespace

// Blocks until the mutex is free. The mutex is not recursive, so a thread that already holds this
// lock must use the overloads that take it, not the ones without arguments.
Daemon::LifecycleLock Daemon::lifecycle_lock() { return LifecycleLock(g_lifecycle); }

std::expected<RuntimeRunInfo, std::string> Daemon::ensure_running() {
  auto held = lifecycle_lock();
  return ensure_running_locked();
}

std::expected<RuntimeRunInfo, std::string> Daemon::ensure_running(const LifecycleLock& held) {
  require_held(held);
  return ensure_running_locked();
}

std::expected<RuntimeRunInfo, std::string> Daemon::ensure_running_locked() {
  if (std::uint16_t port = runtime_port(); port != 0) {
    if (probe_runtime_health(port)) {
      // A healthy daemon is paired with again on each call, and a failed pairing is returned as an
      // error even though the daemon answers.
      if (auto refreshed = refresh_pair_token(port); !refreshed) {
        return std::unexpected(fmt::format("运行时在跑，但配对 token 不可用：{}", refreshed.error()));
      }
      return RuntimeRunInfo{port, current_runtime_pid(), false};
    }
    log::warn(kLog, "ensure_runtime_running: 运行时有句柄但 /health {} 不通，清掉句柄后真重启", port);
    // A hung daemon still holds its port and its children: it is stopped (killed and
    // reaped when it does not stop) before another one starts.
    if (auto stopped = stop(); !stopped)
      log::warn(kLog, "ensure_runtime_running: 停掉不通的运行时失败：{}", stopped.error());
    // Done even when the stop failed, so the slot no longer names a port that does not answer.
    clear_port();
  }
  // The resource folder recorded at start-up (start_gateway falls back to it).
  auto started = start_gateway(core::data_root(), std::nullopt);
  if (!started) return std::unexpected(fmt::format("运行时启动失败：{}", fmt_boot_error(started.error())));
  // Port 0 means no port throughout this code, so there would be nothing to probe.
  if (started->port == 0) return std::unexpected("运行时已启动但未拿到端口，请重启应用");
  // The deadline is checked only after a failed probe, so at least one probe is made, and the wait
  // can overrun 30 seconds by about one probe and one pause.
  auto deadline = std::chrono::steady_clock::now() + kStartHealthWait;
  while (!probe_runtime_health(started->port)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("运行时启动超时（30秒），请查看日志");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto refreshed = refresh_pair_token(started->port); !refreshed) {
    return std::unexpected(fmt::format("运行时已启动，但配对 token 不可用：{}", refreshed.error()));
  }
  // Must follow the token refresh, because endpoint_of reads the token slot.
  run_hooks_detached(endpoint_of(started->port));
  // The pid slot is preferred; the pid reported by the boot fills in when the slot is empty.
  auto pid = current_runtime_pid();
  return RuntimeRunInfo{started->port, pid ? pid : started->pid, true};
}

std::expected<RuntimeRunInfo, std::string> Daemon::restart() {
  auto held = lifecycle_lock();
  return restart_locked();
}

std::expected<RuntimeRunInfo, std::string> Daemon::restart(const LifecycleLock& held) {
  require_held(held);
  return restart_locked();
}

std::expected<RuntimeRunInfo, std::string> Daemon::restart_locked() {
  OSTREL_CHECK(stop());
  // With the port at 0, ensure_running_locked skips its health probe and goes straight to a new
  // start.
  clear_port();
  return ensure_running_locked();
}

std::expected<void, std::string> Daemon::stop() { return stop_runtime(supervision_timings().stop_timeout); }

// The stop and restart handed out here do not take the lifecycle lock, so a caller already holding
// it can use them without deadlocking. The callbacks point at this Daemon, which must outlive
// them.
DaemonControl Daemon::edit_control() {
  DaemonControl d;
  d.port = [] { return runtime_port(); };
  d.token = [] { return gateway_token(); };
  d.stop = [this] { return stop(); };
  d.restart = [this]() -> std::expected<void, std::string> {
    auto started = restart_gateway(located_brindlex_binary().value_or(fs::path()), core::data_root());
    if (!started) return std::unexpected(fmt_boot_error(started.error()));
    run_hooks_detached(endpoint_of(started->port));
    return {};
  };
  return d;
}

std::optional<GatewayEndpoint> Daemon::endpoint() const { return current_gateway_endpoint(); }

// Each value comes from its own call, so facts read while a start or stop is under way can mix
// moments before and after it.
DaemonFacts Daemon::facts() const {
  DaemonFacts facts;
  facts.port = runtime_port();
  facts.pid = current_runtime_pid();
  facts.paired = gateway_token().has_value();
  facts.version = runtime_version();
  facts.located_binary = located_brindlex_binary();
  facts.needs_key = runtime_needs_key();
  facts.init_ms = runtime_init_ms();
  facts.last_failure = last_boot_failure();
  return facts;
}

RuntimeFacts Daemon::edit_facts() const { return current_runtime_facts(); }

}  // namespace ostrel::brindlex
