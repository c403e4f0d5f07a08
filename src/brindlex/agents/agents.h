#pragma once
// The agents list of the page: one summary per agent of the daemon configuration, and
// the agents-changed hook that tells the page which aliases exist after every listing.
#include "brindlex/brindlex.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

struct AgentSummary {
  std::string id;
  std::string alias;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> provider_ref;
  bool online = false;   // a chat connection of the page is open
  bool running = false;  // and the daemon reports its session as generating
  bool enabled = false;
};
// The list as the whole answer: each summary's keys in the record's order, `id` first.
core::OrderedJson agent_summaries_json(const std::vector<AgentSummary>& list);
// The list embedded in a larger answer: generic objects, keys in byte order (`alias` first).
core::Json serialize_agent_summary(const std::vector<AgentSummary>& list);

// What the page's chat connections say: the server session id of each connected bridge
// by alias, and the sessions the daemon reports as generating.
struct LiveSessions {
  std::map<std::string, std::string> online;
  std::set<std::string> running;
};
// GET /api/sessions/running (800 ms): the session ids, empty on any failure or shape.
std::set<std::string> running_session_ids(const GatewayApi& api);

// Sends the page `agents:changed` with the aliases; installed at start-up.
using AgentsChangedHook = std::function<void(const std::vector<std::string>& aliases)>;
void install_agents_changed_hook(AgentsChangedHook hook);
bool agents_changed_hook_installed();
void emit_agents_changed(const std::vector<std::string>& aliases);

// One summary per agent of the daemon's list, in byte order without duplicates: the
// configuration's provider, model and enabled flag, the name of the agent's IDENTITY.md
// (else its alias), and its chat connection's state. Blocking.
std::expected<std::vector<AgentSummary>, ConfigEditError> load_agent_summaries(const CliTarget& target,
                                                                               const LiveSessions& live = {});
// load_agent_summaries, then the aliases go to the agents-changed hook. Blocking.
std::expected<std::vector<AgentSummary>, ConfigEditError> collect_agent_summaries(const CliTarget& target,
                                                                                  const LiveSessions& live = {});
// list_gateway_agents: cli_agents_list with its failure as kind `cli`.
std::expected<std::vector<std::string>, ConfigEditError> list_gateway_agents(const CliTarget& target);

// Sends the page agent:creating / agent:created / agent:create-failed ({"alias"} or
// {"alias", "phase"}); installed at start-up. Nothing is sent before that.
using AgentEventHook =
    std::function<void(const std::string& event, const std::string& alias, const std::optional<std::string>& phase)>;
void install_agent_event_hook(AgentEventHook hook);
void emit_agent_event(const std::string& event, const std::string& alias, const std::optional<std::string>& phase = {});

// The process-wide creation gate: one creation at a time, a second is refused, not queued.
class CreationGate {
 public:
  // Held until the returned guard goes; none while another creation holds it.
  static std::optional<CreationGate> try_enter();
  CreationGate(CreationGate&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  CreationGate(const CreationGate&) = delete;
  CreationGate& operator=(const CreationGate&) = delete;
  CreationGate& operator=(CreationGate&&) = delete;
  ~CreationGate();

 private:
  CreationGate() = default;
  bool held_ = true;
};

// The daemon steps of a creation with refresh, injected so tests can fail each one.
struct CreateRefreshSteps {
  std::function<std::expected<void, std::string>()> stop;            // stop_runtime, 5 s grace
  std::function<std::expected<std::uint16_t, std::string>()> start;  // a fresh start; its port
  std::function<bool(std::uint16_t port)> healthy;                   // one GET /health, 2 s
  std::chrono::milliseconds health_deadline{30'000};
  std::chrono::milliseconds health_interval{200};
  std::function<LiveSessions()> live;
};
// The command's own alias rule: a lower-case letter, then lower-case letters, digits and
// "_", at most 32 bytes. The refusal's message (kind alias-invalid), none when it passes.
std::optional<std::string> new_agent_alias_refusal(std::string_view alias);
// Stop, create, start, wait for /health, then the refreshed list; the events go out on
// the way. A failed creation starts the daemon again. Blocking.
std::expected<std::vector<AgentSummary>, ConfigEditError> create_agent_with_refresh(
    const CliTarget& target, const std::string& alias, const std::optional<std::string>& provider_ref, bool worker,
    const CreateRefreshSteps& steps);

// Points an existing agent at another provider, under the write lock. Blocking.
std::expected<void, ConfigEditError> agents_set_model(const CliTarget& target, std::string_view alias,
                                                      std::string_view provider_ref);

}  // namespace ostrel::brindlex
