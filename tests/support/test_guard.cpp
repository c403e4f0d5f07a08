// Runs a command as a guarded test: whatever it starts ends with it (support/child_guard.h).
// Usage: ostrel_test_guard <program> [args...]
#include "support/child_guard.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrel_test_guard <program> [args...]\n");
    return 2;
  }
  ostrel::test::exec_guarded(argv + 1);
}
