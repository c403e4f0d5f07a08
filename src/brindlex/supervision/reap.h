#pragma once
// Processes an earlier run of the program left behind (its daemon, node MCP servers and
// the browser bridge), and the members of a daemon's process group that outlive it.
// Every signal goes through a pidfd taken when the process was identified; only
// processes of our own user are ever looked at.
#include "brindlex/supervision/runtime.h"
#include "core/process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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
// Each is named by a pidfd taken with its command-line check. Answers the pids handled
// (also those that did not go away).
std::vector<std::uint32_t> kill_leftover_children(milliseconds grace, const fs::path& root, const fs::path& config_dir);

// Live members of the process group, ascending, never pid 1 or this process.
std::vector<std::uint32_t> list_group_members(std::uint32_t pgid);

// The live members of the group, each named by a pidfd opened before its state was
// read. `held` is asked once the listing is done and says whether the group's number
// was the one meant throughout (its leader still runs, or is our child not yet reaped):
// when it is not, nothing is answered, as the number may have passed to a stranger's
// group. Never pid 1, this process or our own group.
std::vector<core::ProcessFd> identify_group_members(std::uint32_t pgid, const std::function<bool()>& held);

// SIGTERM to each member, `grace`, SIGKILL to those left, 1 s; each through its pidfd.
// Members that join the group meanwhile are taken up only while one found before still
// runs in it, which keeps the group's number from a stranger. Answers the pids found
// before signalling, ascending.
std::vector<std::uint32_t> reap_process_group(milliseconds grace, std::uint32_t pgid,
                                              std::vector<core::ProcessFd> members);

// Whether the process belongs to the real user of this program.
bool owned_by_us(std::uint32_t pid);

}  // namespace ostrel::brindlex
