#pragma once
// Recognising our daemon among the user's processes (/proc), ending processes, the pid
// record of the daemon this program last spawned, and the permission walk of the data
// root. Everything here blocks briefly; absence is a normal answer, never an error.
#include "brindlex/supervision/runtime.h"
#include "core/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

// /proc
bool pid_alive(std::uint32_t pid);
// The arguments (NUL-separated, empty pieces dropped, lossy UTF-8); none when not alive.
std::optional<std::vector<std::string>> read_proc_cmdline(std::uint32_t pid);
// (state character, process group) from /proc/<pid>/stat.
std::optional<std::pair<char, std::uint32_t>> proc_state_and_pgrp(std::uint32_t pid);
bool is_group_leader(std::uint32_t pid);
// Follows the parent chain at most 32 steps.
bool is_descendant_of(std::uint32_t pid, std::uint32_t ancestor);
// Start time in clock ticks since boot.
std::optional<std::uint64_t> proc_start_time(std::uint32_t pid);
// The fields of a stat text after the last ")" (the command name may hold ")" and spaces).
std::vector<std::string_view> stat_fields(std::string_view stat_text);

// Canonical display texts compared byte for byte; a path that cannot be resolved is
// compared as written without its trailing "/".
bool same_path(std::string_view a, std::string_view b);

struct PidOwnership {
  enum class Kind { Dead, Ours, Foreign, Unknown };
  Kind kind = Kind::Dead;
  std::string cmdline;  // Foreign, Unknown
  // Ours: the daemon, named by the pidfd taken with the command-line check; every signal
  // and wait after the check goes through it.
  std::shared_ptr<const core::ProcessFd> process;
};
// Debug form: Dead, Ours, Foreign { cmdline: "…" }, Unknown { cmdline: "…" }.
std::string debug_ownership(const PidOwnership& ownership);
// Whether the arguments are our daemon's on `config_dir`: program name beginning
// "brindlex" and a separate "--config-dir" "<dir>" pair (the joined "=" form is not).
bool is_our_daemon_cmdline(const std::vector<std::string>& args, const fs::path& config_dir);
// The pidfd is opened before the command line is read, and the answer is Ours only when
// the process still runs after the reading: the line read was then the pidfd's process's.
PidOwnership classify_pid_owner(std::uint32_t pid, const fs::path& expected_config_dir);

// the pid record <app>/runtime/brindlex.pid.json
struct PidRecord {
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string binary;
  std::string config_dir;
  std::int64_t started_at = 0;
};
fs::path pid_record_path(const fs::path& app_dir);
std::string encode_pid_record(const PidRecord& record);
// Failures are logged; the caller goes on.
void write_pid_record(const fs::path& app_dir, const PidRecord& record);
std::optional<PidRecord> read_pid_record(const fs::path& app_dir);
void delete_pid_file(const fs::path& app_dir);

// Folders 0700, files 0600, executables lose group and other bits (never widened);
// links are neither followed nor changed. Answers (folders, files) counted.
std::pair<std::uint64_t, std::uint64_t> harden_permissions_tree(const fs::path& root);

}  // namespace ostrel::brindlex
