#pragma once
// The defaults that first run and agent creation write for the tool-safety area: the
// full permission profile and the default task limits. They live here, beside the
// configuration writer they are made of, because this area calls them.
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

// Six keys under risk_profiles.<name>, one batch each: level full, allowed_commands ["*"],
// workspace_only false, forbidden_paths [], block_high_risk_commands false,
// require_approval_for_medium_risk false. The first failure stops it.
std::expected<void, ConfigEditError> set_full_risk_profile(const CliTarget& target, std::string_view name);
// The same with the bare text as its error.
std::expected<void, std::string> set_full_risk_profile_checked(const CliTarget& target, std::string_view name);

// Fills in the task limits that are missing (or below their floors) in one batch and
// returns the keys it set, in order; every read failure stops it before any write.
std::expected<std::vector<std::string>, std::string> ensure_default_task_limits(const CliTarget& target);

// The value of `field` in the table `section` (dotted) of <dir>/config.toml as text: a
// string's content, a number or boolean as written; none when the file or the key is
// missing (or the key holds a table). A key holding a list gives a text that is no
// number, so no default is written over it. A file that is not TOML is an error.
std::expected<std::optional<std::string>, std::string> read_config_toml_value(const std::filesystem::path& config_dir,
                                                                              std::string_view section,
                                                                              std::string_view field);

}  // namespace ostrel::brindlex
