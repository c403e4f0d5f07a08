// A test program with a thread that starts before main, blocking no signal, as the web engine's
// initialiser starts one in the programs that link it. support_test runs it to see that the
// guard's wait and its forwarding do not depend on which thread a signal reaches. It ends as
// GUARD_PROBE_END says: "pass" at once, or "term" once SIGTERM reaches it (exit code 3).
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Waits for ever, running the handlers of the signals that come. sigsuspend rather than
// pause(): ThreadSanitizer runs a handler at once only inside a call it knows to block.
[[noreturn]] void wait_for_signals() {
  sigset_t none;
  sigemptyset(&none);
  for (;;) ::sigsuspend(&none);
}

// Started by a static initialiser, so it exists before main and so in the guard as well; it
// says its thread id ("early <tid>") and then waits for signals.
const bool early_thread = [] {
  int told[2];
  if (::pipe(told) != 0) return false;
  std::thread([told] {
    std::string line = "early " + std::to_string(::gettid()) + "\n";
    [[maybe_unused]] ssize_t wrote = ::write(STDOUT_FILENO, line.data(), line.size());
    ::close(told[1]);
    wait_for_signals();
  }).detach();
  // main starts (and the guard forks) once the line is out.
  char c = 0;
  [[maybe_unused]] ssize_t got = ::read(told[0], &c, 1);
  ::close(told[0]);
  return true;
}();

TEST(GuardThreadProbe, EndsAsTold) {
  ASSERT_TRUE(early_thread);
  const char* end = std::getenv("GUARD_PROBE_END");
  ASSERT_NE(end, nullptr);
  if (std::string(end) == "term") {
    // The test's process has only this thread: blocked here, SIGTERM waits for sigwaitinfo.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);
    ASSERT_EQ(::write(STDOUT_FILENO, "ready\n", 6), 6);
    while (::sigwaitinfo(&term, nullptr) != SIGTERM) {
    }
    ASSERT_EQ(::write(STDOUT_FILENO, "term\n", 5), 5);
    ::_exit(3);
  }
}

}  // namespace
