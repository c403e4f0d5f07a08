/*
 * Carries the user's decision on a tool approval to the agent, and shapes ask_user tool calls for
 * the chat page. An answer is checked against the session's queue, sent over the agent's chat
 * connection and only then recorded, so a failed send leaves the approval as it was, open for
 * another try. The registry lock is taken once for the check and once for the record, and is not
 * held while the coroutine waits. The ask_user helpers only convert JSON and touch no shared
 * state.
 */
#include "approval/approval.h"
#include "approval/internal.h"

#include "brindlex/ws/ws.h"
#include "core/json_fields.h"
#include "core/redact.h"
#include "core/try.h"

#include <fmt/format.h>

namespace ostrel::approval {

namespace {

constexpr std::string_view kSendFailed = "审批回复没有发出去：";
constexpr std::string_view kConnectionGone = "连接已断开，这条审批回复没有发出去。";

ApprovalAnswerError error_of(std::string_view kind, std::string message) {
  return {std::string(kind), std::move(message)};
}

// Used for the failures after the queue check: the page sees the one kind "send-failed" and finds
// the reason in the message.
ApprovalAnswerError send_failed(std::string_view why) {
  return error_of("send-failed", fmt::format("{}{}", kSendFailed, why));
}

// The checks before the send, in the order the page learns of them; the frame to send
// when the approval can be answered.
std::expected<core::Json, ApprovalAnswerError> check_answer(const std::string& session_id,
                                                            const std::string& request_id,
                                                            const std::string& decision) {
  const auto unknown = [&] {
    return error_of("unknown-request", fmt::format("这次审批请求已经不存在了（{}），请刷新后重试。", request_id));
  };
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  auto session = reg.sessions.find(session_id);
  if (session == reg.sessions.end()) return std::unexpected(unknown());
  // Tested before the request is looked up, so a bad decision in a known session gives
  // "invalid-decision" even when the request id is unknown too.
  if (decision != "approve" && decision != "deny" && decision != "always") {
    return std::unexpected(
        error_of("invalid-decision", fmt::format("审批决定无效（{}）：只能是 允许一次 / 总是允许 / 拒绝。", decision)));
  }
  auto entry = session->second.entries.find(request_id);
  if (entry == session->second.entries.end()) return std::unexpected(unknown());
  switch (entry->second.state) {
    case ApprovalState::Pending: break;
    case ApprovalState::Answered:
      return std::unexpected(error_of("already-answered", fmt::format("这次审批已经答复过了（{}）。", request_id)));
    case ApprovalState::Expired:
    case ApprovalState::Invalid:
      return std::unexpected(error_of("not-pending", fmt::format("这次审批已失效（{}）。", request_id)));
  }
  return core::Json{{"decision", decision}, {"request_id", request_id}, {"type", "approval_response"}};
}

// Once the daemon has the answer; an approval that expired or was answered meanwhile
// keeps its state and is not counted twice.
void mark_answered(const std::string& session_id, const std::string& request_id) {
  ApprovalRegistry& reg = approval_registry();
  std::lock_guard lock(reg.mutex);
  // Looked up afresh because the lock was free during the send: the entry or its whole session may
  // have been erased by then, and there is nothing left to record.
  auto session = reg.sessions.find(session_id);
  if (session == reg.sessions.end()) return;
  auto entry = session->second.entries.find(request_id);
  if (entry == session->second.entries.end() || entry->second.state != ApprovalState::Pending) return;
  entry->second.state = ApprovalState::Answered;
  ++session->second.sent;
}

}  // namespace

core::OrderedJson approval_answer_error_json(const ApprovalAnswerError& error) {
  return core::kind_message_json(error.kind, error.message);
}

// The strings are taken by value because the coroutine may resume after the caller's own are gone;
// `links` is a reference and has to outlive the task.
core::Task<std::expected<void, ApprovalAnswerError>> approval_answer(agent_link::AgentLinks& links, std::string agent,
                                                                     std::string session_id, std::string request_id,
                                                                     std::string decision) {
  OSTREL_CO_TRY(frame, check_answer(session_id, request_id, decision));

  auto entry = agent_link::links_reserve_slot(links, agent);
  if (!entry) co_return std::unexpected(send_failed(entry.error().message));
  agent_link::EntryHandle handle = std::move(*entry);
  {
    co_await handle->conn.lock();
    agent_link::AsyncLock held(handle->conn);
    if (!handle->session || agent_link::session_ended(*handle->session))
      co_return std::unexpected(send_failed(kConnectionGone));
    // The answer releases a tool of this session only: an agent whose connection serves
    // another session must never receive it.
    const brindlex::WsChatSession& live = *handle->session;
    // Either id will do: a session with client id "c1" and server id "s9" accepts an answer for
    // "c1" or "s9", and refuses one for "c2".
    if (session_id != live.client_session_id && session_id != live.server_session_id) {
      co_return std::unexpected(send_failed(fmt::format("会话不属于 agent「{}」", agent)));
    }
    auto sent = co_await brindlex::ws_send_json(*handle->session, std::move(*frame));
    if (!sent) {
      co_return std::unexpected(
          send_failed(core::redact_secrets(fmt::format("审批回复发送失败：{}", brindlex::fmt_ws_error(sent.error())))));
    }
  }
  // Stands outside the block above, so the connection lock is gone before the registry lock is
  // taken and the two are not nested.
  mark_answered(session_id, request_id);
  co_return std::expected<void, ApprovalAnswerError>{};
}

core::OrderedJson ask_user_bubble(const core::Json& frame) {
  if (!frame.is_object() || core::get_string(frame, "type") != "tool_call" ||
      core::get_string(frame, "name") != "ask_user" || !core::get_string(frame, "id")) {
    return nullptr;
  }
  auto args = frame.find("args");
  const core::Json none = nullptr;
  // Both arms are const lvalues, so `a` refers to the frame's args or to `none` without a copy;
  // `none` has to stay a named local for that.
  const core::Json& a = args == frame.end() ? none : *args;
  core::OrderedJson choices = core::OrderedJson::array();
  if (a.is_object()) {
    if (auto list = a.find("choices"); list != a.end() && list->is_array()) {
      for (const core::Json& c : *list) {
        // Entries that are not strings are dropped without failing the call: ["yes", 3, "no"]
        // gives ["yes", "no"]. Missing choices leave an empty array.
        if (c.is_string()) choices.push_back(c.get<std::string>());
      }
    }
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["role"] = "assistant";
  out["content"] = core::get_string(a, "question").value_or("");
  out["choices"] = std::move(choices);
  out["degraded"] = true;
  out["canType"] = true;
  return out;
}

// The choice goes back as ordinary message text; the id of the tool call is not carried along.
core::OrderedJson ask_user_choice_frame(const std::string& choice) {
  core::OrderedJson out = core::OrderedJson::object();
  out["type"] = "message";
  out["content"] = choice;
  return out;
}

}  // namespace ostrel::approval
