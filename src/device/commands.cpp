#include "device/commands.h"

#include "device/device_identity.h"

namespace ostrel::device {

namespace {

std::unexpected<shell::PageError> fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

}  // namespace

shell::Answered<std::string> cmd_get_machine_hash() { return machine_hash(); }

shell::Answered<std::string> cmd_get_device_name() { return device_name(); }

shell::Answered<DeviceIdentity> cmd_get_device_identity() {
  auto identity = device_identity();
  if (!identity) return fail(std::move(identity.error()));
  return std::move(*identity);
}

}  // namespace ostrel::device
