#pragma once
// The page's commands of the installation's device identity.
#include <string>

#include "device/device_identity.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::device {

shell::Answered<std::string> cmd_get_machine_hash();
shell::Answered<std::string> cmd_get_device_name();
shell::Answered<DeviceIdentity> cmd_get_device_identity();

}  // namespace ostrel::device
