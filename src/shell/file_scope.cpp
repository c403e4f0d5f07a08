#include "shell/file_scope.h"

#include <algorithm>

#include "core/paths.h"

namespace ostrel::shell {

namespace fs = std::filesystem;

fs::path resolve_for_access(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path.lexically_normal();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return absolute.lexically_normal();
  return resolved;
}

void PathScope::allow_dir(const fs::path& dir, bool recursive) {
  auto canonical = resolve_for_access(dir);
  std::lock_guard lock(mutex_);
  dirs_.push_back({std::move(canonical), recursive});
}

void PathScope::allow_file(const fs::path& file) {
  auto canonical = resolve_for_access(file);
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(canonical));
}

void PathScope::set_material_root(std::optional<fs::path> root) {
  if (root) root = resolve_for_access(*root);
  std::lock_guard lock(mutex_);
  material_root_ = std::move(root);
}

void PathScope::refuse_dir(const fs::path& dir) {
  auto canonical = resolve_for_access(dir);
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(canonical));
}

void PathScope::clear() {
  std::lock_guard lock(mutex_);
  dirs_.clear();
  files_.clear();
  refused_.clear();
  material_root_.reset();
}

bool PathScope::allows(const fs::path& path) const {
  if (path.empty() || !path.is_absolute()) return false;
  auto canonical = resolve_for_access(path);
  std::lock_guard lock(mutex_);
  if (std::any_of(refused_.begin(), refused_.end(), [&](const fs::path& r) { return core::lies_under(canonical, r); }))
    return false;
  if (std::any_of(files_.begin(), files_.end(), [&](const fs::path& f) { return f == canonical; })) return true;
  if (material_root_ && core::lies_under(canonical, *material_root_)) return true;
  return std::any_of(dirs_.begin(), dirs_.end(), [&](const Dir& d) {
    if (d.recursive) return core::lies_under(canonical, d.path);
    return canonical.parent_path() == d.path;
  });
}

PathScope& asset_scope() {
  static PathScope scope;
  return scope;
}

PathScope& page_file_scope() {
  static PathScope scope;
  return scope;
}

std::vector<std::optional<std::uint64_t>> admit_dropped(const std::vector<std::string>& paths) {
  std::vector<std::optional<std::uint64_t>> sizes;
  sizes.reserve(paths.size());
  for (const auto& path : paths) {
    page_file_scope().allow_file(path);
    std::error_code ec;
    auto resolved = resolve_for_access(path);
    if (fs::is_regular_file(resolved, ec) && !ec) {
      auto size = fs::file_size(resolved, ec);
      sizes.push_back(ec ? std::nullopt : std::optional<std::uint64_t>(size));
    } else {
      sizes.push_back(std::nullopt);
    }
  }
  return sizes;
}

void keep_page_out_of(const fs::path& dir) {
  asset_scope().refuse_dir(dir);
  page_file_scope().refuse_dir(dir);
}

void set_page_material_root(std::optional<fs::path> root) {
  asset_scope().set_material_root(root);
  page_file_scope().set_material_root(std::move(root));
}

}  // namespace ostrel::shell
