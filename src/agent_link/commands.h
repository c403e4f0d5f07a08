#pragma once
// The page's agent link commands: connect (an agent's own session or a channel's),
// send, abort the running turn, ping, history, session state and disconnect. All are
// coroutines on the async runtime; a failure is the link's {"kind","message","hint"}.
#include <cstdint>
#include <optional>
#include <string>

#include "agent_link/agent_link.h"
#include "core/runtime.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace ostrel::agent_link {

// The registry registered with the application, else the process's.
AgentLinks& links_of(const shell::AppHandle* app);
// Binds the three event slots to the application's windows (set-up).
void install_link_emitters(const shell::AppHandle& app);

core::Task<shell::Outcome> cmd_bq_connect(const shell::Invocation& inv, std::string agent,
                                          std::optional<std::string> session_id);
core::Task<shell::Outcome> cmd_bq_connect_channel(const shell::Invocation& inv, std::string agent,
                                                  std::string channel_id, std::optional<std::string> kind);
core::Task<shell::Outcome> cmd_bq_send(const shell::Invocation& inv, std::string agent, std::string content,
                                       std::optional<std::string> client_msg_id);
core::Task<shell::Outcome> cmd_bq_abort(const shell::Invocation& inv, std::string agent,
                                        std::optional<std::string> server_session_id);
core::Task<shell::Outcome> cmd_bq_ping(const shell::Invocation& inv, std::string agent);
core::Task<shell::Outcome> cmd_bq_history(const shell::Invocation& inv, std::string agent,
                                          std::optional<std::string> session_id);
core::Task<shell::Outcome> cmd_bq_session_state(const shell::Invocation& inv, std::string agent);
core::Task<shell::Outcome> cmd_bq_disconnect(const shell::Invocation& inv, std::optional<std::string> agent);

// The session reset gives the agent an empty session: its link is closed, the session
// deleted and the link opened again on the same id, else on a fresh one. It is the link's
// to do; a failure is the session error {"kind","message"}.
core::Task<shell::Outcome> cmd_session_reset(const shell::Invocation& inv, std::string agent, std::string session_id);
// Where the reset takes its new session id; tests may make it fail.
using NewSessionIdFn = std::string (*)();
void set_reset_id_source(NewSessionIdFn source);

}  // namespace ostrel::agent_link
