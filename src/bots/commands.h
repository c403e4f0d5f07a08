#pragma once
// The page's supervisor-table and WeCom-account commands. They read or write files in
// the data root, so all are blocking rows; failures are display texts.
#include "shell/command.h"
#include "shell/shell.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::bots {

// Sends `supervisors:changed` to every window of `app`.
void install_supervisor_hook(const shell::AppHandle& app);

shell::Outcome cmd_supervisor_register(std::string alias, std::optional<std::string> name,
                                       std::optional<std::string> bot_id, std::optional<std::string> label,
                                       std::optional<std::string> category);
shell::Outcome cmd_supervisor_set_label(const shell::Invocation& inv, std::uint32_t slot, std::string label);
shell::Outcome cmd_get_wecom_accounts();

}  // namespace ostrel::bots
