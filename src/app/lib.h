#pragma once
// The program's entry: speech mode or the desktop application.
#include "app_shell.h"

#include <string>
#include <vector>

namespace ostrel::app {

// Reopens closed standard descriptors on /dev/null and ignores SIGPIPE, so writes to a
// closed pipe fail instead of ending the process. Runs before app_entry.
void prepare_process();

// The whole body of main. Returns only when another instance already runs.
void app_entry(int argc, char** argv);
// The same, with what a test program adds to the shell (its own facility): the window
// checks that drive the program without WebDriver script the page through it.
void app_entry(int argc, char** argv, const ShellExtension& extend);

// Every argument after the program name, invalid UTF-8 replaced.
std::vector<std::string> collect_args(int argc, char** argv);

}  // namespace ostrel::app
