#pragma once
// The preparation steps of a daemon start (shared resource trees, the first-run
// configuration, turning configuration failures into start errors) and the workspace
// guard, which moves aside every link in an agent workspace that dangles or leads out
// of it. The guard tidies up what agents left behind; keeping an agent inside its
// workspace is the daemon's own job (workspace_only, forbidden paths).
#include "brindlex/brindlex.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/firstrun/firstrun_need.h"
#include "brindlex/supervision/runtime.h"
#include "core/providers.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::brindlex {

inline constexpr const char* kBaselineFamily = "minimax";
inline constexpr const char* kBaselineModel = "MiniMax-M3";
inline constexpr const char* kBaselineBaseUrl = core::kMinimaxApiBaseDefault;

void sync_official_skills(const fs::path& data_root, const std::optional<fs::path>& resource_dir);
std::size_t sync_supervisor_files(const fs::path& data_root, const std::optional<fs::path>& resource_dir);

std::expected<FirstRunOutcome, std::string> prepare_baseline_config(const fs::path& data_root,
                                                                    const fs::path& executable);
std::expected<FirstRunOutcome, BootError> boot_error_from_config_step(
    std::expected<FirstRunOutcome, std::string> outcome);

CliTarget cli_context_new(fs::path executable, const fs::path& config_dir);
bool path_exists(const fs::path& path);

std::optional<BootError> boot_error_from_validation(const ConfigValidation& validation);
std::optional<BootError> boot_error_from_config_write(const std::expected<void, ConfigWriteError>& outcome);
std::vector<FieldProblem> clone_field_problems(const std::vector<ConfigProblem>& problems);

// The last 20 lines joined by "\n"; empty when the file cannot be read.
std::string log_tail(const fs::path& path);

// Moves the link itself into <data root>/quarantine/symlinks-<seconds>/<name>-<pid>; a
// name already taken there gets a counter instead of replacing the earlier link.
std::expected<fs::path, std::error_code> quarantine_symlink(const fs::path& data_root, const fs::path& link);

struct QuarantinedLink {
  fs::path link;
  fs::path target;  // empty for a dangling link
};
std::vector<QuarantinedLink> run_workspace_guard(const fs::path& data_root);

}  // namespace ostrel::brindlex
