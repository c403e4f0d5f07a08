/*
 * Finds processes in /proc, decides which of them are ours to end, and ends them.
 * kill_leftover_children classifies processes by their command line; identify_group_members and
 * reap_process_group work by process group and also serve a daemon that was just started. A pid
 * may pass to another process at any moment, so facts are read with a pidfd open and a group
 * number is trusted only while something known still holds it. Groups are therefore listed before
 * their leader is ended or reaped.
 */
#include "brindlex/supervision/reap.h"

#include "brindlex/config/config_error.h"
#include "brindlex/supervision/supervise.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::brindlex::reap";

// Resolves symlinks so that two spellings of one place compare equal. A path that cannot be
// resolved, such as one that no longer exists, is used as given.
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Component-wise prefix: "/a/b" contains "/a/b/c" but not "/a/bc".
bool path_within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

bool ends_with_script(std::string_view s) { return s.ends_with(".js") || s.ends_with(".cjs") || s.ends_with(".mjs"); }

// Entries of /proc whose name is not a number are passed over. A read error ends the listing with
// what was found so far.
std::vector<std::uint32_t> proc_pids() {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto pid = core::parse_u32(it->path().filename().native())) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace

std::string_view leftover_kind_name(LeftoverKind kind) {
  switch (kind) {
    case LeftoverKind::Daemon: return "brindlex";
    case LeftoverKind::McpNode: return "mcp-node";
    case LeftoverKind::ChromeBridge: return "chrome-bridge";
  }
  return {};
}

// Sorts by the file name of the first argument: a brindlex name is settled by the daemon check
// alone, and a node process must run a script inside root. Anything else is no leftover, and
// neither is a node script without one of the words below.
std::optional<LeftoverKind> classify_leftover(const std::vector<std::string>& args, const fs::path& root,
                                              const fs::path& config_dir) {
  if (args.empty()) return std::nullopt;
  std::string name = display_path(fs::path(args[0]).filename());
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.starts_with("brindlex")) {
    if (is_our_daemon_cmdline(args, config_dir)) return LeftoverKind::Daemon;
    return std::nullopt;
  }
  if (name != "node" && name != "node.exe") return std::nullopt;
  // The first argument after the program that ends like a script is taken, so node options in
  // front of it are skipped.
  auto script = std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return ends_with_script(a); });
  if (script == args.end()) return std::nullopt;
  if (!path_within(canonical_or_same(*script), canonical_or_same(root))) return std::nullopt;
  const std::string& text = *script;
  // The order decides when several words fit: `node <root>/bridge.js mcp` is a ChromeBridge, as
  // the path is asked first, while `node <root>/cli.js mcp` is an McpNode.
  if (text.find("bridge") != std::string::npos) return LeftoverKind::ChromeBridge;
  if (std::find(args.begin(), args.end(), "mcp") != args.end()) return LeftoverKind::McpNode;
  if (text.find("mcp") != std::string::npos) return LeftoverKind::McpNode;
  // The bridge that `doctor` brings up runs as `cli.js bridge`: its script path says nothing.
  for (std::string_view word : {"doctor", "bridge"}) {
    if (std::find(args.begin(), args.end(), word) != args.end()) return LeftoverKind::ChromeBridge;
  }
  return std::nullopt;
}

bool owned_by_us(std::uint32_t pid) {
  struct stat st{};
  // The owner of the /proc entry stands for the owner of the process. A process that is already
  // gone counts as not ours.
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return false;
  return st.st_uid == ::getuid();
}

std::vector<std::uint32_t> kill_leftover_children(milliseconds grace, const fs::path& root,
                                                  const fs::path& config_dir) {
  auto own = static_cast<std::uint32_t>(::getpid());
  auto own_start = proc_start_time(own);
  std::vector<std::uint32_t> handled;
  for (std::uint32_t pid : proc_pids()) {
    if (pid == 1 || pid == own) continue;
    std::vector<std::string> args;
    // Filled by the check below and meaningful only when it succeeded, which is why kind is read
    // without a test further down.
    std::optional<LeftoverKind> kind;
    // Every fact below is read with the pidfd open, and counts only when the process still
    // runs afterwards: the number cannot have passed to another program meanwhile.
    auto process = core::ProcessFd::identify(static_cast<pid_t>(pid), [&](pid_t) {
      // Another user's processes are never ours to end, whatever their command line says.
      if (!owned_by_us(pid) || is_descendant_of(pid, own)) return false;
      auto start = proc_start_time(pid);
      // A process with the same start time as ours is spared too. The times are compared only when
      // both could be read.
      if (start && own_start && *start >= *own_start) return false;
      auto read = read_proc_cmdline(pid);
      if (!read) return false;
      args = std::move(*read);
      kind = classify_leftover(args, root, config_dir);
      return kind.has_value();
    });
    if (!process) continue;
    std::vector<core::ProcessFd> members;
    // Listed before the leader is ended: while it runs, its pid cannot name another group.
    if (is_group_leader(pid)) members = identify_group_members(pid, [&] { return process->running(); });
    log::warn(kLog, "supervise: 清理残留子进程 pid={} kind={} cmd={}", pid, leftover_kind_name(*kind),
              fmt::join(args, " "));
    (void)core::end_process(*process, grace, std::chrono::seconds(1));
    if (!members.empty()) reap_process_group(std::chrono::seconds(1), pid, std::move(members));
    handled.push_back(pid);
  }
  return handled;
}

std::vector<std::uint32_t> list_group_members(std::uint32_t pgid) {
  auto own = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> members;
  for (std::uint32_t pid : proc_pids()) {
    if (pid == 1 || pid == own) continue;
    auto state = proc_state_and_pgrp(pid);
    // Zombies and dead entries are left out, since a signal no longer does anything to them.
    if (!state || state->first == 'Z' || state->first == 'X' || state->second != pgid) continue;
    if (!owned_by_us(pid)) continue;
    members.push_back(pid);
  }
  std::sort(members.begin(), members.end());
  return members;
}

namespace {

bool ours_to_reap(std::uint32_t pgid) {
  // Group 0 is our own, -1 would be every process we may signal; our own group is not
  // ours to reap either.
  return pgid > 1 && pgid != static_cast<std::uint32_t>(::getpgrp());
}

// Whether the member still runs and is still in the group.
bool still_in(const core::ProcessFd& member, std::uint32_t pgid) {
  // The order matters: if the process still runs after its state was read, the pid was not reused
  // in between and the state is its own.
  auto state = proc_state_and_pgrp(static_cast<std::uint32_t>(member.pid()));
  return state && state->second == pgid && member.running();
}

}  // namespace

std::vector<core::ProcessFd> identify_group_members(std::uint32_t pgid, const std::function<bool()>& held) {
  std::vector<core::ProcessFd> members;
  if (!ours_to_reap(pgid)) return members;
  for (std::uint32_t pid : list_group_members(pgid)) {
    auto member = core::ProcessFd::identify(static_cast<pid_t>(pid), [&](pid_t) {
      // Read again with the pidfd open, because the pid may have changed hands or left the group
      // since the listing.
      auto state = proc_state_and_pgrp(pid);
      return state && state->second == pgid && owned_by_us(pid);
    });
    if (member) members.push_back(std::move(*member));
  }
  // Asked last, so that a yes covers the whole listing. On a no, even members that looked right
  // are dropped.
  if (!held()) members.clear();
  return members;
}

std::vector<std::uint32_t> reap_process_group(milliseconds grace, std::uint32_t pgid,
                                              std::vector<core::ProcessFd> members) {
  std::vector<std::uint32_t> found;
  if (!ours_to_reap(pgid)) return found;
  // A member found before that still runs in the group holds its number; newcomers found
  // while it does belong to the same group.
  auto take_up_newcomers = [&] {
    // The anchor is used only while the newcomers are being listed. That list is complete before
    // the first push_back, which may move the vector's elements and make the iterator invalid.
    auto anchor = std::find_if(members.begin(), members.end(), [&](const auto& m) { return still_in(m, pgid); });
    if (anchor == members.end()) return;
    for (core::ProcessFd& joined : identify_group_members(pgid, [&] { return still_in(*anchor, pgid); })) {
      bool known = std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.pid() == joined.pid(); });
      if (!known) members.push_back(std::move(joined));
    }
  };
  // One deadline is shared by all members: with a limit of 3000 ms, if the first takes 2000 ms to
  // exit, the second has 1000 ms left. An empty list counts as done at once.
  auto wait_all = [&](milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const core::ProcessFd& m : members) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!m.wait_exit(std::max(left, milliseconds(0)))) return false;
    }
    return true;
  };
  take_up_newcomers();
  // Members that ended meanwhile are dropped before the answer is taken, so it names only those
  // about to be signalled.
  std::erase_if(members, [](const core::ProcessFd& m) { return !m.running(); });
  for (const core::ProcessFd& m : members) found.push_back(static_cast<std::uint32_t>(m.pid()));
  std::sort(found.begin(), found.end());
  for (const core::ProcessFd& m : members) (void)m.send(SIGTERM);
  if (wait_all(grace)) return found;
  // Catches what was started during the grace period. These newcomers get SIGKILL without a
  // SIGTERM before it and are not in the answer.
  take_up_newcomers();
  for (const core::ProcessFd& m : members) {
    if (m.running()) (void)m.send(SIGKILL);
  }
  if (!wait_all(std::chrono::seconds(1))) {
    std::vector<std::uint32_t> left;
    for (const core::ProcessFd& m : members) {
      if (m.running()) left.push_back(static_cast<std::uint32_t>(m.pid()));
    }
    log::warn(kLog, "reap: 进程组 {} 在 SIGKILL 后仍有成员：{}", pgid, debug_pid_list(left));
  }
  return found;
}

}  // namespace ostrel::brindlex
