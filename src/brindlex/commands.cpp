#include "brindlex/commands.h"

#include <atomic>
#include <fmt/format.h>

#include "brindlex/agents.h"
#include "brindlex/brindlex.h"
#include "brindlex/config_cli.h"
#include "brindlex/create.h"
#include "brindlex/delete.h"
#include "brindlex/error_kind.h"
#include "brindlex/firstrun.h"
#include "brindlex/pending.h"
#include "brindlex/provider.h"
#include "brindlex/rename.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "events.h"
#include "gateway/gateway.h"

namespace ostrel::brindlex {

namespace bx = ostrel::brindlex;
namespace fr = ostrel::brindlex::firstrun;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStatusLog = "ostrelai_lib::firstrun_status";

Daemon& daemon(const shell::Invocation& inv) { return daemon_of(inv.app()); }

shell::Answer status_answer(const fr::FirstrunStatus& status) { return core::Json::parse(fr::write_firstrun_status(status)); }

void log_status(const fr::FirstrunStatus& s) {
  log::info(kStatusLog, "firstrun_status: state={} key_url={} needs_key_reason={} runtime_reason={}", s.state, s.key_url,
            core::quote_debug(s.needs_key_reason), core::debug_option_quoted(s.runtime_reason));
  for (const auto& step : s.steps) {
    log::info(kStatusLog, "firstrun_status: step {} state={} detail={}", step.id, step.state, step.detail);
  }
}

// The start a first-run step or a provider edit asks for.
auto daemon_start(Daemon& d, std::optional<fs::path> resource) {
  return [&d, resource = std::move(resource)] { return d.start(resource); };
}

void ensure_hooks(const shell::Invocation& inv) {
  if (bx::agents_changed_hook_installed()) return;
  if (const shell::AppHandle* app = inv.app()) install_agent_event_hooks(*app);
}

shell::Outcome provider_refusal(const bx::ProviderError& e) {
  return std::unexpected(shell::PageError::ordered(bx::provider_error_json(e)));
}
shell::Outcome edit_refusal(const bx::ConfigEditError& e) {
  return std::unexpected(shell::PageError::ordered(bx::config_edit_error_json(e)));
}

std::expected<bx::CliTarget, bx::ProviderError> provider_target(const Daemon& d) {
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return std::unexpected(bx::provider_error_from_config(target.error()));
  return std::move(*target);
}

shell::Outcome providers_answer(const std::expected<std::vector<bx::ProviderSummary>, bx::ProviderError>& list) {
  if (!list) return provider_refusal(list.error());
  return shell::Answer::ordered(bx::provider_summaries_json(*list));
}

// The list after an agent edit; also tells the page through `agents:changed`.
std::expected<core::OrderedJson, bx::ConfigEditError> agents_after(const bx::CliTarget& target) {
  auto list = bx::collect_agent_summaries(target);
  if (!list) return std::unexpected(list.error());
  return bx::agent_summaries_json(*list);
}

// The first-run tail: the answer for `state`, the daemon started when it is ready.
shell::Outcome finish(Daemon& d, const fs::path& root, const std::optional<fs::path>& resource, const fs::path& binary,
                      const std::expected<fr::ConfigState, fr::FirstrunError>& state) {
  if (!state) return std::unexpected(shell::PageError(state.error().text()));
  return status_answer(fr::finish_firstrun_answer(root, resource, binary, *state, daemon_start(d, resource)));
}

shell::Outcome run_info_answer(const std::expected<RuntimeRunInfo, std::string>& result) {
  if (!result) return std::unexpected(shell::PageError(result.error()));
  return shell::Answer::ordered(runtime_run_info_json(*result));
}

std::atomic<bool> g_creating{false};

}  // namespace

void install_agent_event_hooks(const shell::AppHandle& app) {
  auto emitter = app::make_agents_changed_emitter([app](std::string event, core::Json payload) { app.emit(std::move(event), std::move(payload)); });
  bx::install_agents_changed_hook(std::move(emitter));
}

shell::PageError provider_fault(std::string_view what) {
  return shell::PageError::ordered(
      bx::provider_error_json(bx::ProviderError::of(bx::ProviderError::Kind::Cli, fmt::format("任务失败：{}", what))));
}

shell::PageError edit_fault(std::string_view what) {
  return shell::PageError::ordered(bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", what))));
}

shell::PageError provision_fault(std::string_view what) { return shell::PageError(fmt::format("首启配置任务没能完成：{}", what)); }

shell::PageError submit_key_fault(std::string_view what) { return shell::PageError(fmt::format("提交 key 的任务没能完成：{}", what)); }

shell::Outcome cmd_firstrun_status(const shell::Invocation&) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  log::info(kStatusLog, "firstrun_status: resource_dir={} app_dir={}", core::debug_option_quoted(resource ? std::optional<std::string>(resource->string()) : std::nullopt), root.string());
  auto status = fr::firstrun_compute_status(root, resource, std::nullopt);
  log_status(status);
  return status_answer(status);
}

shell::Outcome cmd_firstrun_retry(const shell::Invocation&) {
  auto status = fr::firstrun_retry(core::data_root(), gateway::program_resource_dir());
  if (!status) return std::unexpected(shell::PageError(status.error()));
  return status_answer(*status);
}

shell::Outcome cmd_firstrun_provision(const shell::Invocation& inv, std::string family, std::string model,
                                      std::string base_url, std::string key, std::optional<std::uint64_t> context_window,
                                      std::optional<std::uint64_t> max_tokens) {
  const auto resource = gateway::program_resource_dir();
  fr::ProvisionInput input{context_window, max_tokens, core::data_root(), {}, std::move(family), std::move(model),
                           std::move(base_url), std::move(key)};
  auto binary = fr::locate_binary_now(resource, input.data_root);
  if (!binary) return std::unexpected(shell::PageError(binary.error()));
  input.binary = *binary;
  return finish(daemon(inv), input.data_root, resource, input.binary, fr::run_firstrun_provision(input));
}

shell::Outcome cmd_firstrun_submit_key(const shell::Invocation& inv, std::string key, std::optional<bool> probe) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  std::optional<std::string> base_url;
  if (probe.value_or(true)) base_url = fr::firstrun_settings().preset_base_url;
  auto binary = fr::locate_binary_now(resource, root);
  if (!binary) return std::unexpected(shell::PageError(binary.error()));
  return finish(daemon(inv), root, resource, *binary, fr::run_firstrun_submit_key(root, *binary, key, base_url));
}

shell::Outcome cmd_providers_list(const shell::Invocation& inv) {
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  return providers_answer(bx::load_provider_summaries(*target));
}

shell::Outcome cmd_provider_create(const shell::Invocation& inv, std::string kind, std::string alias,
                                   std::optional<core::Json> raw) {
  auto input = bx::provider_input_from_json(raw.value_or(nullptr));
  if (!input) return std::unexpected(shell::PageError(inv.invalid_arg("input", input.error())));
  Daemon& d = daemon(inv);
  auto target = provider_target(d);
  if (!target) return provider_refusal(target.error());
  ensure_hooks(inv);
  auto outcome = bx::provider_create(*target, kind, alias, *input, daemon_start(d, gateway::program_resource_dir()));
  if (!outcome) return provider_refusal(outcome.error());
  return shell::Answer::ordered(bx::provider_create_outcome_json(*outcome));
}

shell::Outcome cmd_provider_update(const shell::Invocation& inv, std::string reference, std::optional<core::Json> raw) {
  auto input = bx::provider_input_from_json(raw.value_or(nullptr));
  if (!input) return std::unexpected(shell::PageError(inv.invalid_arg("input", input.error())));
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  return providers_answer(bx::provider_update(*target, reference, *input));
}

shell::Outcome cmd_provider_delete(const shell::Invocation& inv, std::string reference) {
  auto target = provider_target(daemon(inv));
  if (!target) return provider_refusal(target.error());
  return providers_answer(bx::provider_delete(*target, reference));
}

shell::Outcome cmd_agents_list(const shell::Invocation& inv) {
  ensure_hooks(inv);
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto list = agents_after(*target);
  if (!list) return edit_refusal(list.error());
  return shell::Answer::ordered(*list);
}

shell::Outcome cmd_pending_restart_check(const shell::Invocation& inv) {
  auto endpoint = daemon(inv).endpoint().value_or(GatewayEndpoint{});
  auto report = bx::pending_config_report(core::data_root(), endpoint.port, endpoint.token);
  if (!report) return std::unexpected(shell::PageError(report.error()));
  return shell::Answer::ordered(bx::pending_report_json(*report));
}

shell::Outcome cmd_agents_set_model(const shell::Invocation& inv, std::string alias, std::string provider_ref) {
  auto target = bx::require_cli_target(daemon(inv).edit_facts());
  if (!target) return edit_refusal(target.error());
  auto set = bx::agents_set_model(*target, alias, provider_ref);
  if (!set) return edit_refusal(set.error());
  return nullptr;
}

shell::Outcome cmd_agents_create_with_refresh(const shell::Invocation& inv, std::string alias,
                                              std::optional<std::string> model_provider, std::optional<std::string> role) {
  const std::string r = role.value_or("");
  if (!r.empty() && r != "worker" && r != "supervisor") {
    return std::unexpected(shell::PageError(fmt::format("未知的角色「{}」，只认 supervisor / worker", r)));
  }
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  if (g_creating.exchange(true)) return std::unexpected(shell::PageError("另一个机器人正在创建中，请稍候再试。"));
  struct Done {
    ~Done() { g_creating = false; }
  } done;
  ensure_hooks(inv);
  std::optional<std::string> reference;
  if (model_provider && !core::trim(*model_provider).empty()) reference = *model_provider;
  auto made = bx::create_agent_with_daemon(*target, alias, reference, r != "supervisor", d.edit_control());
  if (!made) return edit_refusal(made.error());
  auto agents = agents_after(*target);
  if (!agents) return edit_refusal(agents.error());
  core::OrderedJson out;
  out["alias"] = made->alias;
  out["identityPath"] = made->identity_path.string();
  out["agents"] = std::move(*agents);
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_agents_rename_with_refresh(const shell::Invocation& inv, std::string alias, std::string new_alias) {
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  ensure_hooks(inv);
  auto outcome = bx::rename_agent(*target, alias, new_alias, d.edit_control());
  if (!outcome) return edit_refusal(outcome.error());
  auto agents = agents_after(*target);
  if (!agents) return edit_refusal(agents.error());
  core::OrderedJson out;
  out["result"] = bx::rename_outcome_json(*outcome);
  out["agents"] = std::move(*agents);
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_agents_delete_with_refresh(const shell::Invocation& inv, std::string alias, bool keep_workspace,
                                              bool purge_quarantine) {
  Daemon& d = daemon(inv);
  auto target = bx::require_cli_target(d.edit_facts());
  if (!target) return edit_refusal(target.error());
  ensure_hooks(inv);
  auto outcome = bx::delete_agent(*target, alias, keep_workspace, purge_quarantine, d.edit_control());
  if (!outcome) return edit_refusal(outcome.error());
  auto agents = agents_after(*target);
  if (!agents) return edit_refusal(agents.error());
  core::OrderedJson out;
  out["result"] = bx::agent_delete_result_json(alias, *outcome);
  out["agents"] = std::move(*agents);
  out["gatewayRestarted"] = outcome->gateway_restarted;
  return shell::Answer::ordered(out);
}

shell::Outcome cmd_ensure_runtime_running(const shell::Invocation& inv) { return run_info_answer(daemon(inv).ensure_running()); }

shell::Outcome cmd_restart_runtime(const shell::Invocation& inv) { return run_info_answer(daemon(inv).restart()); }

shell::Outcome cmd_classify_model_error(const shell::Invocation& inv, std::string message, std::optional<std::uint32_t> status) {
  if (status && *status > 65535) {
    return std::unexpected(
        shell::PageError(inv.invalid_arg("status", fmt::format("invalid value: integer `{}`, expected u16", *status))));
  }
  std::optional<std::uint16_t> code;
  if (status) code = static_cast<std::uint16_t>(*status);
  return shell::Answer::ordered(brindlex::model_error_class_json(brindlex::classify_model_error(message, code)));
}

}  // namespace ostrel::brindlex
