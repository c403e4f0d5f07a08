#pragma once
// Renaming an agent: the daemon's `agents rename` with the peer group moved along, run
// with the daemon stopped (its lifecycle lock refuses the rename while it runs) and under
// the configuration write lock. Any failure after the first edit puts config.toml back
// byte for byte, and a daemon that was running is started again whatever the outcome.
// Blocking: call it on the blocking pool.
#include "brindlex/agents/edit.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct RenameOutcome {
  std::string alias;
  std::string new_alias;
  std::optional<std::uint64_t> sessions_repointed;
  std::string verified_via = "none";  // "none", "db", "api"
  std::vector<std::string> warnings;
};
core::OrderedJson rename_outcome_json(const RenameOutcome& outcome);

// The sessions of `alias` in <C>/data/sessions/sessions.db, opened read-only with the alias
// as a bound parameter; none when the database is missing or stays unreadable.
std::optional<std::uint64_t> count_sessions_in_db(const std::filesystem::path& config_dir, std::string_view alias);

std::expected<std::vector<std::string>, ConfigEditError> rename_agent_worker(const CliTarget& target,
                                                                             std::string_view alias,
                                                                             std::string_view new_alias);
std::expected<RenameOutcome, ConfigEditError> rename_agent(const CliTarget& target, std::string_view alias,
                                                           std::string_view new_alias, const DaemonControl& daemon);

}  // namespace ostrel::brindlex
