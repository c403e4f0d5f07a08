/*
 * Adds a provider to the configuration and decides whether the main agent moves onto it.
 * provider_create writes the provider first, hands its reference to bind_main_agent, and starts
 * the daemon only when a reference was adopted. The `stopped` flag shared by the two records that
 * a running daemon was halted on the way, so that the error path can start it again. The list in
 * the answer is read back last, after the binding may have removed the preset.
 */
#include "brindlex/agents/create.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/providers/provider.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/try.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::provider";
constexpr std::string_view kPresetRef = "minimax.ostrel";

// Binds the main agent to `reference`; the adopted reference, or none with the reason
// logged. `stopped` says whether a running daemon was stopped for the creation.
std::expected<std::optional<std::string>, ProviderError> bind_main_agent(const CliTarget& target,
                                                                         const std::string& reference,
                                                                         const DaemonControl* daemon, bool& stopped) {
  auto agents = cli_agents_list(target);
  if (!agents) {
    (void)cli_providers_delete(target, reference);
    return std::unexpected(ProviderError::of(ProviderError::Kind::Cli, fmt_config_write_error(agents.error())));
  }
  // With no agent at all the main agent is created here; port() returning 0 counts as not running,
  // so the stop is left out.
  if (agents->empty()) {
    if (daemon != nullptr && daemon->port && daemon->port() != 0) {
      if (auto halted = daemon->stop(); !halted) {
        (void)cli_providers_delete(target, reference);
        return std::unexpected(ProviderError::of(
            ProviderError::Kind::Bind, fmt::format("创建主机器人需要先停网关，但停止失败：{}", halted.error())));
      }
      stopped = true;
    }
    auto created = create_agent(target, kMainAgent, reference, true);
    if (!created) {
      (void)cli_providers_delete(target, reference);
      return std::unexpected(ProviderError::of(ProviderError::Kind::Bind, fmt_config_edit_error(created.error())));
    }
    return std::optional<std::string>(reference);
  }
  // A main agent on `openai.deepseek`, say, stays there. One on the preset, or with no provider to
  // be read, goes on to the key check.
  auto main = main_agent_model_provider(target);
  if (main && *main != kPresetRef) {
    log::info(kLog, "provider_create: 不改主机器人的模型：已绑定别的默认模型");
    return std::optional<std::string>();
  }
  // A preset that holds a key also keeps the main agent. The empty optional is a success, and
  // provider_create then skips the daemon start.
  if (provider_has_api_key(target, kPresetRef)) {
    log::info(kLog, "provider_create: 不改主机器人的模型：基线已配置 key");
    return std::optional<std::string>();
  }
  if (auto set = config_set(target, "agents.ostrel.model_provider", reference); !set) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::Cli, fmt_config_write_error(set.error())));
  }
  // Comes after the move, since the main agent would otherwise still count as a user of the
  // preset. The preset goes only while it is keyless and no agent uses it.
  if (config_has_provider(target.config_dir, kPresetRef) && !provider_has_api_key(target, kPresetRef)) {
    OSTREL_TRY(users, agents_using_provider(target, kPresetRef));
    if (users->empty()) (void)cli_providers_delete(target, kPresetRef);
  }
  return std::optional<std::string>(reference);
}

constexpr core::JsonRecord kCreateOutcomeJson{
    core::Field{"providers", [](const ProviderCreateOutcome& o) { return provider_summaries_json(o.providers); }},
    core::Field{"adopted", &ProviderCreateOutcome::adopted},
    core::Field{"runtimeStarted", &ProviderCreateOutcome::runtime_started},
    core::Field{"runtimeError", &ProviderCreateOutcome::runtime_error},
};

}  // namespace

core::OrderedJson provider_create_outcome_json(const ProviderCreateOutcome& o) { return kCreateOutcomeJson.of(o); }

std::expected<ProviderCreateOutcome, ProviderError> provider_create(const CliTarget& target, std::string_view family,
                                                                    std::string_view alias, const ProviderInput& input,
                                                                    const StartDaemon& start,
                                                                    const DaemonControl* daemon) {
  OSTREL_CHECK(cli_providers_create(target, family, alias, input));
  const std::string reference = fmt::format("{}.{}", family, alias);
  ProviderCreateOutcome outcome;
  bool stopped = false;
  auto bound = bind_main_agent(target, reference, daemon, stopped);
  if (!bound) {
    // A daemon stopped for the creation runs again after the rollback.
    if (stopped && start) (void)start();
    return std::unexpected(bound.error());
  }
  outcome.adopted = *bound;
  // A daemon is stopped only on the path that creates the main agent, and success there yields a
  // reference, so a stopped daemon reaches this start. A failed start keeps the provider and only
  // fills runtime_error.
  if (start && outcome.adopted) {
    auto started = start();
    outcome.runtime_started = started.has_value();
    if (!started) outcome.runtime_error = started.error();
  }
  OSTREL_TRY(list, load_provider_summaries(target));
  outcome.providers = std::move(*list);
  return outcome;
}

}  // namespace ostrel::brindlex
