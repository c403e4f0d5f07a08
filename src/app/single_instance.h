#pragma once
// One desktop instance per user: the instance lock, the wake-up file a second start
// writes, the listener that answers it, and the sweep of leftover `pindle` processes.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace ostrel::app {

enum class InstanceOutcome { Acquired, AlreadyRunning };

inline constexpr const char* kLockFileName = "ostrelai.lock";
inline constexpr const char* kWakeFileName = "ostrelai-show-window";

// Takes the exclusive lock on `<data root>/ostrelai.lock` and keeps it for the life of
// the process. Only a lock held elsewhere means AlreadyRunning; a file that cannot be
// opened or locked for another reason lets the start go on without the guard.
InstanceOutcome acquire_instance_lock();
InstanceOutcome acquire_instance_lock_at(const std::filesystem::path& root);

// Lets go of the instance lock; the last step of an exit that starts a successor.
void release_instance_lock();

// Writes "1" to the wake-up file; failures are logged only.
void signal_existing_instance();

// Ends every other process of this user named exactly `pindle` that runs this program.
void ensure_single_instance();
// SIGTERM to every other process of this user named exactly `name` (its `comm`) whose
// executable is the file `own_executable` is (the same device and inode), each through a
// pidfd opened before that check and kept only when the process still runs after it.
// Answers the pids signalled.
std::vector<std::uint32_t> end_other_instances(std::string_view name, const std::filesystem::path& own_executable);
// The processes below `proc` (a /proc tree) named exactly `name` (their `comm`) whose
// effective user is `uid`, never `own_pid` nor 0; what `pgrep -u uid -x name` lists.
std::vector<std::uint32_t> pids_named(const std::filesystem::path& proc, std::string_view name, std::uint32_t uid,
                                      std::uint32_t own_pid);

// Thread body: every 400 ms, when the wake-up file exists, deletes it and calls
// `reveal`. Never returns.
[[noreturn]] void show_window_listener(std::filesystem::path wake_file, std::function<void()> reveal);
// One check of the listener; true when the file was there.
bool check_wake_file(const std::filesystem::path& wake_file, const std::function<void()>& reveal);

}  // namespace ostrel::app
