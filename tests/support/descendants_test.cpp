// The walk for a test's leftovers reads only what is below its root: a process with the same
// argument beside the root (a stranger's, or another test's) is not among them, and neither is
// one that has ended but is not yet reaped.
#include "support/descendants.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_guard.h"
#include "support/eventually.h"

namespace {

using ostrel::test::Descendant;

bool has(const std::vector<Descendant>& found, pid_t pid) {
  return std::any_of(found.begin(), found.end(), [&](const Descendant& d) { return d.pid == pid; });
}

bool has_with_arg(const std::vector<Descendant>& found, pid_t pid, const std::string& arg) {
  return std::any_of(found.begin(), found.end(), [&](const Descendant& d) {
    return d.pid == pid && std::find(d.args.begin(), d.args.end(), arg) != d.args.end();
  });
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

[[noreturn]] void run_sleep(const std::string& arg) {
  ::execl("/bin/sleep", "sleep", arg.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

TEST(Descendants, AWalkFromARootFindsOnlyWhatIsBelowIt) {
  // X: an argument no other process has, and a duration sleep takes.
  const std::string x = "4000." + std::to_string(::getpid());
  int told[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  // A starts grandchild B with X, and Z with X, which ends and stays unreaped; A tells its
  // children's pids once Z has ended.
  pid_t a = ::fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    ::close(told[0]);
    pid_t b = ::fork();
    if (b == 0) run_sleep(x);
    pid_t z = ::fork();
    if (z == 0) {
      ::execl("/bin/sh", "sh", "-c", "exit 0", "sh", x.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(z), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    pid_t pids[2] = {b, z};
    if (::write(told[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(told[1]);
  // C runs with X beside A.
  pid_t c = ::fork();
  ASSERT_GE(c, 0);
  if (c == 0) run_sleep(x);

  pid_t pids[2] = {0, 0};
  ssize_t got = ::read(told[0], pids, sizeof pids);
  ::close(told[0]);
  const pid_t b = pids[0];
  const pid_t z = pids[1];
  std::vector<Descendant> from_a;
  std::vector<Descendant> from_top;
  if (got == static_cast<ssize_t>(sizeof pids)) {
    // B and C have run sleep once their arguments read X.
    ostrel::test::eventually([&] {
      from_a = ostrel::test::live_descendants(a);
      from_top = ostrel::test::live_descendants();
      return has_with_arg(from_a, b, x) && has_with_arg(from_top, c, x);
    });
  }
  const char z_state = got == static_cast<ssize_t>(sizeof pids) ? state_of(z) : '?';
  ostrel::test::kill_tree(a);
  ::kill(c, SIGKILL);
  ::waitpid(a, nullptr, 0);
  ::waitpid(c, nullptr, 0);

  ASSERT_EQ(got, static_cast<ssize_t>(sizeof pids)) << "A never told its children";
  EXPECT_TRUE(has_with_arg(from_top, c, x)) << "C, with X, is not even below the test";
  EXPECT_TRUE(has_with_arg(from_a, b, x)) << "B, A's child with X, was not found from A";
  EXPECT_FALSE(has(from_a, c)) << "C runs beside A, not below it, and was found from A";
  EXPECT_EQ(z_state, 'Z') << "Z should have ended unreaped";
  EXPECT_FALSE(has(from_a, z)) << "Z has ended and was found";
  EXPECT_FALSE(has(from_a, a)) << "the root itself was listed";
}

}  // namespace
