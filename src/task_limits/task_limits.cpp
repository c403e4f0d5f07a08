/*
 * Renders the limits as the page's JSON and as a debug text, and narrows a JSON value to 32 bits
 * without wrapping.
 */
#include "task_limits/task_limits.h"

#include "core/text.h"

#include <fmt/format.h>

#include <limits>

namespace ostrel::task_limits {

core::OrderedJson task_limits_to_json(std::uint32_t tool_iterations, std::uint32_t timeout_minutes) {
  return core::JsonShape<TaskLimits>::table.of(TaskLimits{tool_iterations, timeout_minutes});
}

std::string task_limits_debug(const TaskLimits& limits) {
  return fmt::format("TaskLimits {{ tool_iterations: {}, timeout_minutes: {} }}", limits.tool_iterations,
                     limits.timeout_minutes);
}

std::optional<std::uint32_t> json_as_u32(const core::Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // Compared while still 64 bits wide: 4294967296 gives none, where a bare cast would give 0.
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // The sign is tested first, so -1 never reaches the unsigned cast.
    if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
    return std::nullopt;
  }
  if (value.is_string()) return core::parse_u32(core::trim(value.get<std::string>()));
  // Floats, booleans, null, arrays and objects end here.
  return std::nullopt;
}

}  // namespace ostrel::task_limits
