#pragma once
// One start of the daemon: a free loopback port written into its configuration before it
// reads it, its command line and environment (model keys and mailbox secrets travel only
// there, never in its configuration), its log file, and the wait until it answers
// /health. Blocking: run on the blocking pool.
#include "brindlex/config/config_cli.h"
#include "brindlex/supervision/runtime.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

// The daemon log is rotated to brindlex.log.1 before a start once it grew beyond this.
inline constexpr std::uint64_t kDaemonLogRotateBytes = 16ull * 1024 * 1024;

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

std::expected<std::uint16_t, std::string> allocate_gateway_port(const CliTarget& context);

struct SpawnSettings {
  fs::path executable;
  std::vector<std::string> arguments{"daemon"};
  fs::path config_dir;
  fs::path data_root;  // where keys.toml and video.json are read
  std::string host = "127.0.0.1";
  std::string log_level = "warn";
  std::optional<std::string> agent;
  milliseconds health_timeout{15'000};
  std::uint16_t port = 0;
};

// The arguments after the executable: daemon --config-dir <C> -p <port> --host <h> --log-level <l>.
std::vector<std::string> daemon_arguments(const SpawnSettings& settings);
// Our own environment reduced to what a process needs to run on the desktop (PATH, HOME,
// locale, XDG, TMPDIR, user, display, proxy and certificate variables), so the daemon
// and the tools it starts do not see the program's other settings and secrets.
EnvPairs daemon_base_environment();
// The whole environment of the daemon, in order: the base, BRINDLEX_AGENT, BRINDLEX_CONFIG_DIR,
// then what each boot contribution adds (the model keys, the mailbox codes).
EnvPairs daemon_environment(const SpawnSettings& settings);

std::expected<SpawnedChild, RuntimeError> spawn_and_wait_ready(const SpawnSettings& settings);

// Rotates brindlex.log to brindlex.log.1 (replacing it) when it is larger than `limit`.
void rotate_daemon_log(const fs::path& log_file, std::uint64_t limit = kDaemonLogRotateBytes);

}  // namespace ostrel::brindlex
