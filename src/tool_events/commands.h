#pragma once
// The page's tool-event commands; each answers at once from memory.
#include "core/json.h"
#include "shell/command.h"

#include <string>

namespace ostrel::tool_events {

shell::Outcome cmd_tool_events_ingest(std::string session_id, core::Json frame);
shell::Outcome cmd_tool_events_sweep(std::string session_id);
shell::Outcome cmd_tool_events_snapshot(std::string session_id);
shell::Outcome cmd_tool_events_forget(std::string session_id);

}  // namespace ostrel::tool_events
