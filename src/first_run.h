#pragma once
// The first-run state of the page: the private folders are prepared again (idempotent
// and cheap) and reported with the run just made and the pairing status.
#include "core/json.h"
#include "shell/invoke.h"

namespace ostrel::app {

// `.init-ok` in the data root is a regular file (links followed).
bool init_marker_present();
// Keys in byte order: aiConfig, dirs, initialized, lastInit, pairing, runtime.
core::Json build_first_run_state();

void cmd_get_first_run_state(const shell::Invocation& inv);
void cmd_retry_first_run_init(const shell::Invocation& inv);

}  // namespace ostrel::app
