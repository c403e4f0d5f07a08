/*
 * Maps a repair word to its script in the installed support folder and returns the bash command
 * line that runs it. The folder comes from the executable's path, and support_fix_command takes it
 * as a parameter, so finding the folder and choosing a script stay separate steps.
 */
#include "repair/support_scripts.h"

#include <sys/stat.h>

#include <utility>

#include "core/fs.h"
#include "core/text.h"

namespace ostrel::repair {

namespace fs = std::filesystem;

namespace {

// Word first, then the script name without its .sh ending. Both the word list and the lookup walk
// this table, so a new row serves both.
constexpr std::pair<std::string_view, std::string_view> kActions[] = {
    {"restart", "fix-gateway-restart"}, {"medium", "fix-gateway-medium"},  {"severe", "fix-gateway-severe"},
    {"config", "fix-harrowen-config"},  {"key401", "fix-minimax-401-key"}, {"leftover", "fix-harrowen-leftover"},
};

}  // namespace

std::optional<fs::path> support_scripts_dir() {
  auto exe = core::current_executable();
  if (!exe) return std::nullopt;
  return support_scripts_dir_for(*exe);
}

std::optional<fs::path> support_scripts_dir_for(const fs::path& exe) {
  std::string name = exe.filename().native();
  // A name that is not text cannot be the installed folder's name.
  if (!core::is_valid_utf8(name)) name.clear();
  return core::find_beside_executable(exe, "support", {name});
}

const std::vector<std::string_view>& support_action_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    for (const auto& [word, script] : kActions) w.push_back(word);
    return w;
  }();
  return words;
}

std::optional<SupportFixCommand> support_fix_command(const fs::path& folder, std::string_view word) {
  for (const auto& [action, script] : kActions) {
    if (action != word) continue;
    fs::path path = folder / (std::string(script) + ".sh");
    struct stat st{};
    // stat follows symbolic links: a link to a regular file passes, a folder or a dangling link
    // gives none.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SupportFixCommand{"bash", {core::display_path(path)}};
  }
  return std::nullopt;
}

}  // namespace ostrel::repair
