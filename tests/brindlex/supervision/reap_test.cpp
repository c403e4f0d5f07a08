// Leftovers of an earlier run and process groups: what is recognised, what is ended,
// and what is never touched.
#include "brindlex/sleeper.h"
#include "brindlex/supervision/reap.h"
#include "brindlex/supervision/supervise.h"
#include "brindlex/supervision_fixture.h"
#include "core/process.h"
#include "core/text.h"
#include "support/pid_reuse.h"

#include <gmock/gmock.h>
#include <sys/wait.h>

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;

TEST(ClassifyLeftover, Table) {
  const fs::path root = "/home/u/.ostrelai";
  const fs::path config = root / "config";
  struct Case {
    std::vector<std::string> args;
    std::optional<bx::LeftoverKind> kind;
  };
  const std::vector<Case> cases = {
      {{"/opt/x/brindlex", "daemon", "--config-dir", "/home/u/.ostrelai/config"}, bx::LeftoverKind::Daemon},
      {{"/opt/x/brindlex-x86", "daemon", "--config-dir", "/home/u/.ostrelai/config/"}, bx::LeftoverKind::Daemon},
      {{"/opt/x/brindlex", "daemon", "--config-dir=/home/u/.ostrelai/config"}, std::nullopt},
      {{"/opt/x/brindlex", "daemon", "--config-dir", "/home/other/.ostrelai/config"}, std::nullopt},
      {{"/opt/x/mybrindlex", "daemon", "--config-dir", "/home/u/.ostrelai/config"}, std::nullopt},
      {{"node", "/home/u/.ostrelai/a/bridge/cli.js", "doctor"}, bx::LeftoverKind::ChromeBridge},
      {{"/usr/bin/node", "/home/u/.ostrelai/tools/mcp-server.js"}, bx::LeftoverKind::McpNode},
      {{"node", "/home/u/.ostrelai/x.js", "mcp"}, bx::LeftoverKind::McpNode},
      {{"node", "/home/u/.ostrelai/x.mjs", "doctor"}, bx::LeftoverKind::ChromeBridge},
      {{"/opt/ostrelai/runtime/node/linux/node", "/home/u/.ostrelai/skills/ostrel-chrome/src/cli.js", "bridge"},
       bx::LeftoverKind::ChromeBridge},
      {{"node", "/elsewhere/skills/ostrel-chrome/src/cli.js", "bridge"}, std::nullopt},
      {{"node", "/home/u/.ostrelai/x.js"}, std::nullopt},
      {{"node", "/elsewhere/x/mcp-server.js", "mcp"}, std::nullopt},
      {{"node", "/home/u/.ostrelaix/mcp.js"}, std::nullopt},
      {{"Node", "/home/u/.ostrelai/mcp.js"}, std::nullopt},
      {{"node", "--inspect"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bx::classify_leftover(c.args, root, config), c.kind) << core::debug_list(c.args);
  }
}

TEST(ProcessGroup, AGroupIsTerminatedThenKilled) {
  for (const char* script : {"sleep 30 & sleep 30 & wait", "trap '' TERM; sleep 30 & sleep 30 & wait"}) {
    SCOPED_TRACE(script);
    core::SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.new_session = true;
    auto leader = core::spawn(spec);
    ASSERT_TRUE(leader);
    auto pgid = static_cast<std::uint32_t>(leader->pid());
    ASSERT_TRUE(eventually([&] { return bx::list_group_members(pgid).size() == 3; }));
    auto found = bx::identify_group_members(pgid, [&] { return leader->id().has_value(); });
    auto members = bx::reap_process_group(300ms, pgid, std::move(found));
    EXPECT_EQ(members.size(), 3u);
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end()));
    (void)leader->wait();
    EXPECT_TRUE(bx::list_group_members(pgid).empty());
  }
}

TEST(ProcessGroup, AnEmptyGroupGetsNoSignalAndZombiesAreNoMembers) {
  core::SpawnSpec spec;
  spec.argv = {"/bin/true"};
  spec.new_session = true;
  auto child = core::spawn(spec);
  ASSERT_TRUE(child);
  auto pid = static_cast<std::uint32_t>(child->pid());
  // Not reaped yet: a zombie that still carries its group.
  ASSERT_TRUE(eventually([&] {
    auto s = bx::proc_state_and_pgrp(pid);
    return s && s->first == 'Z';
  }));
  EXPECT_TRUE(bx::list_group_members(pid).empty());
  EXPECT_TRUE(bx::identify_group_members(pid, [] { return true; }).empty());
  EXPECT_TRUE(bx::reap_process_group(100ms, pid, {}).empty());
  for (std::uint32_t nobody : {0u, 1u}) EXPECT_TRUE(bx::identify_group_members(nobody, [] { return true; }).empty());
}

TEST(ProcessGroup, MembersFoundWhileTheNumberWasNotHeldAreDropped) {
  core::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 30 & wait"};
  spec.new_session = true;
  auto leader = core::spawn(spec);
  ASSERT_TRUE(leader);
  auto pgid = static_cast<std::uint32_t>(leader->pid());
  ASSERT_TRUE(eventually([&] { return bx::list_group_members(pgid).size() == 2; }));
  EXPECT_TRUE(bx::identify_group_members(pgid, [] { return false; }).empty());
  EXPECT_EQ(bx::identify_group_members(pgid, [] { return true; }).size(), 2u);
  (void)leader->signal_group(SIGKILL);
  (void)leader->wait();
}

TEST(ProcessGroup, NeverListsThisProcessOrInit) {
  auto own_group = static_cast<std::uint32_t>(::getpgrp());
  auto members = bx::list_group_members(own_group);
  EXPECT_THAT(members, ::testing::Not(::testing::Contains(static_cast<std::uint32_t>(::getpid()))));
  EXPECT_THAT(bx::list_group_members(1), ::testing::Not(::testing::Contains(1u)));
  EXPECT_TRUE(bx::identify_group_members(own_group, [] { return true; }).empty()) << "our own group is never signalled";
}

// A daemon's group ends and its number goes to a stranger that leads a group of its own;
// the reap of the members named before sends the stranger's group nothing.
TEST(ProcessGroup, AGroupNumberTakenByAStrangersGroupIsNotSignalled) {
  OSTREL_IN_PID_NAMESPACE();
  core::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "sleep 30 & wait"};
  spec.new_session = true;
  auto leader = core::spawn(spec);
  ASSERT_TRUE(leader);
  const auto pgid = static_cast<std::uint32_t>(leader->pid());
  ASSERT_TRUE(eventually([&] { return bx::list_group_members(pgid).size() == 2; }));
  auto members = bx::identify_group_members(pgid, [&] { return leader->id().has_value(); });
  ASSERT_EQ(members.size(), 2u);
  (void)leader->signal_group(SIGKILL);
  (void)leader->wait();
  // The sleeper was the shell's child: once orphaned it is ours (pid 1) to reap.
  // The orphaned sleeper is ours (pid 1) to reap; until then it keeps the group's number.
  ASSERT_TRUE(eventually([&] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return std::none_of(members.begin(), members.end(),
                        [](const core::ProcessFd& m) { return fs::exists(fmt::format("/proc/{}", m.pid())); });
  }));

  const pid_t stranger = start_stranger(static_cast<pid_t>(pgid), {"/bin/sleep", "1000"}, true);
  ASSERT_EQ(stranger, static_cast<pid_t>(pgid));
  ASSERT_TRUE(eventually([&] { return bx::list_group_members(pgid).size() == 1; })) << "the number leads a group again";
  EXPECT_TRUE(bx::reap_process_group(100ms, pgid, std::move(members)).empty());
  EXPECT_EQ(signals_pending(stranger), "") << "the stranger's group was signalled";
  // What a group kill by number would have done: it lands on the stranger.
  ASSERT_EQ(::kill(-static_cast<pid_t>(pgid), SIGTERM), 0);
  EXPECT_NE(signals_pending(stranger), "");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// The test binary started again with OSTREL_SWEEP_ROOT set is "the next start": a later
// process that did not start the leftovers. It sweeps, prints what it handled and ends.
const int kSweepHelper = [] {
  const char* root = std::getenv("OSTREL_SWEEP_ROOT");
  if (root == nullptr) return 0;
  auto handled = bx::kill_leftover_children(300ms, root, fs::path(root) / "config");
  std::printf("SWEPT %s\n", bx::debug_pid_list(handled).c_str());
  std::fflush(stdout);
  ::_exit(0);
}();

TEST(Leftovers, TheNextStartEndsOnlyOurLeftovers) {
  const fs::path root = app_dir();
  const fs::path config = root / "config";
  fs::create_directories(config / "tools");
  auto daemon = spawn_sleeper(test_root() / "opt" / "brindlex-x86", {"daemon", "--config-dir", config.string() + "/"});
  auto stubborn = spawn_sleeper(test_root() / "opt2" / "brindlex", {"daemon", "--config-dir", config.string()}, true);
  auto mcp = spawn_sleeper(test_root() / "bin" / "node", {(root / "tools" / "mcp-server.js").string()});
  auto outside = spawn_sleeper(test_root() / "bin2" / "node", {"/elsewhere/x/mcp-server.js", "mcp"});
  auto other_app = spawn_sleeper(test_root() / "opt3" / "brindlex", {"daemon", "--config-dir", "/home/other/config"});
  auto plain_script = spawn_sleeper(test_root() / "bin3" / "node", {(root / "x.js").string()});
  std::this_thread::sleep_for(50ms);

  core::SpawnSpec spec;
  spec.argv = {fs::read_symlink("/proc/self/exe").string()};
  spec.env = {{"OSTREL_SWEEP_ROOT", root.string()}};
  auto run = core::run_capture(spec, {.timeout = 20s});
  ASSERT_TRUE(run) << run.error().text();
  auto line = run->out.find("SWEPT ");
  ASSERT_NE(line, std::string::npos) << run->out;
  std::string swept = run->out.substr(line + 6, run->out.find('\n', line) - line - 6);

  auto pid = [](core::Child& c) { return static_cast<std::uint32_t>(c.pid()); };
  std::vector<std::uint32_t> expected = {pid(daemon), pid(stubborn), pid(mcp)};
  for (std::uint32_t p : expected) EXPECT_THAT(swept, ::testing::HasSubstr(std::to_string(p)));
  for (core::Child* ended : {&daemon, &stubborn, &mcp}) {
    auto status = ended->wait_for(2s);
    ASSERT_TRUE(status && *status) << "pid " << ended->pid() << " should have been ended";
    // The one that ignores SIGTERM needed SIGKILL after the grace.
    EXPECT_EQ((*status)->signal(), ended == &stubborn ? SIGKILL : SIGTERM);
  }
  for (core::Child* kept : {&outside, &other_app, &plain_script}) {
    EXPECT_TRUE(bx::pid_alive(pid(*kept))) << "pid " << kept->pid() << " is not ours to end";
  }
}

}  // namespace
}  // namespace ostrel::test
