#pragma once
// The page's commands of the browser-extension link: its status, keeping it running, and
// installing the extension package.
#include <optional>

#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::browser_control {

// The status record, or the port-conflict record as the error (both keys in order).
shell::Outcome cmd_chrome_bridge_status();

// The link kept running at the installed extension's version; the package installed.
shell::Outcome cmd_ensure_pindle_chrome_bridge();
shell::Outcome cmd_install_pindle_chrome(std::optional<bool> force);

}  // namespace ostrel::browser_control
