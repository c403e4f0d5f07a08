// The exit's stop of the background services and the speech idle reaper: a worker the
// reaper is stopping when the user quits is not left running.
#include "app/exit.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "voice/speech_fixture.h"
#include "voice/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReaperAtExit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    voice::stop_timings().probe_pause = 100ms;
    test::CapturedLog::instance().clear();
  }
  void TearDown() override {
    voice::worker_signal_hook() = [](const core::ProcessFd& w, int signal) { return w.send(signal) ? 0 : -1; };
    test::kill_started(started_);
  }
  test::StartedWorkers started_;
};

TEST_F(ReaperAtExit, AWorkerBeingStoppedIsKilledBeforeTheServicesAreDown) {
  auto r = test::start_standin_worker(started_, "ignore-sigterm");
  r.last_used_ms = 1;  // idle since long ago: the reaper's first pass takes it
  ASSERT_TRUE(voice::write_worker_registration(r).has_value());

  std::atomic<bool> term_sent{false};
  std::atomic<bool> kill_sent{false};
  // The pass is held right after its SIGTERM until the exit has asked the reaper to stop.
  voice::worker_signal_hook() = [&](const core::ProcessFd& worker, int signal) {
    const int result = worker.send(signal) ? 0 : -1;
    if (signal == SIGKILL) kill_sent = true;
    if (signal == SIGTERM) {
      term_sent = true;
      test::eventually([] { return test::CapturedLog::instance().has("语音常驻进程空闲回收已停止"); }, 20s);
    }
    return result;
  };
  voice::start_voice_idle_reaper();
  ASSERT_TRUE(test::eventually([&] { return term_sent.load(); }, 10s));

  app::stop_background_services();
  EXPECT_TRUE(kill_sent.load());
  EXPECT_FALSE(core::pid_alive(r.pid)) << "the worker that ignores SIGTERM is still running";
  const fs::path workers = voice::asr_models_dir() / ".workers";
  EXPECT_FALSE(fs::exists(workers / ".paraformer-zh-int8.stopping"));
  EXPECT_FALSE(fs::exists(workers / "paraformer-zh-int8.json"));
}

}  // namespace
