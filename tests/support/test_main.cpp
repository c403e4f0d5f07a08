/*
 * Guards child processes before GoogleTest starts, then installs the temporary home listener and
 * runs the tests.
 */
#include "support/child_guard.h"

#include <gtest/gtest.h>

#include <csignal>

namespace ostrel::test {
void install_temp_home_listener();
}

int main(int argc, char** argv) {
  ostrel::test::guard_children();
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  ostrel::test::install_temp_home_listener();
  return RUN_ALL_TESTS();
}
