// Agent creation as the page asks for it: the daemon stopped around the creation, started
// again, its health awaited, and the page told at each step.
#include "brindlex/agents/agents.h"
#include "brindlex/agents/create.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::create";
// Shown to the user when new_agent_alias_refusal says no, so its wording has to change together
// with that check.
constexpr std::string_view kAliasRule = "别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符";

// Process-wide flag behind CreationGate: true while a gate is held.
std::atomic<bool> g_creating{false};
// Guards g_event_hook, both when it is replaced and while the hook runs.
std::mutex g_event_mutex;
std::shared_ptr<AgentEventHook> g_event_hook;

// Only logs: a workspace without its template texts still works, with the daemon's persona.
void check_workspace(const std::filesystem::path& config_dir, const std::string& alias) {
  const auto dir = agent_identity_path(config_dir, alias).parent_path();
  std::vector<std::string> problems;
  for (std::string_view name : {"AGENTS.md", "SOUL.md", "USER.md"}) {
    auto text = core::read_file(dir / std::string(name));
    if (!text) {
      problems.push_back(fmt::format("({}, {})", name,
                                     text.error() == std::errc::no_such_file_or_directory
                                         ? std::string("缺失")
                                         : fmt::format("读不出来：{}", text.error().message())));
      continue;
    }
    // One hit is enough to report the file, so a text containing both markers is listed once,
    // under the first.
    for (std::string_view marker : {"Timezone: UTC", "Name: User"}) {
      if (text->find(marker) != std::string::npos) {
        problems.push_back(fmt::format("({}, 是 Brindlex 默认模板（命中「{}」）)", name, marker));
        break;
      }
    }
  }
  if (!problems.empty()) {
    std::string list;
    for (const auto& p : problems) list += (list.empty() ? "" : ", ") + p;
    log::warn(kLog, "workspace 无模板内容，agent 将使用默认人设：alias={} workspace={} 问题=[{}]", alias, dir.string(),
              list);
  }
}

// Every failure that passes through here both tells the page which phase broke (stop, create,
// start or health) and yields the error to return, so the two cannot drift apart.
ConfigEditError failed(const std::string& alias, std::string_view phase, std::string message) {
  emit_agent_event("agent:create-failed", alias, std::string(phase));
  return ConfigEditError::cli(std::move(message));
}

}  // namespace

// The compare-exchange lets exactly one caller flip the flag from false to true. A second caller
// gets nullopt at once instead of waiting.
std::optional<CreationGate> CreationGate::try_enter() {
  bool expected = false;
  if (!g_creating.compare_exchange_strong(expected, true)) return std::nullopt;
  return CreationGate();
}

// Only a gate that holds the flag clears it; otherwise destroying a gate without ownership would
// let a second creation in during the first.
CreationGate::~CreationGate() {
  if (held_) g_creating = false;
}

// Replaces the earlier hook; installing an empty one silences the events.
void install_agent_event_hook(AgentEventHook hook) {
  std::lock_guard lock(g_event_mutex);
  g_event_hook = std::make_shared<AgentEventHook>(std::move(hook));
}

// The hook runs with the mutex held, so events arrive one at a time. It must not emit an event or
// install a hook itself: the mutex is not recursive.
void emit_agent_event(const std::string& event, const std::string& alias, const std::optional<std::string>& phase) {
  std::lock_guard lock(g_event_mutex);
  if (g_event_hook && *g_event_hook) (*g_event_hook)(event, alias, phase);
}

// Returns nullopt when the alias is acceptable, otherwise the text for the user. For example
// "bot_2" passes, while "2bot", "Bot", an empty alias and one of 33 characters are refused.
std::optional<std::string> new_agent_alias_refusal(std::string_view alias) {
  bool ok = !alias.empty() && alias.size() <= 32 && alias.front() >= 'a' && alias.front() <= 'z' &&
            std::all_of(alias.begin(), alias.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  if (ok) return std::nullopt;
  return fmt::format("{}（收到的是「{}」）", kAliasRule, alias);
}

// Runs stop, create, start and health in that order and returns the refreshed agent list. A
// failure after creation leaves the new agent in place, which is why the start and health messages
// say it already exists.
std::expected<std::vector<AgentSummary>, ConfigEditError> create_agent_with_refresh(
    const CliTarget& target, const std::string& alias, const std::optional<std::string>& provider_ref, bool worker,
    const CreateRefreshSteps& steps) {
  if (auto stopped = steps.stop(); !stopped) {
    return std::unexpected(
        failed(alias, "stop", fmt::format("停不下运行时，机器人未创建（{}）。请重启应用后重试。", stopped.error())));
  }
  emit_agent_event("agent:creating", alias);

  auto made = create_agent(target, alias, provider_ref, worker);
  if (!made) {
    std::string message = fmt_config_edit_error(made.error());
    // The daemon was running before: it runs again whatever the creation did.
    if (auto restored = steps.start(); !restored) {
      // The creation error stays in front; the failed restart is appended, so neither cause is
      // lost.
      message = fmt::format("{}；运行时未能恢复（{}），请重试启动。", message, restored.error());
    }
    return std::unexpected(failed(alias, "create", std::move(message)));
  }
  check_workspace(target.config_dir, alias);

  auto port = steps.start();
  if (!port) {
    return std::unexpected(failed(
        alias, "start", fmt::format("机器人已创建，但运行时启动失败（{}）。请在设置里重试启动运行时。", port.error())));
  }
  // A steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + steps.health_deadline;
  // Health is probed before the deadline is looked at, so there is at least one probe even with a
  // zero deadline. With a 10 s deadline and a 1 s interval, a probe failing at 9.5 s is followed
  // by a last one at about 10.5 s.
  while (!steps.healthy(*port)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string wait =
          fmt::format("http://127.0.0.1:{}/health 在 {} 秒内没有返回 200", *port,
                      std::chrono::duration_cast<std::chrono::seconds>(steps.health_deadline).count());
      return std::unexpected(
          failed(alias, "health", fmt::format("机器人已创建，运行时启动超时（{}）。请稍后重试或查看日志。", wait)));
    }
    std::this_thread::sleep_for(steps.health_interval);
  }

  // The live-session callback is optional; without it the summaries are built from an empty
  // LiveSessions.
  auto list = collect_agent_summaries(target, steps.live ? steps.live() : LiveSessions{});
  if (!list) return list;
  emit_agent_event("agent:created", alias);
  return list;
}

}  // namespace ostrel::brindlex
