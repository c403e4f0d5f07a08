#include "single_instance.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace ostrel::app {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrelai_lib::single_instance";
constexpr std::string_view kGatewayTarget = "ostrelai_lib::gateway";
constexpr std::string_view kAppTarget = "ostrelai_lib";
}  // namespace

namespace {
// The descriptor holding the lock, for the one early release before a successor starts.
std::atomic<int> g_lock_fd{-1};
}  // namespace

InstanceOutcome acquire_instance_lock() { return acquire_instance_lock_at(core::data_root()); }

void release_instance_lock() {
  int fd = g_lock_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

InstanceOutcome acquire_instance_lock_at(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::path lock_path = root / kLockFileName;
  // Closed only just before a successor starts (an update); otherwise the lock ends
  // with the process, crash or not.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::warn(kTarget, "single_instance: 打开锁文件失败({})，放行启动", core::os_error_text(errno));
    return InstanceOutcome::Acquired;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      log::info(kTarget, "single_instance: 已有实例持有 {}，判定 AlreadyRunning", lock_path.string());
      ::close(fd);
      return InstanceOutcome::AlreadyRunning;
    }
    // Any other failure says nothing about another instance: start without the guard.
    log::warn(kTarget, "single_instance: 打开锁文件失败({})，放行启动", core::os_error_text(err));
    ::close(fd);
    return InstanceOutcome::Acquired;
  }
  if (::ftruncate(fd, 0) == 0) {
    std::string pid = fmt::format("{}\n", ::getpid());
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  g_lock_fd = fd;
  return InstanceOutcome::Acquired;
}

void signal_existing_instance() {
  fs::path root = core::data_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  fs::path wake = root / kWakeFileName;
  int fd = ::open(wake.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, "1", 1) != 1) {
    log::warn(kTarget, "signal_existing_instance: 写唤起信号失败: {}", core::os_error_text(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  ::close(fd);
  log::info(kTarget, "signal_existing_instance: 已写入唤起信号 {}", wake.string());
}

namespace {

// Whether the status file says the process is named `name` and runs as `uid`.
bool status_names(const fs::path& status_file, std::string_view name, std::uint32_t uid) {
  // A process that ends meanwhile leaves nothing to read and is skipped.
  auto status = core::read_file(status_file, 64 * 1024);
  if (!status) return false;
  std::optional<std::string_view> comm;
  std::optional<std::uint32_t> euid;
  for (std::string_view line : core::split_lines(*status)) {
    if (line.starts_with("Name:")) comm = core::trim(line.substr(5));
    if (line.starts_with("Uid:")) {
      // Real, effective, saved and filesystem ids; the second is the one pgrep -u means.
      std::string_view ids = core::trim(line.substr(4));
      std::size_t gap = ids.find_first_of(" \t");
      std::string_view rest = gap == std::string_view::npos ? std::string_view{} : core::trim(ids.substr(gap));
      euid = core::parse_u32(rest.substr(0, rest.find_first_of(" \t")));
    }
  }
  return comm == name && euid == uid;
}

bool pids_named_one(std::uint32_t pid, std::string_view name, std::uint32_t uid) {
  return status_names(fmt::format("/proc/{}/status", pid), name, uid);
}

}  // namespace

std::vector<std::uint32_t> pids_named(const fs::path& proc, std::string_view name, std::uint32_t uid,
                                      std::uint32_t own_pid) {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc, ec)) {
    auto pid = core::parse_u32(entry.path().filename().string());
    // 0 would signal our own process group.
    if (!pid || *pid == own_pid || *pid == 0) continue;
    if (status_names(entry.path() / "status", name, uid)) pids.push_back(*pid);
  }
  return pids;
}

namespace {

// The executable file a process runs, as (device, inode); none when it cannot be read
// (another user's process, a zombie, one that has ended).
std::optional<std::pair<dev_t, ino_t>> executable_of(const fs::path& exe_link) {
  struct stat st{};
  if (::stat(exe_link.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

std::vector<std::uint32_t> end_other_instances(std::string_view name, const fs::path& own_executable) {
  std::vector<std::uint32_t> ended;
  auto ours = executable_of(own_executable);
  if (!ours) return ended;
  const auto uid = static_cast<std::uint32_t>(::getuid());
  for (std::uint32_t pid : pids_named("/proc", name, uid, static_cast<std::uint32_t>(::getpid()))) {
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) continue;
    // Named by a pidfd before its name, user and executable are read again, and signalled
    // only when it still runs after: a number that passed to another program meanwhile
    // is never reached.
    auto process = core::ProcessFd::identify(static_cast<pid_t>(pid), [&](pid_t) {
      auto same_name = pids_named_one(pid, name, uid);
      return same_name && executable_of(fmt::format("/proc/{}/exe", pid)) == ours;
    });
    if (!process || !process->send(SIGTERM)) continue;
    ended.push_back(pid);
  }
  return ended;
}

void ensure_single_instance() {
  // Read from /proc in place of running pgrep: the start waits for this, and a child
  // process costs it tens of milliseconds. Only a process running this very program is
  // ended, whatever else happens to share the name.
  for (std::uint32_t pid : end_other_instances("pindle", "/proc/self/exe")) {
    log::info(kGatewayTarget, "ensure_single_instance: killed old pindle pid {}", pid);
  }
}

bool check_wake_file(const fs::path& wake_file, const std::function<void()>& reveal) {
  struct stat st{};
  if (::stat(wake_file.c_str(), &st) != 0) return false;
  ::unlink(wake_file.c_str());
  log::info(kAppTarget, "show-window signal received: 亮出主窗口");
  reveal();
  return true;
}

void show_window_listener(fs::path wake_file, std::function<void()> reveal) {
  for (;;) {
    check_wake_file(wake_file, reveal);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
}

}  // namespace ostrel::app
