#pragma once
// The dispatcher's session probes and turn interruptions against the agent daemon: what a
// woken session is doing, which sessions run a turn, and aborting a stuck turn.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/brindlex.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

struct AbortEndpoint {
  std::uint16_t port = 0;
  std::string token;
};
// The daemon's endpoint for interruptions; none while its port is 0 or no gateway token
// is known.
std::optional<AbortEndpoint> current_abort_endpoint();

// One (session id, outcome) per session, in order, one request at a time: the daemon's
// status text ("aborted", "no_active_response", ...), "error:<message>", or "no_gateway".
core::Task<std::vector<std::pair<std::string, std::string>>> abort_worker_turn(std::optional<AbortEndpoint> endpoint,
                                                                               std::vector<std::string> sessions);

using EndpointProvider = std::function<std::optional<brindlex::GatewayEndpoint>()>;

class GatewaySessionProbe : public SessionProbePort {
 public:
  explicit GatewaySessionProbe(EndpointProvider endpoint);
  core::Task<std::expected<SessionActivity, ProbeError>> probe_session_state(std::string session_id) override;
  core::Task<std::expected<RunningSessions, ProbeError>> list_running_sessions() override;
  core::Task<std::expected<void, ProbeError>> abort_zombie_session(std::string session_id) override;

 private:
  EndpointProvider endpoint_;
};

}  // namespace ostrel::tickets
