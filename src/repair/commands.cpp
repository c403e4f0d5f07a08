#include "repair/commands.h"

#include <fmt/format.h>

#include <vector>

#include "repair/support_fix.h"
#include "repair/support_scripts.h"

namespace ostrel::repair {

namespace fs = std::filesystem;
using core::Json;

namespace {

using Error = std::unexpected<std::string>;

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

}  // namespace

Json support_status_answer(const std::optional<fs::path>& dir) {
  std::vector<std::string> actions;
  if (dir) {
    for (auto word : support_action_words()) {
      if (support_fix_command(*dir, word)) actions.emplace_back(word);
    }
  }
  return Json{{"available", dir.has_value()}, {"dir", dir ? Json(dir->string()) : Json(nullptr)}, {"actions", actions}};
}

std::expected<void, std::string> run_support_fix(const std::optional<fs::path>& dir, std::string_view action,
                                                 const ProgramStarter& start) {
  if (!dir) return Error("未找到修复脚本目录（support）");
  auto command = support_fix_command(*dir, action);
  if (!command || command->args.empty()) return Error(fmt::format("未找到动作对应的修复脚本：{}", action));
  std::vector<std::string> argv{command->program};
  argv.insert(argv.end(), command->args.begin(), command->args.end());
  return start_in_terminal(argv, start);
}

shell::Outcome cmd_get_support_status() { return support_status_answer(support_scripts_dir()); }

shell::Outcome cmd_run_support_fix(std::string action) {
  auto started = run_support_fix(support_scripts_dir(), action, detached_starter());
  if (!started) return fail(std::move(started.error()));
  return std::string(kSupportFixStarted);
}

}  // namespace ostrel::repair
