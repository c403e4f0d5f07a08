#pragma once
// The configuration write lock: an exclusive flock on "<dir>/.write.lock" that every
// writer of the daemon's files takes for the time of one change. It excludes other
// processes and other threads of this one; the thread that already holds it may take
// it again (a batch inside an agent edit), and the lock is freed with the last guard.
#include "brindlex/config/config_error.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace ostrel::brindlex {

inline constexpr std::chrono::milliseconds kWriteLockWait{10'000};
inline constexpr std::chrono::milliseconds kWriteLockRetry{50};

struct WriteLockError {
  enum class Kind { Io, Timeout };
  Kind kind;
  std::string text;                     // Io: "{path}：{system error}"
  std::chrono::milliseconds waited{0};  // Timeout: the wait that ran out
};

class WriteLockGuard {
 public:
  WriteLockGuard() = default;
  WriteLockGuard(WriteLockGuard&& other) noexcept;
  WriteLockGuard& operator=(WriteLockGuard&& other) noexcept;
  WriteLockGuard(const WriteLockGuard&) = delete;
  WriteLockGuard& operator=(const WriteLockGuard&) = delete;
  ~WriteLockGuard() { release(); }

  bool held() const { return !key_.empty(); }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  // Gives up this guard's share of the lock; the file lock itself goes with the last one.
  void release();

 private:
  friend std::expected<WriteLockGuard, WriteLockError> acquire_write_lock(const std::filesystem::path&,
                                                                          std::chrono::milliseconds);
  std::string key_;
  std::filesystem::path lock_path_;
};

// Creates `dir` with its parents, then takes the lock, retrying every 50 ms until `wait`
// has passed. Blocking: run it on the blocking pool.
std::expected<WriteLockGuard, WriteLockError> acquire_write_lock(const std::filesystem::path& dir,
                                                                 std::chrono::milliseconds wait = kWriteLockWait);

// The same for the agent and config edits: a timeout is ConfigBusy, any other failure a
// Cli error with the lock's text.
std::expected<WriteLockGuard, ConfigEditError> acquire_edit_lock(const std::filesystem::path& dir);

// The guard's release, under the name the callers use.
inline void release_write_lock(WriteLockGuard& guard) { guard.release(); }

}  // namespace ostrel::brindlex
