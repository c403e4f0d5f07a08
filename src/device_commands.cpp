#include "device_commands.h"

#include "gateway/device_identity.h"

namespace ostrel::app {

void cmd_get_machine_hash(const shell::Invocation& inv) { inv.resolve(gateway::machine_hash()); }

void cmd_get_device_name(const shell::Invocation& inv) { inv.resolve(gateway::device_name()); }

void cmd_get_device_identity(const shell::Invocation& inv) {
  auto identity = gateway::device_identity();
  if (!identity) return inv.reject(identity.error());
  inv.resolve_ordered(gateway::device_identity_json(*identity));
}

}  // namespace ostrel::app
