#include "brindlex/commands.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <exception>
#include <fmt/format.h>

#include "brindlex/agents.h"
#include "brindlex/config_cli.h"
#include "brindlex/create.h"
#include "brindlex/delete.h"
#include "brindlex/error_kind.h"
#include "brindlex/firstrun.h"
#include "brindlex/pending.h"
#include "brindlex/provider.h"
#include "brindlex/rename.h"
#include "brindlex/runtime.h"
#include "brindlex/runtime_facts.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"
#include "events.h"
#include "gateway/runtime_ensure.h"

namespace ostrel::brindlex {

namespace bx = ostrel::brindlex;
namespace fr = ostrel::brindlex::firstrun;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStatusLog = "ostrelai_lib::firstrun_status";

// Runs `job(inv)` on the blocking pool and returns at once; a job that throws is answered
// with `fault(inv, text)`. (Plain posted jobs rather than awaited lambdas: GCC 12
// destroys the captures of a lambda handed through a coroutine twice.)
template <typename Job, typename Fault>
void on_blocking_pool(const shell::Invocation& inv, Job job, Fault fault) {
  boost::asio::post(core::runtime().blocking_pool(), [inv, job = std::move(job), fault = std::move(fault)]() mutable {
    try {
      job(inv);
    } catch (const std::exception& e) {
      fault(inv, std::string(e.what()));
    } catch (...) {
      fault(inv, std::string("unknown fault"));
    }
  });
}

auto text_fault(std::string prefix) {
  return [prefix = std::move(prefix)](const shell::Invocation& inv, const std::string& what) {
    inv.reject(fmt::format("{}{}", prefix, what));
  };
}

auto provider_fault() {
  return [](const shell::Invocation& inv, const std::string& what) {
    inv.reject_ordered(bx::provider_error_json(bx::ProviderError::of(bx::ProviderError::Kind::Cli, fmt::format("任务失败：{}", what))));
  };
}

auto edit_fault() {
  return [](const shell::Invocation& inv, const std::string& what) {
    inv.reject_ordered(bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", what))));
  };
}

std::string debug_path(const std::optional<fs::path>& p) {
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

void ensure_hooks(const shell::Invocation& inv) {
  if (bx::agents_changed_hook_installed()) return;
  if (const shell::AppHandle* app = inv.app()) install_agent_event_hooks(*app);
}

void reject_provider(const shell::Invocation& inv, const bx::ProviderError& e) { inv.reject_ordered(bx::provider_error_json(e)); }
void reject_edit(const shell::Invocation& inv, const bx::ConfigEditError& e) { inv.reject_ordered(bx::config_edit_error_json(e)); }

std::expected<bx::CliTarget, bx::ProviderError> provider_target() {
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return std::unexpected(bx::provider_error_from_config(target.error()));
  return std::move(*target);
}

void answer_providers(const shell::Invocation& inv, const std::expected<std::vector<bx::ProviderSummary>, bx::ProviderError>& list) {
  if (!list) return reject_provider(inv, list.error());
  inv.resolve_ordered(bx::provider_summaries_json(*list));
}

// The list after an agent edit; also tells the page through `agents:changed`.
std::expected<core::OrderedJson, bx::ConfigEditError> agents_after(const bx::CliTarget& target) {
  auto list = bx::collect_agent_summaries(target);
  if (!list) return std::unexpected(list.error());
  return bx::agent_summaries_json(*list);
}

// The first-run tail on the job's thread: the answer for `state`, the daemon started when
// it is ready.
void finish(const shell::Invocation& inv, const fs::path& root, const std::optional<fs::path>& resource,
            const fs::path& binary, const std::expected<fr::ConfigState, fr::FirstrunError>& state) {
  if (!state) return inv.reject(state.error().text());
  answer_status(inv, fr::finish_firstrun_answer(root, resource, binary, *state, start_daemon));
}

std::atomic<bool> g_creating{false};

}  // namespace

void install_agent_event_hooks(const shell::AppHandle& app) {
  auto emitter = app::make_agents_changed_emitter([app](std::string event, core::Json payload) { app.emit(std::move(event), std::move(payload)); });
  bx::install_agents_changed_hook(std::move(emitter));
}

void cmd_firstrun_status(const shell::Invocation& inv) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  log::info(kStatusLog, "firstrun_status: resource_dir={} app_dir={}", debug_path(resource), root.string());
  on_blocking_pool(inv, [root, resource](const shell::Invocation& inv) {
    auto status = fr::firstrun_compute_status(root, resource, std::nullopt);
    log_status(status);
    answer_status(inv, status);
  }, text_fault("任务失败："));
}

void cmd_firstrun_retry(const shell::Invocation& inv) {
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  on_blocking_pool(inv, [root, resource](const shell::Invocation& inv) {
    auto status = fr::firstrun_retry(root, resource);
    if (!status) return inv.reject(status.error());
    answer_status(inv, *status);
  }, text_fault("任务失败："));
}

void cmd_firstrun_provision(const shell::Invocation& inv) {
  auto family = inv.required<std::string>("family");
  if (!family) return inv.reject(family.error());
  auto model = inv.required<std::string>("model");
  if (!model) return inv.reject(model.error());
  auto base_url = inv.required<std::string>("baseUrl");
  if (!base_url) return inv.reject(base_url.error());
  auto key = inv.required<std::string>("key");
  if (!key) return inv.reject(key.error());
  auto context_window = inv.optional<std::uint64_t>("contextWindow");
  if (!context_window) return inv.reject(context_window.error());
  auto max_tokens = inv.optional<std::uint64_t>("maxTokens");
  if (!max_tokens) return inv.reject(max_tokens.error());
  const auto resource = gateway::program_resource_dir();
  fr::ProvisionInput input{*context_window, *max_tokens, core::data_root(), {}, *family, *model, *base_url, *key};
  on_blocking_pool(inv, [input, resource](const shell::Invocation& inv) mutable {
    auto binary = fr::locate_binary_now(resource, input.data_root);
    if (!binary) return inv.reject(binary.error());
    input.binary = *binary;
    finish(inv, input.data_root, resource, input.binary, fr::run_firstrun_provision(input));
  }, text_fault("首启配置任务没能完成："));
}

void cmd_firstrun_submit_key(const shell::Invocation& inv) {
  auto key = inv.required<std::string>("key");
  if (!key) return inv.reject(key.error());
  auto probe = inv.optional<bool>("probe");
  if (!probe) return inv.reject(probe.error());
  const auto resource = gateway::program_resource_dir();
  const auto root = core::data_root();
  std::optional<std::string> base_url;
  if (probe->value_or(true)) base_url = fr::firstrun_settings().preset_base_url;
  on_blocking_pool(inv, [root, resource, k = *key, base_url](const shell::Invocation& inv) {
    auto binary = fr::locate_binary_now(resource, root);
    if (!binary) return inv.reject(binary.error());
    finish(inv, root, resource, *binary, fr::run_firstrun_submit_key(root, *binary, k, base_url));
  }, text_fault("提交 key 的任务没能完成："));
}

void cmd_providers_list(const shell::Invocation& inv) {
  auto target = provider_target();
  if (!target) return reject_provider(inv, target.error());
  on_blocking_pool(inv, [t = *target](const shell::Invocation& inv) { answer_providers(inv, bx::load_provider_summaries(t)); },
                   provider_fault());
}

void cmd_provider_create(const shell::Invocation& inv) {
  auto kind = inv.required<std::string>("kind");
  if (!kind) return inv.reject(kind.error());
  auto alias = inv.required<std::string>("alias");
  if (!alias) return inv.reject(alias.error());
  auto raw = inv.optional<core::Json>("input");
  if (!raw) return inv.reject(raw.error());
  auto input = bx::provider_input_from_json(raw->value_or(nullptr));
  if (!input) return inv.reject(inv.invalid_arg("input", input.error()));
  auto target = provider_target();
  if (!target) return reject_provider(inv, target.error());
  ensure_hooks(inv);
  on_blocking_pool(inv, [t = *target, k = *kind, a = *alias, in = *input](const shell::Invocation& inv) {
    auto outcome = bx::provider_create(t, k, a, in, start_daemon);
    if (!outcome) return reject_provider(inv, outcome.error());
    inv.resolve_ordered(bx::provider_create_outcome_json(*outcome));
  }, provider_fault());
}

void cmd_provider_update(const shell::Invocation& inv) {
  auto reference = inv.required<std::string>("reference");
  if (!reference) return inv.reject(reference.error());
  auto raw = inv.optional<core::Json>("input");
  if (!raw) return inv.reject(raw.error());
  auto input = bx::provider_input_from_json(raw->value_or(nullptr));
  if (!input) return inv.reject(inv.invalid_arg("input", input.error()));
  auto target = provider_target();
  if (!target) return reject_provider(inv, target.error());
  on_blocking_pool(inv, [t = *target, r = *reference, in = *input](const shell::Invocation& inv) {
    answer_providers(inv, bx::provider_update(t, r, in));
  }, provider_fault());
}

void cmd_provider_delete(const shell::Invocation& inv) {
  auto reference = inv.required<std::string>("reference");
  if (!reference) return inv.reject(reference.error());
  auto target = provider_target();
  if (!target) return reject_provider(inv, target.error());
  on_blocking_pool(inv, [t = *target, r = *reference](const shell::Invocation& inv) { answer_providers(inv, bx::provider_delete(t, r)); },
                   provider_fault());
}

void cmd_agents_list(const shell::Invocation& inv) {
  ensure_hooks(inv);
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return reject_edit(inv, target.error());
  on_blocking_pool(inv, [t = *target](const shell::Invocation& inv) {
    auto list = agents_after(t);
    if (!list) return reject_edit(inv, list.error());
    inv.resolve_ordered(*list);
  }, edit_fault());
}

void cmd_pending_restart_check(const shell::Invocation& inv) {
  on_blocking_pool(inv, [](const shell::Invocation& inv) {
    auto report = bx::pending_config_report(core::data_root(), bx::runtime_port(), bx::gateway_token());
    if (!report) return inv.reject(report.error());
    inv.resolve_ordered(bx::pending_report_json(*report));
  }, text_fault("任务失败："));
}

void cmd_agents_set_model(const shell::Invocation& inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) return inv.reject(alias.error());
  auto reference = inv.required<std::string>("providerRef");
  if (!reference) return inv.reject(reference.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return reject_edit(inv, target.error());
  on_blocking_pool(inv, [t = *target, a = *alias, r = *reference](const shell::Invocation& inv) {
    auto set = bx::agents_set_model(t, a, r);
    if (!set) return reject_edit(inv, set.error());
    inv.resolve(nullptr);
  }, edit_fault());
}

void cmd_agents_create_with_refresh(const shell::Invocation& inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) return inv.reject(alias.error());
  auto provider = inv.optional<std::string>("modelProvider");
  if (!provider) return inv.reject(provider.error());
  auto role = inv.optional<std::string>("role");
  if (!role) return inv.reject(role.error());
  const std::string r = role->value_or("");
  if (!r.empty() && r != "worker" && r != "supervisor") return inv.reject(fmt::format("未知的角色「{}」，只认 supervisor / worker", r));
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return reject_edit(inv, target.error());
  if (g_creating.exchange(true)) return inv.reject("另一个机器人正在创建中，请稍候再试。");
  ensure_hooks(inv);
  std::optional<std::string> reference;
  if (*provider && !core::trim(**provider).empty()) reference = **provider;
  on_blocking_pool(inv, [t = *target, a = *alias, reference, worker = r != "supervisor"](const shell::Invocation& inv) {
    struct Done {
      ~Done() { g_creating = false; }
    } done;
    // The daemon refuses agent changes while it runs: stop it for the edit, start it again after.
    auto daemon = bx::supervised_daemon();
    const bool running = daemon.port() != 0;
    if (running) {
      if (auto stopped = daemon.stop(); !stopped) {
        return reject_edit(inv, bx::ConfigEditError::of(bx::ConfigEditError::Kind::GatewayRunning,
                                                        fmt::format("创建需要先停网关，但停止失败：{}", stopped.error())));
      }
    }
    auto made = bx::create_agent(t, a, reference, worker);
    if (running) (void)daemon.restart();
    if (!made) return reject_edit(inv, made.error());
    auto agents = agents_after(t);
    if (!agents) return reject_edit(inv, agents.error());
    core::OrderedJson out;
    out["alias"] = made->alias;
    out["identityPath"] = made->identity_path.string();
    out["agents"] = std::move(*agents);
    inv.resolve_ordered(out);
  }, [](const shell::Invocation& inv, const std::string& what) {
    g_creating = false;
    inv.reject_ordered(bx::config_edit_error_json(bx::ConfigEditError::cli(fmt::format("任务失败：{}", what))));
  });
}

void cmd_agents_rename_with_refresh(const shell::Invocation& inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) return inv.reject(alias.error());
  auto new_alias = inv.required<std::string>("newAlias");
  if (!new_alias) return inv.reject(new_alias.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return reject_edit(inv, target.error());
  ensure_hooks(inv);
  on_blocking_pool(inv, [t = *target, a = *alias, n = *new_alias](const shell::Invocation& inv) {
    auto outcome = bx::rename_agent(t, a, n, bx::supervised_daemon());
    if (!outcome) return reject_edit(inv, outcome.error());
    auto agents = agents_after(t);
    if (!agents) return reject_edit(inv, agents.error());
    core::OrderedJson out;
    out["result"] = bx::rename_outcome_json(*outcome);
    out["agents"] = std::move(*agents);
    inv.resolve_ordered(out);
  }, edit_fault());
}

void cmd_agents_delete_with_refresh(const shell::Invocation& inv) {
  auto alias = inv.required<std::string>("alias");
  if (!alias) return inv.reject(alias.error());
  auto keep = inv.required<bool>("keepWorkspace");
  if (!keep) return inv.reject(keep.error());
  auto purge = inv.required<bool>("purgeQuarantine");
  if (!purge) return inv.reject(purge.error());
  auto target = bx::require_cli_target(bx::current_runtime_facts());
  if (!target) return reject_edit(inv, target.error());
  ensure_hooks(inv);
  on_blocking_pool(inv, [t = *target, a = *alias, k = *keep, p = *purge](const shell::Invocation& inv) {
    auto outcome = bx::delete_agent(t, a, k, p, bx::supervised_daemon());
    if (!outcome) return reject_edit(inv, outcome.error());
    auto agents = agents_after(t);
    if (!agents) return reject_edit(inv, agents.error());
    core::OrderedJson out;
    out["result"] = bx::agent_delete_result_json(a, *outcome);
    out["agents"] = std::move(*agents);
    out["gatewayRestarted"] = outcome->gateway_restarted;
    inv.resolve_ordered(out);
  }, edit_fault());
}

}  // namespace ostrel::brindlex

namespace ostrel::brindlex {

namespace {

void answer_run_info(const shell::Invocation& inv, const std::expected<gateway::RuntimeRunInfo, std::string>& result) {
  if (result) {
    inv.resolve_ordered(gateway::runtime_run_info_json(*result));
  } else {
    inv.reject(result.error());
  }
}

}  // namespace

core::Task<void> cmd_ensure_runtime_running(shell::Invocation inv) {
  auto result = co_await core::run_blocking([] { return gateway::ensure_runtime_running_core(); });
  answer_run_info(inv, result);
}

core::Task<void> cmd_restart_runtime(shell::Invocation inv) {
  auto result = co_await core::run_blocking([] { return gateway::restart_runtime_now(); });
  answer_run_info(inv, result);
}

void cmd_classify_model_error(const shell::Invocation& inv) {
  auto message = inv.required<std::string>("message");
  if (!message) return inv.reject(message.error());
  auto status = inv.optional<std::uint32_t>("status");
  if (!status) return inv.reject(status.error());
  if (*status && **status > 65535) {
    return inv.reject(inv.invalid_arg("status", fmt::format("invalid value: integer `{}`, expected u16", **status)));
  }
  std::optional<std::uint16_t> code;
  if (*status) code = static_cast<std::uint16_t>(**status);
  inv.resolve_ordered(brindlex::model_error_class_json(brindlex::classify_model_error(*message, code)));
}

}  // namespace ostrel::brindlex
