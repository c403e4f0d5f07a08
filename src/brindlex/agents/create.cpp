/*
 * Creates an agent by running a fixed series of CLI, configuration and file stages, and undoes
 * them if one fails. create_agent checks the alias, takes the edit lock, snapshots the
 * configuration and runs the stages; the first error goes to rollback_failed_create, which puts
 * the snapshot back and decides which error the caller sees. The lock is held from before the
 * snapshot until the return, so the rollback does not overwrite another edit made under that lock.
 * create_agent_with_daemon wraps all this in a stop and restart of a running daemon.
 */
#include "brindlex/agents/create.h"

#include "brindlex/config/alias.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/risk_defaults.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/providers/provider.h"
#include "brindlex/workspace/workspace_seed.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/toml.h"
#include "core/try.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::create";
using Clock = std::chrono::steady_clock;

// Separates a command that could not be run from one that ran and reported failure. For the
// second, the reason is stderr, or stdout when stderr is blank, and it passes through
// mask_cli_text before it enters the message.
std::expected<void, ConfigEditError> run_stage_command(const CliTarget& target, std::string_view label,
                                                       const std::vector<std::string>& args) {
  auto run = run_brindlex_subcommand(target, label, args);
  if (!run) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(run.error())));
  if (!run->success) {
    auto err = core::trim(run->err);
    auto reason = err.empty() ? core::trim(run->out) : err;
    return std::unexpected(ConfigEditError::cli(fmt::format("{} 失败：{}", label, mask_cli_text(reason))));
  }
  return {};
}

// Seeds the workspace in layers: the identity file, the base files that are missing, then the
// supervisor or the worker variant. The identity file is written afresh, while base files already
// present are kept.
std::expected<void, ConfigEditError> write_identity_stage(const CliTarget& target, std::string_view alias,
                                                          bool worker) {
  const fs::path identity = agent_identity_path(target.config_dir, alias);
  const fs::path workspace = identity.parent_path();
  std::error_code ec;
  fs::create_directories(workspace, ec);
  if (ec) return std::unexpected(create_failed_error(workspace, ec));
  // Through a temporary file and a rename: a link planted at the name is replaced, its
  // target never written.
  const std::string text =
      fmt::format("# Name: {}\n\n这是 {} 的身份文件。写在这里的内容会随每次对话注入。\n", alias, alias);
  if (auto written = core::write_file_atomic(identity, text, {.mode = 0600}); !written) {
    return std::unexpected(write_failed_error(identity, written.error().error));
  }
  // Taken before the base files are written, because afterwards nothing would be missing. The list
  // is used twice more: for the log counts and to learn whether AGENTS.md is new.
  auto missing = missing_base_seed_files(workspace);
  if (!missing) return std::unexpected(ConfigEditError::cli(missing.error()));
  if (auto base = write_base_seed_files(workspace, *missing); !base)
    return std::unexpected(ConfigEditError::cli(base.error()));
  // With two files missing this logs 2 written and 3 skipped. The subtraction is unsigned, so the
  // base set must stay at five files or this number must change with it.
  log::info(kLog, "create: workspace 骨架写入 {} 个文件（跳过已存在 {} 个）", missing->size(), 5 - missing->size());
  bool fresh_agents_md = false;
  // True only when this call has just written the base AGENTS.md. The worker text may replace that
  // one, but an AGENTS.md that was there before is left alone.
  for (const auto& f : *missing) fresh_agents_md = fresh_agents_md || f.name == "AGENTS.md";

  if (!worker) {
    auto plan = supervisor_seed_plan(workspace);
    if (!plan) return std::unexpected(ConfigEditError::cli(plan.error()));
    // An empty plan means there is nothing to write, so neither the write nor its log line
    // happens.
    if (!plan->empty()) {
      if (auto seeded = write_supervisor_seed(workspace, *plan); !seeded)
        return std::unexpected(ConfigEditError::cli(seeded.error()));
      log::info(kLog, "create: 总管版骨架已写入（版本 {}）", "supervisor-4");
    }
  } else if (fresh_agents_md) {
    fs::create_directories(workspace, ec);
    if (ec) return std::unexpected(create_failed_error(workspace, ec));
    const fs::path agents_md = workspace / "AGENTS.md";
    if (auto written = core::write_file_atomic(agents_md, worker_agents_md(), {.mode = 0600}); !written) {
      return std::unexpected(write_failed_error(agents_md, written.error().error));
    }
    log::info(kLog, "create: 工人版 AGENTS.md 已写入");
  }
  return {};
}

// CheckFailed means the configuration could not be checked at all, so it reports the code and
// message instead of a list of problems. Either outcome fails the stage and leads to the rollback.
std::expected<void, ConfigEditError> validate_stage(const CliTarget& target) {
  auto verdict = validate_gateway_config(target);
  if (verdict.kind == ConfigValidation::Kind::Valid) return {};
  if (verdict.kind == ConfigValidation::Kind::CheckFailed) {
    return std::unexpected(
        ConfigEditError::cli(fmt::format("无法读取 Brindlex 配置（{}）：{}", verdict.code, verdict.message)));
  }
  // Joins the problems into one line, such as "key1：text1；key2：text2", with the separator only
  // between entries.
  std::string joined;
  for (const auto& p : verdict.problems) {
    if (!joined.empty()) joined += "；";
    joined += fmt::format("{}：{}", p.key, p.message);
  }
  return std::unexpected(
      ConfigEditError::cli(fmt::format("创建后校验未通过（{} 处）：{}", verdict.problems.size(), joined)));
}

// Runs the stages in table order and stops at the first failure. The order matters: the agent is
// created before its keys are set, its risk profile is initialised before the agent refers to it,
// and validation comes last so that it sees every change. Only finished stages get a timing in
// steps.
std::expected<void, ConfigEditError> run_create_stages(const CliTarget& target, const std::string& alias,
                                                       const std::optional<std::string>& provider_ref, bool worker,
                                                       std::vector<StageTiming>& steps) {
  using Result = std::expected<void, ConfigEditError>;
  struct Stage {
    std::string_view label;
    bool runs;
    std::function<Result()> body;
  };
  // The stage bodies capture these strings and the provider reference by reference. That holds
  // because the stages all run before this function returns; a body must not be kept for later.
  const std::string a = "agents." + alias;
  const std::string g = "peer_groups." + peer_group_of(alias);
  std::optional<std::string> reference = provider_ref;
  // An explicit provider wins over the default. When neither exists the model_provider stage is
  // skipped and the creation still goes on.
  if (!reference) reference = resolve_default_provider(target);
  // Each runs flag is computed while this table is built, before the first stage has changed
  // anything. A stage therefore cannot switch a later one on or off.
  const std::vector<Stage> stages = {
      {"agents create", true, [&] { return run_stage_command(target, "agents create", {"agents", "create", alias}); }},
      {"init risk_profile", true,
       [&] {
         return run_stage_command(target, "config init", {"config", "init", "risk_profiles." + alias, "--json"});
       }},
      {"default risk profile (full)", true, [&] { return set_full_risk_profile(target, alias); }},
      {"set risk_profile", true, [&] { return config_set_for_edit(target, a + ".risk_profile", alias); }},
      {"set runtime_profile", true, [&] { return config_set_for_edit(target, a + ".runtime_profile", "default"); }},
      {"set skill_bundles", true,
       [&] { return config_set_for_edit(target, a + ".skill_bundles", format_string_list({"official"})); }},
      {"set mcp_bundles", alias == kMainAgent && config_has_browser_bundle(target.config_dir),
       [&] { return config_set_for_edit(target, a + ".mcp_bundles", format_string_list({"ostrel-browser"})); }},
      {"set channels", true,
       [&] { return config_set_for_edit(target, a + ".channels", format_string_list({std::string(kPeerChannel)})); }},
      {"set peer_group", alias != kMainAgent,
       [&]() -> Result {
         // The group for a new agent "dev" lists the main agent and "dev". The main agent itself
         // gets no group, since this stage is skipped for it.
         if (auto c = config_set_for_edit(target, g + ".channel", std::string(kPeerChannel)); !c) return c;
         return config_set_for_edit(target, g + ".agents", format_string_list({std::string(kMainAgent), alias}));
       }},
      {"allow peer tool", true,
       [&] {
         return config_set_for_edit(target, "risk_profiles." + alias + ".auto_approve",
                                    format_string_list({std::string(kPeerTool)}));
       }},
      {"set model_provider", reference.has_value(),
       [&] { return config_set_for_edit(target, a + ".model_provider", *reference); }},
      {"identity", true, [&] { return write_identity_stage(target, alias, worker); }},
      {"validate", true, [&] { return validate_stage(target); }},
  };
  for (const auto& stage : stages) {
    if (!stage.runs) continue;
    const auto start = Clock::now();
    if (auto done = stage.body(); !done) return done;
    steps.push_back({std::string(stage.label), core::ms_since(start)});
  }
  return {};
}

// Returns the original error when the configuration is back as it was, and RollbackFailed with
// that error inside the text when it is not. The caller can thus tell a creation that was undone
// from one that left the configuration changed.
ConfigEditError rollback_failed_create(const CliTarget& target, const std::string& alias,
                                       const std::optional<std::string>& snapshot, const fs::path& identity,
                                       ConfigEditError error) {
  (void)run_brindlex_subcommand(target, "agents delete", {"agents", "delete", alias, "--yes"});
  bool restored = put_back_config_snapshot(target.config_dir, snapshot, kLog, "create");
  std::error_code ec;
  fs::remove(identity, ec);
  fs::remove(identity.parent_path(), ec);  // only when empty
  if (restored) return error;
  return ConfigEditError::of(ConfigEditError::Kind::RollbackFailed,
                             fmt::format("创建 {} 失败（{}），且配置未能恢复：config.toml 与快照仍不一致", alias,
                                         fmt_config_edit_error(error)));
}

}  // namespace

fs::path agent_identity_path(const fs::path& config_dir, std::string_view alias) {
  return config_dir / "agents" / std::string(alias) / "workspace" / "IDENTITY.md";
}

ConfigEditError create_failed_error(const fs::path& path, const std::error_code& error) {
  return ConfigEditError::cli(fmt::format("创建 {} 失败：{}", display_path(path), error.message()));
}

ConfigEditError write_failed_error(const fs::path& path, const std::error_code& error) {
  return ConfigEditError::cli(fmt::format("写入 {} 失败：{}", display_path(path), error.message()));
}

// A configuration that cannot be parsed counts as having no browser bundle, so the mcp_bundles
// stage is skipped instead of failing the creation.
bool config_has_browser_bundle(const fs::path& config_dir) {
  auto doc = core::parse_toml_file(config_dir / "config.toml");
  return doc && doc->is_table({"mcp_bundles", "ostrel-browser"});
}

std::expected<CreatedAgent, ConfigEditError> create_agent(const CliTarget& target, std::string_view alias_view,
                                                          const std::optional<std::string>& provider_ref, bool worker) {
  const std::string alias(alias_view);
  OSTREL_CHECK(validate_alias(alias));
  // The alias later becomes part of a longer peer group name, so it is held to a shorter limit
  // than that name.
  if (alias.size() > kCreateAliasMaxLen) {
    return std::unexpected(ConfigEditError::cli(
        fmt::format("名称过长：别名最多 {} 个字符（加上组前缀 {} 后不能超过 {}）", kCreateAliasMaxLen, "hub_", 64)));
  }
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  for (const auto& listed : *agents) {
    if (listed == alias) return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::AliasExists, alias));
  }
  auto lock = acquire_edit_lock(target.config_dir);
  if (!lock) return std::unexpected(lock.error());
  // Taken under the lock and before the default task limits are filled in, so a rollback after a
  // failed stage also takes those limits back.
  const auto snapshot = read_config_snapshot(target.config_dir);
  if (auto limits = ensure_default_task_limits(target); !limits) {
    return std::unexpected(ConfigEditError::cli(fmt::format("补齐默认任务上限失败：{}", limits.error())));
  }
  // The total covers the stages alone, not the wait for the lock or the task limits.
  const auto start = Clock::now();
  CreatedAgent created{alias, agent_identity_path(target.config_dir, alias), 0, {}};
  if (auto stages = run_create_stages(target, alias, provider_ref, worker, created.steps); !stages) {
    return std::unexpected(rollback_failed_create(target, alias, snapshot, created.identity_path, stages.error()));
  }
  created.total_ms = core::ms_since(start);
  // Builds text such as [("agents create", 120), ("validate", 45)] for the log, with times in
  // milliseconds.
  std::string steps = "[";
  for (std::size_t i = 0; i < created.steps.size(); ++i) {
    steps += fmt::format("{}(\"{}\", {})", i ? ", " : "", created.steps[i].label, created.steps[i].ms);
  }
  steps += "]";
  log::info(kLog, "agent 创建完成（逐阶段耗时） alias={} total_ms={} steps={}", alias, created.total_ms, steps);
  return created;
}

std::expected<CreatedAgent, ConfigEditError> create_agent_with_daemon(const CliTarget& target, std::string_view alias,
                                                                      const std::optional<std::string>& provider_ref,
                                                                      bool worker, const DaemonControl& daemon) {
  // The daemon refuses agent changes while it runs: stop it for the edit, start it again after.
  const bool running = daemon.port() != 0;
  // The state is read once, before the stop, because it also decides on the restart. If the stop
  // fails, the call returns that error and creates nothing.
  if (running) {
    OSTREL_CHECK(stop_daemon_for_edit(daemon, "创建"));
  }
  auto made = create_agent(target, alias, provider_ref, worker);
  // Runs whether the creation succeeded or not, so a failure does not leave the daemon down. The
  // restart's own result is dropped: the caller gets the outcome of the creation alone. A daemon
  // that was not running stays stopped.
  if (running) (void)daemon.restart();
  return made;
}

}  // namespace ostrel::brindlex
