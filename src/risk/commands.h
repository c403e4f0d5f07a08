#pragma once
// The page's risk-profile commands, on the blocking pool (they read and rewrite
// config.toml, ask the daemon and restart it). A failure is {"kind","message"}.
#include "core/json.h"
#include "shell/command.h"

#include <string>

namespace ostrel::risk {

shell::Outcome cmd_risk_profile_get(const shell::Invocation& inv, std::string alias);
shell::Outcome cmd_risk_profile_save(const shell::Invocation& inv, std::string alias, core::Json patch);
shell::Outcome cmd_risk_profile_apply(const shell::Invocation& inv, std::string alias);

}  // namespace ostrel::risk
