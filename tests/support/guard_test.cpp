// A test that ends badly takes what it started with it: the probe starts children holding
// its output, then aborts, crashes, exits or is killed outright; its output pipe must close
// (the test runner waits for that) and none of its children may be left running.
#include "support/eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

struct Probe {
  pid_t pid = -1;
  int out = -1;
};

// Starts the probe program ending as `end`, or with `command` (argv after the guard) the
// guard program running it, or `program` instead of the probe; its output on a pipe of ours,
// `extra` added to its environment.
Probe start_probe(const std::string& end, const std::vector<std::string>& command, const char* program = GUARD_PROBE,
                  const std::vector<std::string>& extra = {}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> env_text{"GUARD_PROBE_END=" + end};
  env_text.insert(env_text.end(), extra.begin(), extra.end());
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("GUARD_PROBE_END=", 0) != 0 && entry.rfind("OSTREL_TEST_UNGUARDED=", 0) != 0 &&
        entry.rfind("OSTREL_TEST_GUARD_HOLD=", 0) != 0)
      env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> args{command.empty() ? program : TEST_GUARD};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Probe run;
  EXPECT_EQ(::posix_spawn(&run.pid, argv[0], &actions, nullptr, argv.data(), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  run.out = fds[0];
  return run;
}

// Reads the probe's output until `done` holds for it or the pipe closes; false when the
// limit (only a bound on a hung run) passed first.
template <typename Done>
bool read_until(int fd, std::string& text, Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return true;  // closed
    text.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("pid ", 0) == 0) out.push_back(std::stoi(line.substr(4)));
  }
  return out;
}

// Running: it exists and has not yet ended (a zombie has ended; its parent only reaps it late).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

struct Case {
  std::string end;
  int signal;                             // how the probe's own process ends (0: exits)
  std::size_t pids;                       // the pids its children print
  std::vector<std::string> command = {};  // run by the guard program instead of the probe
};

// A node script like the window checks: a child, a detached one left behind by a child that
// exits, then an abort. Its lines are written at once (a pipe's console.log is asynchronous).
const char* const kNodeScript = R"(
const { spawn, spawnSync } = require("node:child_process");
const { writeSync } = require("node:fs");
const child = spawn("sleep", ["1000"], { stdio: ["ignore", "inherit", "inherit"] });
writeSync(1, `pid ${child.pid}\n`);
spawnSync("sh", ["-c", 'setsid sleep 1000 & echo "pid $!"'], { stdio: ["ignore", "inherit", "inherit"] });
process.abort();
)";

void PrintTo(const Case& c, std::ostream* out) { *out << c.end; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class GuardTest : public ::testing::TestWithParam<Case> {};

TEST_P(GuardTest, NothingTheProbeStartedOutlivesIt) {
  const Case& c = GetParam();
  Probe run = start_probe(c.end, c.command);
  ASSERT_GT(run.pid, 0);
  std::string text;
  if (c.end == "hang") {
    ASSERT_TRUE(read_until(run.out, text, [](const std::string& t) { return t.find("ready\n") != std::string::npos; }))
        << text;
    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
  }
  bool closed = read_until(run.out, text, [](const std::string&) { return false; });
  auto pids = pids_in(text);
  // The pipe closes as a killed process drops its files, a moment before it has ended.
  std::vector<pid_t> left;
  ostrel::test::eventually([&] {
    left.clear();
    for (pid_t pid : pids) {
      if (running(pid)) left.push_back(pid);
    }
    return left.empty();
  });
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  ::close(run.out);
  int status = 0;
  ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);

  EXPECT_TRUE(closed) << "the probe's output stayed open:\n" << text;
  EXPECT_EQ(pids.size(), c.pids) << text;
  EXPECT_TRUE(left.empty()) << left.size() << " children outlived the probe:\n" << text;
  if (c.signal == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else if (kSanitized && c.signal != SIGKILL) {
    // A sanitizer's own handler decides how a crash ends (an abort, an exit code).
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, GuardTest,
                         ::testing::Values(Case{"abort", SIGABRT, 3}, Case{"crash", SIGSEGV, 3}, Case{"exit", 0, 3},
                                           Case{"hang", SIGKILL, 2},
                                           Case{"node_abort", SIGABRT, 2, {"node", "-e", kNodeScript}}),
                         [](const auto& info) { return info.param.end; });

// The thread id the probe's early thread printed ("early <tid>"), or 0.
pid_t early_thread_in(const std::string& text) {
  auto at = text.find("early ");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(text.c_str() + at + 6));
}

// Ends a probe run that hung (its guard and whatever is below it) and reaps it.
int end_run(Probe& run) {
  ::kill(run.pid, SIGKILL);
  ::close(run.out);
  int status = 0;
  ::waitpid(run.pid, &status, 0);
  return status;
}

// The test ends before its guard starts waiting (a loaded machine): the end is not a signal
// that the other thread may have taken and dropped, so the guard still sees it and exits.
TEST(GuardWithAnEarlyThread, SeesATestThatEndedBeforeItWaited) {
  Probe run = start_probe("pass", {}, GUARD_THREAD_PROBE, {"OSTREL_TEST_GUARD_HOLD=1"});
  ASSERT_GT(run.pid, 0);
  std::string text;
  // The output closes when the guard exits; the limit only detects one that never does.
  bool closed = read_until(run.out, text, [](const std::string&) { return false; });
  if (!closed) {
    end_run(run);
    FAIL() << "the guard never saw its test end:\n" << text;
  }
  int status = end_run(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// A SIGTERM for the guard that reaches its other thread still goes to the test.
TEST(GuardWithAnEarlyThread, ForwardsASignalThatReachedAnotherThread) {
  Probe run = start_probe("term", {}, GUARD_THREAD_PROBE);
  ASSERT_GT(run.pid, 0);
  std::string text;
  ASSERT_TRUE(read_until(run.out, text, [](const std::string& t) { return t.find("ready\n") != std::string::npos; }))
      << text;
  // The early thread runs in the guard too (it started before the guard forked): the signal
  // is sent to that thread of the guard, not to the one that waits.
  pid_t early = early_thread_in(text);
  ASSERT_GT(early, 0) << text;
  ASSERT_NE(early, run.pid) << text;
  ASSERT_EQ(::syscall(SYS_tgkill, run.pid, early, SIGTERM), 0) << std::strerror(errno);
  bool closed = read_until(run.out, text, [](const std::string&) { return false; });
  int status = end_run(run);
  EXPECT_TRUE(closed) << text;
  EXPECT_NE(text.find("term\n"), std::string::npos) << "the test never got the signal:\n" << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << "\n" << text;
}

}  // namespace
