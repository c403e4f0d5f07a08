/*
 * Thin adapters between the page's commands and the approval functions: they pass the arguments on
 * and wrap the result as a shell outcome. The wall clock is read here, so the queue code works
 * with whatever time it is given. Commands without a result answer null.
 */
#include "approval/commands.h"

#include "agent_link/commands.h"
#include "approval/approval.h"
#include "core/time.h"

namespace ostrel::approval {

shell::Outcome cmd_approval_ingest(std::string session_id, core::Json frame) {
  return shell::Answer::ordered(approval_ingest(session_id, frame, core::wall_clock_ms()));
}
shell::Outcome cmd_approval_view(std::string session_id) { return shell::Answer::ordered(approval_view(session_id)); }
// Answers how many approvals this sweep expired, 0 for an unknown session.
shell::Outcome cmd_approval_sweep(std::string session_id) { return approval_sweep(session_id, core::wall_clock_ms()); }
shell::Outcome cmd_approval_disconnect(std::string session_id) { return approval_disconnect(session_id); }
shell::Outcome cmd_approval_reconnect(std::string session_id) {
  approval_reconnect(session_id);
  return nullptr;
}
shell::Outcome cmd_approval_forget(std::string session_id) {
  approval_forget(session_id);
  return nullptr;
}

// A refused or failed answer becomes a page error carrying its kind and message; success is null.
// The strings are moved on, as nothing here reads them afterwards.
core::Task<shell::Outcome> cmd_approval_answer(const shell::Invocation& inv, std::string agent, std::string session_id,
                                               std::string request_id, std::string decision) {
  auto answered = co_await approval_answer(agent_link::links_of(inv.app()), std::move(agent), std::move(session_id),
                                           std::move(request_id), std::move(decision));
  if (!answered) co_return std::unexpected(shell::PageError::ordered(approval_answer_error_json(answered.error())));
  co_return nullptr;
}

shell::Outcome cmd_ask_user_bubble(core::Json frame) { return shell::Answer::ordered(ask_user_bubble(frame)); }
shell::Outcome cmd_ask_user_choice_frame(std::string choice) {
  return shell::Answer::ordered(ask_user_choice_frame(choice));
}

}  // namespace ostrel::approval
