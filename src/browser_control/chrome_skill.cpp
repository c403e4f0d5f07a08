/*
 * Locates the browser-control skill folder, reads the version of the extension installed in it,
 * and keeps its node_modules entry a symbolic link into the runtime folder.
 * link_chrome_node_modules_with picks the target and creates or repoints the link. The start-up
 * repair calls it only after finding a link whose target is gone, so it leaves real folders and
 * missing links alone; the installer's call also creates a missing link. Failures come back as
 * text, which the repair merely logs.
 */
#include "browser_control/chrome_skill.h"

#include "browser_control/browser_control.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/text.h"

#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::browser_control {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "ostrelai_lib::gateway";

// The recorded target of a symbolic link, or nullopt when `p` is not one.
std::optional<fs::path> link_target(const fs::path& p) {
  std::error_code ec;
  fs::path t = fs::read_symlink(p, ec);
  if (ec) return std::nullopt;
  return t;
}

}  // namespace

fs::path chrome_skill_dir() {
  fs::path root = core::data_root();
  std::error_code ec;
  fs::create_directories(root, ec);
  return root / "skills" / "ostrel-chrome";
}

std::expected<void, std::string> link_chrome_node_modules(const fs::path& skill_dir) {
  return link_chrome_node_modules_with(skill_dir, core::find_runtime_dir());
}

std::expected<void, std::string> link_chrome_node_modules_with(const fs::path& skill_dir,
                                                               const std::optional<fs::path>& runtime_dir) {
  if (!runtime_dir) return std::unexpected(std::string("找不到内置 runtime 目录"));
  fs::path first = *runtime_dir / "ostrel-chrome" / "node_modules";
  fs::path second = *runtime_dir / "harrowen" / "node_modules";
  fs::path target;
  // The first folder wins whenever it exists; the second is only a fallback, and with neither
  // present an existing link is left untouched.
  if (core::exists_following(first))
    target = first;
  else if (core::exists_following(second))
    target = second;
  else
    return std::unexpected(fmt::format("找不到依赖目录：{} 或 {} 都不存在", first.string(), second.string()));

  fs::path link = skill_dir / "node_modules";
  std::error_code ec;
  if (auto current = link_target(link)) {
    if (core::same_components(*current, target)) return {};
    // The old link has to go first, because creating a symlink over an existing name fails.
    // Removing it takes the link itself, not the folder it points to.
    fs::remove(link, ec);
    if (ec) return std::unexpected(core::os_error_text(ec));
  } else if (core::exists_following(link)) {
    return {};  // a real folder (or file) the user put there stays
  }
  fs::create_directories(skill_dir, ec);
  if (ec) return std::unexpected(core::os_error_text(ec));
  fs::create_directory_symlink(target, link, ec);
  if (ec) return std::unexpected(core::os_error_text(ec));
  return {};
}

void fix_chrome_node_modules_link() { fix_chrome_node_modules_link_with(chrome_skill_dir(), core::find_runtime_dir()); }

void fix_chrome_node_modules_link_with(const fs::path& skill_dir, const std::optional<fs::path>& runtime_dir) {
  std::error_code ec;
  if (!fs::exists(skill_dir, ec)) return;
  fs::path link = skill_dir / "node_modules";
  auto recorded = link_target(link);
  // No link means a real folder or nothing at all. Neither is dangling, so a first link is left to
  // the install.
  if (!recorded) return;
  // Taken as recorded: a relative target resolves against the working folder.
  if (core::exists_following(*recorded)) return;
  log::info(kTarget, "fix_chrome_node_modules_link: 软链失效（{} → {}），重建", link.string(), recorded->string());
  auto linked = link_chrome_node_modules_with(skill_dir, runtime_dir);
  if (!linked) log::warn(kTarget, "fix_chrome_node_modules_link: 重建失败: {}", linked.error());
}

std::optional<std::string> installed_extension_version(const fs::path& skill_dir) {
  auto bytes = core::read_file(skill_dir / "extension" / "manifest.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  // A missing file, bad JSON and a non-object all read as no version; the install, ensure and
  // status code then use "0.0.0".
  if (!value || !value->is_object()) return std::nullopt;
  return core::get_string(*value, "version");
}

}  // namespace ostrel::browser_control
