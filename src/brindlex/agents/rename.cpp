/*
 * Moves an agent to a new alias through the daemon's command line and then tries to confirm that
 * its sessions followed. The outer call validates both aliases against the current agent list,
 * stops a running daemon, and hands over to a worker that takes the edit lock, snapshots the
 * configuration and runs the edits. A worker error rolls the configuration back, while doubts
 * found after a successful rename travel as warnings in the outcome. Confirmation reads the
 * session database if the daemon was down at the start, or polls the restarted daemon's API
 * otherwise.
 */
#include "brindlex/agents/rename.h"

#include "brindlex/agents/mutate.h"
#include "brindlex/brindlex.h"
#include "brindlex/config/alias.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::rename";

// Expects the caller to hold the edit lock and a configuration snapshot, because an error return
// can leave the peer-group edits already written. The returned strings are warnings about a rename
// that succeeded.
std::expected<std::vector<std::string>, ConfigEditError> worker_steps(const CliTarget& target, const std::string& alias,
                                                                      const std::string& new_alias) {
  // Peer groups are left alone when either alias is the main agent, since each group written here
  // pairs the main agent with one other.
  const bool peer_edits = alias != kMainAgent && new_alias != kMainAgent;
  const std::string new_group = "peer_groups." + peer_group_of(new_alias);
  if (peer_edits) {
    OSTREL_CHECK(config_set_for_edit(target, new_group + ".channel", std::string(kPeerChannel)));
    if (auto s = config_set_for_edit(target, new_group + ".agents",
                                     format_string_list({std::string(kMainAgent), new_alias}));
        !s) {
      return std::unexpected(s.error());
    }
    // Renaming a to b leaves b's group listing the main agent and b, and a's group with an empty
    // list. The old group is emptied, not deleted, and is skipped when its list cannot be read as
    // a value.
    const std::string old_members = "peer_groups." + peer_group_of(alias) + ".agents";
    if (auto old = cli_config_get(target, old_members); old && old->is_value()) {
      OSTREL_CHECK(config_set_for_edit(target, old_members, "[]"));
    }
  }
  auto run = run_brindlex_subcommand(target, "agents rename", {"agents", "rename", alias, new_alias});
  if (!run) {
    const std::string text = daemon_failure_text(run.error());
    // The refusal is recognised by its wording, so it gets its own error kind instead of a general
    // command failure.
    if (text.find(kLifecycleRefusal) != std::string::npos) {
      return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::GatewayRunning,
                                                 fmt::format("运行时仍持有配置生命周期锁，无法重命名 {}。", alias)));
    }
    return std::unexpected(ConfigEditError::cli(text));
  }
  // A run that finished can still report failure. Its error stream supplies the reason, or its
  // standard output when the former is blank, and the text is masked before it reaches the
  // message.
  if (!run->success) {
    auto err = core::trim(run->err);
    auto reason = err.empty() ? core::trim(run->out) : err;
    return std::unexpected(ConfigEditError::cli(fmt::format("agents rename 失败：{}", mask_cli_text(reason))));
  }
  std::vector<std::string> warnings;
  if (peer_edits) {
    // The rename has already succeeded here, so a failed read or a missing member adds a warning;
    // returning an error would make the caller restore the old configuration over a completed
    // rename.
    auto members = cli_config_get(target, new_group + ".agents");
    if (!members || !members->is_value() || !json_array_contains(members->value, kMainAgent) ||
        !json_array_contains(members->value, new_alias)) {
      warnings.push_back("peer_group_unverified:" + peer_group_of(new_alias));
    }
    auto channels = cli_config_get(target, "agents." + new_alias + ".channels");
    if (!channels || !channels->is_value() || !json_array_contains(channels->value, kPeerChannel)) {
      warnings.push_back("peer_channels_missing:" + new_alias);
    }
  }
  return warnings;
}

}  // namespace

namespace {

// Ties the output keys to the members explicitly, so renaming a member does not change the JSON.
constexpr core::JsonRecord kRenameOutcomeJson{
    core::Field{"alias", &RenameOutcome::alias},
    core::Field{"newAlias", &RenameOutcome::new_alias},
    core::Field{"sessionsRepointed", &RenameOutcome::sessions_repointed},
    core::Field{"verifiedVia", &RenameOutcome::verified_via},
    core::Field{"warnings", &RenameOutcome::warnings},
};

}  // namespace

core::OrderedJson rename_outcome_json(const RenameOutcome& o) { return kRenameOutcomeJson.of(o); }

std::optional<std::uint64_t> count_sessions_in_db(const fs::path& config_dir, std::string_view alias) {
  const fs::path db = config_dir / "data" / "sessions" / "sessions.db";
  struct stat st{};
  // A missing database gives none, which stays distinct from a count of zero for an alias without
  // sessions.
  if (::stat(db.c_str(), &st) != 0) return std::nullopt;
  // Read-only and without creating anything beside the daemon's database.
  core::SqliteOpen options;
  options.mode = core::SqliteOpen::Mode::ReadOnly;
  // A database locked by another connection is waited on for up to six seconds before the query
  // fails and the result becomes none.
  options.busy_timeout = std::chrono::milliseconds(6000);
  auto handle = core::SqliteDb::open(db, options);
  if (!handle) return std::nullopt;
  auto stmt = handle->prepare("select count(*) from session_metadata where agent_alias = ?1");
  if (!stmt || !stmt->bind_text(1, alias)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  std::int64_t n = stmt->column_int64(0);
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Holds the lock from before the snapshot until after any restore, so another edit that takes the
// same lock cannot land in between and be overwritten by the rollback.
std::expected<std::vector<std::string>, ConfigEditError> rename_agent_worker(const CliTarget& target,
                                                                             std::string_view alias,
                                                                             std::string_view new_alias) {
  auto lock = acquire_edit_lock(target.config_dir);
  if (!lock) return std::unexpected(lock.error());
  const auto snapshot = read_config_snapshot(target.config_dir);
  auto warnings = worker_steps(target, std::string(alias), std::string(new_alias));
  // No rename happened: the peer-group moves made before it must not stay either.
  if (!warnings && !put_back_config_snapshot(target.config_dir, snapshot, kLog, "rename")) {
    // A failed restore replaces the plain error with one built from it, so the caller learns that
    // the configuration still carries partial edits.
    return std::unexpected(config_not_restored(warnings.error()));
  }
  return warnings;
}

std::expected<RenameOutcome, ConfigEditError> rename_agent(const CliTarget& target, std::string_view alias,
                                                           std::string_view new_alias, const DaemonControl& daemon) {
  OSTREL_CHECK(validate_alias(alias));
  OSTREL_CHECK(validate_alias(new_alias));
  if (alias == new_alias) return std::unexpected(ConfigEditError::cli("新旧别名相同"));
  // These checks come before the daemon is stopped, so an unknown or already used alias is refused
  // without interrupting it.
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  auto listed = [&](std::string_view a) { return std::find(agents->begin(), agents->end(), a) != agents->end(); };
  if (!listed(alias)) return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::NotFound, std::string(alias)));
  if (listed(new_alias))
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::AliasExists, std::string(new_alias)));

  RenameOutcome outcome{std::string(alias), std::string(new_alias), std::nullopt, "none", {}};
  // Read once before the stop; it later decides both whether to restart and which way to verify.
  const bool running = daemon.port() != 0;
  if (running) {
    OSTREL_CHECK(stop_daemon_for_edit(daemon, "重命名"));
  }
  auto worker = rename_agent_worker(target, alias, new_alias);
  if (!worker) {
    // The daemon was only stopped for this edit: leave it as the call found it.
    if (running) {
      if (auto restarted = daemon.restart(); !restarted)
        log::warn(kLog, "rename: 失败后重启网关也失败：{}", restarted.error());
    }
    return std::unexpected(worker.error());
  }
  outcome.warnings = std::move(*worker);
  if (!running) {
    // An unreadable database leaves the count empty and the method at "none", with the rename
    // still reported as successful.
    if (auto count = count_sessions_in_db(target.config_dir, new_alias)) {
      outcome.sessions_repointed = count;
      outcome.verified_via = "db";
    }
    return outcome;
  }
  if (auto restarted = daemon.restart(); !restarted) {
    // The rename stands even if the daemon does not come back, so this is a warning and
    // verification is skipped.
    outcome.warnings.push_back("gateway_restart_failed:" + restarted.error());
    return outcome;
  }
  // Port and token are read after the restart so that the polling uses the current endpoint.
  const auto port = daemon.port();
  const auto token = daemon.token();
  if (port == 0 || !token) {
    outcome.warnings.push_back("sessions_unverified:restart 后没有端口/token");
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + daemon.verify_window;
  while (true) {
    auto sessions = list_gateway_sessions(port, *token);
    // Checked after the request, so at least one request is made even with a zero window, and the
    // last answer still counts.
    const bool late = std::chrono::steady_clock::now() >= deadline;
    if (sessions) {
      auto n = static_cast<std::uint64_t>(
          std::count_if(sessions->begin(), sessions->end(),
                        [&](const GatewaySessionRecord& r) { return r.agent_alias && *r.agent_alias == new_alias; }));
      // Zero matches before the deadline means try again, as the daemon may not list its sessions
      // yet. With 0, 0, then 3 matches, the third poll returns 3 at once; if it stays at 0, the
      // first answer at or past the deadline reports 0, still marked "api".
      if (n > 0 || late) {
        outcome.sessions_repointed = n;
        outcome.verified_via = "api";
        return outcome;
      }
    } else if (late) {
      outcome.warnings.push_back("sessions_unverified:" + fmt_config_edit_error(sessions.error()));
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace ostrel::brindlex
