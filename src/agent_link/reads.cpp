#include "agent_link/agent_link.h"

#include "brindlex/brindlex.h"
#include "core/json_fields.h"
#include "core/runtime.h"

#include <fmt/format.h>

namespace ostrel::agent_link {

namespace {

constexpr std::chrono::milliseconds kAbortLimit{1'800};
constexpr std::chrono::milliseconds kHistoryLimit{1'500};
constexpr std::chrono::milliseconds kStateLimit{800};

std::expected<core::HttpResponse, brindlex::GatewayApiError> daemon_call(const brindlex::GatewayEndpoint& at,
                                                                         std::string method, std::string path,
                                                                         std::chrono::milliseconds limit,
                                                                         std::vector<core::HttpHeader> headers = {}) {
  const brindlex::GatewayApi api(at);
  brindlex::GatewayCall call;
  call.timeout = limit;
  call.connect_timeout = limit;
  call.headers = std::move(headers);
  return api.send(method, path, std::nullopt, call);
}

}  // namespace

Task<std::expected<AbortOutcome, LinkError>> abort_session_http(std::uint16_t port, std::string token,
                                                                std::string server_session_id) {
  const auto start = std::chrono::steady_clock::now();
  // The id came from the daemon, but it still becomes one path segment and nothing more.
  std::string path = fmt::format("/api/sessions/{}/abort", brindlex::GatewayApi::segment(server_session_id));
  const brindlex::GatewayEndpoint at{port, std::move(token)};
  auto job = [&at, &path] { return daemon_call(at, "POST", path, kAbortLimit, {{"Content-Length", "0"}}); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    co_return std::unexpected(link_error_new("connect", fmt::format("中断请求没发出去：{}", response.error().text()),
                                             "连接可能已断开；本地会在 2 秒内强制停止显示。"));
  }
  core::Json body = core::parse_json(response->body).value_or(core::Json(nullptr));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        link_error_new("protocol", fmt::format("中断返回 HTTP {}：{}", response->status, core::to_compact(body)),
                       "这是协议层问题，请把日志发给开发者。"));
  }
  AbortOutcome out;
  if (body.is_object()) out.status = core::get_string(body, "status").value_or("");
  out.unknown_status = out.status != "aborted" && out.status != "no_active_response";
  out.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return out;
}

Task<std::expected<SessionHistory, LinkError>> read_session_history(brindlex::GatewayEndpoint at,
                                                                    std::string session_id) {
  std::string path = fmt::format("/api/sessions/{}/messages", brindlex::GatewayApi::segment(session_id));
  auto job = [&at, &path] { return daemon_call(at, "GET", path, kHistoryLimit); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    co_return std::unexpected(link_error_new("connect", fmt::format("读历史失败：{}", response.error().text()),
                                             "连接可能已断开，稍后重试。"));
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(link_error_new("protocol", fmt::format("读历史返回 HTTP {}", response->status),
                                             "这是协议层问题，请把日志发给开发者。"));
  }
  core::Json body = core::parse_json(response->body).value_or(core::Json(nullptr));
  SessionHistory out;
  if (body.is_object()) {
    if (auto list = body.find("messages"); list != body.end() && list->is_array()) {
      // The date line the daemon puts before user messages stays: this is the raw history.
      for (const core::Json& m : *list) {
        auto role = m.is_object() ? core::get_string(m, "role") : std::nullopt;
        if (!role) continue;
        out.messages.push_back(
            {std::move(*role), core::get_string(m, "content").value_or(""), core::get_string(m, "created_at")});
      }
    }
  }
  out.session_id = body.is_object() ? core::get_string(body, "session_id").value_or(session_id) : session_id;
  out.persistence = core::get_bool(body, "session_persistence").value_or(false);
  co_return out;
}

Task<std::optional<SessionStateRead>> read_session_state(brindlex::GatewayEndpoint at, std::string session_id) {
  std::string path = fmt::format("/api/sessions/{}/state", brindlex::GatewayApi::segment(session_id));
  auto job = [&at, &path] { return daemon_call(at, "GET", path, kStateLimit); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  auto body = core::parse_json(response->body);
  if (!body) co_return std::nullopt;
  SessionStateRead out;
  out.session_id = body->is_object() ? core::get_string(*body, "session_id").value_or(session_id) : session_id;
  out.state = body->is_object() ? core::get_string(*body, "state").value_or("") : "";
  out.turn_id = body->is_object() ? core::get_string(*body, "turn_id") : std::nullopt;
  co_return out;
}

}  // namespace ostrel::agent_link
