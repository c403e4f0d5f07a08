#include "brindlex/config/write_lock.h"

#include "core/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

// Per folder: which thread of this process holds the lock, how often it took it, and
// who of this process waits for it. flock alone keeps other threads out (each attempt
// opens the file anew), but a thread that releases and at once takes the lock again would
// win every time against one that polls every 50 ms; waiters of this process therefore
// queue in arrival order, and only the first of them polls the file lock.
struct Entry {
  bool held = false;  // by a thread of this process, or reserved by the first waiter
  std::thread::id owner;
  int count = 0;
  int fd = -1;
  std::deque<std::uint64_t> waiting;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::condition_variable& registry_changed() {
  static std::condition_variable cv;
  return cv;
}

std::map<std::string, Entry>& registry() {
  static std::map<std::string, Entry> entries;
  return entries;
}

std::string io_text(const fs::path& path, int errnum) {
  return fmt::format("{}：{}", path.string(), core::os_error_text(errnum));
}

}  // namespace

WriteLockGuard::WriteLockGuard(WriteLockGuard&& other) noexcept
    : key_(std::exchange(other.key_, {})), lock_path_(std::exchange(other.lock_path_, {})) {}

WriteLockGuard& WriteLockGuard::operator=(WriteLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
    lock_path_ = std::exchange(other.lock_path_, {});
  }
  return *this;
}

void WriteLockGuard::release() {
  if (key_.empty()) return;
  {
    std::lock_guard lock(registry_mutex());
    if (auto it = registry().find(key_); it != registry().end() && --it->second.count <= 0) {
      Entry& entry = it->second;
      ::flock(entry.fd, LOCK_UN);
      ::close(entry.fd);
      entry.fd = -1;
      entry.count = 0;
      entry.held = false;
      entry.owner = {};
    }
  }
  registry_changed().notify_all();
  key_.clear();
  lock_path_.clear();
}

std::expected<WriteLockGuard, WriteLockError> acquire_write_lock(const fs::path& dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(dir, ec.value())});
  const fs::path lock_path = dir / ".write.lock";
  std::string key = fs::canonical(dir, ec).string();
  if (ec) return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(dir, ec.value())});

  WriteLockGuard guard;
  guard.key_ = key;
  guard.lock_path_ = lock_path;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto timed_out = [&] {
    guard.key_.clear();
    return std::unexpected(WriteLockError{WriteLockError::Kind::Timeout, {}, wait});
  };
  // Gives the in-process reservation back after a failed attempt on the file lock.
  auto give_back = [&] {
    {
      std::lock_guard lock(registry_mutex());
      registry()[key].held = false;
    }
    registry_changed().notify_all();
    guard.key_.clear();
  };

  {
    static std::uint64_t next_ticket = 0;
    std::unique_lock lock(registry_mutex());
    Entry& entry = registry()[key];
    if (entry.held && entry.count > 0 && entry.owner == std::this_thread::get_id()) {
      ++entry.count;
      return guard;
    }
    const std::uint64_t ticket = next_ticket++;
    entry.waiting.push_back(ticket);
    bool my_turn = registry_changed().wait_until(lock, deadline, [&] {
      Entry& e = registry()[key];
      return !e.held && e.waiting.front() == ticket;
    });
    Entry& now = registry()[key];
    now.waiting.erase(std::find(now.waiting.begin(), now.waiting.end(), ticket));
    if (!my_turn) {
      lock.unlock();
      registry_changed().notify_all();
      return timed_out();
    }
    now.held = true;
  }

  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      int e = errno;
      give_back();
      return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(lock_path, e)});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A lock file left by an older version may still be 0644.
      ::fchmod(fd, 0600);
      std::lock_guard lock(registry_mutex());
      Entry& entry = registry()[key];
      entry.owner = std::this_thread::get_id();
      entry.count = 1;
      entry.fd = fd;
      return guard;
    }
    int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK && e != EINTR) {
      give_back();
      return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(lock_path, e)});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      give_back();
      return timed_out();
    }
    std::this_thread::sleep_for(kWriteLockRetry);
  }
}

std::expected<WriteLockGuard, ConfigEditError> acquire_edit_lock(const fs::path& dir) {
  auto lock = acquire_write_lock(dir);
  if (lock) return std::move(*lock);
  if (lock.error().kind == WriteLockError::Kind::Timeout) {
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::ConfigBusy));
  }
  return std::unexpected(ConfigEditError::cli(lock.error().text));
}

}  // namespace ostrel::brindlex
