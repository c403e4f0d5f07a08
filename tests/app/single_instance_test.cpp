#include "app/single_instance.h"

#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/usage_text.h"
#include "voice/voice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <fmt/format.h>

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;

TEST(PindleSweep, FindsThisUsersProcessesOfThatNameOnly) {
  fs::path proc = test::test_root() / "proc";
  auto process = [&](const std::string& pid, const std::string& name, const std::string& uids) {
    fs::create_directories(proc / pid);
    test::write_text(
        proc / pid / "status",
        fmt::format("Name:\t{}\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t{}\nGid:\t0\t0\t0\t0\n", name, uids));
  };
  process("12", "pindle", "1000\t1000\t1000\t1000");
  process("34", "pindle", "0\t1000\t0\t1000");  // effective user counts, as for pgrep -u
  process("56", "pindle", "1000\t0\t1000\t0");
  process("78", "pindle", "1001\t1001\t1001\t1001");  // another user's
  process("90", "pindle-helper", "1000\t1000\t1000\t1000");
  process("91", "xpindle", "1000\t1000\t1000\t1000");
  process("4242", "pindle", "1000\t1000\t1000\t1000");  // our own pid is spared
  process("0", "pindle", "1000\t1000\t1000\t1000");     // 0 would mean our own process group
  process("self", "pindle", "1000\t1000\t1000\t1000");
  fs::create_directories(proc / "99");  // ended while we looked
  auto found = pids_named(proc, "pindle", 1000, 4242);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::uint32_t>{12, 34}));
  EXPECT_TRUE(pids_named(test::test_root() / "missing", "pindle", 1000, 4242).empty());
  // The real tree: this test process is found by its own name unless it is the one spared.
  std::string own = [] {
    auto text = core::read_file("/proc/self/comm");
    return text ? std::string(core::trim(*text)) : std::string();
  }();
  auto me = static_cast<std::uint32_t>(::getpid());
  auto live = pids_named("/proc", own, ::geteuid(), 0);
  EXPECT_NE(std::find(live.begin(), live.end(), me), live.end());
  live = pids_named("/proc", own, ::geteuid(), me);
  EXPECT_EQ(std::find(live.begin(), live.end(), me), live.end());
}

// The sweep ends a process only when it is named so, is the user's, and runs this very
// program (the same executable file); each is named by a pidfd before that check.
TEST(PindleSweep, EndsOnlyProcessesOfThisProgram) {
  // "This program" is a copy of sleep, so the cases can run it under any name.
  const fs::path ours = test::test_root() / "bin" / "ostrel-sleep";
  fs::create_directories(ours.parent_path());
  fs::copy_file("/bin/sleep", ours);
  auto link = [&](const std::string& dir, const fs::path& target) {
    fs::path at = test::test_root() / dir / "pindle";
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
    return at;
  };
  struct Case {
    const char* name;
    fs::path program;
    const char* seconds;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"this program named pindle", link("a", ours), "1000", true},
      {"another program named pindle", link("b", "/bin/sleep"), "1000", false},
      {"this program under its own name", ours, "1000", false},
      {"this program named pindle, exited and not yet reaped", link("c", ours), "0", false},
  };
  std::vector<core::Child> children;
  for (const Case& c : cases) {
    core::SpawnSpec spec;
    spec.argv = {c.program.string(), c.seconds};
    auto child = core::spawn(spec);
    ASSERT_TRUE(child) << c.name << ": " << child.error().text();
    children.push_back(std::move(*child));
  }
  // Every case is in place: the sleepers run under their names, the short one has ended.
  ASSERT_TRUE(test::eventually([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const bool exited = children[i].has_exited().value_or(true);
      if (exited != (std::string_view(cases[i].seconds) == "0")) return false;
      auto comm = core::read_file(fmt::format("/proc/{}/comm", children[i].pid()));
      if (!exited && (!comm || core::trim(*comm) != cases[i].program.filename().string())) return false;
    }
    return true;
  }));

  auto ended = end_other_instances("pindle", ours);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto pid = static_cast<std::uint32_t>(children[i].pid());
    EXPECT_EQ(std::find(ended.begin(), ended.end(), pid) != ended.end(), cases[i].ended);
    if (cases[i].ended) {
      auto status = children[i].wait_for(std::chrono::seconds(10));
      ASSERT_TRUE(status && *status);
      EXPECT_EQ((*status)->signal(), SIGTERM);
    } else if (std::string_view(cases[i].seconds) != "0") {
      EXPECT_FALSE(children[i].has_exited().value_or(true)) << "a process not of this program was signalled";
    }
  }
  EXPECT_TRUE(end_other_instances("pindle", test::test_root() / "missing").empty()) << "no executable, no sweep";
}

TEST(WakeFile, ListenerCheckDeletesTheFileAndReveals) {
  fs::path wake = test::test_root() / kWakeFileName;
  int reveals = 0;
  auto reveal = [&] { ++reveals; };
  EXPECT_FALSE(check_wake_file(wake, reveal));
  test::write_text(wake, "1");
  EXPECT_TRUE(check_wake_file(wake, reveal));
  EXPECT_FALSE(fs::exists(wake));
  EXPECT_EQ(reveals, 1);
}

// A child process that takes the instance lock and holds it until killed.
pid_t fork_lock_holder(const fs::path& root) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    char ok = acquire_instance_lock_at(root) == InstanceOutcome::Acquired ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  return pid;
}

TEST(InstanceLock, SecondStartWakesTheFirstAndLeavesQuietly) {
  fs::path root = core::data_root();
  pid_t holder = fork_lock_holder(root);
  EXPECT_EQ(test::read_text(root / kLockFileName), fmt::format("{}\n", holder));
  EXPECT_EQ(acquire_instance_lock_at(root), InstanceOutcome::AlreadyRunning);

  core::SpawnSpec spec;
  spec.argv = {(test::build_dir() / "ostrelai").string()};
  auto run = core::run_capture(spec, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code(), 0);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(test::read_text(root / kWakeFileName), "1");
  EXPECT_FALSE(fs::exists(root / "logs"));  // the second start prepares nothing

  // A hard-killed holder's lock goes with it; the next start takes it over.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(acquire_instance_lock_at(root), InstanceOutcome::Acquired);
  EXPECT_EQ(test::read_text(root / kLockFileName), fmt::format("{}\n", ::getpid()));
}

TEST(InstanceLock, UnopenableLockFileLetsTheStartGoOn) {
  fs::path root = core::data_root();
  fs::create_directories(root / kLockFileName);  // a folder where the file belongs
  EXPECT_EQ(acquire_instance_lock_at(root), InstanceOutcome::Acquired);
  EXPECT_EQ(acquire_instance_lock_at(root), InstanceOutcome::Acquired);
}

TEST(SpeechWords, SelectSpeechModeOnlyOnExactMatch) {
  struct Case {
    const char* arg;
    bool speech;
  } cases[] = {
      {"voice-help", true},
      {"tts-say", true},
      {"tts-prep", true},
      {"tts-models", true},
      {"voice-check", true},
      {"voice-models", true},
      {"voice-runtime", true},
      {"voice-transcribe", true},
      {"voice-transcribe-url", true},
      {"Voice-Help", false},
      {"voice-transcribe-urls", false},
      {"tts-sa", false},
      {"", false},
      {"--smoke-test=3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::is_speech_word(c.arg), c.speech) << c.arg;
}

TEST(SpeechWords, SpeechModeRunsWithoutTheWindowAndTakesNoLock) {
  core::SpawnSpec spec;
  spec.argv = {(test::build_dir() / "ostrelai").string(), "voice-help", "--json"};
  auto run = core::run_capture(spec, {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status.code(), 0);
  EXPECT_EQ(run->out, test::kVoiceUsage);
  EXPECT_EQ(run->err, "");
  EXPECT_FALSE(fs::exists(core::data_root()));
}

}  // namespace
}  // namespace ostrel::app
