#pragma once
// The browser-extension link as the rest of the program sees it: its start-up and exit
// steps and the start-up repair of the browser-control skill.
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::browser_control {

// "version" of <skill>/extension/manifest.json.
std::optional<std::string> installed_extension_version(const std::filesystem::path& skill_dir);

// Start-up step of the extension link: retires a link process left by an earlier
// installation, then makes sure one runs at the installed extension's version. Blocking;
// logs, never fails.
void extension_link_startup_task();
// Exit step: the link process this run keeps ends with the program. Blocking (at most
// about 2 s); logs, never fails.
void stop_extension_link_at_exit();

// Start-up repair of the browser-control skill's node_modules link: rebuilt only when it
// dangles. Logs, never fails.
void fix_chrome_node_modules_link();

}  // namespace ostrel::browser_control
