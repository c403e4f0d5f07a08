#pragma once
// Assembles the webview shell and runs it; never returns.
namespace ostrel::app {
[[noreturn]] void run_desktop_shell(int argc, char** argv);
}
