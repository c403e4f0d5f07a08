#pragma once
// Tool approvals of the chat sessions: the queue of each session's approval requests
// (memory only, one process-wide registry behind one lock), the view the page renders,
// and the user's answer sent back to the agent over its chat connection.
#include "agent_link/agent_link.h"
#include "core/json.h"
#include "core/runtime.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::approval {

// The daemon's one-line argument summary as the page shows it: "key=value" pairs, or the
// whole argument text as one quoted value when it carries approval words.
std::string normalize_approval_summary(std::string_view summary);

// The commands' work, with the clock given (the commands read the wall clock).
core::OrderedJson approval_ingest(const std::string& session_id, const core::Json& frame, std::uint64_t now_ms);
core::OrderedJson approval_view(const std::string& session_id);
std::uint32_t approval_sweep(const std::string& session_id, std::uint64_t now_ms);
std::uint32_t approval_disconnect(const std::string& session_id);
void approval_reconnect(const std::string& session_id);
void approval_forget(const std::string& session_id);

// The failure of an answer, {"kind","message"} for the page.
struct ApprovalAnswerError {
  std::string kind;
  std::string message;
};
core::OrderedJson approval_answer_error_json(const ApprovalAnswerError& error);

// Checks the answer against the session's queue, sends "approval_response" on the agent's
// live connection (which must serve `session_id`), then marks the approval answered.
core::Task<std::expected<void, ApprovalAnswerError>> approval_answer(agent_link::AgentLinks& links, std::string agent,
                                                                     std::string session_id, std::string request_id,
                                                                     std::string decision);

// The ask_user tool call as a chat bubble, or null for any other frame.
core::OrderedJson ask_user_bubble(const core::Json& frame);
core::OrderedJson ask_user_choice_frame(const std::string& choice);

}  // namespace ostrel::approval
