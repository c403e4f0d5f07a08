#pragma once
// Assembles the webview shell and runs it; never returns.
#include "companion_files/companion_files.h"
#include "shell/shell.h"

#include <functional>

namespace ostrel::app {

// The page's own background in its dark theme (its default) and in its light one: the windows
// and their views wear the one of the theme the page last drew until the page has painted, or,
// when its choice follows the desktop, the one of the look the desktop asks for now.
inline constexpr const char* kPageBackground = "#1E1F22";
inline constexpr const char* kLightPageBackground = "#E3E5E8";

// Gives every window of the context without a colour of its own the page's background for
// `theme`.
void paint_windows_as_page(shell::Context& context,
                           companion_files::WindowTheme theme = companion_files::WindowTheme::Dark);

// What a test program adds to the shell before it runs (a facility of its own and its
// grant); the user's program adds nothing.
using ShellExtension = std::function<void(shell::Builder&, shell::Context&)>;

[[noreturn]] void run_desktop_shell(int argc, char** argv, const ShellExtension& extend = {});
}  // namespace ostrel::app
