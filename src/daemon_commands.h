#pragma once
// The page's commands of the daemon supervision: the runtime ensure and restart (their
// work is the gateway area's) and the model error classification. The bodies live in
// their areas; these entries read the arguments and shape the answers.
#include "core/json.h"
#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::app {

core::Task<void> cmd_ensure_runtime_running(shell::Invocation inv);
core::Task<void> cmd_restart_runtime(shell::Invocation inv);
void cmd_classify_model_error(const shell::Invocation& inv);

}  // namespace ostrel::app
