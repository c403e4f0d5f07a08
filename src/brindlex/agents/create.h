#pragma once
// Adding one agent to the daemon: the alias registered through the daemon's command line,
// its own full permission profile, runtime profile, skills, channel, peer group and model
// provider, its workspace (identity, skeleton, worker or supervisor text), then a check of
// the whole configuration. Any failing stage undoes the work: the daemon is asked to
// delete the alias and config.toml is put back byte for byte.
//
// Blocking; takes the configuration write lock itself. The daemon must not be running
// (its lifecycle lock refuses agent changes): callers stop it first, or call this only
// when no agent exists yet.
#include "brindlex/agents/edit.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::brindlex {

inline constexpr std::size_t kCreateAliasMaxLen = 60;

struct StageTiming {
  std::string label;
  std::uint64_t ms = 0;
};
struct CreatedAgent {
  std::string alias;
  std::filesystem::path identity_path;
  std::uint64_t total_ms = 0;
  std::vector<StageTiming> steps;
};

std::expected<CreatedAgent, ConfigEditError> create_agent(const CliTarget& target, std::string_view alias,
                                                          const std::optional<std::string>& provider_ref, bool worker);

// create_agent with a running daemon stopped first and started again afterwards, whatever
// the outcome; a daemon that will not stop is GatewayRunning and nothing is created.
std::expected<CreatedAgent, ConfigEditError> create_agent_with_daemon(const CliTarget& target, std::string_view alias,
                                                                      const std::optional<std::string>& provider_ref,
                                                                      bool worker, const DaemonControl& daemon);

std::filesystem::path agent_identity_path(const std::filesystem::path& config_dir, std::string_view alias);
ConfigEditError create_failed_error(const std::filesystem::path& path, const std::error_code& error);
ConfigEditError write_failed_error(const std::filesystem::path& path, const std::error_code& error);
bool config_has_browser_bundle(const std::filesystem::path& config_dir);
std::string_view worker_agents_md();

}  // namespace ostrel::brindlex
