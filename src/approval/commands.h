#pragma once
// The page's approval and ask-user commands. All but the answer work on memory and
// answer at once; the answer runs on the async runtime and sends over the chat socket.
#include "core/json.h"
#include "core/runtime.h"
#include "shell/command.h"

#include <string>

namespace ostrel::approval {

shell::Outcome cmd_approval_ingest(std::string session_id, core::Json frame);
shell::Outcome cmd_approval_view(std::string session_id);
shell::Outcome cmd_approval_sweep(std::string session_id);
shell::Outcome cmd_approval_disconnect(std::string session_id);
shell::Outcome cmd_approval_reconnect(std::string session_id);
shell::Outcome cmd_approval_forget(std::string session_id);
core::Task<shell::Outcome> cmd_approval_answer(const shell::Invocation& inv, std::string agent, std::string session_id,
                                               std::string request_id, std::string decision);
shell::Outcome cmd_ask_user_bubble(core::Json frame);
shell::Outcome cmd_ask_user_choice_frame(std::string choice);

}  // namespace ostrel::approval
