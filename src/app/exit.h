#pragma once
// How the desktop program ends. Every exit request goes through request_app_exit; the
// first one hides the windows and runs the exit sequence on a clean-up thread under a
// 20 s watchdog; every path ends with status 0.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace ostrel::app {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr int kExitWatchdogSeconds = 20;

void request_app_exit(const shell::AppHandle& app, std::string_view reason);
void on_window_event(const shell::AppHandle& app, const shell::WindowEvent& event);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

[[noreturn]] void exit_sequence();
[[noreturn]] void exit_watchdog();
// SIGTERM, SIGINT and SIGHUP from now on ask for the normal exit; a second one ends the
// process at once with status 0.
void watch_exit_signals(const shell::AppHandle& app);
// Sleeps `seconds` (resuming after interruptions), then asks the application to exit.
void smoke_test_timer(shell::AppHandle app, std::uint64_t seconds);

// Stops the background services the start-up started, each a no-op when not running.
void stop_background_services();
// Stops the daemon and reaps its processes (once per process), then ends the browser bridge.
void run_exit_cleanup();

// Whether an exit request already started the clean-up.
bool exit_started();

// Reads `fd` to its end as UTF-8 text and closes it; text read before an error is kept,
// bytes that are not UTF-8 give "".
std::string read_fd_to_string(int fd);

// A program (argv) to start as the very last step of the exit, after the instance
// lock is let go: started any earlier it would find the lock held and quit.
void set_exit_successor(std::vector<std::string> argv);

// Ends the process now with `status` (starting the successor, when one is set).
[[noreturn]] void end_process(int status);

}  // namespace ostrel::app
