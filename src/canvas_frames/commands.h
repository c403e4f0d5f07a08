#pragma once
// The page's canvas commands. The two event commands answer at once; `canvas_api`
// hands its request to the blocking pool and answers when the daemon has.
#include "shell/invoke.h"

namespace ostrel::canvas_frames {

void cmd_canvas_event_record(const shell::Invocation& inv);
void cmd_canvas_settings_read(const shell::Invocation& inv);
void cmd_canvas_api(const shell::Invocation& inv);

}  // namespace ostrel::canvas_frames
