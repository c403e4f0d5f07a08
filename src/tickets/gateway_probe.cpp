/*
 * Asks the agent daemon over HTTP what its sessions are doing and turns each reply into a session
 * state, a list of running sessions or a ProbeError with a code. GatewaySessionProbe gets the
 * endpoint from its provider on each call and keeps no answers between calls. Its two queries run
 * probe_get through core::run_blocking, so the waiting coroutine is suspended meanwhile. Aborting
 * takes another path: one session goes through abort_worker_turn, and the outcome text decides
 * success.
 */
#include "tickets/gateway_probe.h"

#include <fmt/format.h>

#include "agent_link/agent_link.h"
#include "core/http.h"

namespace ostrel::tickets {

namespace {

// Set both as the connect limit and as the limit for the call.
constexpr auto kProbeLimit = std::chrono::milliseconds(800);

ProbeError no_gateway() { return {"网关未就绪，本轮不判定", "wake_no_gateway"}; }

// The daemon's client pinned to the probed endpoint; a missing token goes out as an
// empty bearer, as the daemon has always been asked.
std::expected<core::HttpResponse, brindlex::GatewayApiError> probe_get(const brindlex::GatewayEndpoint& at,
                                                                       std::string path) {
  brindlex::GatewayApi api(brindlex::GatewayEndpoint{at.port, at.token.value_or("")});
  brindlex::GatewayCall call;
  call.timeout = kProbeLimit;
  call.connect_timeout = kProbeLimit;
  call.max_body = 4 * 1024 * 1024;
  return api.send("GET", path, std::nullopt, call);
}

// The transport detail is consulted only after the kind says the failure was one of transport.
bool timed_out(const brindlex::GatewayApiError& error) {
  return error.kind == brindlex::GatewayApiError::Kind::Transport &&
         error.transport.kind == core::HttpError::Kind::Timeout;
}

}  // namespace

std::optional<AbortEndpoint> current_abort_endpoint() {
  auto at = brindlex::Daemon::process().endpoint();
  // A missing token means no endpoint here, whereas abort_zombie_session passes an empty token on.
  if (!at || at->port == 0 || !at->token) return std::nullopt;
  return AbortEndpoint{at->port, *at->token};
}

core::Task<std::vector<std::pair<std::string, std::string>>> abort_worker_turn(std::optional<AbortEndpoint> endpoint,
                                                                               std::vector<std::string> sessions) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& session : sessions) {
    // Without an endpoint each session still gets its entry, so the result lines up with the
    // input. A failed request is likewise recorded and the loop goes on.
    if (!endpoint) {
      out.emplace_back(session, "no_gateway");
      continue;
    }
    auto answer = co_await agent_link::abort_session_http(endpoint->port, endpoint->token, session);
    out.emplace_back(session, answer ? answer->status : "error:" + answer.error().message);
  }
  co_return out;
}

GatewaySessionProbe::GatewaySessionProbe(EndpointProvider endpoint) : endpoint_(std::move(endpoint)) {}

core::Task<std::expected<SessionActivity, ProbeError>> GatewaySessionProbe::probe_session_state(
    std::string session_id) {
  auto at = endpoint_();
  if (!at) co_return std::unexpected(no_gateway());
  auto path = fmt::format("/api/sessions/{}/state", brindlex::GatewayApi::segment(session_id));
  // The job owns copies of the endpoint and path, so it does not depend on this frame's locals.
  auto job = [endpoint = *at, path] { return probe_get(endpoint, path); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    if (response.error().kind == brindlex::GatewayApiError::Kind::NotRunning) co_return std::unexpected(no_gateway());
    if (timed_out(response.error())) co_return std::unexpected(ProbeError{"查会话状态超时", "wake_probe_timeout"});
    co_return std::unexpected(
        ProbeError{fmt::format("查会话状态失败：{}", response.error().text()), "wake_probe_failed"});
  }
  // Tested before the general status check because 404 is an answer, that the session no longer
  // exists, and not a failed probe.
  if (response->status == 404) co_return SessionActivity::Gone;
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        ProbeError{fmt::format("查会话状态失败：HTTP {}", response->status), "wake_probe_failed"});
  }
  auto body = core::parse_json(response->body);
  // Only the exact state "running" counts. Any other state, or a body that does not parse, is
  // reported as Idle.
  bool running = body && body->is_object() && core::get_string(*body, "state") == "running";
  co_return running ? SessionActivity::Running : SessionActivity::Idle;
}

core::Task<std::expected<RunningSessions, ProbeError>> GatewaySessionProbe::list_running_sessions() {
  auto at = endpoint_();
  if (!at) co_return std::unexpected(no_gateway());
  auto job = [endpoint = *at] { return probe_get(endpoint, "/api/sessions/running"); };
  auto response = co_await core::run_blocking(std::move(job));
  if (!response) {
    if (response.error().kind == brindlex::GatewayApiError::Kind::NotRunning) co_return std::unexpected(no_gateway());
    // A timeout gets no code of its own here, unlike in the single-session probe.
    co_return std::unexpected(
        ProbeError{fmt::format("查运行中会话失败：{}", response.error().text()), "wake_probe_failed"});
  }
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(
        ProbeError{fmt::format("查运行中会话失败：HTTP {}", response->status), "wake_probe_failed"});
  }
  auto body = core::parse_json_described(response->body);
  if (!body)
    co_return std::unexpected(
        ProbeError{fmt::format("运行中会话响应不是 JSON：{}", body.error()), "wake_probe_failed"});
  RunningSessions out;
  // Valid JSON without a "sessions" array means an empty list, while a body that is not JSON was
  // already refused above.
  if (!body->is_object()) co_return out;
  auto list = body->find("sessions");
  if (list == body->end() || !list->is_array()) co_return out;
  std::int64_t now_ms = core::now_millis();
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto id = core::get_string(item, "session_id");
    if (!id) continue;
    // Stays empty when the time is missing or unparsable; the session is listed all the same.
    std::optional<std::int64_t> age;
    if (auto last = core::get_string(item, "last_activity")) {
      if (auto at_ms = core::parse_rfc3339_millis(*last)) {
        std::int64_t diff = now_ms - *at_ms;
        // Whole seconds, truncated towards zero (a time stamp ahead gives a negative age).
        age = diff / 1000;
      }
    }
    // If an id appears twice, the later entry wins.
    out.insert_or_assign(*id, age);
  }
  co_return out;
}

core::Task<std::expected<void, ProbeError>> GatewaySessionProbe::abort_zombie_session(std::string session_id) {
  std::optional<AbortEndpoint> endpoint;
  if (auto at = endpoint_()) endpoint = AbortEndpoint{at->port, at->token.value_or("")};
  std::vector<std::string> one{session_id};
  auto outcomes = co_await abort_worker_turn(std::move(endpoint), std::move(one));
  if (outcomes.empty()) co_return std::unexpected(ProbeError{"打断没有返回结果", "wake_abort_failed"});
  const std::string& outcome = outcomes.front().second;
  // Having no active response also counts as success, since there is no turn left to stop. A
  // missing gateway ends as "wake_abort_failed" here, not "wake_no_gateway".
  if (outcome == "aborted" || outcome == "no_active_response") co_return std::expected<void, ProbeError>{};
  co_return std::unexpected(ProbeError{fmt::format("打断僵尸会话没成功：{}", outcome), "wake_abort_failed"});
}

}  // namespace ostrel::tickets
