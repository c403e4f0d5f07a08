#include "gateway/support_scripts.h"

#include <sys/stat.h>

#include <utility>

#include "core/text.h"

namespace ostrel::gateway {

namespace fs = std::filesystem;

namespace {

constexpr std::pair<std::string_view, std::string_view> kActions[] = {
    {"restart", "fix-gateway-restart"}, {"medium", "fix-gateway-medium"},   {"severe", "fix-gateway-severe"},
    {"config", "fix-harrowen-config"},  {"key401", "fix-minimax-401-key"}, {"leftover", "fix-harrowen-leftover"},
};

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> support_scripts_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return support_scripts_dir_for(exe);
}

std::optional<fs::path> support_scripts_dir_for(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path();
  if (is_folder(dir / "support")) return dir / "support";
  std::string name = exe.filename().native();
  if (dir.has_parent_path() && dir.parent_path() != dir && !name.empty() && core::is_valid_utf8(name)) {
    fs::path installed = dir.parent_path() / "lib" / name / "support";
    if (is_folder(installed)) return installed;
  }
  return std::nullopt;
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
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SupportFixCommand{"bash", {core::utf8_lossy(path.native())}};
  }
  return std::nullopt;
}

}  // namespace ostrel::gateway
