/*
 * Lists the daemon's agents for the page, changes an agent's provider and holds the hooks that
 * link this code to the page. A listing takes the aliases from the CLI, adds configuration values
 * and the name in IDENTITY.md, then joins the caller's LiveSessions by alias.
 * collect_agent_summaries also announces the aliases, while load_agent_summaries stays silent.
 * Each hook sits in a process-wide slot behind a lock, and until one is installed its calls do
 * nothing or give an empty answer.
 */
#include "brindlex/agents/agents.h"

#include "brindlex/agents/identity.h"
#include "brindlex/config/alias.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/providers/provider_ref.h"
#include "brindlex/supervision/runtime.h"
#include "core/fs.h"
#include "core/guarded.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace ostrel::brindlex {

namespace {

std::mutex g_hook_mutex;
std::shared_ptr<AgentsChangedHook> g_hook;

// A function-local static is built on first use, so the slot exists even when another file's
// static initialiser asks for it.
core::Guarded<std::shared_ptr<OnlineSessionsHook>>& online_sessions_slot() {
  static core::Guarded<std::shared_ptr<OnlineSessionsHook>> slot;
  return slot;
}

// The page reads these key names, and their order here is the order agent_summaries_json writes. A
// new AgentSummary field reaches the page only once it is listed here.
constexpr core::JsonRecord kAgentSummaryJson{
    core::Field{"id", &AgentSummary::id},
    core::Field{"alias", &AgentSummary::alias},
    core::Field{"name", &AgentSummary::name},
    core::Field{"model", &AgentSummary::model},
    core::Field{"providerRef", &AgentSummary::provider_ref},
    core::Field{"online", &AgentSummary::online},
    core::Field{"running", &AgentSummary::running},
    core::Field{"enabled", &AgentSummary::enabled},
};

}  // namespace

core::OrderedJson agent_summaries_json(const std::vector<AgentSummary>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& s : list) out.push_back(kAgentSummaryJson.of(s));
  return out;
}

core::Json serialize_agent_summary(const std::vector<AgentSummary>& list) {
  core::Json out = core::Json::array();
  for (const auto& s : list) out.push_back(kAgentSummaryJson.of<core::Json>(s));
  return out;
}

void install_agents_changed_hook(AgentsChangedHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::make_shared<AgentsChangedHook>(std::move(hook));
}

void install_online_sessions_hook(OnlineSessionsHook hook) {
  online_sessions_slot().set(std::make_shared<OnlineSessionsHook>(std::move(hook)));
}

std::map<std::string, std::string> online_sessions() {
  auto hook = online_sessions_slot().copy();
  if (!hook || !*hook) return {};
  return (*hook)();
}

// Tells whether install was called, even with an empty function; emit_agents_changed checks for
// that case separately.
bool agents_changed_hook_installed() {
  std::lock_guard lock(g_hook_mutex);
  return g_hook != nullptr;
}

// Copies the pointer under the lock and calls the hook after releasing it. The hook may therefore
// install another hook or emit again without deadlock, and the copy keeps it alive if it is
// replaced during the call.
void emit_agents_changed(const std::vector<std::string>& aliases) {
  std::shared_ptr<AgentsChangedHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook && *hook) (*hook)(aliases);
}

std::expected<std::vector<std::string>, ConfigEditError> list_gateway_agents(const CliTarget& target) {
  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(agents.error())));
  return std::move(*agents);
}

// Skips a malformed entry instead of dropping the whole answer: entries with session_id "a" and
// session_id 7 give just "a". An empty set can thus mean that nothing runs or that the daemon did
// not answer.
std::set<std::string> running_session_ids(const GatewayApi& api) {
  std::set<std::string> ids;
  GatewayCall call;
  call.timeout = std::chrono::milliseconds(800);
  call.connect_timeout = std::chrono::milliseconds(800);
  auto answer = api.get("/api/sessions/running", call);
  if (!answer) return ids;
  auto body = core::parse_json(answer->body);
  if (!body || !body->is_object()) return ids;
  auto sessions = body->find("sessions");
  if (sessions == body->end() || !sessions->is_array()) return ids;
  for (const auto& s : *sessions) {
    if (s.is_object() && s.contains("session_id") && s["session_id"].is_string())
      ids.insert(s["session_id"].get<std::string>());
  }
  return ids;
}

std::expected<std::vector<AgentSummary>, ConfigEditError> load_agent_summaries(const CliTarget& target,
                                                                               const LiveSessions& live) {
  OSTREL_TRY(listed, list_gateway_agents(target));
  // The set removes duplicates and fixes the byte order of the list.
  std::set<std::string> aliases(listed->begin(), listed->end());
  // Every agent's keys from one read of each table.
  ConfigTableRead agents(target, "agents");
  ConfigTableRead providers(target, "providers.models");
  // Failed reads, blank text and the CLI's "<unset>" marker all become nullopt, so the page never
  // shows the marker as a provider or model.
  auto text_of = [](const std::expected<ConfigValue, ConfigWriteError>& value) -> std::optional<std::string> {
    auto text = populated_text(value);
    if (!text) return std::nullopt;
    std::string trimmed(core::trim(*text));
    if (trimmed.empty() || trimmed == "<unset>") return std::nullopt;
    return trimmed;
  };
  std::vector<AgentSummary> list;
  for (const auto& alias : aliases) {
    AgentSummary s;
    s.id = alias;
    s.alias = alias;
    s.name = alias;
    // Paths and keys are built only from aliases the alias rule admits.
    const bool usable = validate_alias(alias).has_value();
    // An alias that fails the rule still gets a row, but with its alias as name, no provider or
    // model, and enabled left false.
    if (usable) {
      s.provider_ref = text_of(agents.get(fmt::format("{}.model_provider", alias)));
      if (s.provider_ref) {
        auto dot = s.provider_ref->find('.');
        // The reference needs text on both sides of its first dot. "acme.main" looks up
        // "acme.main.model" in the providers table, while ".main" and "acme." leave the model
        // empty.
        if (dot != std::string::npos && dot > 0 && dot + 1 < s.provider_ref->size()) {
          s.model = text_of(providers.get(*s.provider_ref + ".model"));
        }
      }
      // The daemon runs an agent whose entry has no such key, so the list says so too;
      // a read that failed says nothing and counts as off.
      const auto enabled = agents.get(fmt::format("{}.enabled", alias));
      const bool unset =
          enabled && (enabled->kind == ConfigValue::Kind::Absent ||
                      (enabled->is_value() &&
                       (enabled->value.is_null() ||
                        (enabled->value.is_string() && core::trim(enabled->value.get<std::string>()) == "<unset>"))));
      // An absent key, a null or "<unset>" gives on, "true" gives on, and "false" or a failed read
      // gives off.
      s.enabled = unset || text_of(enabled) == std::string("true");
      if (auto text = core::read_file(agent_workspace_dir(target.config_dir, alias) / "IDENTITY.md");
          text && core::is_valid_utf8(*text)) {
        if (auto name = parse_identity_name(*text)) s.name = *name;
      }
    }
    auto session = live.online.find(alias);
    s.online = session != live.online.end();
    // The daemon's running set holds session ids, not aliases, so the alias is first mapped to its
    // session through the online map. An agent without a chat connection is never shown as
    // running.
    s.running = s.online && live.running.contains(session->second);
    list.push_back(std::move(s));
  }
  return list;
}

std::expected<std::vector<AgentSummary>, ConfigEditError> collect_agent_summaries(const CliTarget& target,
                                                                                  const LiveSessions& live) {
  auto list = load_agent_summaries(target, live);
  // On failure the hook stays silent, so the page is not told of an empty agent list when the
  // listing merely failed.
  if (!list) return list;
  std::vector<std::string> aliases;
  for (const auto& s : *list) aliases.push_back(s.alias);
  emit_agents_changed(aliases);
  return list;
}

std::expected<void, ConfigEditError> agents_set_model(const CliTarget& target, std::string_view alias,
                                                      std::string_view provider_ref) {
  if (auto valid = validate_alias(alias); !valid) return valid;
  OSTREL_TRY(listed, list_gateway_agents(target));
  auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), alias) != list.end();
  };
  // This first check refuses an unknown alias without waiting for the edit lock.
  if (!has(*listed)) return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::NotFound, std::string(alias)));
  if (core::trim(provider_ref).empty()) return std::unexpected(ConfigEditError::cli("provider ref 不能为空"));
  auto lock = acquire_edit_lock(target.config_dir);
  if (!lock) return std::unexpected(lock.error());
  if (auto parsed = parse_provider_ref(provider_ref); !parsed) {
    return std::unexpected(ConfigEditError::cli(fmt_provider_error(parsed.error())));
  }
  // Lists again under the lock, because another edit may have removed the agent while this call
  // waited. The provider is checked under the same lock, just before the write that relies on it.
  auto again = cli_agents_list(target);
  if (!again) return std::unexpected(ConfigEditError::cli(fmt_config_write_error(again.error())));
  if (!has(*again)) {
    return std::unexpected(
        ConfigEditError::of(ConfigEditError::Kind::ProviderNotFound, fmt::format("agent {}", alias)));
  }
  if (!provider_exists(target, provider_ref)) {
    return std::unexpected(ConfigEditError::of(ConfigEditError::Kind::ProviderNotFound, std::string(provider_ref)));
  }
  if (auto set = config_set(target, fmt::format("agents.{}.model_provider", alias), provider_ref); !set) {
    return std::unexpected(ConfigEditError::cli(fmt_config_write_error(set.error())));
  }
  return {};
}

}  // namespace ostrel::brindlex
