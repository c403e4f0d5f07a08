// The page's asset protocol follows the material root: one replaceable entry in the
// shell's scopes, set here and nowhere else.
#include <sys/stat.h>

#include <fmt/format.h>

#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "shell/file_scope.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

constexpr const char* kTarget = "ostrelai_lib::work::asset_scope";
constexpr std::uintmax_t kTextLimit = 1024 * 1024;

std::mutex g_granted_mutex;
std::optional<fs::path> g_granted;

OrderedJson check_answer(bool ok, std::optional<std::string> path, std::optional<std::string> reason,
                         std::string message) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = ok;
  out["path"] = core::or_null(path);
  out["reason"] = core::or_null(reason);
  out["message"] = std::move(message);
  return out;
}

OrderedJson refuse(std::string reason, std::string message) {
  return check_answer(false, std::nullopt, std::move(reason), std::move(message));
}

OrderedJson text_answer(bool ok, std::optional<std::string> text, std::int64_t bytes, bool too_large,
                        std::string message) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = ok;
  out["text"] = core::or_null(text);
  out["bytes"] = bytes;
  out["tooLarge"] = too_large;
  out["message"] = std::move(message);
  return out;
}

// The program's own hidden folders the page shows as pictures: where the generators stage
// their candidates (<category>/…/.pending/<job>) and the poster backgrounds
// (海报/.bg-cache). Only the asset scheme serves them; the file commands never do.
std::vector<shell::PathScope::OpenHidden> picture_folders() {
  std::vector<shell::PathScope::OpenHidden> places;
  for (const AssetCategory& c : asset_categories()) {
    if (c.kind != MediaKind::Image) continue;
    places.push_back({fs::path("素材") / std::string(c.folder), ".pending", true});
  }
  places.push_back({fs::path("素材") / "海报", ".bg-cache", false});
  return places;
}

}  // namespace

Result<fs::path> sync_asset_scope(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("素材目录不可用（{}）：{}", core::display_path(root), core::os_error_text(ec.value())));
  }
  if (!canonical.has_relative_path()) return std::unexpected(std::string("拒绝把文件系统根目录放进素材 scope"));
  // Whatever the settings file says, the page never gets recursive reads over the home
  // folder, its hidden and private folders (~/.ssh, ~/.config …) or the program's own
  // folders (keys, tokens).
  if (auto ok = check_not_private(canonical); !ok) return std::unexpected(ok.error().message);
  std::lock_guard lock(g_granted_mutex);
  if (g_granted && paths_equal(*g_granted, canonical)) return canonical;
  shell::asset_scope().open_hidden_below_root(picture_folders());
  shell::set_page_material_root(canonical);
  g_granted = canonical;
  return canonical;
}

std::optional<fs::path> granted_material_root() {
  std::lock_guard lock(g_granted_mutex);
  return g_granted;
}

void grant_asset_scope_on_start() {
  WorkSettings settings = load_work_settings();
  std::string root(core::trim(settings.material_root.value_or("")));
  if (root.empty()) return;
  if (auto ok = validate_material_root(root); !ok) {
    log::warn(kTarget, "asset scope: 素材目录不可用，本次不开大图权限：{}", ok.error().message);
    return;
  }
  auto synced = sync_asset_scope(root);
  if (synced) {
    log::info(kTarget, "asset scope: 已放行素材根 {}（递归）", core::display_path(*synced));
  } else {
    log::warn(kTarget, "asset scope: 放行素材根失败：{}", synced.error());
  }
}

namespace {

// The scope first, on the path as given, so a path outside the root gets one answer
// whether anything is there or not; only then is the file looked at.
OrderedJson check_in_scope(std::string_view path, const shell::PathScope& scope) {
  if (auto nul = shell::nul_refusal(path)) return refuse("outside_root", *nul);
  auto root = require_material_root();
  if (!root) return refuse("no_root", fmt::format("还没有设置素材目录：{}", root.error()));
  std::error_code ec;
  fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return refuse("no_root", fmt::format("素材目录不可用（{}），请重新选目录", core::display_path(*root)));
  if (path.empty() || !path.starts_with('/')) return refuse("outside_root", "只接受绝对路径");
  const fs::path given = fs::path(std::string(path)).lexically_normal();
  const auto outside = [] { return refuse("outside_root", "这个文件不在素材目录里，应用内不打开；请用系统应用打开"); };
  if (!core::lies_under(given, root->lexically_normal()) && !core::lies_under(given, canonical_root)) return outside();
  if (auto synced = sync_asset_scope(canonical_root); !synced) {
    return refuse("scope_denied", fmt::format("asset 协议没放行素材目录：{}", synced.error()));
  }
  const auto hidden = [] { return refuse("scope_denied", "隐藏文件和隐藏目录里的文件应用内不打开；请用系统应用打开"); };
  // A hidden name answers alike whether it exists or not; a link of the root's own that
  // leads out of it, as outside.
  if (!scope.allows(given)) {
    return core::lies_under(shell::resolve_for_access(given), canonical_root) ? hidden() : outside();
  }
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return refuse("missing", "文件不存在或读不到（可能已被移动或删除）");
  // A link inside the root that leads out of it.
  if (!core::lies_under(canonical, canonical_root)) return outside();
  if (!fs::is_regular_file(canonical, ec)) return refuse("not_file", "这不是一个文件");
  if (!scope.allows(canonical)) return hidden();
  return check_answer(true, core::display_path(canonical), std::nullopt, "");
}

}  // namespace

// The answer is an asset address: the asset scheme's scope, with the program's picture
// folders (staged candidates, poster backgrounds) open.
OrderedJson check_material_file(std::string_view path) { return check_in_scope(path, shell::asset_scope()); }

// Text is read through the file scope, where every hidden name is closed.
OrderedJson read_material_text(std::string_view path) {
  OrderedJson check = check_in_scope(path, shell::page_file_scope());
  if (!check["ok"].get<bool>()) return text_answer(false, std::nullopt, 0, false, check["message"].get<std::string>());
  fs::path file(check["path"].get<std::string>());
  // Checked again on the open descriptor: the name may have become a FIFO since.
  auto opened = core::open_regular_file(file);
  if (!opened) {
    return text_answer(false, std::nullopt, 0, false,
                       fmt::format("读文件信息失败：{}", core::os_error_text(opened.error())));
  }
  auto size = static_cast<std::int64_t>(opened->st.st_size);
  if (static_cast<std::uintmax_t>(opened->st.st_size) > kTextLimit) {
    return text_answer(false, std::nullopt, size, true, "文件较大，用系统应用打开");
  }
  // The limit again on the read itself: the file may have grown since.
  auto bytes = core::read_fd(opened->fd.get(), kTextLimit);
  if (!bytes)
    return text_answer(false, std::nullopt, size, false,
                       fmt::format("读文件失败：{}", core::os_error_text(bytes.error())));
  if (bytes->size() > kTextLimit)
    return text_answer(false, std::nullopt, static_cast<std::int64_t>(bytes->size()), true, "文件较大，用系统应用打开");
  return text_answer(true, core::utf8_lossy(*bytes), size, false, "");
}

Result<std::string> asset_scope_sync_command() {
  OSTREL_TRY(root, require_material_root());
  OSTREL_TRY(synced, sync_asset_scope(*root));
  return core::display_path(*synced);
}

}  // namespace ostrel::work
