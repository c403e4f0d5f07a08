// A test program that starts children holding its output and then ends as GUARD_PROBE_END
// says: "abort", "crash", "exit" (leaving them running) or "hang" (until it is killed).
// support_test runs it and checks that nothing it started outlives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

// Starts `script` under sh with our output; it prints the pids it leaves running, then
// writes a byte to fd 3 (the `told` pipe).
void start(const char* script, int told) {
  if (::fork() == 0) {
    ::dup2(told, 3);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

TEST(GuardProbe, StartsChildrenAndEnds) {
  const char* end = std::getenv("GUARD_PROBE_END");
  ASSERT_NE(end, nullptr);
  std::string how(end);
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  // A child that stays, with a child of its own; and (unless the guard is to be killed
  // outright) one whose child is orphaned at once.
  start("sleep 1000 & echo \"pid $!\"; echo \"pid $$\"; printf x >&3; exec 3>&-; wait", told[1]);
  int shells = 1;
  if (how != "hang") {
    start("sleep 1000 & echo \"pid $!\"; printf x >&3", told[1]);
    ++shells;
  }
  ::close(told[1]);
  for (char c = 0; shells > 0 && ::read(told[0], &c, 1) == 1;) --shells;
  ASSERT_EQ(shells, 0);
  if (how == "abort") std::abort();
  if (how == "crash") std::raise(SIGSEGV);
  if (how == "hang") {
    ASSERT_EQ(::write(STDOUT_FILENO, "ready\n", 6), 6);
    for (;;) ::pause();
  }
}

}  // namespace
