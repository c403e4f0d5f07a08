#pragma once
// Assembles the webview shell and runs it; never returns.
#include "shell/shell.h"

namespace ostrel::app {

// The page's own background (its default dark theme; the page keeps no theme the native
// side could read): the main window and its view wear it until the page has painted.
inline constexpr const char* kPageBackground = "#1E1F22";

// Gives every window of the context without a colour of its own the page's background.
void paint_windows_as_page(shell::Context& context);

[[noreturn]] void run_desktop_shell(int argc, char** argv);
}  // namespace ostrel::app
