/*
 * Builds the list of folders that belong to the program from environment variables, the home
 * folder and the executable's place. program_folders hands the running executable to
 * program_folders_for, which collects data, configuration and install entries and normalises them
 * in one last pass. Duplicates stay in the list.
 */
#include "core/program_folders.h"

#include <cstdlib>
#include <string>

#include "core/app_folder.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/text.h"

namespace ostrel::core {

namespace {

// Unset and set-but-empty give the same answer, so callers fall back to their default in both
// cases.
std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A folder named by the environment: valid text, trimmed, not empty.
std::optional<fs::path> env_folder(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

}  // namespace

fs::path app_data_folder(std::string_view identifier) {
  fs::path base;
  if (auto xdg = non_empty_env("XDG_DATA_HOME"))
    base = *xdg;
  else
    base = home_dir().value_or(fs::path(".")) / ".local" / "share";
  return base / std::string(identifier);
}

fs::path config_folder() {
  if (auto set = env_folder("OSTRELAI_CONFIG_DIR")) return *set;
  // With neither variable set this is ./.ostrelai/config, relative to the working directory.
  fs::path home = non_empty_env("HOME").value_or(non_empty_env("USERPROFILE").value_or("."));
  return home / ".ostrelai" / "config";
}

fs::path cred_requests_folder() { return config_folder() / "data" / "cred-requests"; }

std::vector<fs::path> program_folders_for(const std::optional<fs::path>& executable) {
  const fs::path data = data_root();
  std::vector<fs::path> out{data, app_folder(data), app_data_folder(), config_folder(), cred_requests_folder()};
  if (auto requests = env_folder("OSTRELAI_CRED_REQUESTS_DIR")) out.push_back(*requests);
  // The system-permission helper keeps its grant records here.
  if (auto xdg = env_folder("XDG_DATA_HOME")) out.push_back(*xdg / "ostrel");
  if (executable && executable->has_parent_path()) {
    const fs::path bin = executable->parent_path();
    out.push_back(bin);
    std::string name = executable->filename().string();
    // For /usr/bin/ostrel this adds /usr/lib/ostrel. The root folder is its own parent, so an
    // executable directly in / adds no lib entry.
    if (is_valid_utf8(name) && !name.empty() && bin.has_parent_path() && bin.parent_path() != bin)
      out.push_back(bin.parent_path() / "lib" / name);
    if (auto runtime = find_runtime_dir_for(*executable)) {
      out.push_back(*runtime);
      if (runtime->has_parent_path()) out.push_back(runtime->parent_path());
    }
  }
  // Rewrites the entries in place, so relative values from the environment leave in the same form
  // as the rest.
  for (auto& folder : out) folder = absolute_normal(folder);
  return out;
}

std::vector<fs::path> program_folders() { return program_folders_for(current_executable()); }

}  // namespace ostrel::core
