#include "locks.h"

#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace brindlex {

namespace {

int open_lock_file(const fs::path& path) {
  make_private_dirs(path.parent_path());
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool try_flock(int fd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

pid_t read_pid(const fs::path& path) {
  auto text = ostrel::core::read_file(path, 64);
  if (!text) return 0;
  auto n = ostrel::core::parse_u32(ostrel::core::trim(*text));
  return n ? static_cast<pid_t>(*n) : 0;
}

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void HeldLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

bool make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path())) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

fs::path lifecycle_lock_path(const fs::path& config_dir) {
  return config_dir / "data" / ".lifecycle" / "config-lifecycle.lock";
}

std::expected<HeldLock, std::string> take_lifecycle_lock(const fs::path& config_dir, std::chrono::milliseconds wait) {
  fs::path path = lifecycle_lock_path(config_dir);
  int fd = open_lock_file(path);
  if (fd < 0)
    return std::unexpected(fmt::format("Error: cannot open {}: {}", path.string(), ostrel::core::os_error_text(errno)));
  if (!try_flock(fd, wait)) {
    ::close(fd);
    return std::unexpected(
        fmt::format("Error: config lifecycle is already owned by pid {} ({})", read_pid(path), path.string()));
  }
  std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return HeldLock(fd);
}

std::optional<pid_t> lifecycle_holder(const fs::path& config_dir) {
  fs::path path = lifecycle_lock_path(config_dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) holder = read_pid(path);
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return holder;
}

fs::path command_temp_path(const fs::path& dir, std::string_view file) {
  return dir / fmt::format(".{}.brindlex-{}.tmp", file, ::getpid());
}

void remove_stale_command_temps(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::size_t mark = name.rfind(".brindlex-");
    if (!name.starts_with(".") || !name.ends_with(".tmp") || mark == std::string::npos) continue;
    std::string digits = name.substr(mark + 10, name.size() - mark - 14);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = ostrel::core::parse_u32(digits);
    if (!pid || *pid == 0 || *pid == static_cast<std::uint32_t>(::getpid())) continue;
    // Only the plain files commands write; a link or folder under such a name is not ours.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A killed command nobody reaped stays a zombie, and its pid may be reused later:
    // neither is a write in flight.
    if (!ostrel::core::temp_writer_gone(*pid, st.st_mtim)) continue;
    ::unlink(it->path().c_str());
  }
}

std::expected<HeldLock, std::string> take_cli_write_lock(const fs::path& config_dir) {
  fs::path path = config_dir / "data" / ".lifecycle" / "cli-write.lock";
  int fd = open_lock_file(path);
  if (fd < 0)
    return std::unexpected(fmt::format("Error: cannot open {}: {}", path.string(), ostrel::core::os_error_text(errno)));
  if (!try_flock(fd, std::chrono::seconds(10))) {
    ::close(fd);
    return std::unexpected(
        fmt::format("Error: another brindlex command is editing {}", (config_dir / "config.toml").string()));
  }
  return HeldLock(fd);
}

}  // namespace brindlex
