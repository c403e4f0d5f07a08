#pragma once
// The page's browser-tools commands, on the blocking pool (they rewrite config.toml, ask
// the daemon and restart it). A configuration failure is {"kind","message"}.
#include "core/json.h"
#include "shell/command.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::mcp {

shell::Outcome cmd_mcp_register_chrome(const shell::Invocation& inv, std::string agent);
shell::Outcome cmd_mcp_unregister_chrome(const shell::Invocation& inv);
shell::Outcome cmd_mcp_chrome_status(const shell::Invocation& inv, std::string agent);
shell::Outcome cmd_mcp_revoke_chrome(const shell::Invocation& inv, std::string agent);
shell::Outcome cmd_mcp_tools_with_prefix(const shell::Invocation& inv);

// Where the registration finds the node runtime: the installation's (find_node_binary)
// unless a test points it elsewhere; an empty function puts the default back.
void set_browser_node_lookup(std::function<std::optional<std::filesystem::path>()> lookup);

}  // namespace ostrel::mcp
