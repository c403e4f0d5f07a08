#pragma once
// How the shell tool reads a command before it runs it: its risk class, and the paths it
// names that the agent's risk profile forbids.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex {

// Destructive or privileged commands; every other command counts as medium risk.
bool high_risk_command(const std::string& command);

// The first word of `command` that names a path at or under one of `forbidden` (entries
// may start with "~") and outside every folder of `own`; none when there is none. Words
// are read as the shell would split them, with "~", "$HOME" and "${HOME}" standing for
// `home`, a value after "=" read on its own, and a relative word taken from `cwd`.
std::optional<std::string> forbidden_path_named(std::string_view command, const std::vector<std::string>& forbidden,
                                                const std::vector<std::filesystem::path>& own,
                                                const std::filesystem::path& cwd, const std::string& home);

}  // namespace brindlex
