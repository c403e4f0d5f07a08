/*
 * Finds the shipped runtime folder from the executable's location, and from it the resource folder
 * and the node binary. All lookups go through find_runtime_dir_for, which tries the folders beside
 * the executable first and then scans the sibling lib folder.
 */
#include "core/runtime_dir.h"

#include "core/fs.h"
#include "core/text.h"

#include <array>
#include <string>

namespace ostrel::core {

namespace fs = std::filesystem;

std::optional<fs::path> find_runtime_dir() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return find_runtime_dir_for(*exe);
}

std::optional<fs::path> find_runtime_dir_for(const fs::path& exe) {
  std::string own = exe.filename().string();
  // A name that is not text cannot be the installed folder's name.
  if (!is_valid_utf8(own)) own.clear();
  // The executable's own name comes first, ahead of the fixed names.
  if (auto found = find_beside_executable(exe, "runtime", {own, "ostrelai", "ostrelAI", "ostrel-ai", "ostrel"})) {
    return found;
  }
  if (!exe.has_parent_path()) return std::nullopt;
  const fs::path bin = exe.parent_path();
  if (!bin.has_parent_path() || bin.parent_path() == bin) return std::nullopt;
  const fs::path lib = bin.parent_path() / "lib";

  std::error_code ec;
  fs::directory_iterator it(lib, ec);
  // A missing or unreadable lib folder counts as nothing found instead of throwing.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& entry = it->path();
    if (!is_folder(entry)) continue;
    if (!display_path(entry.filename()).starts_with("ostrel")) continue;
    fs::path runtime = entry / "runtime";
    // Either subfolder is enough to accept it: for /usr/bin/app, /usr/lib/ostrel-x/runtime is
    // returned once it holds node. Directory order is unspecified, so with several matches any of
    // them may win.
    if (is_folder(runtime / "node") || is_folder(runtime / "harrowen")) return runtime;
  }
  return std::nullopt;
}

std::optional<fs::path> program_resource_dir() {
  auto runtime = find_runtime_dir();
  if (!runtime || !runtime->has_parent_path()) return std::nullopt;
  return runtime->parent_path();
}

std::optional<fs::path> find_node_binary() {
  auto runtime = find_runtime_dir();
  if (!runtime) return std::nullopt;
  for (const fs::path& candidate : {*runtime / "node" / "linux" / "node", *runtime / "node" / "bin" / "node"}) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ostrel::core
