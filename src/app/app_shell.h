#pragma once
// Assembles the webview shell and runs it; never returns.
#include "shell/shell.h"

namespace ostrel::app {

// The page's own background in its dark theme (its default) and in its light one: the windows
// and their views wear the one the page last drew until the page has painted.
inline constexpr const char* kPageBackground = "#1E1F22";
inline constexpr const char* kLightPageBackground = "#E3E5E8";

// Gives every window of the context without a colour of its own the page's background, the
// light one when `light`.
void paint_windows_as_page(shell::Context& context, bool light = false);

[[noreturn]] void run_desktop_shell(int argc, char** argv);
}  // namespace ostrel::app
