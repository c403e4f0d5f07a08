#pragma once
// The page's device identity commands; the id, the name and the identity are the
// gateway area's. Each answers at once.
#include "shell/invoke.h"

namespace ostrel::app {

void cmd_get_machine_hash(const shell::Invocation& inv);
void cmd_get_device_name(const shell::Invocation& inv);
void cmd_get_device_identity(const shell::Invocation& inv);

}  // namespace ostrel::app
