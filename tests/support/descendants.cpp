/*
 * Lists the live processes below a root by walking /proc, starting from tree_top() when no root is
 * given. The walk takes pids from the children lists of each process's threads, then reads the
 * stat and cmdline of each pid found. The searches by argument, text or group each filter a fresh
 * walk. Nothing is stopped meanwhile, so a result is a snapshot and a listed process may already
 * have ended.
 */
#include "support/descendants.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/child_guard.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened, as when its process has just ended, reads as empty: no children,
// no arguments, or a failed read_stat.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The children of every thread of `pid`: the kernel lists a child under the thread that forked it.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (fs::directory_iterator it(tasks, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::istringstream list(read_all(it->path() / "children"));
    for (pid_t child = 0; list >> child;) out.push_back(child);
  }
  return out;
}

// State and group from /proc/<pid>/stat, whose second field (the name) may hold spaces and
// parentheses, hence the last ')'.
bool read_stat(pid_t pid, char& state, pid_t& group) {
  std::string stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  // For "42 (a) b) S 7 40 ..." this parses " S 7 40 ...": state 'S', parent 7, group 40.
  std::istringstream rest(stat.substr(close + 1));
  long parent = 0;
  long pgrp = 0;
  if (!(rest >> state >> parent >> pgrp)) return false;
  group = static_cast<pid_t>(pgrp);
  return true;
}

std::vector<std::string> args_of(pid_t pid) {
  std::string all = read_all(fs::path("/proc") / std::to_string(pid) / "cmdline");
  std::vector<std::string> out;
  // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b"; a last one without its NUL
  // runs to the end.
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<Descendant> live_descendants() { return live_descendants(tree_top()); }

std::vector<Descendant> live_descendants(pid_t root) {
  const pid_t self = ::getpid();
  std::vector<Descendant> out;
  std::vector<pid_t> seen;
  std::vector<pid_t> next = children_of(root);
  while (!next.empty()) {
    pid_t pid = next.back();
    next.pop_back();
    // One re-parented while we walk may be listed twice: each is looked at once.
    if (std::find(seen.begin(), seen.end(), pid) != seen.end()) continue;
    seen.push_back(pid);
    // Descends before the filter below, so children of this process, or of one that is left out,
    // are still found.
    auto below = children_of(pid);
    next.insert(next.end(), below.begin(), below.end());
    char state = 0;
    pid_t group = 0;
    if (pid == self || !read_stat(pid, state, group) || state == 'Z' || state == 'X') continue;
    out.push_back({pid, group, args_of(pid)});
  }
  return out;
}

// Matches a whole argument, not a part of one.
std::vector<pid_t> descendants_with_arg(std::string_view needle) {
  std::vector<pid_t> out;
  for (const auto& d : live_descendants())
    if (std::find(d.args.begin(), d.args.end(), needle) != d.args.end()) out.push_back(d.pid);
  return out;
}

// Arguments are joined by single spaces, so "--port 80" matches the pair "--port", "80".
std::vector<pid_t> descendants_mentioning(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& d : live_descendants()) {
    std::string line;
    for (const auto& a : d.args) line += (line.empty() ? "" : " ") + a;
    if (line.find(text) != std::string::npos) out.push_back(d.pid);
  }
  return out;
}

std::vector<pid_t> descendants_in_group(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& d : live_descendants())
    if (d.group == group) out.push_back(d.pid);
  return out;
}

}  // namespace ostrel::test
