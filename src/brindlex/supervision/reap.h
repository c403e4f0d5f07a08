#pragma once
// Processes an earlier run of the program left behind (its daemon, node MCP servers and
// the browser bridge), and the members of a daemon's process group that outlive it.
// Signals go through kill(2); only processes of our own user are ever looked at.
#include "brindlex/supervision/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

enum class LeftoverKind { Daemon, McpNode, ChromeBridge };
// "brindlex", "mcp-node", "chrome-bridge".
std::string_view leftover_kind_name(LeftoverKind kind);

std::optional<LeftoverKind> classify_leftover(const std::vector<std::string>& args, const fs::path& root,
                                              const fs::path& config_dir);

// Ends every leftover of ours that started before this process and is not its
// descendant: SIGTERM, `grace`, SIGKILL, 1 s; a group leader's group is reaped too.
// Answers the pids handled (also those that did not go away).
std::vector<std::uint32_t> kill_leftover_children(milliseconds grace, const fs::path& root, const fs::path& config_dir);

// Live members of the process group, ascending, never pid 1 or this process.
std::vector<std::uint32_t> list_group_members(std::uint32_t pgid);
bool wait_group_gone(std::uint32_t pgid, milliseconds timeout);
// SIGTERM to the group, `grace`, SIGKILL, 1 s. Answers the members found before signalling.
std::vector<std::uint32_t> reap_process_group(milliseconds grace, std::uint32_t pgid);

// Whether the process belongs to the real user of this program.
bool owned_by_us(std::uint32_t pid);

}  // namespace ostrel::brindlex
