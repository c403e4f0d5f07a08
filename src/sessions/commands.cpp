#include "sessions/commands.h"

#include "brindlex/brindlex.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "shell/shell.h"

#include <fmt/format.h>

#include <map>

namespace ostrel::shell {

std::expected<std::vector<sessions::SessionMessage>, std::string>
ArgReader<std::vector<sessions::SessionMessage>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<sessions::SessionMessage> out;
  for (const Json& item : v) {
    if (item.is_array()) {
      if (item.size() != 3) {
        return std::unexpected(fmt::format("invalid length {}, expected struct Message with 3 elements", item.size()));
      }
      for (const Json& part : item) {
        if (!part.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
      }
      out.push_back({item[0].get<std::string>(), item[1].get<std::string>(), item[2].get<std::string>()});
      continue;
    }
    if (!item.is_object()) return std::unexpected(std::string("invalid type: expected struct Message"));
    sessions::SessionMessage m;
    for (const char* key : {"role", "content", "createdAt"}) {
      auto it = item.find(key);
      if (it == item.end()) return std::unexpected(fmt::format("missing field `{}`", key));
      if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expected a string", key));
    }
    m.role = item["role"].get<std::string>();
    m.content = item["content"].get<std::string>();
    m.created_at = item["createdAt"].get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace ostrel::shell

namespace ostrel::sessions {

namespace {

shell::Outcome fail(const SessionOpError& error) {
  return std::unexpected(shell::PageError::ordered(session_op_error_json(error)));
}

std::expected<brindlex::GatewayEndpoint, SessionOpError> endpoint_of(const shell::Invocation& inv) {
  return gateway_endpoint(brindlex::daemon_of(inv.app()));
}

constexpr core::JsonRecord kMessageJson{
    core::Field{"role", &SessionMessage::role},
    core::Field{"content", &SessionMessage::content},
    core::Field{"createdAt", &SessionMessage::created_at},
};

core::OrderedJson messages_json(const std::vector<SessionMessage>& list) { return kMessageJson.list_of(list); }

constexpr core::JsonRecord kSummaryJson{
    core::Field{"sessionId", &SessionSummary::session_id},
    core::Field{"sessionKey", &SessionSummary::session_key},
    core::Field{"agentAlias", &SessionSummary::agent_alias},
    core::Field{"messageCount", &SessionSummary::message_count},
    core::Field{"createdAt", &SessionSummary::created_at},
    core::Field{"lastActivity", &SessionSummary::last_activity},
    core::Field{"title", &SessionSummary::title},
};

constexpr core::JsonRecord kSessionMessagesJson{
    core::Field{"sessionId", &SessionMessages::session_id},
    core::Field{"messages", [](const SessionMessages& r) { return messages_json(r.messages); }},
    core::Field{"persistent", &SessionMessages::session_persistence},
};

// The daemon's read of a session with the page's window merged into it.
struct HistoryAnswer {
  const SessionMessages& read;
  const HistoryMerge& merged;
};
constexpr core::JsonRecord kHistoryAnswerJson{
    core::Field{"sessionId", [](const HistoryAnswer& a) -> const auto& { return a.read.session_id; }},
    core::Field{"messages", [](const HistoryAnswer& a) { return messages_json(a.merged.messages); }},
    core::Field{"persistent", [](const HistoryAnswer& a) { return a.read.session_persistence; }},
    core::Field{"appended", [](const HistoryAnswer& a) { return a.merged.appended; }},
    core::Field{"rewritten", [](const HistoryAnswer& a) { return a.merged.rewritten; }},
    core::Field{"windowStart", [](const HistoryAnswer& a) { return a.merged.window_start; }},
    core::Field{"windowEnd", [](const HistoryAnswer& a) { return a.merged.window_end; }},
};

struct AgentRunning {
  std::string_view alias;
  const std::vector<std::string>* sessions;
};
constexpr core::JsonRecord kAgentRunningJson{
    core::Field{"alias", &AgentRunning::alias},
    core::Field{"sessions", [](const AgentRunning& a) -> const auto& { return *a.sessions; }},
};

struct DeleteAnswer {
  std::string_view session_id;
  bool already_gone;
};
constexpr core::JsonRecord kDeleteAnswerJson{
    core::Field{"sessionId", &DeleteAnswer::session_id},
    core::Field{"alreadyGone", &DeleteAnswer::already_gone},
};

}  // namespace

HistoryMerge merge_history(const std::vector<SessionMessage>& prev, const std::vector<SessionMessage>& fresh,
                           std::uint32_t window_size) {
  HistoryMerge out;
  std::size_t k = 0;
  while (k < prev.size() && k < fresh.size() && prev[k].role == fresh[k].role && prev[k].content == fresh[k].content)
    ++k;
  out.messages.reserve(fresh.size());
  if (k > 0 || prev.empty()) {
    out.messages.insert(out.messages.end(), prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(k));
    out.messages.insert(out.messages.end(), fresh.begin() + static_cast<std::ptrdiff_t>(k), fresh.end());
    out.appended = fresh.size() - k;
  } else {
    out.messages = fresh;
    out.appended = fresh.size();
    out.rewritten = true;
  }
  const std::uint64_t length = out.messages.size();
  const std::uint64_t window = window_size == 0 ? 1 : window_size;
  out.window_end = length;
  out.window_start = length >= window ? length - window : 0;
  return out;
}

core::Task<shell::Outcome> cmd_sessions_list(const shell::Invocation& inv, std::string agent,
                                             std::optional<std::uint32_t> limit) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  auto listed = co_await list_agent_sessions(std::move(*endpoint), std::move(agent), limit);
  if (!listed) co_return fail(listed.error());
  core::OrderedJson out = core::OrderedJson::array();
  for (const SessionSummary& s : *listed) out.push_back(kSummaryJson.of(s));
  co_return shell::Answer::ordered(out);
}

core::Task<shell::Outcome> cmd_session_messages(const shell::Invocation& inv, std::string session_id) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  auto read = co_await fetch_session_messages(std::move(session_id), std::move(*endpoint));
  if (!read) co_return fail(read.error());
  co_return shell::Answer::ordered(kSessionMessagesJson.of(*read));
}

core::Task<shell::Outcome> cmd_session_state(const shell::Invocation& inv, std::string session_id) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  auto state = co_await fetch_session_state(std::move(session_id), std::move(*endpoint));
  if (!state) co_return fail(state.error());
  co_return std::string(session_run_state_text(*state));
}

core::Task<shell::Outcome> cmd_running_by_agent(const shell::Invocation& inv, std::string agent) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  brindlex::GatewayEndpoint at = *endpoint;
  auto running = co_await fetch_running_session_ids(at);
  if (!running) co_return fail(running.error());
  std::optional<std::uint32_t> no_limit;
  auto listed = co_await list_agent_sessions(std::move(at), std::move(agent), no_limit);
  if (!listed) co_return fail(listed.error());
  std::map<std::string, std::vector<std::string>> groups;
  for (const SessionSummary& s : *listed) {
    if (s.agent_alias.empty() || !running->contains(s.session_id)) continue;
    groups[s.agent_alias].push_back(s.session_id);
  }
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& [alias, ids] : groups) out.push_back(kAgentRunningJson.of(AgentRunning{alias, &ids}));
  co_return shell::Answer::ordered(out);
}

core::Task<shell::Outcome> cmd_session_history(const shell::Invocation& inv, std::string session_id,
                                               std::optional<std::vector<SessionMessage>> prev,
                                               std::optional<std::uint32_t> window_size) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  auto read = co_await fetch_session_messages(std::move(session_id), std::move(*endpoint));
  if (!read) co_return fail(read.error());
  HistoryMerge merged =
      merge_history(prev.value_or(std::vector<SessionMessage>{}), read->messages, window_size.value_or(50));
  co_return shell::Answer::ordered(kHistoryAnswerJson.of(HistoryAnswer{*read, merged}));
}

core::Task<shell::Outcome> cmd_session_typing(const shell::Invocation& inv, std::string session_id,
                                              bool local_streaming) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  TypingAnswer answer = co_await session_typing(std::move(*endpoint), std::move(session_id), local_streaming);
  co_return shell::Answer::ordered(typing_answer_json(answer));
}

shell::Outcome cmd_session_typing_stop(std::string session_id) {
  stop_typing_poll(session_id);
  return nullptr;
}

core::Task<shell::Outcome> cmd_session_delete(const shell::Invocation& inv, std::string session_id,
                                              std::optional<bool> local_streaming) {
  auto endpoint = endpoint_of(inv);
  if (!endpoint) co_return fail(endpoint.error());
  brindlex::GatewayEndpoint at = *endpoint;
  std::string id = session_id;
  auto gone = co_await delete_gateway_session(at, id);
  if (!gone) co_return fail(gone.error());
  auto state = co_await fetch_session_state(id, at);
  if (!state) co_return fail(state.error());
  if (*state != SessionRunState::NotFound) {
    const char* name = *state == SessionRunState::Running ? "Running" : "Idle";
    co_return fail(SessionOpError::delete_verify_failed(fmt::format("删除后 /state 仍然返回 {}（不是 404）", name)));
  }
  auto listed = co_await list_gateway_sessions(at);
  if (!listed) co_return fail(listed.error());
  for (const SessionSummary& s : *listed) {
    if (s.session_id == session_id) {
      co_return fail(SessionOpError::delete_verify_failed("删除后会话仍出现在 /api/sessions 里"));
    }
  }
  stop_typing_poll(session_id);
  if (local_streaming.value_or(false)) record_pending_delete(session_id);
  co_return shell::Answer::ordered(kDeleteAnswerJson.of(DeleteAnswer{session_id, *gone}));
}

shell::Outcome cmd_session_delete_tick(std::string session_id) {
  auto text = session_delete_tick(session_id);
  if (!text) return nullptr;
  return std::move(*text);
}

shell::Outcome cmd_session_key_for(std::string agent, std::string kind, std::string user) {
  auto parsed = parse_session_kind(kind);
  if (!parsed) return fail(SessionOpError::bad_response(fmt::format("未知会话类型：{}", kind)));
  return shell::Answer::ordered(session_key_info_json(record_session_key(core::data_root(), {agent, user, *parsed})));
}

shell::Outcome cmd_session_key_resolve(std::string session_id) {
  auto info = resolve_session_key(core::data_root(), session_id);
  if (!info) return nullptr;
  return shell::Answer::ordered(session_key_info_json(*info));
}

}  // namespace ostrel::sessions
