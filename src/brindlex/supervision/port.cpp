/*
 * Picks a loopback port for the daemon, starts the daemon on it and waits until it answers.
 * allocate_gateway_port comes first and writes its choice into the configuration; the caller
 * passes the port on in SpawnSettings. spawn_and_wait_ready then builds the arguments and the
 * environment from those settings, starts the child in a session of its own and polls it. The port
 * is tested but not held between these steps, so it is tested again before the start, and the
 * answering socket is checked against the daemon's process group.
 */
#include "brindlex/supervision/port.h"

#include "brindlex/brindlex.h"

#include "brindlex/config/config.h"
#include "brindlex/config/config_error.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/reap.h"
#include "brindlex/supervision/stop.h"
#include "brindlex/workspace/workspace_guard.h"
#include "core/log.h"
#include "core/net.h"
#include "core/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::port";

constexpr std::array<std::string_view, 20> kPassedVariables = {
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY",
    // The daemon calls model providers: a user behind a proxy or with their own
    // certificate store needs these to reach them.
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
constexpr std::array<std::string_view, 3> kPassedPrefixes = {"LC_", "XDG_", "SSL_CERT_"};

// An exact, case-sensitive match or a listed prefix lets a name through: LC_ALL passes by "LC_",
// while LCALL is dropped.
bool passed_to_daemon(std::string_view name) {
  if (std::find(kPassedVariables.begin(), kPassedVariables.end(), name) != kPassedVariables.end()) return true;
  return std::any_of(kPassedPrefixes.begin(), kPassedPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// The daemon, or a process it started, holds the listening socket of the port.
bool group_listens_on(std::uint32_t pgid, std::uint16_t port) {
  if (core::process_listens_on_loopback(pgid, port)) return true;
  for (std::uint32_t pid : list_group_members(pgid)) {
    if (core::process_listens_on_loopback(pid, port)) return true;
  }
  return false;
}

}  // namespace

// Makes up to three passes, each with a port the system picks. A failure to bind or to read the
// port uses up a pass, and the text of the last one ends up in the final error.
std::expected<std::uint16_t, std::string> allocate_gateway_port(const CliTarget& context) {
  std::string last = "未尝试";
  for (int pass = 1; pass <= 3; ++pass) {
    auto probe = bind_local_port("127.0.0.1", 0);
    if (!probe) {
      last = fmt::format("无法申请临时端口：{}", core::os_error_text(probe.error()));
      continue;
    }
    auto port = local_port_of(*probe);
    // Closed before the configuration is written, as the second bind below would otherwise meet
    // our own socket.
    probe->reset();
    if (!port) {
      last = fmt::format("无法读取临时端口：{}", core::os_error_text(port.error()));
      continue;
    }
    // A failed write ends the whole attempt, unlike a lost port: another port would not mend the
    // configuration.
    if (auto written = config_set(context, "gateway.port", std::to_string(*port)); !written) {
      return std::unexpected(fmt::format("写入端口配置失败：{}", fmt_config_write_error(written.error())));
    }
    // Another process may have taken the port during the write. The number is answered only if it
    // can still be bound now; otherwise the next pass writes a new one over it.
    auto again = bind_local_port("127.0.0.1", *port);
    if (again) return *port;
    last = again.error() == EADDRINUSE ? fmt::format("端口 {} 已被占用", *port)
                                       : fmt::format("端口 {} 不可用：{}", *port, core::os_error_text(again.error()));
    log::warn(kLog, "port: 第 {} 轮分配的 {} 写入后已不可用（{}），重试", pass, *port, last);
  }
  return std::unexpected(
      fmt::format("连续 {} 次都拿不到可用端口（最后一次：{}）。可能是本机端口资源紧张，请稍后重试。", 3, last));
}

std::vector<std::string> daemon_arguments(const SpawnSettings& s) {
  std::vector<std::string> args = s.arguments;
  // The configured arguments stay in front, so the subcommand precedes its options. The parts are
  // copied out of the list by value because elements of an initializer list are const and cannot
  // be moved from.
  for (std::string part :
       {std::string("--config-dir"), display_path(s.config_dir), std::string("-p"), std::to_string(s.port),
        std::string("--host"), s.host, std::string("--log-level"), s.log_level}) {
    args.push_back(std::move(part));
  }
  return args;
}

EnvPairs daemon_base_environment() {
  EnvPairs env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the first '=' separates: "A=b=c" gives the name A and the value "b=c". Entries without
    // '=' or with an empty name are skipped.
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view name = entry.substr(0, eq);
    if (passed_to_daemon(name)) env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

EnvPairs daemon_environment(const SpawnSettings& s) {
  EnvPairs env = daemon_base_environment();
  // Drops an earlier pair of the same name before appending, so the later source wins: a
  // contribution overrides both the inherited value and the two variables set here.
  auto set = [&env](std::string name, std::string value) {
    std::erase_if(env, [&](const auto& v) { return v.first == name; });
    env.emplace_back(std::move(name), std::move(value));
  };
  if (s.agent) set("BRINDLEX_AGENT", *s.agent);
  set("BRINDLEX_CONFIG_DIR", display_path(s.config_dir));
  // The model keys and the mailbox codes, from the areas that keep them.
  for (const auto& contribution : boot_contributions()) {
    if (!contribution.environment) continue;
    for (auto& [name, value] : contribution.environment(s.data_root, s.config_dir))
      set(std::move(name), std::move(value));
  }
  return env;
}

void rotate_daemon_log(const fs::path& log_file, std::uint64_t limit) {
  // lstat does not follow links, so a log path that is a symlink is left alone, as is a missing
  // file.
  struct stat st{};
  if (::lstat(log_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // A file of exactly the limit stays: with 16 MiB, 16777216 bytes are kept and one byte more is
  // rotated.
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return;
  fs::path old = log_file;
  old += ".1";
  ::rename(log_file.c_str(), old.c_str());
}

// Prepares the directories and the log, starts the daemon, then loops over three questions: has it
// exited, does it answer, is the time up. Only a daemon that answers is handed to the caller; an
// early exit, a foreign answer and a timeout each reap the process group before the error is
// returned.
std::expected<SpawnedChild, RuntimeError> spawn_and_wait_ready(const SpawnSettings& s) {
  std::error_code ec;
  fs::create_directories(s.config_dir, ec);
  if (ec)
    return std::unexpected(RuntimeError::spawn(fmt::format("create config_dir: {}", core::os_error_text(ec.value()))));
  // Tested before the log is rotated or anything is started, so a port already taken costs
  // nothing. The daemon has to bind it itself.
  if (!bind_local_port(s.host, s.port)) return std::unexpected(RuntimeError::port_in_use(s.port));

  fs::path log_file = s.config_dir / "logs" / "brindlex.log";
  fs::create_directories(log_file.parent_path(), ec);
  if (ec)
    return std::unexpected(RuntimeError::spawn(fmt::format("create log dir: {}", core::os_error_text(ec.value()))));
  rotate_daemon_log(log_file);
  // Append mode makes each write land at the end of the file, so output and errors do not
  // overwrite each other or the log of the previous start.
  core::OwnedFd out(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out.valid())
    return std::unexpected(RuntimeError::spawn(fmt::format("open log file: {}", core::os_error_text(errno))));
  // The lowest number allowed is 3, which keeps the copy off the standard streams 0 to 2.
  core::OwnedFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
  if (!err.valid())
    return std::unexpected(RuntimeError::spawn(fmt::format("clone log handle: {}", core::os_error_text(errno))));

  core::SpawnSpec spec;
  spec.argv.push_back(s.executable.native());
  for (std::string& a : daemon_arguments(s)) spec.argv.push_back(std::move(a));
  spec.clear_env = true;
  spec.env = daemon_environment(s);
  spec.cwd = s.config_dir;
  spec.in = core::Stdio::null();
  spec.out = core::Stdio::from_fd(out.get());
  spec.err = core::Stdio::from_fd(err.get());
  // The leader of a new session also leads a new process group, which is why the child's pid
  // serves as the group number below.
  spec.new_session = true;
  spec.parent_death_signal = SIGTERM;
  spec.etxtbsy_tries = 3;
  spec.etxtbsy_pause = std::chrono::milliseconds(40);
  auto spawned = core::spawn(spec);
  if (!spawned) {
    return std::unexpected(
        RuntimeError::spawn(fmt::format("{}: {}", display_path(s.executable), spawned.error().os_text())));
  }
  out.reset();
  err.reset();
  SpawnedChild handle{std::move(*spawned), s.host, s.port};
  auto pgid = static_cast<std::uint32_t>(handle.child.pid());
  // The group is listed while the daemon is our child not yet reaped, whose number it is.
  auto members = [&] { return identify_group_members(pgid, [&] { return handle.child.id().has_value(); }); };
  auto reap_group = [&](std::vector<core::ProcessFd> found) {
    reap_process_group(supervision_timings().group_grace, pgid, std::move(found));
  };

  auto deadline = std::chrono::steady_clock::now() + s.health_timeout;
  for (;;) {
    // Only looks, without collecting the exit status: the pid must stay taken until the group has
    // been listed.
    auto exited = handle.child.has_exited();
    if (!exited)
      return std::unexpected(
          RuntimeError::spawn(fmt::format("try_wait: {}", core::os_error_text(exited.error().value()))));
    if (*exited) {
      // What the daemon started before it died belongs to its group and goes with it;
      // it is listed before the daemon is reaped.
      auto found = members();
      auto status = handle.child.try_wait();
      reap_group(std::move(found));
      if (!status || !*status)
        return std::unexpected(RuntimeError::spawn(
            fmt::format("try_wait: {}", core::os_error_text(status ? ECHILD : status.error().value()))));
      RuntimeError e{RuntimeError::Kind::ExitedEarly};
      e.exit_code = (*status)->code();
      e.log_tail = log_tail(log_file);
      return std::unexpected(std::move(e));
    }
    if (probe_health(s.host, s.port)) {
      // Another process may take the port between the check above and the daemon's bind.
      // Its answer must not pass for our daemon's, nor the admin token go to it.
      if (!group_listens_on(pgid, s.port)) {
        // Listed before the kill, while the child still vouches for the group number.
        auto found = members();
        (void)handle.child.kill(SIGKILL);
        reap_group(std::move(found));
        log::warn(kLog, "runtime: 端口 {} 上答 /health 的不是本次启动的运行时", s.port);
        return std::unexpected(RuntimeError::port_in_use(s.port));
      }
      if (auto st = runtime_status(s.host, s.port); !st) {
        log::debug(kLog, "runtime: /api/status 不可用（不影响就绪）: {}", st.error());
      }
      return handle;
    }
    // Asked after the probe, so the daemon is probed at least once however short the timeout is.
    if (std::chrono::steady_clock::now() >= deadline) {
      auto found = members();
      (void)handle.child.kill(SIGKILL);
      reap_group(std::move(found));
      RuntimeError e{RuntimeError::Kind::HealthTimeout};
      // Whole seconds, cut off: 15000 ms is reported as 15 and 1500 ms as 1.
      e.health_seconds = std::chrono::duration_cast<std::chrono::seconds>(s.health_timeout).count();
      e.log_tail = log_tail(log_file);
      return std::unexpected(std::move(e));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ostrel::brindlex
