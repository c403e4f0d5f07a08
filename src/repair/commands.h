#pragma once
// The page's commands of the gateway's repair scripts.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "repair/support_fix.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::repair {

shell::Outcome cmd_get_support_status();
shell::Outcome cmd_run_support_fix(std::string action);

// The bodies for a given script folder and program starter (tests point them at
// fixtures and fake terminals).
core::Json support_status_answer(const std::optional<std::filesystem::path>& dir);
std::expected<void, std::string> run_support_fix(const std::optional<std::filesystem::path>& dir,
                                                 std::string_view action, const ProgramStarter& start);

}  // namespace ostrel::repair
