#pragma once
// The page's commands of the installation's device identity.
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::device {

shell::Outcome cmd_get_machine_hash();
shell::Outcome cmd_get_device_name();
shell::Outcome cmd_get_device_identity();

}  // namespace ostrel::device
