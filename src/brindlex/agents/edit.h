#pragma once
// What the agent edits (create, rename, delete) share around the daemon: the control of
// it they are given, stopping it before an edit, and its listing of sessions. Blocking:
// call it on the blocking pool.
#include "brindlex/brindlex.h"
#include "brindlex/config/config_error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

// The daemon supervision's side (Daemon::edit_control), replaceable in tests.
struct DaemonControl {
  std::function<std::uint16_t()> port;
  std::function<std::optional<std::string>()> token;
  std::function<std::expected<void, std::string>()> stop;
  std::function<std::expected<void, std::string>()> restart;
  std::chrono::milliseconds verify_window{5'000};
};

// Stops the daemon, which refuses agent edits while it runs; when it will not stop, the
// GatewayRunning error names the edit (`edit`, as "创建").
std::expected<void, ConfigEditError> stop_daemon_for_edit(const DaemonControl& daemon, std::string_view edit);

// The options of a session call to the loopback daemon: short, as an edit waits on it.
GatewayCall session_call();

struct GatewaySessionRecord {
  std::string session_id;
  std::optional<std::string> agent_alias;
  std::uint64_t message_count = 0;
};
// GET /api/sessions on the loopback daemon with the gateway token.
std::expected<std::vector<GatewaySessionRecord>, ConfigEditError> list_gateway_sessions(std::uint16_t port,
                                                                                        const std::string& token);

}  // namespace ostrel::brindlex
