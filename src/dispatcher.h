#pragma once
// The program's IPC commands: one table from exact name to entry. A synchronous entry
// answers on the calling (GTK main) thread before it returns; an asynchronous one runs
// as a task on the async runtime and answers when done.
//
// A later area adds its commands as rows of the table in dispatcher.cpp, pointing at
// the entries in its own <area>/commands.cpp:
//   {"ticket_list", sync(&superagent::cmd_ticket_list)},
//   {"bq_send", async(&bq_bridge::cmd_bq_send)},
// A name that has no row answers "Command {} not found", like any unknown name.
#include <span>
#include <string_view>
#include <variant>

#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::app {

using SyncEntry = void (*)(const shell::Invocation&);
using AsyncEntry = core::Task<void> (*)(shell::Invocation);

struct CommandRow {
  std::string_view name;
  std::variant<SyncEntry, AsyncEntry> entry;
};

constexpr std::variant<SyncEntry, AsyncEntry> sync(SyncEntry e) { return e; }
constexpr std::variant<SyncEntry, AsyncEntry> async(AsyncEntry e) { return e; }

// The rows, sorted by name.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// The shell's invoke handler: false when the name is not in the table (the shell then
// answers "Command {} not found"); otherwise the entry owns the answer.
bool invoke_handler(shell::Invocation& invocation);

}  // namespace ostrel::app
