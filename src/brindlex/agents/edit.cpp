/*
 * Holds what the agent edits need from a running daemon: stopping it with an error that names the
 * edit, and reading its session list over the loopback API. list_gateway_sessions needs the daemon
 * up, so it has to be called before stop_daemon_for_edit.
 */
#include "brindlex/agents/edit.h"

#include "core/json.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

// Connecting and the whole call get the same 1800 ms limit.
GatewayCall session_call() {
  GatewayCall call;
  call.timeout = std::chrono::milliseconds(1800);
  call.connect_timeout = std::chrono::milliseconds(1800);
  return call;
}

std::expected<void, ConfigEditError> stop_daemon_for_edit(const DaemonControl& daemon, std::string_view edit) {
  if (auto stopped = daemon.stop(); !stopped) {
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::GatewayRunning,
                                               fmt::format("{}需要先停网关，但停止失败：{}", edit, stopped.error())));
  }
  return {};
}

std::expected<std::vector<GatewaySessionRecord>, ConfigEditError> list_gateway_sessions(std::uint16_t port,
                                                                                        const std::string& token) {
  const GatewayApi api(GatewayEndpoint{port, token});
  auto response = api.get("/api/sessions", session_call());
  if (!response)
    return std::unexpected(ConfigEditError::cli(fmt::format("读取会话列表失败：{}", response.error().text())));
  auto parsed = core::parse_json_described(response->body);
  if (!parsed) return std::unexpected(ConfigEditError::cli(fmt::format("会话列表不是 JSON：{}", parsed.error())));
  core::Json body = std::move(*parsed);
  std::vector<GatewaySessionRecord> records;
  // JSON of another shape counts as no sessions; only a failed request or a body that is not JSON
  // is an error.
  if (!body.is_object() || !body.contains("sessions") || !body["sessions"].is_array()) return records;
  for (const auto& item : body["sessions"]) {
    // An entry without a string id is dropped, as nothing could address it later.
    if (!item.is_object() || !item.contains("session_id") || !item["session_id"].is_string()) continue;
    GatewaySessionRecord r;
    r.session_id = item["session_id"].get<std::string>();
    if (item.contains("agent_alias") && item["agent_alias"].is_string())
      r.agent_alias = item["agent_alias"].get<std::string>();
    // A count that is absent, negative or fractional leaves message_count at 0: 12 is taken, -1
    // and 2.5 are not.
    if (item.contains("message_count") && item["message_count"].is_number_unsigned()) {
      r.message_count = item["message_count"].get<std::uint64_t>();
    }
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace ostrel::brindlex
