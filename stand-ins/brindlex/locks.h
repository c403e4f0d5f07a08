#pragma once
// The daemon's lifecycle lock and the CLI's private write lock, both flock-based and
// opened close-on-exec so no child ever keeps them alive.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

namespace fs = std::filesystem;

fs::path lifecycle_lock_path(const fs::path& config_dir);

// An exclusive flock held until destruction (the kernel also drops it at exit).
class HeldLock {
 public:
  HeldLock() = default;
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldLock& operator=(HeldLock&& o) noexcept;
  ~HeldLock() { release(); }
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lifecycle lock, retrying every 100 ms up to `wait`; writes "<pid>\n" into it.
// The error is the whole "Error: …" line.
std::expected<HeldLock, std::string> take_lifecycle_lock(const fs::path& config_dir, std::chrono::milliseconds wait);

// The pid of the daemon holding the lifecycle lock, or nullopt when nobody holds it.
// A holder whose pid cannot be read answers 0.
std::optional<pid_t> lifecycle_holder(const fs::path& config_dir);

// The CLI-private lock around config.toml edits (not the desktop's .write.lock).
std::expected<HeldLock, std::string> take_cli_write_lock(const fs::path& config_dir);

// The temporary name a command writes `file` under before renaming it into place:
// ".<file>.brindlex-<pid>.tmp" beside it.
fs::path command_temp_path(const fs::path& dir, std::string_view file);
// Removes the temporary files of commands that were killed mid-write: the names of
// command_temp_path whose pid is no longer a live process. Live writers are left alone.
void remove_stale_command_temps(const fs::path& dir);

// Creates the folder and its missing parents with mode 0700.
bool make_private_dirs(const fs::path& dir);

}  // namespace brindlex
