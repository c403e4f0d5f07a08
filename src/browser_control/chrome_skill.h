#pragma once
// The browser-control skill folder and the link to the runtime's node modules.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include "browser_control/browser_control.h"

namespace ostrel::browser_control {

// `<data root>/skills/ostrel-chrome`; creates the data root (not the skill folder).
std::filesystem::path chrome_skill_dir();

// Points `<skill>/node_modules` at the preferred module folder of the runtime folder.
// An existing real entry is never replaced. The error is the text to log.
std::expected<void, std::string> link_chrome_node_modules(const std::filesystem::path& skill_dir);
std::expected<void, std::string> link_chrome_node_modules_with(const std::filesystem::path& skill_dir,
                                                               const std::optional<std::filesystem::path>& runtime_dir);

void fix_chrome_node_modules_link_with(const std::filesystem::path& skill_dir,
                                       const std::optional<std::filesystem::path>& runtime_dir);

}  // namespace ostrel::browser_control
