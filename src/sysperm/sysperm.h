#pragma once
// The system permission: the desktop user may give the account the agents run as
// passwordless root through a sudoers drop-in, for chosen command groups or for all, for
// a time or without end. Every change of the system is one shell script run as root by
// pkexec (the desktop's password dialog), one at a time; every change is recorded in the
// grant log and in the system log. Its files live in their own 0700 folder.
//
// Everything here blocks (the dialog for as long as it is open): call it on the blocking pool.
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sysperm {

// The remembered grant, `sysperm-state.json`.
struct StateFile {
  std::vector<std::string> scopes;
  bool allow_all = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> granted_at;
};
// Two-space indented JSON with the keys in declaration order, no final line feed.
std::string serialize_state(const StateFile& state);
// None for anything but such an object (missing `scopes`/`allow_all`, wrong types, trailing text).
std::optional<StateFile> parse_state(std::string_view text);

struct SyspermStatus {
  bool granted = false;
  bool installed = false;
  std::vector<std::string> scopes;
  bool allow_all = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> granted_at;
  std::string username;
  std::string message;
  bool can_prompt = true;
  std::string prompt_blocked_reason;
};
// granted, installed, scopes, allow_all, expires_at, granted_at, platform, username,
// needs_grant, message, can_prompt, prompt_blocked_reason, in this order.
core::OrderedJson sysperm_status_json(const SyspermStatus& status);

// $XDG_DATA_HOME/ostrel, else ~/.local/share/ostrel, else ./ostrel-data.
std::filesystem::path sysperm_data_dir();

// The real uid's passwd name, only when it is a plain account name
// (^[a-z_][a-z0-9_.-]{0,31}$): nothing else may reach a sudoers rule.
std::optional<std::string> resolve_username();
bool valid_username(std::string_view name);

// Local "%Y-%m-%d %H:%M:%S", or "@<seconds>" when the time cannot be shown.
std::string format_local_time(std::int64_t seconds);

// The login session's answer to "can a password dialog be shown here".
struct PromptCheck {
  bool can_prompt = true;
  std::string reason;
};
// The first "session-<digits>" of the cgroup text; none without one.
std::optional<std::string> session_id_from_cgroup(std::string_view cgroup);
// From `loginctl show-session <id> -p Type -p Remote -p Class` output.
PromptCheck decide_prompt(std::string_view session_id, std::string_view loginctl_output);
// Reads /proc/self/cgroup and asks loginctl; can prompt when either cannot be had.
PromptCheck session_check();

SyspermStatus compute_status();

// The page's commands' work: the new status, or the error text.
std::expected<SyspermStatus, std::string> grant_sysperm(bool allow_all, const std::string& duration,
                                                        const std::vector<std::string>& scopes);
std::expected<SyspermStatus, std::string> revoke_sysperm();

// The audit view: the grant log merged with sudo's records, newest first.
struct AuditEntry {
  std::string time;
  std::string command;
  std::string raw;
  std::string kind;
};
std::optional<AuditEntry> parse_grant_log_line(std::string_view line);
// The newest `limit` matching records of the text (the last ones).
std::vector<AuditEntry> parse_sudo_records(std::string_view text, std::size_t limit);
std::vector<AuditEntry> sysperm_audit(std::size_t limit);
core::OrderedJson audit_entries_json(const std::vector<AuditEntry>& entries);

}  // namespace ostrel::sysperm
