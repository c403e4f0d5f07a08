/*
 * Exercises process spawning, output capture, child handles and pidfd signalling against real
 * processes. Most cases start a helper binary with a mode word such as "exit" or "sleep" and
 * compare what it printed, or how it ended, with what the spec asked for. The capture cases let
 * run_capture carry a child to its end; the others hold the handle from spawn and wait, kill or
 * detach themselves. Claims about reaping and signals are checked from outside the handle through
 * waitpid and /proc, and states that come about asynchronously are polled against a deadline.
 */
#include "core/process.h"

#include "support/pid_reuse.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrel::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrel::test::read_text;
using ostrel::test::test_root;

const std::string kHelper = OSTREL_PROC_HELPER;

// Puts the helper's path in argv[0] and the mode and its arguments behind it, so {"exit", "3"}
// becomes {kHelper, "exit", "3"}. Other fields keep their defaults, and a test then sets just the
// ones it is about.
SpawnSpec helper(std::vector<std::string> args) {
  SpawnSpec spec;
  spec.argv = {kHelper};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

// A failed run is recorded as a non-fatal failure and yields an empty Captured, so the caller's
// own checks still execute. A non-zero exit status is no failure here: the PATH test reads code 7
// through it.
Captured run_ok(SpawnSpec spec, CaptureOptions options = {.timeout = 20s}) {
  auto result = run_capture(std::move(spec), options);
  if (!result) ADD_FAILURE() << result.error().text();
  return result.value_or(Captured{});
}

// waitpid answers ECHILD once a child of ours has been reaped.
bool reaped(pid_t pid) {
  // WNOHANG makes waitpid return 0 for a child still running instead of blocking. An unreaped
  // zombie gives its pid, hence false, but this very call then reaps it, so a second call would
  // say true. Pass pids of our own children: a stranger's pid gives ECHILD as well.
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

bool eventually(const std::function<bool()>& test, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (test()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts and a zero limit still tests once.
  return test();
}

// Returns the first line without its newline, or whatever arrived before the deadline, end of file
// or a read error. Bytes that came in the same read after the newline are dropped, so call it once
// per descriptor.
std::string read_line(int fd, std::chrono::milliseconds limit = 10s) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short poll timeout lets the loop look at its deadline again while the writer is silent.
    // A timeout and an interrupted poll are both simply retried.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Without a newline find gives npos, and substr then returns the whole partial text.
  return line.substr(0, line.find('\n'));
}

TEST(RunCapture, DrainsAMegabyteOnEachStreamWhileTheChildRuns) {
  // Far more than a pipe holds by default on Linux, so the child blocks unless both streams are
  // read while it runs. Reading one to its end before the other would hang.
  constexpr std::size_t kMiB = 1 << 20;
  Captured r = run_ok(helper({"spew", std::to_string(kMiB)}));
  EXPECT_EQ(r.status.code(), 0);
  ASSERT_EQ(r.out.size(), kMiB);
  ASSERT_EQ(r.err.size(), kMiB);
  // The streams repeat the alphabet, upper case on stdout and lower case on stderr. At index 12345
  // the remainder by 26 is 21, so 'V' and 'v' are expected; mixed-up streams would show here.
  for (std::size_t i : {std::size_t{0}, std::size_t{12345}, kMiB - 1}) {
    EXPECT_EQ(r.out[i], static_cast<char>('A' + i % 26));
    EXPECT_EQ(r.err[i], static_cast<char>('a' + i % 26));
  }
}

TEST(RunCapture, TimeOutKillsAndReapsAChildThatIgnoresSigterm) {
  auto result = run_capture(helper({"sleep-ignoring-term"}), {.timeout = 500ms});
  ASSERT_FALSE(result.has_value());
  const CaptureError& e = result.error();
  EXPECT_EQ(e.kind, CaptureError::Kind::TimedOut);
  EXPECT_EQ(e.out, "ready\n");  // output up to the kill is kept
  // Must hold before the pid is used: waitpid with 0 or -1 would wait for other children instead
  // of this one.
  ASSERT_GT(e.pid, 0);
  EXPECT_TRUE(reaped(e.pid));
  EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(e.pid)));
}

TEST(RunCapture, StdinPayloadLargerThanAPipeIsEchoedBack) {
  // With 3 MiB each way, writing the input and reading the output have to overlap. Otherwise cat
  // fills its stdout pipe, stops reading stdin, and both sides wait for each other.
  std::string payload(3 << 20, 'x');
  // Digits at a stride of 4099 sit at shifting offsets within 4096-byte pages, so a lost or
  // swapped chunk changes the text. For example, offset 4099 holds '9' and offset 8198 holds '8'.
  for (std::size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>('0' + i % 10);
  Captured r = run_ok(helper({"cat"}), {.timeout = 20s, .input = payload});
  EXPECT_EQ(r.status.code(), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of payload.
  EXPECT_TRUE(r.out == payload);
}

TEST(RunCapture, WithoutPayloadStdinIsTheNullDevice) {
  // cat finishes because it meets end of file at once; on an inherited terminal it would sit there
  // until the timeout.
  Captured r = run_ok(helper({"cat"}));
  EXPECT_EQ(r.status.code(), 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunCapture, ManyThreadsSpawnAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The codes run from 0 to 11 and differ between neighbouring threads and rounds, so a
        // status delivered to the wrong caller lowers the count. Eight threads with five rounds
        // make the 40 expected below.
        auto r = run_capture(helper({"exit", std::to_string(t + i)}), {.timeout = 20s});
        if (r && r->status.code() == t + i) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

// A child that ended with 127 could not be told from a program that exits with 127 by itself, so
// the errno of the failed exec has to reach the caller.
TEST(Spawn, StartFailuresAreErrorsNotExitStatus127) {
  fs::path plain = test_root() / "not-executable";
  ostrel::test::write_text(plain, "#!/bin/true\n", 0644);
  struct Case {
    std::string program;
    int errnum;
  };
  // In order: a bare name found nowhere, a path whose folder is missing, a file without the
  // execute bit, and a folder.
  const Case cases[] = {
      {"ostrel-no-such-program-anywhere", ENOENT},
      {(test_root() / "missing" / "prog").string(), ENOENT},
      {plain.string(), EACCES},
      {test_root().string(), EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnSpec spec;
    spec.argv = {c.program};
    auto child = spawn(spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().step, SpawnError::Step::Exec);
    EXPECT_EQ(child.error().errnum, c.errnum);
    EXPECT_NE(child.error().text().find(c.program), std::string::npos);

    auto run = run_capture(spec);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind, CaptureError::Kind::Spawn);
    EXPECT_EQ(run.error().errnum, c.errnum);
  }
}

TEST(Spawn, RejectsMalformedSpecs) {
  // specs[0] stays as constructed, with an empty argv.
  std::vector<SpawnSpec> specs(4);
  // The explicit length keeps the NUL inside the string. As a C argument it would be cut to "a",
  // so the spec must be refused rather than passed on shortened.
  specs[1].argv = {kHelper, std::string("a\0b", 3)};
  specs[2].argv = {kHelper};
  // An environment entry is split at its first '=', so the child would see a variable BAD with the
  // value "NAME=x".
  specs[2].env = {{"BAD=NAME", "x"}};
  specs[3].argv = {kHelper};
  // Stdout cannot be defined as a copy of itself; the same value is valid for stderr.
  specs[3].out = Stdio::same_as_stdout();
  for (const SpawnSpec& spec : specs) {
    auto child = spawn(spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().step, SpawnError::Step::BadSpec);
  }
}

TEST(Spawn, EnvironmentInheritsWithOverridesAndRemovals) {
  ::setenv("OSTREL_PROC_INHERITED", "kept", 1);
  ::setenv("OSTREL_PROC_REMOVED", "gone", 1);
  ::setenv("OSTREL_PROC_OVERRIDDEN", "old", 1);
  SpawnSpec spec =
      helper({"env", "OSTREL_PROC_INHERITED", "OSTREL_PROC_REMOVED", "OSTREL_PROC_OVERRIDDEN", "OSTREL_PROC_ADDED"});
  spec.env_remove = {"OSTREL_PROC_REMOVED"};
  // For a name given twice the later entry wins, so "new" is expected and not "first". The value
  // "a=b c" shows that '=' and spaces in a value pass through unchanged.
  spec.env = {{"OSTREL_PROC_OVERRIDDEN", "first"}, {"OSTREL_PROC_ADDED", "a=b c"}, {"OSTREL_PROC_OVERRIDDEN", "new"}};
  EXPECT_EQ(run_ok(spec).out,
            "OSTREL_PROC_INHERITED=kept\nOSTREL_PROC_REMOVED unset\nOSTREL_PROC_OVERRIDDEN=new\n"
            "OSTREL_PROC_ADDED=a=b c\n");

  // A count of 2 proves that nothing inherited slipped in beside the two entries given.
  SpawnSpec replaced = helper({"count-env"});
  replaced.clear_env = true;
  replaced.env = {{"ONLY", "1"}, {"OTHER", "2"}};
  EXPECT_EQ(run_ok(replaced).out, "2\n");
}

TEST(Spawn, BareProgramNameIsLookedUpOnTheChildsPath) {
  fs::path bin = test_root() / "bin";
  fs::create_directories(bin);
  // Copied under a name that the test's own PATH does not contain, so a successful start can come
  // only from the PATH given to the child.
  fs::copy_file(kHelper, bin / "ostrel-path-probe");
  SpawnSpec spec;
  spec.argv = {"ostrel-path-probe", "exit", "7"};
  // The lookup has to get past a missing folder and an empty entry, which the double colon makes,
  // before it reaches bin.
  spec.env = {{"PATH", "/nonexistent::" + bin.string()}};
  EXPECT_EQ(run_ok(spec).status.code(), 7);

  // With no override the child inherits the test's PATH, where the probe is not found.
  spec.env.clear();
  auto child = spawn(spec);  // not on the program's own PATH
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().errnum, ENOENT);
}

TEST(Spawn, WorkingFolderIsTheOneAsked) {
  fs::path dir = test_root() / "work dir";
  fs::create_directories(dir);
  SpawnSpec spec = helper({"cwd"});
  spec.cwd = dir;
  // The working folder is reported with symbolic links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(run_ok(spec).out, fs::canonical(dir).string() + "\n");

  spec.cwd = test_root() / "absent";
  auto child = spawn(spec);
  ASSERT_FALSE(child.has_value());
  // ENOENT could equally mean a missing program; the step tells the two apart.
  EXPECT_EQ(child.error().step, SpawnError::Step::Chdir);
  EXPECT_EQ(child.error().errnum, ENOENT);
}

TEST(Spawn, NewSessionMakesTheChildItsOwnSessionLeader) {
  for (bool new_session : {true, false}) {
    SCOPED_TRACE(new_session);
    SpawnSpec spec = helper({"session"});
    spec.new_session = new_session;
    std::string out = run_ok(spec).out;
    pid_t pid = 0, sid = 0, pgid = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %d %d", &pid, &sid, &pgid), 3) << out;
    // A session leader has a session id equal to its pid, and a new session also makes it the
    // leader of a new process group. Without one, both ids are inherited and differ from its pid.
    EXPECT_EQ(sid == pid, new_session);
    EXPECT_EQ(pgid == pid, new_session);
    if (!new_session) {
      EXPECT_EQ(sid, ::getsid(0));
    }
  }
}

TEST(Spawn, NoDescriptorOfOursLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are expected in the child anyway, so a leak could not be seen if this one
  // had taken such a number.
  ASSERT_GE(leaky, 3);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(run_ok(helper({"fds"})).out, "0 1 2\n");

  SpawnSpec with_fd = helper({"fds"});
  // The child must see the pipe as descriptor 1 and not a second time under its original number.
  with_fd.out = Stdio::from_fd(pipe_fds[1]);  // handed over as stdout only
  auto child = spawn(with_fd);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->wait()->code(), 0);
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_line(pipe_fds[0]), "0 1 2");
  ::close(pipe_fds[0]);
  ::close(leaky);
}

TEST(Spawn, ChildStartsWithDefaultSigpipeAndNothingBlocked) {
  // The test main ignores SIGPIPE, as the program does; children must not inherit that.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // Blocked signals survive fork and exec, so without a reset in the child SIGUSR1 would show up
  // as blocked there.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, nullptr), 0);
  EXPECT_EQ(run_ok(helper({"signals"})).out, "sigpipe-default none-blocked\n");
  ::pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
}

TEST(Spawn, OutputToAnAppendedFileWithStderrOnTheSameFile) {
  fs::path existing = test_root() / "logs" / "old.log";
  ostrel::test::write_text(existing, "old\n", 0640);
  fs::path fresh = test_root() / "new.log";
  // The existing file must keep its text and its 0640 mode, while the new one is created with
  // 0600. Both streams share one file, so "err" has to land behind "out" and not over it.
  for (const fs::path& log : {existing, fresh}) {
    SpawnSpec spec = helper({"both"});
    spec.in = Stdio::null();
    spec.out = Stdio::append_to(log);
    spec.err = Stdio::same_as_stdout();
    auto child = spawn(spec);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), 0);
  }
  EXPECT_EQ(read_text(existing), "old\nout\nerr\n");
  EXPECT_EQ(ostrel::test::file_mode(existing), 0640u);
  EXPECT_EQ(read_text(fresh), "out\nerr\n");
  EXPECT_EQ(ostrel::test::file_mode(fresh), 0600u);

  // Missing parent folders are not created; the start fails while the output is being opened.
  SpawnSpec bad = helper({"both"});
  bad.out = Stdio::append_to(test_root() / "no" / "such" / "dir" / "x.log");
  auto child = spawn(bad);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().step, SpawnError::Step::OpenStdio);
}

TEST(Spawn, BusyExecutableIsRetriedUntilItIsClosed) {
  fs::path copy = test_root() / "fresh-helper";
  fs::copy_file(kHelper, copy);
  fs::permissions(copy, fs::perms::owner_all);
  // Linux refuses to execute a file that is open for writing and reports ETXTBSY. O_CLOEXEC keeps
  // the descriptor out of executed children, where it would hold the file busy after the close
  // below.
  int writer = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  SpawnSpec spec;
  spec.argv = {copy.string(), "exit", "0"};
  // Two tries 5 ms apart are used up while the writer is still open, so the error must surface.
  spec.etxtbsy_tries = 2;
  spec.etxtbsy_pause = 5ms;
  auto busy = spawn(spec);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().step, SpawnError::Step::Exec);
  EXPECT_EQ(busy.error().errnum, ETXTBSY);

  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    ::close(writer);
  });
  // Fifty tries with 40 ms between them span about two seconds, well past the 100 ms after which
  // the writer is closed.
  spec.etxtbsy_tries = 50;
  spec.etxtbsy_pause = 40ms;
  auto child = spawn(spec);
  // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a joinable
  // thread ends the whole test program.
  closer.join();
  ASSERT_TRUE(child.has_value()) << child.error().text();
  EXPECT_EQ(child->wait()->code(), 0);
}

TEST(Child, ExitCodeAndTerminatingSignalAreReportedApart) {
  // signal_to_send is empty for a child that exits by itself. Of code and signal exactly one is
  // set in each row, and the status must leave the other one empty.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> signal_to_send;
    std::optional<int> code;
    std::optional<int> signal;
    std::string text;
  };
  const Case cases[] = {
      {{"exit", "0"}, std::nullopt, 0, std::nullopt, "exit status 0"},
      {{"exit", "3"}, std::nullopt, 3, std::nullopt, "exit status 3"},
      {{"sleep"}, SIGTERM, std::nullopt, SIGTERM, "signal 15 (SIGTERM)"},
      {{"sleep"}, SIGKILL, std::nullopt, SIGKILL, "signal 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto child = spawn(helper(c.args));
    ASSERT_TRUE(child.has_value());
    if (c.signal_to_send) {
      ASSERT_TRUE(child->kill(*c.signal_to_send).has_value());
    }
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code(), c.code);
    EXPECT_EQ(status->signal(), c.signal);
    EXPECT_EQ(status->success(), c.text == "exit status 0");
    EXPECT_EQ(status->text(), c.text);
  }
}

TEST(Child, WaitForPollsThenKillReaps) {
  auto child = spawn(helper({"sleep"}));
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  // There are two layers: the outer result carries an error, while an empty optional inside it
  // means the child is still running.
  EXPECT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_EQ(child->wait_for(60ms, 10ms).value(), std::nullopt);
  EXPECT_EQ(child->id(), pid);

  // Without an argument kill sends SIGKILL and hands back the final status, so the child is reaped
  // by the time it returns.
  auto killed = child->kill();
  ASSERT_TRUE(killed.has_value());
  ASSERT_TRUE(killed->has_value());
  EXPECT_EQ((*killed)->signal(), SIGKILL);
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(child->id(), std::nullopt);
  // Once reaped, the pid may belong to another process: nothing is sent any more.
  EXPECT_EQ(child->kill(SIGTERM).value()->signal(), SIGKILL);
  // The stored status answers from now on; the SIGTERM asked for above changes nothing.
  EXPECT_EQ(child->wait_for(10ms).value()->signal(), SIGKILL);
}

TEST(Child, DroppingTheHandleKillsAndReapsUnlessDetached) {
  pid_t dropped = 0;
  {
    auto child = spawn(helper({"sleep-ignoring-term"}));
    ASSERT_TRUE(child.has_value());
    // Copied out because the handle, and with it the pid, is gone at the end of this block.
    dropped = child->pid();
  }
  EXPECT_TRUE(reaped(dropped));

  pid_t kept = 0;
  {
    auto child = spawn(helper({"sleep"}));
    ASSERT_TRUE(child.has_value());
    kept = child->pid();
    child->detach();
  }
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(kept)));
  // A detached child is still a child of this process, so the test has to end and reap it. That
  // waitpid returns its pid shows that nothing else had collected it.
  ASSERT_EQ(::kill(kept, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(kept, &status, 0), kept);
}

TEST(Child, ADetachedReapedChildOutlivesItsHandleAndLeavesNoZombie) {
  pid_t kept = 0;
  {
    auto child = spawn(helper({"sleep"}));
    ASSERT_TRUE(child.has_value());
    kept = child->pid();
    // Unlike after detach, the test makes no waitpid call here; the child must be collected
    // without its help once it ends.
    child->detach_reaped();
    EXPECT_FALSE(child->id().has_value());  // no longer this handle's to signal
  }
  const fs::path proc = fs::path("/proc") / std::to_string(kept);
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(kept)));
  ASSERT_EQ(::kill(kept, SIGTERM), 0);
  // A zombie keeps its /proc entry until someone reaps it.
  EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << "pid " << kept << " left as a zombie";

  // This child may have exited before it is detached, and must not stay a zombie in that case
  // either.
  auto quick = spawn(helper({"exit", "3"}));
  ASSERT_TRUE(quick.has_value());
  const pid_t gone = quick->pid();
  quick->detach_reaped();
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::path("/proc") / std::to_string(gone)); }));
}

// The kernel hands an exit status to one waitpid call only, so the handle has to share it among
// four waiters.
TEST(Child, WaitOnSeveralThreadsGivesEveryoneTheStatus) {
  auto child = spawn(helper({"sleep"}));
  ASSERT_TRUE(child.has_value());
  std::vector<std::thread> waiters;
  std::atomic<int> saw_kill{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto s = child->wait();
      if (s && s->signal() == SIGTERM) ++saw_kill;
    });
  }
  // Gives the waiters time to block in wait before the signal. The test does not depend on it: a
  // thread that arrives late must get the same status.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  for (auto& w : waiters) w.join();
  EXPECT_EQ(saw_kill.load(), 4);
}

TEST(Child, ParentDeathSignalReachesAChildWhoseParentIsKilled) {
  fs::path marker = test_root() / "term-marker";
  SpawnSpec spec = helper({"spawn-orphan", marker.string()});
  spec.in = Stdio::null();
  spec.out = Stdio::pipe();
  auto parent = spawn(spec);
  ASSERT_TRUE(parent.has_value()) << parent.error().text();
  OwnedFd out = parent->take_stdout();
  std::string line = read_line(out.get());
  // The helper prints the pid of the process it started. An empty line makes stoul throw, which
  // gtest reports as a failure.
  const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(line));

  // The helper spawned it from a thread that has ended by now; with one long-lived
  // spawner thread that end must not have signalled the grandchild.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pid_alive(grandchild));
  EXPECT_FALSE(fs::exists(marker));

  // SIGKILL leaves the parent no chance to pass anything on, so whatever reaches the grandchild
  // has to come from the kernel.
  ASSERT_TRUE(parent->kill().has_value());
  // The content is checked too, since the file exists for a moment before "term" is written.
  EXPECT_TRUE(eventually([&] { return fs::exists(marker) && read_text(marker) == "term"; }));
  // The grandchild is not ours to reap. pid_alive is false for a zombie, so this does not hinge on
  // when its new parent collects it.
  EXPECT_TRUE(eventually([&] { return !pid_alive(grandchild); }));
}

TEST(Process, TheGroupIsSignalledOnlyWhileItsLeaderIsUnreaped) {
  // The leader leaves a sleeper behind in its group and exits at once.
  SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 60 & echo $!"};
  spec.out = Stdio::pipe();
  // Makes the shell's pid the number of its group as well, and the background sleep joins that
  // group.
  spec.new_session = true;
  auto leader = spawn(spec);
  ASSERT_TRUE(leader.has_value());
  OwnedFd out = leader->take_stdout();
  const auto left_behind = static_cast<pid_t>(std::stol(read_line(out.get())));
  // Opened while the sleeper runs, so the later wait concerns this very process even if its number
  // is given out again.
  auto sleeper = ProcessFd::open(left_behind);
  ASSERT_TRUE(sleeper);
  // has_exited looks without reaping; the checks below need the zombie still in place.
  ASSERT_TRUE(eventually([&] { return leader->has_exited().value_or(false); }));
  // Exited yet not reaped: a zombie, whose number is still the group's.
  ASSERT_TRUE(leader->id().has_value());
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(leader->pid())));
  EXPECT_TRUE(leader->signal_group(SIGKILL).has_value());
  EXPECT_TRUE(sleeper->wait_exit(10s)) << "the group kill reached what the leader left behind";
  EXPECT_EQ(leader->wait()->code(), 0) << "the exit status is still the leader's own";

  auto reaped = leader->signal_group(SIGKILL);
  ASSERT_FALSE(reaped.has_value()) << "a reaped leader's number may lead a stranger's group by now";
  EXPECT_EQ(reaped.error(), std::errc::no_such_process);
  EXPECT_EQ(leader->has_exited().value(), true);
}

TEST(ProcessFd, NamesOnlyTheProcessItWasOpenedForAndOnlyWhileItRuns) {
  // To kill, 0 and negative numbers address groups or nearly every process, and 1 is init, so none
  // of them may name a single target.
  for (pid_t refused : {0, 1, -1, -5}) EXPECT_FALSE(ProcessFd::open(refused)) << refused;

  SpawnSpec stubborn = helper({"sleep-ignoring-term"});
  stubborn.out = Stdio::pipe();
  auto child = spawn(stubborn);
  ASSERT_TRUE(child.has_value());
  OwnedFd out = child->take_stdout();
  ASSERT_EQ(read_line(out.get()), "ready");  // SIGTERM is ignored from here on
  const pid_t pid = child->pid();
  auto process = ProcessFd::open(pid);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->pid(), pid);
  EXPECT_TRUE(process->running());
  // A zero limit amounts to a single look, and the child is still running.
  EXPECT_FALSE(process->wait_exit(0ms));

  // The check's answer counts only for a process that still runs after it.
  EXPECT_FALSE(ProcessFd::identify(pid, [](pid_t) { return false; }));
  EXPECT_TRUE(ProcessFd::identify(pid, [](pid_t) { return true; }));

  // SIGTERM is ignored, so the end takes the SIGKILL; both through the one pidfd.
  EXPECT_EQ(end_process(*process, 200ms, 10s), Ended::ByKill);
  // The child is not reaped until the next line, so a zombie has to count as no longer running.
  EXPECT_FALSE(process->running());
  EXPECT_EQ(child->wait()->signal(), SIGKILL);
  EXPECT_EQ(end_process(*process, 200ms, 10s), Ended::AlreadyGone);
  EXPECT_FALSE(process->send(SIGTERM));
  EXPECT_EQ(errno, ESRCH);

  // The process ends inside the check itself. Although the check returns true, identify must
  // refuse, because what was read could belong to a later owner of the number.
  auto ends_while_checked = spawn(helper({"sleep-ignoring-term"}));
  ASSERT_TRUE(ends_while_checked.has_value());
  EXPECT_FALSE(ProcessFd::identify(ends_while_checked->pid(), [&](pid_t) {
    (void)ends_while_checked->kill(SIGKILL);
    return true;
  })) << "what the check read may have been a successor's";
}

TEST(ProcessFd, ANumberTakenByAnotherProgramIsNeverSignalled) {
  OSTREL_IN_PID_NAMESPACE();
  auto first = spawn(helper({"sleep-ignoring-term"}));
  ASSERT_TRUE(first.has_value());
  const pid_t pid = first->pid();
  auto named = ProcessFd::open(pid);
  ASSERT_TRUE(named);
  ASSERT_TRUE(first->kill(SIGKILL).has_value());  // ended and reaped: the number is free

  const pid_t stranger = ostrel::test::start_stranger(pid, {"/bin/sleep", "1000"});
  ASSERT_EQ(stranger, pid) << "the number was handed out again";
  // The new process shows its own command line only after its exec, so wait until the number
  // plainly belongs to another program.
  ASSERT_TRUE(
      eventually([&] { return read_text("/proc/" + std::to_string(pid) + "/cmdline").starts_with("/bin/sleep"); }));

  EXPECT_FALSE(named->running());
  EXPECT_FALSE(named->send(SIGTERM));
  EXPECT_EQ(end_process(*named, 100ms, 100ms), Ended::AlreadyGone);
  EXPECT_EQ(ostrel::test::signals_pending(stranger), "") << "the stranger was signalled";

  // What a signal by number would have done: it lands on the stranger.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Proves that a delivered signal does show up as pending, which gives the empty result above its
  // meaning.
  EXPECT_NE(ostrel::test::signals_pending(stranger), "");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(Process, PidAliveIsFalseForZombiesAndPidZero) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  // To kill, 0 means the caller's own group, so a plain existence probe with it would succeed.
  EXPECT_FALSE(pid_alive(0));
  auto child = spawn(helper({"exit", "0"}));
  ASSERT_TRUE(child.has_value());
  siginfo_t info{};
  // Blocks until the child has exited, while WNOWAIT leaves it unreaped. That makes the zombie
  // certain for the next check and keeps the status for the final wait.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(child->pid())));  // exited, not yet reaped
  EXPECT_EQ(child->wait()->code(), 0);
}

}  // namespace
