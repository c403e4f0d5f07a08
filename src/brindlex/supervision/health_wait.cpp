/*
 * Polls /health on a port until it answers with a 2xx status or the time is up, through a pinned
 * GatewayApi that carries no token.
 */
#include "brindlex/brindlex.h"

#include <thread>

namespace ostrel::brindlex {

bool wait_gateway_health(std::uint16_t port, std::chrono::milliseconds total, std::chrono::milliseconds pause) {
  const GatewayApi api(GatewayEndpoint{port, std::nullopt});
  GatewayCall call;
  call.timeout = std::chrono::seconds(2);
  call.connect_timeout = std::chrono::seconds(2);
  const auto deadline = std::chrono::steady_clock::now() + total;
  for (;;) {
    auto r = api.send("GET", "/health", std::nullopt, call);
    if (r && r->status >= 200 && r->status <= 299) return true;
    // Checked after the request, so even a total of zero makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace ostrel::brindlex
