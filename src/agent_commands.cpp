#include "agent_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

#include "brindlex/agents.h"
#include "brindlex/config_cli.h"
#include "brindlex/create.h"
#include "brindlex/delete.h"
#include "brindlex/pending.h"
#include "brindlex/rename.h"
#include "brindlex/runtime.h"
#include "brindlex/firstrun.h"
#include "brindlex/provider.h"
#include "brindlex/runtime_facts.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "events.h"
#include "gateway/runtime_ensure.h"
#include "setup.h"

namespace ostrel::app {

namespace bx = ostrel::brindlex;
namespace fr = ostrel::brindlex::firstrun;

namespace {

constexpr std::string_view kStatusLog = "ostrelai_lib::firstrun_status";

core::Json to_json(const core::OrderedJson& value) { return core::Json::parse(core::to_compact(value)); }

std::string debug_path(const std::optional<std::filesystem::path>& p) {
  return p ? fmt::format("Some({})", core::quote_debug(p->string())) : std::string("None");
}

std::string debug_text(const std::optional<std::string>& t) {
  return t ? fmt::format("Some({})", core::quote_debug(*t)) : std::string("None");
}

void answer_status(const shell::Invocation& inv, const fr::FirstrunStatus& status) {
  inv.resolve(core::Json::parse(fr::write_firstrun_status(status)));
}

void log_status(const fr::FirstrunStatus& s) {
  log::info(kStatusLog, "firstrun_status: state={} key_url={} needs_key_reason={} runtime_reason={}", s.state, s.key_url,
            core::quote_debug(s.needs_key_reason), debug_text(s.runtime_reason));
  for (const auto& step : s.steps) {
    log::info(kStatusLog, "firstrun_status: step {} state={} detail={}", step.id, step.state, step.detail);
  }
}

std::expected<std::uint16_t, std::string> start_daemon() { return gateway::ensure_gateway_running(); }

// A blocking job that threw is answered with `prefix` and the fault's text.
template <typename F>
core::Task<std::expected<std::invoke_result_t<F>, std::string>> guarded(F f) {
  using R = std::invoke_result_t<F>;
  try {
    R result = co_await core::run_blocking(std::move(f));
    co_return std::expected<R, std::string>(std::move(result));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown fault"));
  }
}

void ensure_hooks() {
  if (bx::agents_changed_hook_installed()) return;
  if (auto app = application()) install_agent_event_hooks(*app);
}

std::expected<bx::CliTarget, bx::ProviderError> provider_target() {
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return std::unexpected(bx::provider_error_from_config(target.error()));
  return std::move(*target);
}

void reject_provider(const shell::Invocation& inv, const bx::ProviderError& e) { inv.reject(to_json(bx::provider_error_json(e))); }

bx::ProviderError task_failed(const std::string& fault) {
  return bx::ProviderError::of(bx::ProviderError::Kind::Cli, fmt::format("任务失败：{}", fault));
}

template <typename T>
void answer_providers(const shell::Invocation& inv,
                      const std::expected<std::expected<T, bx::ProviderError>, std::string>& outcome) {
  if (!outcome) return reject_provider(inv, task_failed(outcome.error()));
  if (!*outcome) return reject_provider(inv, outcome->error());
  if constexpr (std::is_same_v<T, bx::ProviderCreateOutcome>) {
    inv.resolve(to_json(bx::provider_create_outcome_json(**outcome)));
  } else {
    inv.resolve(to_json(bx::provider_summaries_json(**outcome)));
  }
}

// The first-run tail: the answer for `state`, starting the daemon when it is ready.
core::Task<void> finish(shell::Invocation inv, std::filesystem::path root, std::optional<std::filesystem::path> resource,
                        std::filesystem::path binary, fr::ConfigState state) {
  auto status = co_await guarded(
      [=] { return fr::finish_firstrun_answer(root, resource, binary, state, start_daemon); });
  if (!status) co_return inv.reject(fmt::format("任务失败：{}", status.error()));
  answer_status(inv, *status);
}

void reject_edit(const shell::Invocation& inv, const bx::ConfigEditError& e) { inv.reject(to_json(bx::config_edit_error_json(e))); }

bx::ConfigEditError edit_task_failed(const std::string& fault) { return bx::ConfigEditError::cli(fmt::format("任务失败：{}", fault)); }

// The list after an agent edit; also tells the page through `agents:changed`.
std::expected<core::OrderedJson, bx::ConfigEditError> agents_after(const bx::CliTarget& target) {
  auto list = bx::collect_agent_summaries(target);
  if (!list) return std::unexpected(list.error());
  return bx::agent_summaries_json(*list);
}

std::atomic<bool> g_creating{false};

}  // namespace

void install_agent_event_hooks(const shell::AppHandle& app) {
  auto emitter = make_agents_changed_emitter([app](std::string event, core::Json payload) { app.emit(std::move(event), std::move(payload)); });
  bx::install_agents_changed_hook(std::move(emitter));
}

core::Task<void> cmd_firstrun_status(shell::Invocation inv) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  log::info(kStatusLog, "firstrun_status: resource_dir={} app_dir={}", debug_path(resource), root.string());
  auto status = co_await guarded([=] { return fr::firstrun_compute_status(root, resource, std::nullopt); });
  if (!status) co_return inv.reject(fmt::format("任务失败：{}", status.error()));
  log_status(*status);
  answer_status(inv, *status);
}

core::Task<void> cmd_firstrun_retry(shell::Invocation inv) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  auto status = co_await guarded([=] { return fr::firstrun_retry(root, resource); });
  if (!status) co_return inv.reject(fmt::format("任务失败：{}", status.error()));
  if (!*status) co_return inv.reject(status->error());
  answer_status(inv, **status);
}

core::Task<void> cmd_firstrun_provision(shell::Invocation inv) {
  auto family = inv.required<std::string>("family");
  if (!family) co_return inv.reject(family.error());
  auto model = inv.required<std::string>("model");
  if (!model) co_return inv.reject(model.error());
  auto base_url = inv.required<std::string>("baseUrl");
  if (!base_url) co_return inv.reject(base_url.error());
  auto key = inv.required<std::string>("key");
  if (!key) co_return inv.reject(key.error());
  auto context_window = inv.optional<std::uint64_t>("contextWindow");
  if (!context_window) co_return inv.reject(context_window.error());
  auto max_tokens = inv.optional<std::uint64_t>("maxTokens");
  if (!max_tokens) co_return inv.reject(max_tokens.error());

  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  auto binary = co_await guarded([=] { return fr::locate_binary_now(resource, root); });
  if (!binary) co_return inv.reject(fmt::format("首启配置任务没能完成：{}", binary.error()));
  if (!*binary) co_return inv.reject(binary->error());

  fr::ProvisionInput input{*context_window, *max_tokens, root, **binary, *family, *model, *base_url, *key};
  auto state = co_await guarded([input] { return fr::run_firstrun_provision(input); });
  if (!state) co_return inv.reject(fmt::format("首启配置任务没能完成：{}", state.error()));
  if (!*state) co_return inv.reject(state->error().text());
  co_await finish(inv, root, resource, **binary, **state);
}

core::Task<void> cmd_firstrun_submit_key(shell::Invocation inv) {
  auto key = inv.required<std::string>("key");
  if (!key) co_return inv.reject(key.error());
  auto probe = inv.optional<bool>("probe");
  if (!probe) co_return inv.reject(probe.error());

  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  auto binary = co_await guarded([=] { return fr::locate_binary_now(resource, root); });
  if (!binary) co_return inv.reject(fmt::format("提交 key 的任务没能完成：{}", binary.error()));
  if (!*binary) co_return inv.reject(binary->error());

  std::optional<std::string> base_url;
  if (probe->value_or(true)) base_url = fr::firstrun_settings().preset_base_url;
  auto state = co_await guarded([=, exe = **binary, k = *key] { return fr::run_firstrun_submit_key(root, exe, k, base_url); });
  if (!state) co_return inv.reject(fmt::format("提交 key 的任务没能完成：{}", state.error()));
  if (!*state) co_return inv.reject(state->error().text());
  co_await finish(inv, root, resource, **binary, **state);
}

core::Task<void> cmd_providers_list(shell::Invocation inv) {
  auto target = provider_target();
  if (!target) co_return reject_provider(inv, target.error());
  auto list = co_await guarded([t = *target] { return bx::load_provider_summaries(t); });
  answer_providers(inv, list);
}

core::Task<void> cmd_provider_create(shell::Invocation inv) {
  auto kind = inv.required<std::string>("kind");
  if (!kind) co_return inv.reject(kind.error());
  auto alias = inv.required<std::string>("alias");
  if (!alias) co_return inv.reject(alias.error());
  auto raw = inv.optional<core::Json>("input");
  if (!raw) co_return inv.reject(raw.error());
  auto input = bx::provider_input_from_json(raw->value_or(nullptr));
  if (!input) co_return inv.reject(inv.invalid_arg("input", input.error()));
  auto target = provider_target();
  if (!target) co_return reject_provider(inv, target.error());
  auto outcome = co_await guarded([t = *target, k = *kind, a = *alias, in = *input] {
    return bx::provider_create(t, k, a, in, start_daemon);
  });
  ensure_hooks();
  answer_providers(inv, outcome);
}

core::Task<void> cmd_provider_update(shell::Invocation inv) {
  auto reference = inv.required<std::string>("reference");
  if (!reference) co_return inv.reject(reference.error());
  auto raw = inv.optional<core::Json>("input");
  if (!raw) co_return inv.reject(raw.error());
  auto input = bx::provider_input_from_json(raw->value_or(nullptr));
  if (!input) co_return inv.reject(inv.invalid_arg("input", input.error()));
  auto target = provider_target();
  if (!target) co_return reject_provider(inv, target.error());
  auto list = co_await guarded([t = *target, r = *reference, in = *input] { return bx::provider_update(t, r, in); });
  answer_providers(inv, list);
}

core::Task<void> cmd_provider_delete(shell::Invocation inv) {
  auto reference = inv.required<std::string>("reference");
  if (!reference) co_return inv.reject(reference.error());
  auto target = provider_target();
  if (!target) co_return reject_provider(inv, target.error());
  auto list = co_await guarded([t = *target, r = *reference] { return bx::provider_delete(t, r); });
  answer_providers(inv, list);
}

core::Task<void> cmd_agents_list(shell::Invocation inv) {
  ensure_hooks();
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) co_return inv.reject(to_json(bx::config_edit_error_json(target.error())));
  auto list = co_await guarded([t = *target] { return bx::collect_agent_summaries(t); });
  if (!list) co_return inv.reject(to_json(bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", list.error())))));
  if (!*list) co_return inv.reject(to_json(bx::config_edit_error_json(list->error())));
  inv.resolve(to_json(bx::agent_summaries_json(**list)));
}

core::Task<void> cmd_pending_restart_check(shell::Invocation inv) {
  const auto root = core::data_root();
  const auto port = bx::runtime_port();
  const auto token = bx::gateway_token();
  auto report = co_await guarded([=] { return bx::pending_config_report(root, port, token); });
  if (!report) co_return inv.reject(fmt::format("任务失败：{}", report.error()));
  if (!*report) co_return inv.reject(report->error());
  inv.resolve(to_json(bx::pending_report_json(**report)));
}

core::Task<void> cmd_agents_set_model(shell::Invocation inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) co_return inv.reject(alias.error());
  auto reference = inv.required<std::string>("providerRef");
  if (!reference) co_return inv.reject(reference.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) co_return inv.reject(to_json(bx::config_edit_error_json(target.error())));
  auto done = co_await guarded([t = *target, a = *alias, r = *reference] {
    auto set = bx::agents_set_model(t, a, r);
    return set ? std::optional<bx::ConfigEditError>() : std::optional<bx::ConfigEditError>(set.error());
  });
  if (!done) co_return inv.reject(to_json(bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", done.error())))));
  if (*done) co_return inv.reject(to_json(bx::config_edit_error_json(**done)));
  inv.resolve(nullptr);
}

core::Task<void> cmd_agents_create_with_refresh(shell::Invocation inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) co_return inv.reject(alias.error());
  auto provider = inv.optional<std::string>("modelProvider");
  if (!provider) co_return inv.reject(provider.error());
  auto role = inv.optional<std::string>("role");
  if (!role) co_return inv.reject(role.error());
  const std::string r = role->value_or("");
  if (!r.empty() && r != "worker" && r != "supervisor") {
    co_return inv.reject(fmt::format("未知的角色「{}」，只认 supervisor / worker", r));
  }
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) co_return reject_edit(inv, target.error());
  if (g_creating.exchange(true)) co_return inv.reject("另一个机器人正在创建中，请稍候再试。");
  ensure_hooks();
  std::optional<std::string> reference;
  if (*provider && !core::trim(**provider).empty()) reference = **provider;
  auto created = co_await guarded([t = *target, a = *alias, reference, worker = r != "supervisor"] {
    // The daemon refuses agent changes while it runs: stop it for the edit, start it again after.
    auto daemon = bx::supervised_daemon();
    const bool running = daemon.port() != 0;
    if (running) {
      if (auto stopped = daemon.stop(); !stopped) {
        return std::expected<core::OrderedJson, bx::ConfigEditError>(std::unexpected(bx::ConfigEditError::of(
            bx::ConfigEditError::Kind::GatewayRunning, fmt::format("创建需要先停网关，但停止失败：{}", stopped.error()))));
      }
    }
    auto made = bx::create_agent(t, a, reference, worker);
    if (running) (void)daemon.restart();
    if (!made) return std::expected<core::OrderedJson, bx::ConfigEditError>(std::unexpected(made.error()));
    auto agents = agents_after(t);
    if (!agents) return agents;
    core::OrderedJson out;
    out["alias"] = made->alias;
    out["identityPath"] = made->identity_path.string();
    out["agents"] = std::move(*agents);
    return std::expected<core::OrderedJson, bx::ConfigEditError>(std::move(out));
  });
  g_creating = false;
  if (!created) co_return reject_edit(inv, edit_task_failed(created.error()));
  if (!*created) co_return reject_edit(inv, created->error());
  inv.resolve(to_json(**created));
}

core::Task<void> cmd_agents_rename_with_refresh(shell::Invocation inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) co_return inv.reject(alias.error());
  auto new_alias = inv.required<std::string>("newAlias");
  if (!new_alias) co_return inv.reject(new_alias.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) co_return reject_edit(inv, target.error());
  ensure_hooks();
  auto answer = co_await guarded([t = *target, a = *alias, n = *new_alias]() -> std::expected<core::OrderedJson, bx::ConfigEditError> {
    auto outcome = bx::rename_agent(t, a, n, bx::supervised_daemon());
    if (!outcome) return std::unexpected(outcome.error());
    auto agents = agents_after(t);
    if (!agents) return std::unexpected(agents.error());
    core::OrderedJson out;
    out["result"] = bx::rename_outcome_json(*outcome);
    out["agents"] = std::move(*agents);
    return out;
  });
  if (!answer) co_return reject_edit(inv, edit_task_failed(answer.error()));
  if (!*answer) co_return reject_edit(inv, answer->error());
  inv.resolve(to_json(**answer));
}

core::Task<void> cmd_agents_delete_with_refresh(shell::Invocation inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) co_return inv.reject(alias.error());
  auto keep = inv.required<bool>("keepWorkspace");
  if (!keep) co_return inv.reject(keep.error());
  auto purge = inv.required<bool>("purgeQuarantine");
  if (!purge) co_return inv.reject(purge.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) co_return reject_edit(inv, target.error());
  ensure_hooks();
  auto answer = co_await guarded(
      [t = *target, a = *alias, k = *keep, p = *purge]() -> std::expected<core::OrderedJson, bx::ConfigEditError> {
        auto outcome = bx::delete_agent(t, a, k, p, bx::supervised_daemon());
        if (!outcome) return std::unexpected(outcome.error());
        auto agents = agents_after(t);
        if (!agents) return std::unexpected(agents.error());
        core::OrderedJson out;
        out["result"] = bx::agent_delete_result_json(a, *outcome);
        out["agents"] = std::move(*agents);
        out["gatewayRestarted"] = outcome->gateway_restarted;
        return out;
      });
  if (!answer) co_return reject_edit(inv, edit_task_failed(answer.error()));
  if (!*answer) co_return reject_edit(inv, answer->error());
  inv.resolve(to_json(**answer));
}

}  // namespace ostrel::app
