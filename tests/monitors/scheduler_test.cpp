// The scheduler: one per data root by the lock, a stale or reused pid in the lock file,
// and a stop that does not wait for a long check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "core/process.h"
#include "fixture.h"
#include "support/captured_log.h"

namespace ostrel::test {
namespace {

std::filesystem::path lock_file() { return monitor_db_file().parent_path() / "monitor-daemon.lock"; }

monitor::SchedulerOptions quick() {
  return {.companion_base = "https://companion.invalid", .pass_period = std::chrono::milliseconds(100)};
}

TEST(MonitorScheduler, AnotherProcessHoldingTheLockKeepsThisOneFromRunning) {
  std::filesystem::create_directories(lock_file().parent_path());
  core::SpawnSpec spec;
  spec.argv = {"flock", "-n", lock_file().string(), "-c",
               "echo $$ > '" + lock_file().string() + "'; echo ready; sleep 60"};
  spec.out = core::Stdio::pipe();
  // A group of its own, so the end of the test ends its sleep too: a sleep left behind
  // holds the test's output open, and ctest waits the minute out.
  spec.new_session = true;
  auto holder = core::spawn(spec);
  ASSERT_TRUE(holder) << holder.error().text();
  auto out = holder->take_stdout();
  char buf[16];
  ASSERT_GT(::read(out.get(), buf, sizeof buf), 0);

  CapturedLog::instance().clear();
  EXPECT_EQ(monitor::start_monitor_scheduler(core::data_root(), quick()), std::nullopt);
  EXPECT_FALSE(monitor::monitor_scheduler_running());
  EXPECT_TRUE(CapturedLog::instance().has("监控调度已有实例在跑，本进程不再起调度"));
  EXPECT_FALSE(std::filesystem::exists(monitor_db_file())) << "nothing of the scheduler is created";
  CapturedLog::instance().clear();
  monitor::start_monitor_scheduler_in_background(core::data_root(), quick());
  monitor::monitor_scheduler_start().wait();
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Info, "监控精灵调度已启动"), 1u)
      << "leaving the run to the other process is a start that went well";
  EXPECT_FALSE(monitor::monitor_scheduler_running());
  (void)holder->signal_group(SIGKILL);
  (void)holder->wait();
}

// The start-up's own line follows a start that went well, also one that found another
// process's scheduler holding the lock; a failed start gives only its warning.
TEST(MonitorScheduler, TheBackgroundStartLogsItsOutcome) {
  auto lines = [] {
    monitor::monitor_scheduler_start().wait();
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& l : CapturedLog::instance().take("ostrelai_lib::superagent::monitor_scheduler")) {
      if (l.message.starts_with("监控精灵调度")) out.emplace_back(l.level, l.message);
    }
    return out;
  };
  using Lines = std::vector<std::pair<log::Level, std::string>>;
  CapturedLog::instance().clear();
  monitor::start_monitor_scheduler_in_background(core::data_root(), quick());
  EXPECT_EQ(lines(), (Lines{{log::Level::Info, "监控精灵调度已启动"}}));
  EXPECT_TRUE(monitor::monitor_scheduler_running());
  monitor::stop_monitor_scheduler();

  // The database's place is a folder: the start fails.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(monitor_db_file().string() + suffix);
  std::filesystem::create_directories(monitor_db_file());
  CapturedLog::instance().clear();
  monitor::start_monitor_scheduler_in_background(core::data_root(), quick());
  auto failed = lines();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, log::Level::Warn);
  EXPECT_TRUE(failed[0].second.starts_with("监控精灵调度启动失败（不致命）: ")) << failed[0].second;
  EXPECT_FALSE(monitor::monitor_scheduler_running());
}

TEST(MonitorScheduler, ALockFileNamingALiveUnrelatedProcessIsTakenOver) {
  write_text(lock_file(), "1\n", 0644);  // init: alive, and not a scheduler
  ASSERT_EQ(monitor::start_monitor_scheduler(core::data_root(), quick()), std::nullopt);
  EXPECT_TRUE(monitor::monitor_scheduler_running());
  EXPECT_EQ(read_text(lock_file()), std::to_string(::getpid()) + "\n");
  monitor::stop_monitor_scheduler();
  EXPECT_FALSE(monitor::monitor_scheduler_running());
  EXPECT_FALSE(std::filesystem::exists(lock_file()));
  EXPECT_TRUE(std::filesystem::exists(monitor_db_file().parent_path() / "monitor-config.json"));
  EXPECT_EQ(file_mode(monitor_db_file().parent_path() / "monitor-config.json"), 0600u);
}

TEST(MonitorScheduler, StopEndsALongCheckAndItsGroup) {
  auto opened = monitor::open_monitor_db();
  ASSERT_TRUE(opened);
  auto pidfile = test_root() / "long.pid";
  auto w = writer_conn();
  insert_monitor(w, {.id = "long",
                     .spec = core::Json{{"command", "echo $$ > '" + pidfile.string() + "'; sleep 600 & sleep 600"},
                                        {"timeout_ms", 600000}}
                                 .dump()});
  ASSERT_EQ(monitor::start_monitor_scheduler(core::data_root(), quick()), std::nullopt);
  while (!std::filesystem::exists(pidfile) || read_text(pidfile).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto start = std::chrono::steady_clock::now();
  monitor::stop_monitor_scheduler();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(group_after_kill(std::stoi(read_text(pidfile))), 0);
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM checks"), "0") << "a check cut short by the exit is not recorded";
}

TEST(MonitorScheduler, APassThatRunsOutOfThreadsRunsTheRestItselfAndJoinsTheStarted) {
  auto opened = monitor::open_monitor_db();
  ASSERT_TRUE(opened) << opened.error();
  auto w = writer_conn();
  for (const char* id : {"m1", "m2", "m3", "m4"}) insert_monitor(w, {.id = id, .spec = R"({"command":"echo 7"})"});
  ManualClock clock;
  monitor::CheckEnv env{*opened, std::make_shared<FakeNotifier>(), std::make_shared<monitor::NoExplainer>(),
                        clock.clock()};
  std::atomic<int> starts{0};
  // The second start fails as pthread_create does when the system is out of threads.
  env.start_thread = [&starts](std::function<void()> body) {
    if (++starts == 2) throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
    return std::thread(std::move(body));
  };
  CapturedLog::instance().clear();
  auto n = monitor::run_one_pass(env, 8);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(starts.load(), 2) << "no further thread is tried once one failed";
  EXPECT_EQ(scalar(w, "SELECT COUNT(DISTINCT monitor_id) FROM checks"), "4") << "every claimed check ran";
  EXPECT_TRUE(CapturedLog::instance().has("监控检查线程起不来，剩下的检查在调度线程里依次跑"));
}

}  // namespace
}  // namespace ostrel::test
