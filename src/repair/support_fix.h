#pragma once
// Starting a repair script in a terminal window, so the user can follow it and answer
// its prompts. The script itself is found by the application frame's script lookup.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::repair {

inline constexpr std::string_view kSupportFixStarted = "已启动修复脚本，请在弹出的终端窗口里按提示操作。";

// One program start (looked up on the search path); the system error text when it
// could not be started.
using ProgramStarter = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

// Starts the program without waiting for it; the child is reaped when it ends. `path`
// replaces the search path (tests point it at fake terminals).
ProgramStarter detached_starter(std::optional<std::string> path = std::nullopt);

// The terminal command lines in the order they are tried, for the script at `script`.
std::vector<std::vector<std::string>> terminal_commands(const std::string& script);

// `command` is "bash" with the script's path as its last argument: run in the first
// terminal that starts, else on its own without a window. The error is the system
// error text of that last start.
std::expected<void, std::string> start_in_terminal(const std::vector<std::string>& command,
                                                   const ProgramStarter& start);

}  // namespace ostrel::repair
