#pragma once
// Making sure the daemon runs and is usable, for the set-up hook, the page's runtime
// commands and other areas: start or reuse it, probe it, re-pair, restart. All of it
// blocks (a start takes seconds): call it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace ostrel::gateway {

// The program's resource folder: the folder that holds the shipped runtime folder.
std::optional<std::filesystem::path> program_resource_dir();

// Records the resource folder once per process, then starts (or reuses) the daemon.
// Answers its port, or the start failure's text.
std::expected<std::uint16_t, std::string> ensure_gateway_running();

struct RuntimeRunInfo {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> pid;
  bool started = false;
};
// {"port", "pid", "started"} in this order; a missing pid is null.
core::OrderedJson runtime_run_info_json(const RuntimeRunInfo& info);

// A known port is probed and its token refreshed; a dead one is cleared and the daemon
// started again.
std::expected<RuntimeRunInfo, std::string> ensure_runtime_running_core();
// stop_runtime, clear_port, ensure_runtime_running_core.
std::expected<RuntimeRunInfo, std::string> restart_runtime_now();

// Forgets the port and pid without stopping anything (the child slot stays).
void clear_port();
bool probe_runtime_health(std::uint16_t port);
// Pairs with the daemon on `port` and stores the token.
std::expected<void, std::string> refresh_pair_token(std::uint16_t port);

// <runtime>/node/linux/node, then <runtime>/node/bin/node, when a regular file.
std::optional<std::filesystem::path> find_node_binary();
// "version" of <skill>/extension/manifest.json.
std::optional<std::string> installed_extension_version(const std::filesystem::path& skill_dir);

}  // namespace ostrel::gateway
