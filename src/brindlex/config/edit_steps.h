#pragma once
// Runs of the daemon's command line that may rewrite config.toml, as steps of a start-up
// edit: inside StartEditTrust::edit on this thread, the chain of validated stamps follows
// each run, so that a status check between two runs of a long batch finds the file
// validated rather than only one between whole edits. Elsewhere they change nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::brindlex {

std::optional<std::string> start_edit_step_begins(const std::filesystem::path& config_dir);
void start_edit_step_ends(const std::filesystem::path& config_dir, const std::optional<std::string>& before);

template <typename Run>
decltype(auto) run_as_start_edit_step(const std::filesystem::path& config_dir, Run&& run) {
  struct Follow {
    const std::filesystem::path& dir;
    std::optional<std::string> before;
    ~Follow() {
      if (before) start_edit_step_ends(dir, before);
    }
  } follow{config_dir, start_edit_step_begins(config_dir)};
  return std::forward<Run>(run)();
}

}  // namespace ostrel::brindlex
