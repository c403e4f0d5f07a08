/*
 * Fetches one session's run state or stored messages from the gateway, and supplies the request,
 * parsing and error pieces that the other session operations share. A call goes from the public
 * coroutine through core::run_blocking to read_state or read_messages, then to get_session_path
 * and gateway_request; the status is judged before parse_body sees the text. Failures travel as a
 * SessionOpError, which display turns into the user's message and session_op_error_code into a
 * short code.
 */
#include "sessions/sessions.h"
#include "sessions/internal.h"

#include "brindlex/brindlex.h"
#include "core/http.h"
#include "core/json.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace ostrel::sessions {

namespace {

constexpr std::string_view kPreamble = "[CURRENT DATE & TIME: ";

}  // namespace

// Any HTTP status counts as success here, so callers must check the Answer's status; only the lack
// of a response becomes GatewayDown.
std::expected<Answer, SessionOpError> gateway_request(std::string_view method, std::string path,
                                                      const brindlex::GatewayEndpoint& endpoint) {
  const brindlex::GatewayApi api(endpoint);
  brindlex::GatewayCall call;
  call.timeout = kRequestLimit;
  call.connect_timeout = kRequestLimit;
  auto response = api.send(method, path, std::nullopt, call);
  if (!response) return std::unexpected(SessionOpError::gateway_down());
  return Answer{response->status, core::body_text(*response)};
}

// The error pairs the parser's text with the start of the body, cut to kExcerptChars so a large
// reply doesn't swell the message.
std::expected<core::Json, SessionOpError> parse_body(const std::string& body) {
  auto parsed = core::parse_strict_json(body);
  if (!parsed) {
    return std::unexpected(SessionOpError::bad_response(
        fmt::format("{}：{}", parsed.error().text(), std::string(core::first_chars(body, kExcerptChars)))));
  }
  return std::move(*parsed);
}

SessionOpError http_error(long status, const std::string& body) {
  return SessionOpError::http(static_cast<std::uint16_t>(status), std::string(core::first_chars(body, kExcerptChars)));
}

namespace {

std::expected<Answer, SessionOpError> get_session_path(const std::string& session_id, std::string_view suffix,
                                                       const brindlex::GatewayEndpoint& endpoint) {
  // An empty id would name /api/sessions/ itself, not a session.
  if (session_id.empty()) return std::unexpected(SessionOpError::bad_response("会话 id 为空"));
  // Only the id goes through segment; suffix enters the path as given, so it must bring its own
  // leading slash, as "/state" does.
  return gateway_request("GET", fmt::format("/api/sessions/{}{}", brindlex::GatewayApi::segment(session_id), suffix),
                         endpoint);
}

std::expected<SessionRunState, SessionOpError> read_state(const std::string& session_id,
                                                          const brindlex::GatewayEndpoint& endpoint) {
  OSTREL_TRY(answer, get_session_path(session_id, "/state", endpoint));
  if (answer->status == 401) return std::unexpected(SessionOpError::unauthorized());
  // Must come before the 2xx test, which would report a missing session as an Http error;
  // session_typing needs NotFound to mark it gone.
  if (answer->status == 404) return SessionRunState::NotFound;
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(SessionOpError::http(static_cast<std::uint16_t>(answer->status),
                                                std::string(core::first_chars(answer->body, kExcerptChars))));
  }
  OSTREL_TRY(value, parse_body(answer->body));
  if (value->is_object()) {
    auto it = value->find("state");
    // Any other JSON, even a non-object or an unknown state, falls through to Idle; a body that
    // isn't JSON has already failed in parse_body.
    if (it != value->end() && it->is_string() && it->get<std::string>() == "running") return SessionRunState::Running;
  }
  return SessionRunState::Idle;
}

std::expected<SessionMessages, SessionOpError> read_messages(const std::string& session_id,
                                                             const brindlex::GatewayEndpoint& endpoint) {
  OSTREL_TRY(answer, get_session_path(session_id, "/messages", endpoint));
  if (answer->status == 401) return std::unexpected(SessionOpError::unauthorized());
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(SessionOpError::http(static_cast<std::uint16_t>(answer->status),
                                                std::string(core::first_chars(answer->body, kExcerptChars))));
  }
  OSTREL_TRY(value, parse_body(answer->body));

  SessionMessages out;
  // Preset with the requested id, so the result names a session even if the reply doesn't; a
  // string session_id in the reply replaces it below.
  out.session_id = session_id;
  if (!value->is_object()) return out;
  if (auto list = value->find("messages"); list != value->end() && list->is_array()) {
    for (const core::Json& element : *list) {
      if (!element.is_object()) continue;
      auto role = core::get_string(element, "role");
      // A message without a string role is dropped, while missing content or time just becomes
      // empty.
      if (!role) continue;
      SessionMessage message{*role, core::get_string(element, "content").value_or(""),
                             core::get_string(element, "created_at").value_or("")};
      // Other roles keep their text as it came, even if it opens with the same preamble.
      if (message.role == "user") message.content = clean_user_content(message.content);
      out.messages.push_back(std::move(message));
    }
  }
  if (auto id = core::get_string(*value, "session_id")) out.session_id = std::move(*id);
  if (auto p = value->find("session_persistence"); p != value->end() && p->is_boolean()) {
    out.session_persistence = p->get<bool>();
  }
  return out;
}

}  // namespace

std::string SessionOpError::display() const {
  switch (kind) {
    case Kind::GatewayDown: return "AI 运行时还没启动，暂时读不到会话列表。请先等它启动完成。";
    case Kind::Unauthorized: return "读取会话列表被拒绝（登录凭据无效）。请重新配对 AI 运行时。";
    case Kind::Http: return fmt::format("读取会话列表失败：HTTP {}：{}", status, text);
    case Kind::BadResponse: return fmt::format("会话列表格式看不懂：{}", text);
    case Kind::DeleteVerifyFailed: return fmt::format("删除没有生效：{}。请刷新会话列表确认。", text);
    case Kind::ResetFailed: return fmt::format("重置会话失败：{}", text);
  }
  return {};
}

std::string session_op_error_code(const SessionOpError& error) {
  using Kind = SessionOpError::Kind;
  switch (error.kind) {
    case Kind::GatewayDown: return "gateway-down";
    case Kind::Unauthorized: return "unauthorized";
    // The one code that varies: status 503 gives "http-503".
    case Kind::Http: return fmt::format("http-{}", error.status);
    case Kind::BadResponse: return "bad-response";
    case Kind::DeleteVerifyFailed: return "delete-verify-failed";
    case Kind::ResetFailed: return "reset-failed";
  }
  return {};
}

std::expected<brindlex::GatewayEndpoint, SessionOpError> gateway_endpoint(const brindlex::Daemon& daemon) {
  auto endpoint = daemon.endpoint();
  // An empty token counts as missing, so an endpoint returned from here has a non-empty one.
  if (!endpoint || !endpoint->token || endpoint->token->empty()) return std::unexpected(SessionOpError::gateway_down());
  return std::move(*endpoint);
}

std::string_view session_run_state_text(SessionRunState state) {
  switch (state) {
    case SessionRunState::Idle: return "idle";
    case SessionRunState::Running: return "running";
    case SessionRunState::NotFound: return "notFound";
  }
  return "idle";
}

// Moves a view forward over the input and copies once at the end. For "[CURRENT DATE & TIME:
// 10:00]\n\n  hi" it drops the bracketed line, then the blank one, and returns "  hi" with its
// indent.
std::string clean_user_content(std::string_view content) {
  std::string_view rest = content;
  while (rest.starts_with(kPreamble)) {
    std::size_t close = rest.find(']', kPreamble.size());
    // With no closing bracket the preamble's end is unknown, so the remaining text is left as it
    // is.
    if (close == std::string_view::npos) break;
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with("\n")) {
      rest = after.substr(1);
    } else if (after.starts_with("\r\n")) {
      rest = after.substr(2);
    } else {
      // Text right after the bracket means the preamble has no line of its own, so "[CURRENT DATE
      // & TIME: 10:00] hi" stays whole.
      break;
    }
    // Looks only at lines that end in a newline, so a last line of spaces alone survives. Each
    // pass removes a full line, so the loop must end.
    for (std::size_t lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
      std::string_view line = rest.substr(0, lf);
      while (line.starts_with('\r')) line.remove_prefix(1);
      while (line.ends_with('\r')) line.remove_suffix(1);
      if (!core::trim(line).empty()) break;
      rest.remove_prefix(lf + 1);
    }
  }
  return std::string(rest);
}

core::Task<std::expected<SessionRunState, SessionOpError>> fetch_session_state(std::string session_id,
                                                                               brindlex::GatewayEndpoint endpoint) {
  // Captures by reference only: the parameters live in this frame until the read ends,
  // and g++ 12 may destroy the callable twice (harmless when it owns nothing).
  auto job = [&session_id, &endpoint] { return read_state(session_id, endpoint); };
  co_return co_await core::run_blocking(std::move(job));
}

core::Task<std::expected<SessionMessages, SessionOpError>> fetch_session_messages(std::string session_id,
                                                                                  brindlex::GatewayEndpoint endpoint) {
  auto job = [&session_id, &endpoint] { return read_messages(session_id, endpoint); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace ostrel::sessions
