/*
 * Reads and writes the two task limits in the daemon's configuration, seconds there and minutes
 * here. The getter keeps a default for a key it cannot read. The setter checks both ranges, writes
 * both keys in one call, reads them back strictly and restarts the daemon once the values agree.
 */
#include "task_limits/commands.h"

#include "brindlex/brindlex.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/shell.h"
#include "task_limits/task_limits.h"

#include <fmt/format.h>

namespace ostrel::task_limits {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::task_limits";

// The key as a number; none for every failure (the defaults stand in).
std::optional<std::uint32_t> read_or_none(const brindlex::ConfigEditTarget& target, const char* key) {
  // A failed read, a secret, an absent key and a value that is no u32 all end alike, so one bad
  // key does not cost the page the other.
  auto read = brindlex::read_config_key(target, key);
  if (!read || read->kind != brindlex::ConfigKeyRead::Kind::Value) return std::nullopt;
  return json_as_u32(read->value);
}

// Strict counterpart of read_or_none for the read-back after a write: whatever stands in the way
// of a number becomes a text that names the key.
std::expected<std::uint32_t, std::string> read_config_u32(const brindlex::ConfigEditTarget& target, const char* key) {
  auto read = brindlex::read_config_key(target, key);
  if (!read) return std::unexpected(fmt::format("回读失败：{}（{}）", key, read.error()));
  switch (read->kind) {
    case brindlex::ConfigKeyRead::Kind::Secret: return std::unexpected(fmt::format("回读失败：{} 被当成密钥字段", key));
    case brindlex::ConfigKeyRead::Kind::Absent:
      return std::unexpected(fmt::format("回读失败：写完仍然找不到 {}（路径可能写错）", key));
    case brindlex::ConfigKeyRead::Kind::Value: break;
  }
  auto number = json_as_u32(read->value);
  if (!number)
    return std::unexpected(fmt::format("回读失败：{} 不是非负整数（读到 {}）", key, core::to_compact(read->value)));
  return *number;
}

std::unexpected<shell::PageError> fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

}  // namespace

shell::Answered<TaskLimits> cmd_task_limits_get(const shell::Invocation& inv) {
  auto target = brindlex::config_edit_target(brindlex::daemon_of(inv.app()));
  if (!target) return fail(target.error());
  TaskLimits limits;
  // The division drops the rest: 1800 gives 30 and 90 gives 1.
  if (auto secs = read_or_none(*target, kTimeoutKey)) limits.timeout_minutes = *secs / 60;
  if (auto n = read_or_none(*target, kIterationsKey)) limits.tool_iterations = *n;
  return limits;
}

shell::Answered<TaskLimits> cmd_task_limits_set(const shell::Invocation& inv, std::uint32_t tool_iterations,
                                                std::uint32_t minutes) {
  // Both bounds are tested before the daemon is touched; the maximum itself passes, so 200 is
  // taken and 201 refused.
  if (tool_iterations == 0 || tool_iterations > kMaxToolIterations) {
    return fail(fmt::format("工具迭代次数必须是 1~{} 之间的整数（收到 {}）", kMaxToolIterations, tool_iterations));
  }
  if (minutes == 0 || minutes > kMaxMinutes) {
    return fail(fmt::format("单次任务时限必须是 1~{} 分钟之间的整数（收到 {}）", kMaxMinutes, minutes));
  }
  brindlex::Daemon& daemon = brindlex::daemon_of(inv.app());
  auto target = brindlex::config_edit_target(daemon);
  if (!target) return fail(target.error());
  const TaskLimits wanted{tool_iterations, minutes};
  // Values travel as text. 30 minutes is written as "1800", and the product is taken in 64 bits.
  auto written = brindlex::set_config_values(*target, {{kIterationsKey, std::to_string(tool_iterations)},
                                                       {kTimeoutKey, std::to_string(std::uint64_t{minutes} * 60)}});
  if (!written) return fail(written.error());

  auto iterations = read_config_u32(*target, kIterationsKey);
  if (!iterations) return fail(iterations.error());
  auto secs = read_config_u32(*target, kTimeoutKey);
  if (!secs) return fail(secs.error());
  // Back in the unit of `wanted`, so the two records compare directly.
  const TaskLimits read{*iterations, *secs / 60};
  if (read != wanted) {
    return fail(fmt::format("回读不一致：写的是 {}，读到的是 {}", task_limits_debug(wanted), task_limits_debug(read)));
  }
  // The daemon reads its limits only when it starts.
  auto restarted = daemon.restart();
  // The new values are already in the configuration and are not rolled back when the restart
  // fails.
  if (!restarted) {
    log::warn(kLog, "任务上限已写入，重启运行时失败：{}", restarted.error());
    return fail(restarted.error());
  }
  return read;
}

}  // namespace ostrel::task_limits
