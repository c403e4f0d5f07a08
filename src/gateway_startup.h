#pragma once
// The set-up hook's daemon start: make sure the daemon runs, then replay the recorded
// canvas frames into it. A failure is logged and never stops start-up.
#include "core/runtime.h"

namespace ostrel::app {

core::Task<void> gateway_startup();

}  // namespace ostrel::app
