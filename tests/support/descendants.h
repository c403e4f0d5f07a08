#pragma once
// The processes a test started, found by walking down from it rather than across the whole
// machine: a look at every process would count a stranger's `sleep 3600` as ours. Orphans of
// the test's children are adopted by its guard (a subreaper, child_guard.h), so the walk starts
// there and still sees what a child left behind when it ended.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

struct Descendant {
  pid_t pid = 0;
  pid_t group = 0;
  std::vector<std::string> args;
};

// The live (not zombie) processes below the test and its guard, the test itself left out.
std::vector<Descendant> live_descendants();

// The live processes below `root` (itself and the test left out): the same walk from a given top.
std::vector<Descendant> live_descendants(pid_t root);

// Those of them that have `needle` as one of their arguments.
std::vector<pid_t> descendants_with_arg(std::string_view needle);

// Those of them whose command line (arguments joined by spaces) holds `text`, as `pgrep -f` reads it.
std::vector<pid_t> descendants_mentioning(std::string_view text);

// Those of them in process group `group`.
std::vector<pid_t> descendants_in_group(pid_t group);

}  // namespace ostrel::test
