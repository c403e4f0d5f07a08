#pragma once
// The installed repair scripts of the local gateway: where their folder is and the
// command line that runs the script of one repair action.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::repair {

struct SupportFixCommand {
  std::string program;            // "bash"
  std::vector<std::string> args;  // the script's full path
};

// Installed locations only: <exe dir>/support, then <prefix>/lib/<exe name>/support. The
// data root is not searched: agents can write there, and a script found there would run
// in a terminal (perhaps with sudo) when the user clicks "repair".
std::optional<std::filesystem::path> support_scripts_dir();
std::optional<std::filesystem::path> support_scripts_dir_for(const std::filesystem::path& executable);

// The action words in table order: restart, medium, severe, config, key401, leftover.
const std::vector<std::string_view>& support_action_words();
// None for an unknown word or a script that is not a regular file.
std::optional<SupportFixCommand> support_fix_command(const std::filesystem::path& folder, std::string_view word);

}  // namespace ostrel::repair
