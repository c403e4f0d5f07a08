#pragma once
// The page's session commands: list, read, watch (state, typing) and delete the daemon's
// sessions, the session keys and their map file. A failure is the session error
// {"kind","message"}. The reset, which reconnects the agent's link, is the link's command.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "sessions/sessions.h"
#include "shell/command.h"
#include "shell/invoke.h"

namespace ostrel::shell {

// `prev` of session_history: objects {role, content, createdAt} or arrays of three texts.
template <>
struct ArgReader<std::vector<sessions::SessionMessage>> {
  static std::expected<std::vector<sessions::SessionMessage>, std::string> read(const Json& v);
};

}  // namespace ostrel::shell

namespace ostrel::sessions {

core::Task<shell::Outcome> cmd_sessions_list(const shell::Invocation& inv, std::string agent,
                                             std::optional<std::uint32_t> limit);
core::Task<shell::Outcome> cmd_session_messages(const shell::Invocation& inv, std::string session_id);
core::Task<shell::Outcome> cmd_session_state(const shell::Invocation& inv, std::string session_id);
core::Task<shell::Outcome> cmd_running_by_agent(const shell::Invocation& inv, std::string agent);
core::Task<shell::Outcome> cmd_session_history(const shell::Invocation& inv, std::string session_id,
                                               std::optional<std::vector<SessionMessage>> prev,
                                               std::optional<std::uint32_t> window_size);
core::Task<shell::Outcome> cmd_session_typing(const shell::Invocation& inv, std::string session_id,
                                              bool local_streaming);
shell::Outcome cmd_session_typing_stop(std::string session_id);
core::Task<shell::Outcome> cmd_session_delete(const shell::Invocation& inv, std::string session_id,
                                              std::optional<bool> local_streaming);
shell::Outcome cmd_session_delete_tick(std::string session_id);
shell::Outcome cmd_session_key_for(std::string agent, std::string kind, std::string user);
shell::Outcome cmd_session_key_resolve(std::string session_id);

// The history merge of session_history: the page's list against the daemon's.
struct HistoryMerge {
  std::vector<SessionMessage> messages;
  std::uint64_t appended = 0;
  bool rewritten = false;
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;
};
HistoryMerge merge_history(const std::vector<SessionMessage>& prev, const std::vector<SessionMessage>& fresh,
                           std::uint32_t window_size);

}  // namespace ostrel::sessions
