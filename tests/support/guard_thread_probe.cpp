// A test program with a thread that starts before main, blocking no signal, as the web engine's
// initialiser starts one in the programs that link it. support_test runs it to see that the
// guard's wait and its forwarding do not depend on which thread a signal reaches. It ends as
// GUARD_PROBE_END says: "pass" at once, or "term" once SIGTERM reaches it (exit code 3).
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Started by a static initialiser, so it exists before main and so in the guard as well.
const bool early_thread = [] {
  std::thread([] {
    for (;;) ::pause();
  }).detach();
  return true;
}();

void on_term(int) {
  static const char said[] = "term\n";
  [[maybe_unused]] ssize_t wrote = ::write(STDOUT_FILENO, said, sizeof said - 1);
  ::_exit(3);
}

TEST(GuardThreadProbe, EndsAsTold) {
  ASSERT_TRUE(early_thread);
  const char* end = std::getenv("GUARD_PROBE_END");
  ASSERT_NE(end, nullptr);
  if (std::string(end) == "term") {
    struct sigaction term{};
    term.sa_handler = on_term;
    sigemptyset(&term.sa_mask);
    ASSERT_EQ(::sigaction(SIGTERM, &term, nullptr), 0);
    ASSERT_EQ(::write(STDOUT_FILENO, "ready\n", 6), 6);
    for (;;) ::pause();
  }
}

}  // namespace
