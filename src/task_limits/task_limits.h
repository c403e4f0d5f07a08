#pragma once
// The limits of every agent task in the daemon's configuration: how many tool calls one
// task may make and how long one message may run, shown to the page in iterations and
// minutes, written through the daemon's command line and applied by a restart.
#include "core/json.h"
#include "core/json_record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::task_limits {

inline constexpr std::uint32_t kMaxToolIterations = 200;
inline constexpr std::uint32_t kMaxMinutes = 1440;
inline constexpr std::uint32_t kDefaultMinutes = 30;
inline constexpr const char* kIterationsKey = "runtime_profiles.default.max_tool_iterations";
inline constexpr const char* kTimeoutKey = "channels.message_timeout_secs";

struct TaskLimits {
  std::uint32_t tool_iterations = kMaxToolIterations;
  std::uint32_t timeout_minutes = kDefaultMinutes;
  bool operator==(const TaskLimits&) const = default;
};
// {"toolIterations", "timeoutMinutes"} in this order.
core::OrderedJson task_limits_to_json(std::uint32_t tool_iterations, std::uint32_t timeout_minutes);
// "TaskLimits { tool_iterations: N, timeout_minutes: M }".
std::string task_limits_debug(const TaskLimits& limits);

// A non-negative integer below 2^32, or a text holding one in decimal (trimmed, one
// optional "+"); none for anything else.
std::optional<std::uint32_t> json_as_u32(const core::Json& value);

}  // namespace ostrel::task_limits

template <>
struct ostrel::core::JsonShape<ostrel::task_limits::TaskLimits> {
  using L = task_limits::TaskLimits;
  static constexpr std::string_view name = "TaskLimits";
  static constexpr JsonRecord table{Field{"toolIterations", &L::tool_iterations},
                                    Field{"timeoutMinutes", &L::timeout_minutes}};
};
