/*
 * Brings the daemon up for an app folder and publishes its port, pid, token and binary path
 * through shared setters. boot lets one run proceed at a time and gives concurrent callers that
 * run's result, while boot_once does the work in a fixed order: folder and recovery, binary,
 * baseline configuration, edits and validation, the prior instance, leftovers, spawn and pairing.
 * The configuration must be final before an earlier daemon is reused or a new one spawned. A
 * runtime_port other than 0 means a daemon is up and makes boot_once answer without starting
 * anything. start_gateway and restart_gateway wrap boot and record its errors as boot failures.
 */
#include "brindlex/supervision/boot.h"

#include "brindlex/brindlex.h"

#include "brindlex/config/config.h"
#include "brindlex/config/config_batch.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/config_error.h"
#include "brindlex/config/pending.h"
#include "brindlex/config/risk_defaults.h"
#include "brindlex/mcp/mcp.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/port.h"
#include "brindlex/supervision/reap.h"
#include "brindlex/supervision/supervise.h"
#include "brindlex/workspace/workspace_guard.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/recent_log.h"
#include "core/text.h"
#include "core/try.h"

#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::boot";
constexpr std::string_view kSuperviseLog = "ostrelai_lib::brindlex::supervise";
// Counts all tries, the first included. The pauses between them are 50, 100, 150 and 200 ms, so
// port clashes add at most 500 ms of sleep.
constexpr int kSpawnAttempts = 5;

// Wall-clock time, because the pid record outlives this process; the start's duration is measured
// with steady_clock instead, which clock changes do not disturb.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void log_quarantine(const std::vector<QuarantinedLink>& moved) {
  if (!moved.empty()) log::warn(kLog, "boot: 隔离了 {} 个逃逸 symlink", moved.size());
}

void configuration_adjustments_without_owner(const CliTarget& cli, StartEditTrust& trust) {
  // The areas above this one (the key variables' pass-through); they never fail the start.
  for (const auto& contribution : boot_contributions()) {
    if (contribution.adjust_configuration)
      trust.edit([&] { contribution.adjust_configuration(ConfigEditTarget{cli.binary, cli.config_dir}); });
  }
}

// The program's own tool servers go into config.toml before the daemon reads it.
void register_tool_servers(const fs::path& app, const fs::path& config_toml,
                           const std::optional<fs::path>& resource_dir) {
  // Without a resource folder the configuration's tool server entries are left as they are.
  if (!resource_dir) return;
  mcp::ToolServerBoot boot;
  boot.config = config_toml;
  boot.resource_dir = *resource_dir;
  boot.data_root = app;
  boot.find_node = &mcp::node_in_resource_dir;
  boot.cred_app_dir = mcp::default_cred_app_dir();
  boot.cred_requests_dir = mcp::cred_requests_dir();
  // The registration gets its lock as a callback: the change runs under the configuration write
  // lock, and the lock's error is translated into the mcp type with the timeout flag kept apart
  // from the text.
  mcp::register_tool_servers(
      boot, [](const fs::path& dir, const std::function<void()>& change) -> std::expected<void, mcp::LockFailure> {
        auto held = with_config_write_lock(dir, change);
        if (!held) return std::unexpected(mcp::LockFailure{held.error().timed_out, held.error().text});
        return {};
      });
}

// The configuration edits that never stop the start, then the checks that do.
// Ends with the marker on the edited file once it validated, so that a status check from
// then on finds it validated while the daemon is still starting.
std::optional<BootError> adjust_configuration(const fs::path& app, const CliTarget& cli, const fs::path& config_toml,
                                              const std::optional<fs::path>& resource_dir) {
  // Checked before the edits, so that none of them runs against a configuration that does not
  // exist.
  if (!path_exists(config_toml)) {
    return BootError::config(fmt::format("尚未生成 AI 运行时配置（{} 不存在）。首次启动的自动生成将在 Z2-07 提供。",
                                         display_path(config_toml)));
  }
  StartEditTrust trust(app);
  // Three outcomes: an error is logged and the start goes on, a list names the fields that were
  // filled in, and an empty list means nothing was missing and stays silent. The task limits below
  // follow the same pattern.
  if (auto links = trust.edit([&] { return ensure_agent_peer_links(cli); }); !links) {
    log::warn(kLog, "boot: 补齐 peer 连接失败（不挡启动）：{}", fmt_config_edit_error(links.error()));
  } else if (!links->empty()) {
    log::info(kLog, "boot: 补齐 peer 连接字段 {}", core::debug_list(*links));
  }
  if (auto limits = trust.edit([&] { return ensure_default_task_limits(cli); }); !limits) {
    log::warn(kLog, "boot: 补默认任务上限失败（不挡启动）：{}", limits.error());
  } else if (!limits->empty()) {
    log::info(kLog, "boot: 补默认任务上限 {}", core::debug_list(*limits));
  }
  configuration_adjustments_without_owner(cli, trust);
  trust.edit([&] { register_tool_servers(app, config_toml, resource_dir); });
  // Validation follows the edits so that it judges the text the daemon will read, including what
  // the contributions and the tool servers added. From here on a failure stops the start.
  if (auto invalid = boot_error_from_validation(validate_gateway_config(cli))) return invalid;
  // A loopback host on a file that has just validated: still valid.
  if (auto failed =
          boot_error_from_config_write(trust.edit([&] { return config_set(cli, "gateway.host", "127.0.0.1"); })))
    return failed;
  // A marker that cannot be written costs only a warning; the configuration itself has been
  // validated by now.
  if (auto marker = refresh_config_init_marker(app); !marker)
    log::warn(kLog, "boot: 刷新初始化标记失败：{}", marker.error());
  return std::nullopt;
}

// Publishes a daemon that an earlier run left healthy as if this run had started it. No child
// handle exists for it, so its pid is also stored as the reused pid, which boot_once sets to 0 for
// a daemon of its own.
BootResult reuse_instance(const fs::path& app, const fs::path& config_dir, const fs::path& exe, std::uint32_t pid,
                          std::uint16_t port) {
  log::info(kLog, "boot: 复用已就绪的运行时 pid={} port={}", pid, port);
  // What an earlier run started it with is not known here.
  set_started_provider_keys(std::nullopt);
  set_reused_pid(pid);
  set_runtime_app_dir(app);
  set_runtime_pid(pid);
  set_runtime_port(port);
  set_located_binary(exe);
  record_runtime_version();
  bool paired = false;
  // A failed pairing does not fail the start: the daemon is up, and the caller learns of it from
  // `paired` being false.
  if (auto token = pair_gateway(new_pair_target(exe, config_dir, app, port))) {
    set_gateway_token(token->token);
    paired = true;
    log::info(kLog, "boot: 复用实例已配对（token {}）", token_fingerprint(token->token));
  } else {
    log::warn(kLog, "boot: 复用实例配对失败：{}", fmt_pair_error(token.error()));
  }
  if (auto marker = refresh_config_init_marker(app); !marker)
    log::warn(kLog, "boot: 刷新初始化标记失败：{}", marker.error());
  clear_boot_failure();
  return BootReady{display_path(exe), pid, port, paired};
}

BootResult boot_once(const fs::path& app, std::optional<fs::path> resource_dir, std::optional<fs::path> override_exe) {
  // Answers for a daemon this process already knows. The binary path is left empty here, and
  // `paired` is derived from whether a token is held.
  if (std::uint16_t port = runtime_port(); port != 0) {
    return BootReady{"", current_runtime_pid(), port, gateway_token().has_value()};
  }
  // Taken after the early answer above, so initMs covers real starts only.
  auto t0 = std::chrono::steady_clock::now();
  const SupervisionTimings& timings = supervision_timings();

  fs::path config_dir = app / "config";
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec)
    return std::unexpected(BootError::config(fmt::format("创建配置目录失败：{}", core::os_error_text(ec.value()))));
  ::chmod(config_dir.c_str(), 0700);
  // Before anything reads the configuration: a batch a kill interrupted is put back.
  (void)recover_config_at_start(config_dir);

  fs::path exe;
  // An override is used as given and skips the search; restart_gateway passes its executable this
  // way.
  if (override_exe) {
    exe = *override_exe;
  } else {
    OSTREL_TRY(located, locate_runtime_for_boot(locate_runtime(runtime_locate_inputs(resource_dir, app))));
    exe = located->path;
  }
  set_located_binary(exe);

  sync_official_skills(app, resource_dir);
  if (std::size_t n = sync_supervisor_files(app, resource_dir); n > 0) {
    log::info(kLog, "boot: 已安装总管设定包 {} 个文件", n);
  } else {
    log::debug(kLog, "boot: 总管设定包无需更新（或资源目录不可用）");
  }

  OSTREL_TRY(outcome, boot_error_from_config_step(prepare_baseline_config(app, exe)));
  // Only the default case goes on to a start. The needs-key flag is set on one path and cleared on
  // the others, so a flag from an earlier attempt does not linger once the key is there.
  switch (outcome->kind) {
    case FirstRunOutcome::Kind::NeedsKey:
      set_needs_key(true);
      if (outcome->reason.empty()) {
        log::info(kLog, "boot: 首启初始化完成，只缺 API Key（{}）", outcome->key_page);
      } else {
        log::warn(kLog, "boot: 首启初始化完成，但还不能启动运行时：{}（{}）", outcome->reason, outcome->key_page);
      }
      return std::unexpected(BootError::api_key_missing(outcome->key_page));
    case FirstRunOutcome::Kind::Invalid:
      set_needs_key(false);
      return std::unexpected(BootError::config_invalid(clone_field_problems(outcome->problems)));
    default: set_needs_key(false); break;
  }

  CliTarget cli = cli_context_new(exe, config_dir);
  // The daemon's command line edits config.toml while an earlier daemon may still run: the
  // lifecycle lock of the daemon refuses only agent changes then, so the edits come first
  // and the earlier instance is judged on the configuration it will be started with.
  if (auto failed = adjust_configuration(app, cli, config_dir / "config.toml", resource_dir))
    return std::unexpected(*failed);

  // May stop an earlier daemon or delete its pid file, so the outcome decides more than a log
  // line: StopFailed ends the start, Reuse returns at once, and the remaining kinds go on to a
  // spawn.
  PriorInstance prior = inspect_prior_instance(app, config_dir, exe);
  switch (prior.kind) {
    case PriorInstance::Kind::Mismatch:
      log::warn(kLog, "boot: stale-pid-mismatch pid={}（{}），已丢弃 pid 文件，不接管该进程", prior.pid, prior.text);
      break;
    case PriorInstance::Kind::Stopped:
      log::info(kLog, "boot: 已停掉上次残留的运行时 pid={}（级别={}）", prior.pid,
                core::debug_list(prior.report.steps));
      break;
    case PriorInstance::Kind::StopFailed:
      return std::unexpected(BootError::start(
          RuntimeError::spawn(fmt::format("上次的运行时不响应停止请求（pid {}）：{}", prior.pid, prior.text))));
    case PriorInstance::Kind::Reuse: return reuse_instance(app, config_dir, exe, prior.pid, prior.port);
    default: break;
  }

  // The Reuse case has returned by now, so this sweep does not run beside a daemon that was just
  // taken over.
  if (auto swept = kill_leftover_children(timings.leftover_grace, app, config_dir); !swept.empty()) {
    log::warn(kLog, "boot: 已清理上次残留的子进程 {}", debug_pid_list(swept));
  }
  // Links an agent left in its workspace are moved before the daemon can follow them.
  log_quarantine(run_workspace_guard(app));

  // The keys the daemon reads as it starts: the configuration is final by now.
  auto started_keys = provider_key_digests_of(config_dir / "config.toml");
  std::optional<SpawnedChild> child;
  std::uint16_t port = 0;
  int attempt = 1;
  // A fresh port is allocated on each round, because another process can take the port between its
  // allocation and the daemon's bind.
  for (;; ++attempt) {
    auto allocated = allocate_gateway_port(cli);
    if (!allocated) return std::unexpected(BootError::port(allocated.error()));
    port = *allocated;
    SpawnSettings settings;
    settings.executable = exe;
    settings.config_dir = config_dir;
    settings.data_root = app;
    settings.health_timeout = timings.health_timeout;
    settings.port = port;
    auto spawned = spawn_and_wait_ready(settings);
    if (spawned) {
      child = std::move(*spawned);
      break;
    }
    // Only a lost port is worth another round; any other spawn error would meet the same settings
    // again and is returned at once.
    if (spawned.error().kind != RuntimeError::Kind::PortInUse)
      return std::unexpected(BootError::start(spawned.error()));
    log::warn(kLog, "runtime: 端口 {} 启动时被占（第 {}/{} 次），换端口重试", port, attempt, kSpawnAttempts);
    // Checked before the pause, so the fifth clash returns its error without sleeping first.
    if (attempt >= kSpawnAttempts) return std::unexpected(BootError::start(spawned.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  if (attempt >= 2) log::warn(kLog, "boot: 端口竞争，第 {} 次才起来（port={}）", attempt, port);

  std::optional<std::uint32_t> pid;
  // The id must be read before swap_child below, which moves the child handle away.
  if (auto id = child->child.id()) pid = static_cast<std::uint32_t>(*id);
  // The new child is stored first and the one it replaced is then shut down, so that two daemons
  // are not left running.
  if (auto older = swap_child(std::move(child))) {
    log::warn(kLog, "boot: 检测到重复启动，停掉旧运行时");
    (void)shutdown_runtime_child(std::move(*older));
  }

  if (auto marker = refresh_config_init_marker(app); !marker)
    log::warn(kLog, "boot: 刷新初始化标记失败：{}", marker.error());
  // Clears before the pairing below, which may record a failure of its own; clearing afterwards
  // would erase it.
  clear_boot_failure();
  record_runtime_version();

  set_located_binary(exe);
  // These digests were taken before the spawn and are stored only now that a child is ready, so
  // they describe the keys this daemon started with and not later edits.
  set_started_provider_keys(std::move(started_keys));
  set_runtime_port(port);
  set_reused_pid(0);
  set_runtime_pid(pid.value_or(0));
  set_runtime_app_dir(app);

  // Without a pid there is nothing a later start could check, and an old record would point it at
  // the wrong process, so the file is removed.
  if (!pid) {
    delete_pid_file(app);
  } else {
    write_pid_record(app, PidRecord{*pid, port, display_path(exe), display_path(config_dir), unix_seconds_now()});
  }
  // Runs after the pid record was written and the daemon came up, so that what they created in the
  // app folder is covered as well.
  auto [dirs, files] = harden_permissions_tree(app);
  log::info(kLog, "boot: 权限加固 {} 个目录 / {} 个文件", dirs, files);
  // The guard runs a second time because links may have appeared while the daemon was starting.
  log_quarantine(run_workspace_guard(app));

  // Measured before the pairing, so a slow pairing does not show up in initMs.
  std::uint32_t init_ms = saturating_ms(std::chrono::steady_clock::now() - t0);
  set_init_ms(init_ms);
  log::info(kLog, "boot: 运行时已就绪 port={} pid={} binary={} initMs={}", port, core::debug_option(pid),
            display_path(exe), init_ms);

  bool paired = false;
  if (auto token = pair_gateway(new_pair_target(exe, config_dir, app, port))) {
    set_gateway_token(token->token);
    paired = true;
    log::info(kLog, "boot: 网关已配对（token {}，重配={}）", token_fingerprint(token->token), token->repaired);
  } else {
    // The daemon keeps running unpaired and the result is still BootReady. The reason goes to the
    // recent log and the failure record, since the caller sees only `paired` as false.
    std::string text = fmt_pair_error(token.error());
    log::error(kLog, "boot: 配对失败：{}", text);
    core::push_recent_log("pairing", text);
    record_boot_failure(new_boot_failure(FailureCode::Pairing, text, daemon_log_path(app)));
  }
  return BootReady{display_path(exe), pid, port, paired};
}

std::mutex g_flight_mutex;
// Holds a value only while a boot is running and is read and written under g_flight_mutex. It is a
// shared_future so that several waiting callers can take the same result.
std::optional<std::shared_future<BootResult>> g_flight;

}  // namespace

PriorInstance inspect_prior_instance(const fs::path& app, const fs::path& config_dir, const fs::path& executable) {
  // No readable record means no prior instance to judge; the default value sends boot_once on to a
  // fresh start.
  auto record = read_pid_record(app);
  if (!record) return {};
  PidOwnership owner = classify_pid_owner(record->pid, config_dir);
  switch (owner.kind) {
    case PidOwnership::Kind::Dead:
      log::info(kSuperviseLog, "supervise: 上次的 pid {} 已不存在（stale-pid-dead），清理记录", record->pid);
      delete_pid_file(app);
      return {PriorInstance::Kind::Dead, record->pid};
    // The system can give a dead daemon's pid to an unrelated process, so a pid that is not proven
    // to be ours is left running and only the record goes.
    case PidOwnership::Kind::Foreign:
    case PidOwnership::Kind::Unknown:
      log::warn(kSuperviseLog, "supervise: stale-pid-mismatch pid={} 命令对不上（{}），**不杀**，只清记录", record->pid,
                owner.cmdline);
      delete_pid_file(app);
      return {PriorInstance::Kind::Mismatch, record->pid, 0, owner.cmdline};
    case PidOwnership::Kind::Ours: break;
  }
  // Reuse needs the same binary and a healthy answer. After an update that changed the path the
  // probe is skipped, and the old daemon is stopped even if it is healthy.
  bool binary_changed = !same_path(record->binary, display_path(executable));
  if (!binary_changed && probe_health("127.0.0.1", record->port, supervision_timings().reuse_health)) {
    log::info(kSuperviseLog, "supervise: 发现健康的同类运行时 pid={} port={}，复用（不再拉第二个）", record->pid,
              record->port);
    return {PriorInstance::Kind::Reuse, record->pid, record->port};
  }
  log::warn(kSuperviseLog, "supervise: 发现残留的自家运行时 pid={} port={}（binary_changed={}），停掉再起", record->pid,
            record->port, binary_changed);
  auto stopped = terminate_pid(supervision_timings().stale_stop, *owner.process);
  // The pid file is still there on this path, so the next start finds the same process and tries
  // again.
  if (!stopped) return {PriorInstance::Kind::StopFailed, record->pid, 0, stopped.error()};
  delete_pid_file(app);
  PriorInstance p{PriorInstance::Kind::Stopped, record->pid};
  p.report = std::move(*stopped);
  return p;
}

BootResult boot(const fs::path& app_dir, std::optional<fs::path> resource_dir,
                std::optional<fs::path> executable_override) {
  std::promise<BootResult> promise;
  {
    std::unique_lock lock(g_flight_mutex);
    // A caller that arrives during a boot waits for it and gets its result; its own folder and
    // executable arguments are not used.
    if (g_flight) {
      // A copy, not a reference: g_flight may change once the lock is released.
      std::shared_future<BootResult> running = *g_flight;
      lock.unlock();
      return running.get();
    }
    g_flight = promise.get_future().share();
  }
  // The slot is emptied before the result is delivered, so a call from then on begins a run of its
  // own instead of receiving a finished one. Waiting callers lose nothing, as they hold their own
  // copy of the future.
  auto finish = [&](auto&& set) {
    {
      std::lock_guard lock(g_flight_mutex);
      g_flight.reset();
    }
    set();
  };
  try {
    BootResult result = boot_once(app_dir, std::move(resource_dir), std::move(executable_override));
    finish([&] { promise.set_value(result); });
    // Waiting callers must be woken on this path too. Without it the slot would stay filled, and
    // later calls would get a broken promise error instead of a new boot.
    return result;
  } catch (...) {
    finish([&] { promise.set_exception(std::current_exception()); });
    throw;
  }
}

BootResult start_gateway(const fs::path& app_dir, std::optional<fs::path> resource_dir) {
  // A folder passed by the caller wins over the one recorded at the app's start; with neither, the
  // boot goes on with fewer places to search.
  if (!resource_dir) {
    if (auto recorded = recorded_resource_dir()) {
      resource_dir = *recorded;
    } else {
      log::warn(
          kLog,
          "start_gateway: 没有 resource_dir 可用（App 启动时没记），只会在 ~/.ostrelai/runtime 和 PATH 里找二进制");
    }
  }
  BootResult result = boot(app_dir, std::move(resource_dir), std::nullopt);
  // Nothing is cleared on success, because boot_once may have recorded a pairing failure along
  // with a ready daemon. An error that maps to no failure record clears the old one.
  if (!result) {
    if (auto failure = boot_failure_from_error(result.error(), app_dir)) {
      record_boot_failure(std::move(*failure));
    } else {
      clear_boot_failure();
    }
  }
  return result;
}

BootResult restart_gateway(fs::path executable, const fs::path& app_dir) {
  // The stop has to come first: while runtime_port is not 0, boot_once would answer with the
  // running daemon and never launch the given executable.
  if (auto stopped = stop_runtime(supervision_timings().stop_timeout); !stopped) {
    return std::unexpected(BootError::start(RuntimeError::http(stopped.error())));
  }
  // With no resource folder, this run leaves the tool server entries in config.toml untouched.
  BootResult result = boot(app_dir, std::nullopt, std::move(executable));
  if (!result) {
    if (auto failure = boot_failure_from_error(result.error(), app_dir)) record_boot_failure(std::move(*failure));
  }
  return result;
}

}  // namespace ostrel::brindlex
