#pragma once
// The set-up hook: runs once on the main thread before any window or page traffic, and
// starts the long-lived activities. It never fails start-up.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/shell.h"

namespace ostrel::app {

struct SmokeTestNone {};
struct SmokeTestInvalid {
  std::string raw;  // the rest after "=", untrimmed
};
using SmokeTest = std::variant<SmokeTestNone, SmokeTestInvalid, std::uint64_t>;
// Looks only at the first argument starting with "--smoke-test=".
SmokeTest parse_smoke_test(const std::vector<std::string>& args);

// Shows, un-minimises and focuses the main window (from any thread).
void reveal_main_window(const shell::AppHandle& app);

void app_setup(const shell::AppHandle& app, const std::vector<std::string>& args);

}  // namespace ostrel::app
