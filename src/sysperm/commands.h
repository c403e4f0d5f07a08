#pragma once
// The page's system-permission commands, on the blocking pool: a password dialog may be
// open while they run. Failures are bare texts.
#include "shell/command.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sysperm {

shell::Outcome cmd_get_sysperm_status();
shell::Outcome cmd_grant_sysperm(bool allow_all, std::string duration, std::vector<std::string> scopes);
shell::Outcome cmd_revoke_sysperm();
shell::Outcome cmd_get_sysperm_audit(std::optional<std::uint64_t> limit);

}  // namespace ostrel::sysperm
