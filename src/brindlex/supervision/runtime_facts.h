#pragma once
// What a configuration edit needs to know of the running daemon, read from the slots.
#include "brindlex/config/config_cli.h"

namespace ostrel::brindlex {

RuntimeFacts current_runtime_facts();

}  // namespace ostrel::brindlex
