#pragma once
// The agents list of the page: one summary per agent of the daemon configuration, and
// the agents-changed hook that tells the page which aliases exist after every listing.
#include "brindlex/config_cli.h"
#include "brindlex/config_error.h"
#include "core/json.h"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct AgentSummary {
  std::string id;
  std::string alias;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> provider_ref;
  bool online = false;   // a chat connection of the page is open
  bool running = false;  // the daemon runs
  bool enabled = true;
};
core::OrderedJson serialize_agent_summary(const AgentSummary& summary);
core::OrderedJson agent_summaries_json(const std::vector<AgentSummary>& list);

// Which aliases have an open chat connection; none known until the chat bridge says so.
using ConnectionState = std::function<bool(const std::string& alias)>;

// Sends the page `agents:changed` with the aliases; installed at start-up.
using AgentsChangedHook = std::function<void(const std::vector<std::string>& aliases)>;
void install_agents_changed_hook(AgentsChangedHook hook);
bool agents_changed_hook_installed();
void emit_agents_changed(const std::vector<std::string>& aliases);

// From the daemon's configuration and the bridges' states; on success the aliases go to
// the agents-changed hook. Blocking.
std::expected<std::vector<AgentSummary>, ConfigEditError> collect_agent_summaries(const CliTarget& target,
                                                                                   const ConnectionState& online = {});
// list_gateway_agents: cli_agents_list with its failure as kind `cli`.
std::expected<std::vector<std::string>, ConfigEditError> list_gateway_agents(const CliTarget& target);

// Points an existing agent at another provider, under the write lock. Blocking.
std::expected<void, ConfigEditError> agents_set_model(const CliTarget& target, std::string_view alias,
                                                      std::string_view provider_ref);

}  // namespace ostrel::brindlex
