#pragma once
// The page's task-limit commands, on the blocking pool: both run the daemon's command
// line, and a change restarts the daemon. Failures are bare texts.
#include "shell/command.h"
#include "task_limits/task_limits.h"

#include <cstdint>

namespace ostrel::task_limits {

shell::Answered<TaskLimits> cmd_task_limits_get(const shell::Invocation& inv);
shell::Answered<TaskLimits> cmd_task_limits_set(const shell::Invocation& inv, std::uint32_t tool_iterations,
                                                std::uint32_t minutes);

}  // namespace ostrel::task_limits
