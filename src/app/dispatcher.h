#pragma once
// The program's IPC commands: one table from exact name to entry. Each row says which
// fields the entry reads and where it runs (shell/command.h): `sync` on the GTK main
// thread for memory-only work, `blocking` on the blocking pool for anything that touches
// a file, a socket or a child process, `async` as a task on the async runtime.
//
// A later area adds its commands as rows of the table in dispatcher.cpp, pointing at
// the entries in its own <area>/commands.cpp:
//   {"ticket_list", shell::blocking<&tickets::ticket_list, shell::Opt<std::string, "state">>()},
// A name that has no row answers "Command {} not found", like any unknown name.
#include <span>
#include <string_view>

#include "shell/command.h"
#include "shell/invoke.h"

namespace ostrel::app {

// Whether the page script marks the user's input as it sends the command (its NEEDS_INPUT):
// each command that hands the desktop a file or a folder, and each that a dialog or an opener
// follows after its answer. Only a marked command may spend the user's press
// (`shell::press_opener`), so an opener left unmarked opens nothing, and a test holds the
// marked rows and the page script's list to each other.
enum class UserInput : bool { Unmarked, Marked };

struct CommandRow {
  std::string_view name;
  shell::CommandEntry entry;
  UserInput input = UserInput::Unmarked;
};

// The rows, sorted by name.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// The shell's invoke handler: false when the name is not in the table (the shell then
// answers "Command {} not found"); otherwise the entry owns the answer.
bool invoke_handler(shell::Invocation& invocation);

}  // namespace ostrel::app
