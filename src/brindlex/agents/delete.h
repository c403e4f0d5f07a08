#pragma once
// Deleting an agent: its sessions deleted through the daemon, the daemon stopped, the
// agent detached from its channels and peer groups, the daemon's `agents delete`, its
// permission profile removed, its workspace restored from the quarantine or removed, and
// a check of the configuration.
//
// Nothing irreversible happens before the deletion is certain to start: the alias is
// checked and the write lock taken first, and the whole removal is first tried on a
// private copy of the configuration, so a removal that would leave an invalid
// configuration (the last agent, for one) is refused with nothing changed. A daemon that
// was running is started again whatever the outcome. Blocking.
#include "brindlex/agents/edit.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct AgentDeleteOutcome {
  std::vector<std::string> warnings;
  std::optional<std::string> quarantined_at;
  bool risk_profile_kept = false;
  bool workspace_kept = false;
  std::uint64_t sessions_deleted = 0;
  bool gateway_restarted = false;
};
// The answer's "result" object.
core::OrderedJson agent_delete_result_json(std::string_view alias, const AgentDeleteOutcome& outcome);

std::expected<AgentDeleteOutcome, ConfigEditError> delete_agent(const CliTarget& target, std::string_view alias,
                                                                bool keep_workspace, bool purge_quarantine,
                                                                const DaemonControl& daemon);

}  // namespace ostrel::brindlex
