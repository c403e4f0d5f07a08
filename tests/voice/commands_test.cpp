// The page's voice commands through the dispatcher, from an empty data root, with the
// downloads served on loopback and the finished events recorded.
#include "app/page_call.h"
#include "core/paths.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/commands.h"
#include "voice/speech_fixture.h"
#include "voice/store.h"
#include "voice/workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using core::Json;
namespace fs = std::filesystem;
using test::page_call;
using test::read_text;
using test::write_text;

constexpr const char* kArchivePath = "/static/asr/v2.0.3-slim/sherpa-onnx-v2.0.3-linux-x64-static-slim.tar.bz2";

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::size_t count() { return all().size(); }
};

class VoiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::setenv("OSTRELAI_DL_CONNECTIONS", "1", 1);
    voice::runtime_timings() =
        voice::RuntimeTimings{.connect = 5s, .read = 1s, .segment_retry_min = 10ms, .segment_retry_max = 40ms};
    voice::download_timings() = voice::DownloadTimings{.stall = 1s, .retry_pause = 50ms, .connect = 5s};
    voice::stop_timings().probe_pause = 20ms;
    voice::voice_event_slot().install([this](std::string event, Json payload) {
      std::lock_guard lock(events_.mutex);
      events_.seen.emplace_back(std::move(event), std::move(payload));
    });
  }
  void TearDown() override {
    test::kill_started(started_);
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::unsetenv("OSTRELAI_DL_CONNECTIONS");
  }
  Events events_;
  std::vector<pid_t> started_;
};

TEST_F(VoiceCommands, TheRuntimeIsDownloadedOnceAndAnnouncedOnce) {
  test::SpeechDist dist;
  const std::string archive = test::make_archive("rt", test::package("sherpa-onnx-v2.0.3"));
  dist.server.put(kArchivePath, archive);
  dist.runtime = Json{{"sizeBytes", archive.size()},
                      {"sha256", core::sha256_hex(archive)},
                      {"mirrors", {dist.server.url(kArchivePath)}}};
  dist.install_catalogue();
  dist.server.fault("GET", kArchivePath, {.stall_after = 100});

  auto first = page_call("download_voice_runtime");
  ASSERT_TRUE(first.ok) << test::reply_text(first);
  // The start answers once it holds the download: its own answer already shows it.
  EXPECT_EQ(first.value["state"], "downloading");
  // Its first connection is open (and then stalls).
  ASSERT_TRUE(test::eventually([] {
    auto progress = voice::runtime_download_progress();
    return progress && progress->connections == 1;
  }));
  // A second start while one runs starts nothing and sees the download.
  auto second = page_call("download_voice_runtime");
  EXPECT_EQ(second.value["state"], "downloading");
  EXPECT_EQ(second.value["progress"]["connections"], 1);
  auto refused = page_call("delete_voice_runtime");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "运行库正在下载中，等结束（或重启应用）后再删除");

  ASSERT_TRUE(test::eventually([&] { return events_.count() == 1; }, 20s));
  auto [name, failed] = events_.all().at(0);
  EXPECT_EQ(name, "voice-runtime-finished");
  EXPECT_EQ(failed["id"], "sherpa-onnx");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("下载卡住"), std::string::npos);
  EXPECT_EQ(failed["status"]["state"], "checksumFailed");
  EXPECT_EQ(page_call("voice_runtime_status").value["error"], failed["error"]);

  page_call("download_voice_runtime");
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 2; }, 20s));
  auto done = events_.all().at(1).second;
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["status"]["state"], "installed");
  EXPECT_EQ(done["status"]["error"], nullptr);  // the last error went with the success
  EXPECT_EQ(core::parse_json(read_text(voice::sherpa_runtime_dir() / "installed.json"))->size(), 6u);
  EXPECT_TRUE(fs::is_empty(voice::runtime_cache_dir()));

  // Installed: nothing starts, nothing is announced.
  EXPECT_EQ(page_call("download_voice_runtime").value["state"], "installed");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.count(), 2u);

  // Deleting stops the registered workers first.
  auto worker = test::start_standin_worker(started_);
  auto deleted = page_call("delete_voice_runtime");
  EXPECT_TRUE(deleted.ok) << test::reply_text(deleted);
  EXPECT_FALSE(fs::exists(voice::sherpa_runtime_dir()));
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(worker.pid); }));
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "notInstalled");
}

TEST_F(VoiceCommands, ModelAndVoiceDownloadsAnswerAtOnceAndEndWithTheirEvent) {
  EXPECT_EQ(page_call("download_voice_model", {{"id", "abc"}}).value, "未知模型 id「abc」");
  EXPECT_EQ(page_call("voice_model_status", {{"id", "abc"}}).value,
            "未知模型 id「abc」；可用：sensevoice-small-int8 / paraformer-zh-int8 / whisper-large-v3");
  EXPECT_EQ(page_call("download_voice_model", {{"id", "whisper-large-v3"}}).value,
            "该模型仅登记，未锁定 sha256，暂不提供下载");
  EXPECT_EQ(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).value,
            "该模型有文件未锁定 sha256，暂不提供下载");  // the built-in table
  EXPECT_EQ(page_call("tts_model_status", {{"id", "x"}}).value, "未知 TTS 模型 id「x」；可用：ostrel-child-v2");
  EXPECT_EQ(page_call("download_tts_model", {{"id", "x"}}).value, "未知 TTS 模型 id「x」");
  EXPECT_EQ(page_call("tts_model_status").value["id"], "ostrel-child-v2");
  EXPECT_EQ(page_call("list_voice_models").value.size(), 3u);
  EXPECT_EQ(events_.count(), 0u);

  test::SpeechDist dist;
  dist.paraformer[1].sha256 = std::string(64, 'e');
  dist.install_catalogue();
  ASSERT_TRUE(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).ok);
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 1; }, 20s));
  auto bad = events_.all().at(0);
  EXPECT_EQ(bad.first, "voice-model-finished");
  EXPECT_EQ(bad.second["ok"], false);
  EXPECT_EQ(bad.second["status"]["state"], "checksumFailed");
  EXPECT_EQ(bad.second["status"]["error"], bad.second["error"]);

  dist.paraformer[1].sha256 = core::sha256_hex(dist.paraformer[1].content);
  dist.install_catalogue();
  ASSERT_TRUE(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).ok);
  ASSERT_TRUE(page_call("download_tts_model").ok);
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 3; }, 20s));
  std::map<std::string, Json> by_name;
  for (auto& [n, p] : events_.all()) by_name[n] = p;
  EXPECT_EQ(by_name["voice-model-finished"]["ok"], true);
  EXPECT_EQ(by_name["voice-model-finished"]["status"]["state"], "installed");
  EXPECT_EQ(by_name["tts-model-finished"]["id"], "ostrel-child-v2");
  EXPECT_EQ(by_name["tts-model-finished"]["status"]["state"], "installed");
  EXPECT_EQ(page_call("tts_model_info").value["installed"], true);

  // Installed: answered with the status, nothing started, no event.
  EXPECT_EQ(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).value["state"], "installed");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.count(), 3u);

  // Deleting a model stops its live worker first.
  auto worker = test::start_standin_worker(started_);
  EXPECT_EQ(page_call("voice_worker_status", {{"modelId", "paraformer-zh-int8"}}).value["pid"], worker.pid);
  EXPECT_TRUE(page_call("delete_voice_model", {{"id", "paraformer-zh-int8"}}).ok);
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(worker.pid); }));
  EXPECT_EQ(page_call("voice_model_status", {{"id", "paraformer-zh-int8"}}).value["state"], "notInstalled");
  EXPECT_TRUE(page_call("delete_tts_model").ok);
  EXPECT_TRUE(page_call("delete_tts_model").ok);  // already gone: still fine
}

TEST_F(VoiceCommands, WorkerCommandsTouchOnlyTheRegistry) {
  // An id that is a path names no worker: nothing outside the registry is read or removed.
  const fs::path outside = core::data_root() / "x.json";
  write_text(outside, voice::worker_registration_text({"x", "p", 1, 1, 0, "/", "/", 0, 0}));
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "../../x"}}).value, 0);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(page_call("voice_stop_worker").value, 0);

  // A registration whose port is silent: status null and the file stays; a stop removes it.
  const std::uint16_t silent = *voice::pick_free_port();
  voice::write_worker_registration({"paraformer-zh-int8", "paraformer", silent, 4242, 0, "/m", "/b", 0, 0}).value();
  EXPECT_EQ(page_call("voice_worker_status", {{"modelId", "paraformer-zh-int8"}}).value, nullptr);
  EXPECT_TRUE(voice::read_worker_registration("paraformer-zh-int8").has_value());
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "paraformer-zh-int8"}}).value, 0);
  EXPECT_FALSE(voice::read_worker_registration("paraformer-zh-int8").has_value());

  // Blank means every registered worker.
  auto worker = test::start_standin_worker(started_);
  auto status = page_call("voice_worker_status", {{"modelId", "paraformer-zh-int8"}});
  EXPECT_EQ(status.value.size(), 9u);
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "   "}}).value, 1);
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(worker.pid); }));

  // No runtime folder: the delete succeeds and the last error goes too.
  write_text(voice::runtime_cache_dir() / "last-error.txt", "old failure");
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "checksumFailed");
  EXPECT_TRUE(page_call("delete_voice_runtime").ok);
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "notInstalled");
}

}  // namespace
