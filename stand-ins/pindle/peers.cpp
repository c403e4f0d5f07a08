// The open live-sync sockets as their register frames named them (control interface):
// lets a test see which device a page registered, never a token.
#include "service.h"

namespace pindle {

Reply Service::control_peers(const ApiRequest&, const Caller&, const Params&) {
  Json out = Json::array();
  for (const auto& p : peers_) {
    if (p->user_id.empty()) continue;
    out.push_back({{"user_id", p->user_id}, {"machine_hash", p->machine_hash}});
  }
  return json_reply(200, {{"peers", out}});
}

}  // namespace pindle
