#pragma once
// The desktop services around the daemon, as the rest of the program sees them: the
// shipped runtime folder, the start-up repair of the browser skill, and the records the
// page's commands read from their arguments.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::gateway {

// The application's runtime folder (node runtime, module folders of the browser-control
// skill), searched relative to the running executable; nothing is cached.
std::optional<std::filesystem::path> find_runtime_dir();
// The same search for an executable at `exe` (tests point it into a fixture tree).
std::optional<std::filesystem::path> find_runtime_dir_for(const std::filesystem::path& exe);

// The program's resource folder: the folder that holds the shipped runtime folder.
std::optional<std::filesystem::path> program_resource_dir();

// <runtime>/node/linux/node, then <runtime>/node/bin/node, when a regular file.
std::optional<std::filesystem::path> find_node_binary();
// "version" of <skill>/extension/manifest.json.
std::optional<std::string> installed_extension_version(const std::filesystem::path& skill_dir);

// Start-up step of the browser-control bridge: retires a bridge left by an earlier
// installation, then makes sure one runs at the installed extension's version. Blocking;
// logs, never fails.
void bridge_startup_task();
// Exit step: the bridge this run keeps ends with the program. Blocking (at most about
// 2 s); logs, never fails.
void stop_bridge_at_exit();

// Start-up repair of the browser-control skill's node_modules link: rebuilt only when it
// dangles. Logs, never fails.
void fix_chrome_node_modules_link();

// records the page's commands read from their arguments

struct ModelDesc {
  std::string id;
  std::string name;
  bool reasoning = false;
  std::vector<std::string> input;
  std::int64_t context_window = 0;
  std::int64_t max_tokens = 0;
};

struct WecomAccount {
  std::string account_id;
  std::string name;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> bound_bot_id;
  std::optional<std::string> bound_agent_id;
};

struct VideoModelInput {
  std::string provider;
  std::string model;
  std::string name;
  std::string api_key;
};

struct PindleHttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // bytes
};

}  // namespace ostrel::gateway
