/*
 * Deletes one agent through the daemon's command line, with a rehearsal first and a rollback
 * behind it. delete_agent takes the edit lock, lets dry_run play the removal on a scratch copy,
 * deletes the agent's sessions while the daemon still answers, stops it, and hands over to
 * remove_agent. The rehearsal and the real removal share detach and run_delete, so a change to
 * either affects both. Problems that need not stop the deletion collect as warnings in the
 * AgentDeleteOutcome passed along. A daemon stopped here is restarted after the lock is released,
 * whether the removal worked or not.
 */
#include "brindlex/agents/delete.h"

#include "brindlex/agents/mutate.h"
#include "brindlex/brindlex.h"
#include "brindlex/config/alias.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/write_lock.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::delete";

// Both callers return early on a Valid verdict, so this sees only failures. CheckFailed means no
// verdict was reached and has a code and message; otherwise the problems are listed, numbered from
// 1.
std::string validation_text(const ConfigValidation& v) {
  if (v.kind == ConfigValidation::Kind::CheckFailed)
    return fmt::format("无法读取 Brindlex 配置（{}）：{}", v.code, v.message);
  std::string text = fmt::format("配置有 {} 处问题，请逐项修正：\n", v.problems.size());
  for (std::size_t i = 0; i < v.problems.size(); ++i) {
    text += fmt::format("  {}. {}：{}\n", i + 1, v.problems[i].key, v.problems[i].message);
  }
  return text;
}

// Channels emptied and the alias taken out of every peer group.
std::expected<void, ConfigEditError> detach(const CliTarget& target, const std::string& alias) {
  const fs::path& c = target.config_dir;
  const std::string channels = "agents." + alias + ".channels";
  // A key that cannot be read or holds no value is left alone, so an agent without channels does
  // not fail here.
  if (auto v = cli_config_get(target, channels); v && v->is_value()) {
    if (auto set = config_set(target, channels, "[]"); !set)
      return std::unexpected(clear_key_error(c, alias, channels, set.error()));
  }
  auto sections = read_config_toml(c);
  if (!sections) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(sections.error())));
  const std::string own = "peer_groups." + peer_group_of(alias);
  for (const auto& name : *sections) {
    if (!name.starts_with("peer_groups.")) continue;
    const std::string key = name + ".agents";
    // The agent's own group is emptied outright, without reading its members. In other groups only
    // this alias is taken out.
    if (name == own) {
      if (auto set = config_set(target, key, "[]"); !set)
        return std::unexpected(clear_key_error(c, alias, key, set.error()));
      continue;
    }
    auto v = cli_config_get(target, key);
    // Groups that do not name the alias are not rewritten, which saves a command and leaves their
    // text as it was.
    if (!v || !v->is_value() || !json_array_contains(v->value, alias)) continue;
    auto members = config_get_string_list(target, key);
    // Removes duplicates of the alias too: for "bob", the list a, bob, c, bob becomes a, c.
    members.erase(std::remove(members.begin(), members.end(), alias), members.end());
    if (auto set = config_set(target, key, format_string_list(members)); !set) {
      return std::unexpected(update_key_error(c, alias, key, set.error()));
    }
  }
  return {};
}

// The daemon's delete; its standard output (for the quarantine line).
std::expected<std::string, ConfigEditError> run_delete(const CliTarget& target, const std::string& alias) {
  auto run = run_brindlex_subcommand(target, "agents delete", {"agents", "delete", alias, "--yes"});
  if (!run) return std::unexpected(delete_command_error(target.config_dir, alias, run.error()));
  if (!run->success) {
    auto err = core::trim(run->err);
    // The reason is taken from standard error, or from standard output when standard error is
    // blank.
    std::string text(err.empty() ? core::trim(run->out) : err);
    // A refusal by the lifecycle lock gets its own kind, so that callers can tell "stop the daemon
    // first" from other failures. Other text is masked before it goes into the message.
    if (text.find(kLifecycleRefusal) != std::string::npos) {
      return std::unexpected(
          ConfigEditError::of(ConfigEditError::Kind::GatewayRunning, lifecycle_lock_message(target.config_dir, alias)));
    }
    return std::unexpected(ConfigEditError::cli(fmt::format("agents delete 失败：{}", mask_cli_text(text))));
  }
  return std::move(run->out);
}

// The removal tried on a private copy of config.toml: the verdict on what it would leave.
std::expected<void, ConfigEditError> dry_run(const CliTarget& target, const std::string& alias) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep parallel rehearsals apart: the first in process 4711 uses
  // .delete-check-4711-0, the next .delete-check-4711-1. The directory sits beside the
  // configuration directory, not inside it.
  const fs::path scratch = target.config_dir.parent_path() / fmt::format(".delete-check-{}-{}", ::getpid(), counter++);
  std::error_code ec;
  fs::create_directory(scratch, ec);
  if (ec)
    return std::unexpected(ConfigEditError::cli(fmt::format("创建 {} 失败：{}", display_path(scratch), ec.message())));
  // Narrowed to the owner before the configuration and key file are copied in.
  fs::permissions(scratch, fs::perms::owner_all, ec);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{scratch};
  // Only these two files are copied, not the agents' workspaces. A file that cannot be read is
  // skipped here, and the later steps work with what is there.
  for (const char* name : {"config.toml", ".secret_key"}) {
    if (auto bytes = core::read_file(target.config_dir / name)) {
      if (!core::write_file_atomic(scratch / name, *bytes, {.mode = 0600})) {
        return std::unexpected(ConfigEditError::cli(fmt::format("写入 {} 失败", display_path(scratch / name))));
      }
    }
  }
  // From here on the commands must be given `copy`; passing `target` would change the real
  // configuration during the rehearsal.
  CliTarget copy = target;
  copy.config_dir = scratch;
  OSTREL_CHECK(detach(copy, alias));
  OSTREL_CHECK(run_delete(copy, alias));
  (void)remove_risk_profile(copy, alias);
  (void)run_brindlex_subcommand(copy, "config migrate", {"config", "migrate"});
  // The results of the profile removal and the migration are ignored on purpose: what counts is
  // whether the configuration left behind validates.
  auto verdict = validate_gateway_config(copy);
  if (verdict.kind == ConfigValidation::Kind::Valid) return {};
  return std::unexpected(ConfigEditError::cli(
      fmt::format("删除 {} 后配置将无法通过校验，未做任何改动：{}", alias, validation_text(verdict))));
}

// Best effort, and only possible before the daemon is stopped. Nothing here aborts the deletion:
// an unreadable listing or a failed call becomes a warning, and the remaining sessions are still
// tried.
void delete_sessions(const DaemonControl& daemon, const std::string& token, const std::string& alias,
                     AgentDeleteOutcome& outcome) {
  const std::uint16_t port = daemon.port();
  auto sessions = list_gateway_sessions(port, token);
  if (!sessions) {
    outcome.warnings.push_back("sessions_unpurged:" + fmt_config_edit_error(sessions.error()));
    return;
  }
  const GatewayApi api(GatewayEndpoint{port, token});
  const GatewayCall call = session_call();
  for (const auto& record : *sessions) {
    // Sessions without an alias are skipped, since nothing ties them to this agent.
    if (!record.agent_alias || *record.agent_alias != alias || record.session_id.empty()) continue;
    auto response = api.del("/api/sessions/" + GatewayApi::segment(record.session_id), call);
    if (response) {
      // Counts confirmed deletions only, so sessions_deleted can be lower than the number of
      // sessions the agent had.
      ++outcome.sessions_deleted;
    } else if (response.error().kind == GatewayApiError::Kind::Status) {
      // The daemon answered with an error status, so the id suffices; for other errors the text is
      // added.
      outcome.warnings.push_back("session_delete_failed:" + record.session_id);
    } else {
      outcome.warnings.push_back(
          fmt::format("session_delete_failed:{}:删除会话失败：{}", record.session_id, response.error().text()));
    }
  }
}

// Steps after the daemon stopped; the caller restarts it whatever this returns.
std::expected<void, ConfigEditError> remove_agent(const CliTarget& target, const std::string& alias,
                                                  bool keep_workspace, bool purge_quarantine,
                                                  AgentDeleteOutcome& outcome) {
  const fs::path& c = target.config_dir;
  // Both must be taken before detach and run_delete: the snapshot is what undo writes back, and
  // the earlier quarantine listing lets the entry made by this deletion be told from older ones.
  const auto snapshot = read_config_snapshot(c);
  const auto before = list_quarantine_entries(c);
  // Until the daemon has deleted the agent nothing is lost: a failure puts the file back.
  auto undo = [&](ConfigEditError error) -> std::expected<void, ConfigEditError> {
    // If the file cannot be put back, the caller gets an error built from the original one that
    // reports this instead.
    if (!put_back_config_snapshot(c, snapshot, kLog, "delete")) {
      return std::unexpected(config_not_restored(error));
    }
    return std::unexpected(std::move(error));
  };
  if (auto d = detach(target, alias); !d) return undo(d.error());
  auto out = run_delete(target, alias);
  if (!out) return undo(out.error());

  // The agent is gone from here on, so undo is no longer used and a failing step adds a warning
  // instead of returning. A profile that stays without an error (a false result) is reported as
  // kept too, just without a reason.
  auto removed = remove_risk_profile(target, alias);
  if (!removed) {
    outcome.risk_profile_kept = true;
    outcome.warnings.push_back(fmt::format("risk_profile_kept:{}:{}", alias, fmt_config_edit_error(removed.error())));
  } else if (!*removed) {
    outcome.risk_profile_kept = true;
    outcome.warnings.push_back("risk_profile_kept:" + alias);
  }
  // Finds the new quarantine entry from the command's output and the listing taken before it. It
  // may find none, and the steps below must allow for that.
  const auto quarantined = locate_quarantined_workspace(c, alias, *out, before);
  const fs::path folder = c / "agents" / alias;
  if (keep_workspace && !quarantined) {
    outcome.warnings.push_back("workspace_restore_failed:找不到隔离目录");
    outcome.workspace_kept = true;
  } else if (keep_workspace) {
    auto restored = restore_workspace_from_quarantine(c, alias, *quarantined);
    if (!restored) {
      outcome.warnings.push_back("workspace_restore_failed:" + restored.error());
    } else {
      outcome.workspace_kept = true;
      // The restore went through but reported false; the page is told with a separate warning.
      if (!*restored) outcome.warnings.push_back("workspace_restore_empty");
    }
  } else {
    auto gone = remove_agent_folder(c, folder);
    if (!gone) {
      outcome.workspace_kept = true;
      outcome.warnings.push_back("workspace_kept:" + gone.error());
    } else if (!*gone) {
      // No error, yet the folder was not removed: flagged as kept, without a warning.
      outcome.workspace_kept = true;
    }
  }
  bool purged = false;
  if (purge_quarantine && quarantined) {
    auto p = purge_quarantine_entry(c, *quarantined);
    if (!p) {
      outcome.warnings.push_back("quarantine_purge_failed:" + p.error());
    } else {
      purged = true;
    }
  }
  if (!purge_quarantine) outcome.quarantined_at = quarantined;
  if (auto migrate = run_brindlex_subcommand(target, "config migrate", {"config", "migrate"}); !migrate) {
    outcome.warnings.push_back("migrate_failed:" + fmt_config_write_error(migrate.error()));
  }
  // Judges the real configuration after the same detach, delete, profile removal and migration as
  // in the rehearsal.
  auto verdict = validate_gateway_config(target);
  if (verdict.kind == ConfigValidation::Kind::Valid) return {};

  // The copy check passed, so this is the daemon disagreeing with itself; undo what can be
  // undone: the file, and the agent's folder when it is still in the quarantine.
  bool restored = put_back_config_snapshot(c, snapshot, kLog, "delete");
  std::error_code ec;
  // The folder is moved back only if the entry still exists and nothing occupies its place, so a
  // workspace already restored is not touched.
  if (quarantined && !purged && !fs::exists(folder, ec)) fs::rename(*quarantined, folder, ec);
  // RollbackFailed tells the caller that config.toml is still in its changed state; the other
  // error says it was put back.
  if (!restored) {
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::RollbackFailed,
                            fmt::format("删除后配置校验失败，且 config.toml 未能回滚：{}", validation_text(verdict))));
  }
  return std::unexpected(
      ConfigEditError::cli(fmt::format("删除后配置校验失败（已回滚 config.toml）：{}", validation_text(verdict))));
}

// The answer names the agent it was asked about beside what the removal did.
struct DeleteAnswer {
  // Both members borrow from the caller, so an answer must not outlive the alias and outcome it
  // was made from. agent_delete_result_json uses it as a temporary within one expression.
  std::string_view alias;
  const AgentDeleteOutcome& outcome;
};
constexpr core::JsonRecord kDeleteAnswerJson{
    core::Field{"alias", [](const DeleteAnswer& a) { return std::string(a.alias); }},
    core::Field{"sessionsDeleted", [](const DeleteAnswer& a) { return a.outcome.sessions_deleted; }},
    core::Field{"riskProfileKept", [](const DeleteAnswer& a) { return a.outcome.risk_profile_kept; }},
    core::Field{"workspaceKept", [](const DeleteAnswer& a) { return a.outcome.workspace_kept; }},
    core::Field{"quarantinedAt", [](const DeleteAnswer& a) -> const auto& { return a.outcome.quarantined_at; }},
    core::Field{"warnings", [](const DeleteAnswer& a) -> const auto& { return a.outcome.warnings; }},
};

}  // namespace

core::OrderedJson agent_delete_result_json(std::string_view alias, const AgentDeleteOutcome& o) {
  return kDeleteAnswerJson.of(DeleteAnswer{alias, o});
}

std::expected<AgentDeleteOutcome, ConfigEditError> delete_agent(const CliTarget& target, std::string_view alias_view,
                                                                bool keep_workspace, bool purge_quarantine,
                                                                const DaemonControl& daemon) {
  const std::string alias(alias_view);
  OSTREL_CHECK(validate_alias(alias));
  const std::optional<std::string> token = daemon.token();
  // The session calls need both a port and a token, so lacking either counts as not running: no
  // sessions are deleted, and the daemon is neither stopped nor restarted here.
  const bool running = daemon.port() != 0 && token.has_value();

  auto lock = acquire_edit_lock(target.config_dir);
  if (!lock) return std::unexpected(lock.error());
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  if (std::find(agents->begin(), agents->end(), alias) == agents->end()) {
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::NotFound, alias));
  }
  // Must come before the sessions are deleted, because that cannot be rolled back. A refusal at
  // this point has changed nothing.
  OSTREL_CHECK(dry_run(target, alias));

  AgentDeleteOutcome outcome;
  if (running) {
    delete_sessions(daemon, *token, alias, outcome);
    OSTREL_CHECK(stop_daemon_for_edit(daemon, fmt::format("删除 {} ", alias)));
  }
  // The result is kept rather than returned at once, because the daemon has to be restarted on
  // failure as well.
  auto removed = remove_agent(target, alias, keep_workspace, purge_quarantine, outcome);
  // The start edits the configuration itself (on threads of its own): let it.
  release_write_lock(*lock);
  if (!running) {
    if (!removed) return std::unexpected(removed.error());
    return outcome;
  }
  auto restarted = daemon.restart();
  // The removal error takes precedence; a restart that fails on top of it is only logged.
  if (!removed) {
    if (!restarted) log::warn(kLog, "delete: 失败后重启网关也失败：{}", restarted.error());
    return std::unexpected(removed.error());
  }
  if (!restarted) {
    // The agent is already deleted when this error is returned, which is why the message says so
    // and asks for a manual restart instead of a retry.
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::GatewayRunning,
                            fmt::format("已删除 {}，但网关重启失败：{}。请手动重启应用。", alias, restarted.error())));
  }
  log::info(kLog, "W30d: 删除 agent 后网关已重启 alias={} port={}", alias, daemon.port());
  outcome.gateway_restarted = true;
  return outcome;
}

}  // namespace ostrel::brindlex
