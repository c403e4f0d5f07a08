/*
 * Ends a running daemon with growing force and, on success, clears the slots that described it.
 * stop_runtime first takes the spawned child out of its slot for shutdown_runtime_child, then
 * takes the reused pid, which reaches terminate_pid only after classify_pid_owner has named it
 * ours. Both chains list the process group before they ask or signal anything, since a dead
 * leader's number no longer proves whose group it is. exit_cleanup runs this once per process and
 * then sweeps leftover children.
 */
#include "brindlex/supervision/stop.h"

#include "brindlex/supervision/reap.h"
#include "brindlex/supervision/supervise.h"
#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::supervise";
constexpr std::string_view kBootLog = "ostrelai_lib::brindlex::boot";

std::atomic<bool> g_exit_flag{false};

core::HttpRequest local_request(std::string method, const std::string& host, std::uint16_t port, std::string_view path,
                                milliseconds timeout) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = fmt::format("http://{}:{}{}", host, port, path);
  req.timeout = timeout;
  req.connect_timeout = timeout;
  return req;
}

}  // namespace

// A failed request and a status outside 2xx both give false, so false does not prove that nothing
// listens on the port.
bool probe_health(const std::string& host, std::uint16_t port, std::optional<milliseconds> timeout) {
  auto req = local_request("GET", host, port, "/health", timeout.value_or(supervision_timings().shutdown_request));
  auto resp = core::http_send(req);
  return resp && resp->status >= 200 && resp->status <= 299;
}

// Tries the resolved addresses in order and keeps the first that both binds and listens. Listening
// matters: with SO_REUSEADDR, Linux lets two sockets bind one port as long as neither listens.
std::expected<core::OwnedFd, int> bind_local_port(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // getaddrinfo has its own error codes and sets errno only for EAI_SYSTEM; the others become
    // EADDRNOTAVAIL, so callers get a system error number.
    return std::unexpected(rc == EAI_SYSTEM ? errno : EADDRNOTAVAIL);
  }
  int last = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    core::OwnedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = errno;
      continue;
    }
    // As a server binds it: a port whose old connections linger in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), 1) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    // Saved at once, because a later system call may overwrite errno.
    last = errno;
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

// The port is stored in network byte order: 8080 lies in memory as the bytes 0x1F 0x90, and ntohs
// turns them back into 8080 on any host.
std::expected<std::uint16_t, int> local_port_of(const core::OwnedFd& socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(errno);
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return std::unexpected(EAFNOSUPPORT);
}

// The state is read before the clock, so a zero timeout still polls once. A timeout of 120 ms
// polls at about 0, 50, 100 and 150 ms and gives up at the last.
bool wait_child_exit(core::Child& child, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status = child.try_wait();
    if (!status || *status) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Owns the handle, so a child still running on return is killed when it is dropped. A failure is
// kept until the end rather than returned at once, so the group is reaped in that case too.
std::expected<void, RuntimeError> shutdown_runtime_child(SpawnedChild handle) {
  const SupervisionTimings& t = supervision_timings();
  auto id = handle.child.id();
  std::uint32_t pid = id ? static_cast<std::uint32_t>(*id) : 0;
  // Listed while the daemon is our child not yet reaped, so the group is still its own.
  std::vector<core::ProcessFd> members;
  if (pid != 0 && is_group_leader(pid)) {
    members = identify_group_members(pid, [&] { return handle.child.id().has_value(); });
  }

  std::optional<std::string> failure;
  auto early = handle.child.try_wait();
  // A child that ended by itself skips the request, which might otherwise reach another process
  // now serving on that port. An unreadable state counts as gone.
  bool gone = !early || *early;
  if (!gone) {
    // The reply is ignored because only the child's exit counts. With the default waits a stubborn
    // daemon meets SIGKILL after about 2 + 5 + 3 = 10 seconds.
    auto req = local_request("POST", handle.host, handle.port, "/admin/shutdown", t.shutdown_request);
    // A daemon that checks who asks gets our token; one that does not ignores it.
    req.bearer_token = gateway_token();
    (void)core::http_send(req);
    gone = wait_child_exit(handle.child, t.child_shutdown_wait);
  }
  if (!gone && pid != 0) {
    (void)handle.child.kill(SIGTERM);
    gone = wait_child_exit(handle.child, t.child_term_wait);
  }
  if (!gone) {
    (void)handle.child.kill(SIGKILL);
    auto after = handle.child.try_wait();
    // A child still present or a /health that still answers fails the stop. A port that is merely
    // taken is only logged, since another process may have claimed it.
    if (after && !*after && handle.child.id()) {
      failure = "stop 之后进程仍在运行";
    } else if (probe_health(handle.host, handle.port)) {
      failure = fmt::format("stop 之后 /health 仍有响应（端口 {}）", handle.port);
    } else if (!bind_local_port("127.0.0.1", handle.port)) {
      log::warn(kLog, "runtime: 停止后端口 {} 仍被占用（可能被其它进程抢走）", handle.port);
    }
  }
  if (!members.empty()) {
    auto left = reap_process_group(t.group_grace, pid, std::move(members));
    if (!left.empty()) log::info(kLog, "runtime: 收掉进程组 {} 的残留成员 {}", pid, debug_pid_list(left));
  }
  if (failure) return std::unexpected(RuntimeError::spawn(*failure));
  return {};
}

// A process that obeys yields the steps "sigterm"; one that does not yields "sigterm-timeout",
// "sigkill". If it outlives SIGKILL too, the error carries the steps so far and the group is not
// reaped.
std::expected<TerminateReport, std::string> terminate_pid(milliseconds timeout, const core::ProcessFd& process) {
  auto start = std::chrono::steady_clock::now();
  const auto pid = static_cast<std::uint32_t>(process.pid());
  TerminateReport report{std::nullopt, {}, pid};
  // Nothing is signalled and elapsed_ms stays unset; the group is left alone because the number
  // may already belong to someone else.
  if (!process.running()) {
    report.steps.push_back("already-dead");
    return report;
  }
  // The group is listed while its leader still runs: the number is its group's then.
  std::vector<core::ProcessFd> members;
  if (is_group_leader(pid)) members = identify_group_members(pid, [&] { return process.running(); });
  (void)process.send(SIGTERM);
  if (process.wait_exit(timeout)) {
    report.elapsed_ms = core::ms_since(start);
    report.steps.push_back("sigterm");
    log::info(kLog, "supervise: pid {} 收到 SIGTERM 后退出（{}ms，级别=sigterm）", pid, *report.elapsed_ms);
  } else {
    report.steps.push_back("sigterm-timeout");
    log::warn(kLog, "supervise: pid {} {}ms 内没响应 SIGTERM，升级 SIGKILL", pid, timeout.count());
    (void)process.send(SIGKILL);
    if (!process.wait_exit(supervision_timings().kill_wait)) {
      return std::unexpected(fmt::format("pid {} 在 SIGKILL 后仍未退出（{}ms，级别={}）", pid, core::ms_since(start),
                                         core::debug_list(report.steps)));
    }
    report.elapsed_ms = core::ms_since(start);
    report.steps.push_back("sigkill");
    log::warn(kLog, "supervise: pid {} 被 SIGKILL 结束（{}ms，级别=sigkill）", pid, *report.elapsed_ms);
  }
  if (!members.empty()) {
    auto left = reap_process_group(supervision_timings().group_grace, pid, std::move(members));
    if (!left.empty()) log::info(kLog, "supervise: 收掉进程组 {} 的残留成员 {}", pid, debug_pid_list(left));
  }
  return report;
}

std::expected<void, std::string> stop_runtime(milliseconds timeout) {
  if (auto handle = swap_child(std::nullopt)) {
    if (auto stopped = shutdown_runtime_child(std::move(*handle)); !stopped) {
      // The child is gone from the slot (and was killed with its handle), so the slots
      // must not go on reporting it as running.
      set_runtime_port(0);
      set_runtime_pid(0);
      return std::unexpected(fmt::format("停止运行时失败：{}", fmt_runtime_error(stopped.error())));
    }
  }
  // Read and zeroed in one step, so two concurrent stops cannot both act on the same pid.
  std::uint32_t old = swap_reused_pid(0);
  std::optional<fs::path> dir = runtime_app_dir();
  if (old != 0) {
    fs::path config_dir = (dir ? *dir : core::data_root()) / "config";
    PidOwnership owner = classify_pid_owner(old, config_dir);
    // The number may have passed to another process since it was noted. Only this kind carries the
    // ProcessFd, so the dereference holds and the signals reach exactly the process that was
    // identified.
    if (owner.kind == PidOwnership::Kind::Ours) {
      OSTREL_CHECK(terminate_pid(timeout, *owner.process));
    } else {
      log::warn(kBootLog, "boot: 复用的 pid {} 身份已变（{}），不停它", old, debug_ownership(owner));
    }
  }
  // Done after the stop, so files the daemon wrote while shutting down are hardened too. An empty
  // folder would turn the paths below into ones relative to the working directory.
  if (dir && !dir->empty()) {
    harden_permissions_tree(*dir);
    delete_pid_file(*dir);
  }
  set_gateway_token(std::nullopt);
  set_runtime_version(std::nullopt);
  set_runtime_pid(0);
  set_runtime_port(0);
  return {};
}

bool exit_cleanup_started() { return g_exit_flag.load(); }

// The exchange lets exactly one caller through; a later one returns at once, without waiting for
// the first to finish.
void exit_cleanup() {
  if (g_exit_flag.exchange(true)) {
    log::info(kBootLog, "boot: 退出清理已执行过，跳过");
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  // Limits only the SIGTERM wait for a reused daemon; a spawned child follows its own waits, so
  // the whole clean-up can take longer.
  const milliseconds limit = supervision_timings().stop_timeout;
  if (auto stopped = stop_runtime(limit); !stopped) {
    log::warn(kBootLog, "boot: 退出清理未完全成功（{}ms）：{}（继续退出，不静默忽略）", core::ms_since(t0),
              stopped.error());
  } else {
    log::info(kBootLog, "boot: 退出清理完成（{}ms，上限 {}ms）", core::ms_since(t0), limit.count());
  }
  // stop_runtime leaves this slot set, so the sweep can still look for children of the same
  // folder, and it runs even when the stop failed.
  std::optional<fs::path> dir = runtime_app_dir();
  fs::path root = dir && !dir->empty() ? *dir : core::data_root();
  auto swept = kill_leftover_children(supervision_timings().leftover_grace, root, root / "config");
  if (!swept.empty()) log::warn(kBootLog, "boot: 退出时收掉残留子进程 {}", debug_pid_list(swept));
  log::info(kBootLog, "boot: 退出清理总耗时 {}ms", core::ms_since(t0));
}

}  // namespace ostrel::brindlex
