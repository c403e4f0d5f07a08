#include "repair/support_fix.h"

#include "core/log.h"
#include "core/process.h"
#include "core/try.h"

namespace ostrel::repair {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::support";

// Single quotes for a terminal that parses its "-e" text as a shell-like command line:
// the path stays one argument whatever it holds (spaces, quotes).
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

ProgramStarter detached_starter(std::optional<std::string> path) {
  return [path = std::move(path)](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    core::SpawnSpec spec;
    spec.argv = argv;
    if (path) spec.env.emplace_back("PATH", *path);
    auto child = core::spawn(spec);
    if (!child) return std::unexpected(child.error().os_text());
    // Not watched, but reaped when it ends so that no zombie is left behind.
    child->detach_reaped();
    return {};
  };
}

std::vector<std::vector<std::string>> terminal_commands(const std::string& script) {
  return {
      {"x-terminal-emulator", "-e", "bash", script},
      {"gnome-terminal", "--", "bash", script},
      {"konsole", "-e", "bash", script},
      {"xfce4-terminal", "-e", "bash " + shell_quoted(script)},
      {"xterm", "-e", "bash", script},
  };
}

std::expected<void, std::string> start_in_terminal(const std::vector<std::string>& command,
                                                   const ProgramStarter& start) {
  if (command.empty()) return std::unexpected(std::string("empty command"));
  const std::string& script = command.back();
  for (const auto& argv : terminal_commands(script)) {
    auto started = start(argv);
    if (started) {
      log::info(kLog, "run_support_fix: started {} in {}", script, argv.front());
      return {};
    }
    log::debug(kLog, "run_support_fix: {} not started: {}", argv.front(), started.error());
  }
  OSTREL_TRY(started, start(command));
  log::warn(kLog, "run_support_fix: no terminal could be started; {} runs without a window", script);
  return {};
}

}  // namespace ostrel::repair
