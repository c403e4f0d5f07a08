#pragma once
// Every process a test starts ends with the test, however the test ends: a crash, an abort,
// a normal exit with something left running, a kill. Without this, a stand-in outliving a
// crashed test keeps its output pipe open and the test runner waits for it until the time-out.
//
// The process the runner started stays behind as a guard: a child subreaper, so whatever the
// test starts stays below it even when the process between them ends (a daemon that detaches,
// a stand-in whose parent crashed); the test runs in its child. When that child ends the guard
// kills everything left below it and exits as the child did (same code, same signal). The
// runner's own time-out kill walks the tree from the guard and so reaches all of it. The guard
// waits on the child's pidfd, and takes the signals it forwards (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) with handlers of the whole process, so neither depends on which of its threads a
// signal reaches (the web engine's initialiser starts one before main). When the
// guard itself is killed outright, the child is told (parent-death signal) and kills its own
// tree before it goes.

#include <sys/types.h>

namespace ostrel::test {

// Splits this process into the guard and the test; returns only in the test. Set
// OSTREL_TEST_UNGUARDED=1 to run without it (a debugger then sees the test in the process it starts).
// OSTREL_TEST_GUARD_HOLD=1 is for the guard's own tests: the guard starts its wait only once the
// test has ended, as on a machine so loaded that the test ran first.
void guard_children();

// Runs argv[0] with argv as the guarded child; never returns.
[[noreturn]] void exec_guarded(char** argv);

// Kills `pid` and everything below it: stopped first so nothing forks meanwhile, then the
// tree from the leaves up. Only system calls, so a signal handler may call it.
void kill_tree(pid_t pid);

// The top of the tree that holds all this test started: its guard (which adopts the orphans),
// or the test itself when it runs unguarded.
pid_t tree_top();

}  // namespace ostrel::test
