/*
 * Hands each page call to the session registry and stamps ingest and sweep with the wall clock in
 * milliseconds, which those two take as a parameter instead of reading it themselves.
 */
#include "tool_events/commands.h"

#include "core/time.h"
#include "tool_events/tool_events.h"

namespace ostrel::tool_events {

shell::Outcome cmd_tool_events_ingest(std::string session_id, core::Json frame) {
  return shell::Answer::ordered(ingest(session_id, frame, core::wall_clock_ms()));
}
shell::Outcome cmd_tool_events_sweep(std::string session_id) {
  return shell::Answer::ordered(sweep(session_id, core::wall_clock_ms()));
}
shell::Outcome cmd_tool_events_snapshot(std::string session_id) { return shell::Answer::ordered(snapshot(session_id)); }
shell::Outcome cmd_tool_events_forget(std::string session_id) {
  forget(session_id);
  return nullptr;
}

}  // namespace ostrel::tool_events
