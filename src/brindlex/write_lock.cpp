/*
 * Grants a folder's write lock to one thread at a time, across processes, through flock on a
 * `.write.lock` file inside the folder. acquire_write_lock first looks in a process-wide table for
 * a hold by the calling thread and counts it up; failing that, it polls flock until the deadline.
 * The guard carries the table key, and release() counts the hold down, the last one closing the
 * descriptor.
 */
#include "brindlex/write_lock.h"

#include "core/text.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

namespace {

// Which thread of this process holds which folder's lock, and how often it took it.
// flock already keeps other threads out (each attempt opens the file anew); this only
// lets the holder nest and keeps the descriptor until its last guard is gone.
struct Holder {
  std::thread::id owner;
  int count = 0;
  int fd = -1;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, Holder>& registry() {
  static std::map<std::string, Holder> holders;
  return holders;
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
  // An empty key marks a guard that holds nothing: moved from, already released, or given up by a
  // failed attempt.
  if (key_.empty()) return;
  // The mutex spans both the unlock and the erase. A thread that wins flock in between must wait
  // for it before writing its own entry, so the erase can't remove the new holder.
  std::lock_guard lock(registry_mutex());
  auto& holders = registry();
  if (auto it = holders.find(key_); it != holders.end() && --it->second.count <= 0) {
    ::flock(it->second.fd, LOCK_UN);
    ::close(it->second.fd);
    holders.erase(it);
  }
  key_.clear();
  lock_path_.clear();
}

std::expected<WriteLockGuard, WriteLockError> acquire_write_lock(const fs::path& dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(dir, ec.value())});
  const fs::path lock_path = dir / ".write.lock";
  // canonical() needs an existing folder, hence the creation above; it gives different spellings
  // of one folder the same key.
  std::string key = fs::canonical(dir, ec).string();
  if (ec) return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(dir, ec.value())});

  WriteLockGuard guard;
  guard.key_ = key;
  guard.lock_path_ = lock_path;
  {
    std::lock_guard lock(registry_mutex());
    if (auto it = registry().find(key); it != registry().end() && it->second.owner == std::this_thread::get_id()) {
      ++it->second.count;
      return guard;
    }
  }

  // With a wait of 0 the lock is still tried once, as the deadline is checked only after a failed
  // attempt.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      // The cleared key keeps release() from counting down a hold that this attempt never got.
      guard.key_.clear();
      return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(lock_path, errno)});
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::lock_guard lock(registry_mutex());
      registry()[key] = Holder{std::this_thread::get_id(), 1, fd};
      return guard;
    }
    // Saved before close(), which may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e != EWOULDBLOCK && e != EINTR) {
      guard.key_.clear();
      return std::unexpected(WriteLockError{WriteLockError::Kind::Io, io_text(lock_path, e)});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      guard.key_.clear();
      return std::unexpected(WriteLockError{WriteLockError::Kind::Timeout, {}, wait});
    }
    std::this_thread::sleep_for(kWriteLockRetry);
  }
}

}  // namespace ostrel::brindlex
