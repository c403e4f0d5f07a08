#pragma once
// Around the daemon's `agents delete`: recognising its lifecycle-lock refusal, removing
// the agent's permission profile, finding the quarantined copy of the agent's folder
// and copying its workspace back, and the guarded removals. Paths taken from the daemon
// or from a listing are checked against the folders they must lie in before use, and
// no copy or removal follows a symbolic link. The callers hold the write lock.
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace ostrel::brindlex {

inline constexpr std::string_view kLifecycleRefusal = "lifecycle is already owned";

// The error's display text, plus its output for `usage` and `cli-error`.
std::string daemon_failure_text(const ConfigWriteError& error);
std::string lifecycle_lock_message(const std::filesystem::path& config_dir, std::string_view alias);
ConfigEditError delete_command_error(const std::filesystem::path& config_dir, std::string_view alias,
                                     const ConfigWriteError& error);
ConfigEditError config_step_error(const std::filesystem::path& config_dir, std::string_view alias,
                                  std::string_view context, const ConfigWriteError& error);
ConfigEditError clear_key_error(const std::filesystem::path& config_dir, std::string_view alias, std::string_view key,
                                const ConfigWriteError& error);
ConfigEditError update_key_error(const std::filesystem::path& config_dir, std::string_view alias, std::string_view key,
                                 const ConfigWriteError& error);

// `config patch` with [{"op":"remove","path":"/risk_profiles/<alias>"}]: whether the
// daemon removed it.
std::expected<bool, ConfigEditError> remove_risk_profile(const CliTarget& target, std::string_view alias);

// Full paths of the entries of <C>/data/agents/_deleted; empty when unreadable.
std::set<std::filesystem::path> list_quarantine_entries(const std::filesystem::path& config_dir);
// The entry the daemon moved the agent into: its "→ " line, else the greatest new entry
// named "<alias>-…". Only a direct child of the quarantine folder with that prefix is
// returned.
std::optional<std::string> locate_quarantined_workspace(const std::filesystem::path& config_dir, std::string_view alias,
                                                        std::string_view daemon_output,
                                                        const std::set<std::filesystem::path>& before);

// Removes <C>/agents/<x> (one level below, never the root or a link); false when missing.
std::expected<bool, std::string> remove_agent_folder(const std::filesystem::path& config_dir,
                                                     const std::filesystem::path& folder);
// Removes <C>/data/agents/_deleted/<x> likewise.
std::expected<bool, std::string> purge_quarantine_entry(const std::filesystem::path& config_dir,
                                                        const std::filesystem::path& entry);
// Copies <entry>/workspace into <C>/agents/<alias>/workspace; false when it has none.
std::expected<bool, std::string> restore_workspace_from_quarantine(const std::filesystem::path& config_dir,
                                                                   std::string_view alias,
                                                                   const std::filesystem::path& entry);
// Links are recreated as links, special files skipped; nothing is followed.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

}  // namespace ostrel::brindlex
