#pragma once
// The program's entry: speech mode or the desktop application.
#include <string>
#include <vector>

namespace ostrel::app {

// Reopens closed standard descriptors on /dev/null and ignores SIGPIPE, so writes to a
// closed pipe fail instead of ending the process. Runs before app_entry.
void prepare_process();

// The whole body of main. Returns only when another instance already runs.
void app_entry(int argc, char** argv);

// Every argument after the program name, invalid UTF-8 replaced.
std::vector<std::string> collect_args(int argc, char** argv);

}  // namespace ostrel::app
