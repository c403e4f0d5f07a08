// Stopping the daemon: the three ways a daemon answers the stop chain, its group, a
// daemon known only by pid, the slots after a failed stop, and the exit clean-up.
#include "brindlex/mcp/mcp.h"
#include "brindlex/sleeper.h"
#include "brindlex/supervision/port.h"
#include "brindlex/supervision/reap.h"
#include "brindlex/supervision/stop.h"
#include "brindlex/supervision_fixture.h"
#include "core/process.h"
#include "support/pid_reuse.h"

#include <gmock/gmock.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using ::testing::HasSubstr;

using StopTest = SupervisionTest;

struct Started {
  std::uint32_t pid;
  std::uint16_t port;
  std::vector<std::uint32_t> group;
};

Started start_daemon(const core::Json& scenario = core::Json::object()) {
  write_valid_config();
  if (!scenario.empty()) set_standin_scenario(scenario);
  auto ready = bx::start_gateway(app_dir(), resource_dir());
  EXPECT_TRUE(ready) << (ready ? "" : bx::fmt_boot_error(ready.error()));
  if (!ready) return {};
  std::vector<std::uint32_t> group;
  // The tool servers the start registered run in the daemon's group as well.
  const std::size_t servers = mcp::parse_mcp_server_entries(read_text(daemon_config_dir() / "config.toml")).size();
  eventually(
      [&] {
        group = bx::list_group_members(*ready->pid);
        return group.size() >= (scenario.contains("daemon.grandchild") ? 2u : 1u) + servers;
      },
      std::chrono::seconds(60));  // a loaded machine starts the tool servers slowly
  return {*ready->pid, ready->port, group};
}

std::string daemon_log() { return read_text(daemon_config_dir() / "logs" / "brindlex.log"); }

void expect_all_gone(const Started& d) {
  EXPECT_FALSE(bx::pid_alive(d.pid));
  for (std::uint32_t member : d.group) EXPECT_FALSE(bx::pid_alive(member)) << member;
  EXPECT_TRUE(bx::list_group_members(d.pid).empty());
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
  EXPECT_EQ(bx::runtime_port(), 0);
  EXPECT_FALSE(bx::gateway_token());
  EXPECT_FALSE(bx::current_runtime_pid());
}

struct ChainCase {
  const char* name;
  core::Json scenario;
  const char* daemon_saw;  // a line of the daemon's own log
  bool killed;
};

TEST_F(StopTest, EachWayADaemonAnswersEndsWithNothingOfItsGroupLeft) {
  const std::vector<ChainCase> cases = {
      {"honours the shutdown request",
       {{"daemon.grandchild", "group"}},
       "shutdown requested (POST /admin/shutdown)",
       false},
      {"obeys SIGTERM only",
       {{"daemon.shutdown", "ignore"}, {"daemon.grandchild", "group"}},
       "shutdown requested (SIGTERM)",
       false},
      {"ignores both",
       {{"daemon.shutdown", "ignore"}, {"daemon.sigterm", "ignore"}, {"daemon.grandchild", "group-stubborn"}},
       "SIGTERM ignored",
       true},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    bx::supervision_timings().child_shutdown_wait = 400ms;
    bx::supervision_timings().child_term_wait = 400ms;
    bx::supervision_timings().group_grace = 300ms;
    Started d = start_daemon(c.scenario);
    const std::size_t servers = mcp::parse_mcp_server_entries(read_text(daemon_config_dir() / "config.toml")).size();
    ASSERT_EQ(d.group.size(), 2u + servers)
        << "the stand-in's grandchild and the tool servers share the daemon's group";
    auto stopped = bx::stop_runtime(1s);
    ASSERT_TRUE(stopped) << stopped.error();
    expect_all_gone(d);
    EXPECT_THAT(daemon_log(), HasSubstr(c.daemon_saw));
    // A daemon that shuts down in order ends its own children; a killed one leaves them
    // to the group reap.
    EXPECT_EQ(captured_log().has("runtime: 收掉进程组"), c.killed);
    std::error_code ec;
    fs::remove(daemon_config_dir() / "standin-scenario.json", ec);
    fs::remove(daemon_config_dir() / "logs" / "brindlex.log", ec);
  }
}

// The chain with the product's waits: request, 5 s, SIGTERM, 3 s, SIGKILL.
TEST_F(StopTest, ADaemonIgnoringEverythingIsKilledAfterTheFullWaits) {
  Started d = start_daemon({{"daemon.shutdown", "ignore"}, {"daemon.sigterm", "ignore"}});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bx::stop_runtime(5s));
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 7900ms);
  EXPECT_LT(elapsed, 13s);
  expect_all_gone(d);
}

TEST_F(StopTest, ACrashedChildIsStoppedWithoutARequest) {
  Started d = start_daemon({{"daemon.exit-after-ms", 300}});
  ASSERT_TRUE(eventually([&] { return !bx::pid_alive(d.pid); }));
  ASSERT_TRUE(bx::stop_runtime(5s));
  EXPECT_THAT(daemon_log(), ::testing::Not(HasSubstr("shutdown requested")));
  expect_all_gone(d);
}

TEST_F(StopTest, NothingRunningStillCleansAndClears) {
  fs::create_directories(app_dir() / "runtime");
  bx::write_pid_record(app_dir(), {4242, 1, "x", "y", 0});
  bx::set_runtime_app_dir(app_dir());
  bx::set_runtime_port(1234);
  bx::set_gateway_token("bq_x");
  write_text(app_dir() / "loose.txt", "x", 0644);
  ASSERT_TRUE(bx::stop_runtime(5s));
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
  EXPECT_EQ(file_mode(app_dir() / "loose.txt"), 0600u);
  EXPECT_EQ(bx::runtime_port(), 0);
  EXPECT_FALSE(bx::gateway_token());
}

TEST_F(StopTest, AReusedPidNowForeignIsLeftAlone) {
  core::SpawnSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  auto other = core::spawn(spec);
  ASSERT_TRUE(other);
  auto pid = static_cast<std::uint32_t>(other->pid());
  // The spawn returns once the exec has begun; the new command line shows only when it ends.
  const std::vector<std::string> sleeping{"/bin/sleep", "30"};
  ASSERT_TRUE(eventually([&] { return bx::read_proc_cmdline(pid) == sleeping; }, std::chrono::seconds(20)));
  bx::set_reused_pid(pid);
  bx::set_runtime_app_dir(app_dir());
  ASSERT_TRUE(bx::stop_runtime(1s));
  EXPECT_TRUE(bx::pid_alive(pid));
  EXPECT_TRUE(
      captured_log().has(fmt::format("boot: 复用的 pid {} 身份已变（Foreign {{ cmdline: \"/bin/sleep 30\" }}）", pid)))
      << captured_log().all();
}

TEST_F(StopTest, AFailedStopNoLongerReportsTheDaemonAsRunning) {
  // A healthy stand-in on its own folder answers /health on the port of the handle, so
  // the stop's last check fails after the handle's own process is gone.
  write_valid_config();
  fs::path other = test_root() / "other-config";
  fs::create_directories(other);
  fs::copy_file(daemon_config_dir() / "config.toml", other / "config.toml");
  write_text(other / "standin-scenario.json", R"({"daemon.shutdown":"ignore"})");
  auto probe = bx::bind_local_port("127.0.0.1", 0);
  std::uint16_t port = *bx::local_port_of(*probe);
  probe->reset();
  bx::SpawnSettings settings;
  settings.executable = standin_daemon();
  settings.config_dir = other;
  settings.data_root = test_root();
  settings.port = port;
  auto healthy = bx::spawn_and_wait_ready(settings);
  ASSERT_TRUE(healthy) << bx::fmt_runtime_error(healthy.error());

  core::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"};
  auto stubborn = core::spawn(spec);
  ASSERT_TRUE(stubborn);
  bx::swap_child(bx::SpawnedChild{std::move(*stubborn), "127.0.0.1", port});
  bx::set_runtime_port(port);
  bx::set_runtime_pid(1);
  bx::supervision_timings().child_shutdown_wait = 200ms;
  bx::supervision_timings().child_term_wait = 200ms;

  auto stopped = bx::stop_runtime(1s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), fmt::format("停止运行时失败：spawn failed: stop 之后 /health 仍有响应（端口 {}）", port));
  EXPECT_EQ(bx::runtime_port(), 0);
  EXPECT_EQ(bx::runtime_pid_slot(), 0u);
  (void)bx::shutdown_runtime_child(std::move(*healthy));
}

TEST_F(StopTest, TerminatePidEscalatesOnlyAsFarAsNeeded) {
  std::vector<core::Child> started;
  auto spawn_sh = [&](const char* script) {
    core::SpawnSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.new_session = true;
    auto child = core::spawn(spec);
    EXPECT_TRUE(child);
    auto process = core::ProcessFd::open(child->pid());
    EXPECT_TRUE(process);
    // Reaped by the test only after the stop, so that its steps see the process as the
    // daemon's stop does: through the pidfd alone.
    started.push_back(std::move(*child));
    return std::move(*process);
  };
  bx::supervision_timings().kill_wait = 1s;

  auto obeys = spawn_sh("sleep 30");
  auto report = bx::terminate_pid(1s, obeys);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps, (std::vector<std::string>{"sigterm"}));
  EXPECT_TRUE(report->elapsed_ms);
  EXPECT_EQ(started.back().wait()->signal(), SIGTERM);

  // SIGTERM and then SIGKILL, both through the pidfd the stop was given.
  auto stubborn = spawn_sh("trap '' TERM; sleep 30 & sleep 30; wait");
  const auto pgid = static_cast<std::uint32_t>(stubborn.pid());
  ASSERT_TRUE(eventually([&] { return bx::list_group_members(pgid).size() == 3; }));
  report = bx::terminate_pid(300ms, stubborn);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps, (std::vector<std::string>{"sigterm-timeout", "sigkill"}));
  EXPECT_EQ(started.back().wait()->signal(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return bx::list_group_members(pgid).empty(); }, 3s)) << "its group is reaped too";

  // Ended and reaped: the same pidfd is never signalled again, whoever has the number now.
  report = bx::terminate_pid(300ms, stubborn);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps, (std::vector<std::string>{"already-dead"}));
  EXPECT_FALSE(report->elapsed_ms);
}

// The daemon known by its pid record ends on its own and its number goes to another
// program of the user (as pids wrap on a busy machine) between the check that named it and
// the stop: the stop sends that program nothing, not even to its group.
TEST_F(StopTest, AStoppedDaemonsNumberTakenByAnotherProgramIsNotSignalled) {
  OSTREL_IN_PID_NAMESPACE();
  const fs::path config = daemon_config_dir();
  auto daemon =
      spawn_sleeper(test_root() / "opt" / "brindlex", {"daemon", "--config-dir", config.string()}, true, true);
  const auto pid = static_cast<std::uint32_t>(daemon.pid());
  ASSERT_TRUE(eventually([&] { return bx::read_proc_cmdline(pid) && bx::read_proc_cmdline(pid)->size() == 4; }));
  auto owner = bx::classify_pid_owner(pid, config);
  ASSERT_EQ(owner.kind, bx::PidOwnership::Kind::Ours);
  (void)daemon.kill(SIGKILL);  // ends and is reaped: its number is free

  // Another program now has the number, in a group of its own numbered the same.
  const pid_t stranger = start_stranger(static_cast<pid_t>(pid), {"/bin/sleep", "1000"}, true);
  ASSERT_EQ(stranger, static_cast<pid_t>(pid));
  ASSERT_TRUE(eventually([&] { return bx::is_group_leader(pid); }));

  auto report = bx::terminate_pid(300ms, *owner.process);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps, (std::vector<std::string>{"already-dead"}));
  EXPECT_EQ(signals_pending(stranger), "") << "the stranger was signalled";
  // What the stop by number did before: SIGTERM to the number lands on the stranger.
  ASSERT_EQ(::kill(stranger, SIGTERM), 0);
  EXPECT_NE(signals_pending(stranger), "");
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(StopTest, ExitCleanupRunsOncePerProcess) {
  Started d = start_daemon();
  bx::exit_cleanup();
  expect_all_gone(d);
  EXPECT_TRUE(captured_log().has("boot: 退出清理完成（"));
  EXPECT_TRUE(captured_log().has("boot: 退出清理总耗时"));
  captured_log().clear();
  bx::exit_cleanup();
  EXPECT_TRUE(captured_log().has("boot: 退出清理已执行过，跳过"));
  EXPECT_FALSE(captured_log().has("boot: 退出清理完成"));
}

}  // namespace
}  // namespace ostrel::test
