#pragma once
// A process number handed out again, on purpose. Signalling by number is wrong because a
// number can pass to another program once its process has been reaped; a test shows that
// code does not do it by making exactly that happen. Outside, the next number is the
// kernel's choice; in a pid namespace of our own (with its own user and mount namespaces,
// made by util-linux's `unshare`), a process may be started with a chosen number.
//
// A test re-runs itself there (`rerun_in_pid_namespace`) and, seeing
// `in_pid_namespace()`, plays the scenario: it starts a process, names it (a pidfd, a
// group), lets it end and be reaped, starts a stranger under the same number
// (`start_stranger`), and checks that the code under test sent the stranger nothing
// (`signals_pending`: the stranger blocks every signal it can, so one sent stays pending
// where the test can see it, rather than ending it at some later moment).
#include "core/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::test {

inline constexpr const char* kPidNamespaceVariable = "OSTREL_TEST_PID_NAMESPACE";

// Running as the first process of the namespace a re-run made.
inline bool in_pid_namespace() { return std::getenv(kPidNamespaceVariable) != nullptr && ::getpid() == 1; }

struct NamespaceRun {
  bool available = false;  // false: no user namespaces here (or no `unshare`)
  bool passed = false;
  std::string output;
};

// Runs the current test again, alone, as pid 1 of a new pid namespace.
inline NamespaceRun rerun_in_pid_namespace() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  core::SpawnSpec spec;
  spec.argv = {"unshare",
               "--user",
               "--map-root-user",
               "--pid",
               "--fork",
               "--mount",
               "--mount-proc",
               std::filesystem::read_symlink("/proc/self/exe").string(),
               "--gtest_filter=" + filter};
  spec.env = {{kPidNamespaceVariable, "1"}, {"OSTREL_TEST_UNGUARDED", "1"}};
  NamespaceRun run;
  auto done = core::run_capture(spec, {.timeout = std::chrono::seconds(120)});
  if (!done) {
    run.output = done.error().text();
    return run;
  }
  run.output = done->out + done->err;
  // The program never ran when `unshare` could not make the namespaces.
  run.available = run.output.find("[==========]") != std::string::npos;
  run.passed = done->status.success() && run.output.find("[  PASSED  ] 1 test") != std::string::npos;
  return run;
}

// The body of a test that plays its scenario in a pid namespace: outside it, re-runs
// the test there and reports; inside, falls through to the scenario.
#define OSTREL_IN_PID_NAMESPACE()                                                            \
  do {                                                                                       \
    if (!::ostrel::test::in_pid_namespace()) {                                               \
      auto run = ::ostrel::test::rerun_in_pid_namespace();                                   \
      if (!run.available) GTEST_SKIP() << "no user and pid namespaces here: " << run.output; \
      EXPECT_TRUE(run.passed) << run.output;                                                 \
      return;                                                                                \
    }                                                                                        \
  } while (0)

// Starts `argv` under the number `pid`, which must be free, with every signal blocked
// (kept over the exec), and, when `own_group`, leading a session and group of its own
// numbered `pid` too. Only system calls between the clone and the exec.
inline pid_t start_stranger(pid_t pid, const std::vector<std::string>& argv, bool own_group = false) {
  std::vector<std::string> text = argv;
  std::vector<char*> args;
  for (std::string& a : text) args.push_back(a.data());
  args.push_back(nullptr);
  struct {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
        cgroup;
  } clone_args{};
  pid_t wanted = pid;
  clone_args.exit_signal = SIGCHLD;
  clone_args.set_tid = reinterpret_cast<std::uintptr_t>(&wanted);
  clone_args.set_tid_size = 1;
  sigset_t all;
  ::sigfillset(&all);
  long r = ::syscall(SYS_clone3, &clone_args, sizeof clone_args);
  if (r == 0) {
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, nullptr, _NSIG / 8);
    if (own_group) ::syscall(SYS_setsid);
    ::syscall(SYS_execve, args[0], args.data(), environ);
    ::syscall(SYS_exit_group, 127);
  }
  return static_cast<pid_t>(r);
}

// The signals sent to the process and not yet taken (thread and process sets), or none
// when it cannot be read.
inline std::optional<std::string> signals_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  std::string line, pending;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      auto value = line.substr(line.find(':') + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (value.find_first_not_of('0') != std::string::npos) pending += line + " ";
    }
  }
  return pending;
}

}  // namespace ostrel::test
