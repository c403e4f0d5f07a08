#pragma once
// First-start preparation of the data root: the private folders and the `.init-ok` marker.
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::app {

struct BootstrapReport {
  std::vector<std::string> created;  // folder names this run created, in folder order
  std::vector<std::string> existed;  // folder names that were already there
  std::vector<std::string> errors;   // one text per failure, in order
  bool init_ok = false;              // true only when this run wrote the marker
};

// The folders prepared under the data root, in order.
inline constexpr const char* kPrivateFolders[] = {"config", "logs", "runtime", "agents"};

// Idempotent and cheap; never fails as a whole.
BootstrapReport run_bootstrap();
BootstrapReport run_bootstrap_at(const std::filesystem::path& root);

// Makes a folder owner-only (0700) and its regular files 0600. Best effort; never
// follows or changes permissions through a symbolic link.
void ensure_private_dir(const std::filesystem::path& dir);

// The start-up line for an incomplete preparation: `bootstrap: 初始化未完成: ["a", "b"]`.
std::string bootstrap_incomplete_line(const BootstrapReport& report);

}  // namespace ostrel::app
