#include "gateway/gateway.h"

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"

#include <sys/stat.h>

#include <array>
#include <string>

namespace ostrel::gateway {

namespace fs = std::filesystem;

namespace {
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::optional<fs::path> find_runtime_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_runtime_dir_for(exe);
}

std::optional<fs::path> find_runtime_dir_for(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path e = exe.parent_path();
  if (is_dir(e / "runtime")) return e / "runtime";
  if (!e.has_parent_path() || e.parent_path() == e) return std::nullopt;
  fs::path lib = e.parent_path() / "lib";

  std::string own = exe.filename().string();
  std::array<std::string, 5> names = {own, "ostrelai", "ostrelAI", "ostrel-ai", "ostrel"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i == 0 && !core::is_valid_utf8(own)) continue;
    if (is_dir(lib / names[i] / "runtime")) return lib / names[i] / "runtime";
  }

  std::error_code ec;
  fs::directory_iterator it(lib, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::path& entry = it->path();
    if (!is_dir(entry)) continue;
    if (!core::utf8_lossy(entry.filename().string()).starts_with("ostrel")) continue;
    fs::path runtime = entry / "runtime";
    if (is_dir(runtime / "node") || is_dir(runtime / "harrowen")) return runtime;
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
    if (regular_file_followed(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> installed_extension_version(const fs::path& skill_dir) {
  auto bytes = core::read_file(skill_dir / "extension" / "manifest.json", 1 << 20);
  if (!bytes) return std::nullopt;
  auto value = core::parse_json(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return core::get_string(*value, "version");
}

}  // namespace ostrel::gateway
