#include "device/commands.h"

#include "device/device_identity.h"

namespace ostrel::device {

namespace {

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

}  // namespace

shell::Outcome cmd_get_machine_hash() { return machine_hash(); }

shell::Outcome cmd_get_device_name() { return device_name(); }

shell::Outcome cmd_get_device_identity() {
  auto identity = device_identity();
  if (!identity) return fail(std::move(identity.error()));
  return shell::Answer::ordered(device_identity_json(*identity));
}

}  // namespace ostrel::device
