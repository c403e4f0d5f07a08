// The program's speech downloads through the companion stand-in's --speech-dist, with the
// catalogue it writes at start: the models, the voice and the runtime arrive as from the
// real hosts, and recognition runs on the runtime that was downloaded.
#include "voice/store.h"

#include "core/json.h"
#include "core/process.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/sherpa.h"
#include "voice/speech_fixture.h"
#include "voice/workers.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace {

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;

// The one id ties together the download, the status lookup, the fault prefixes and the worker's
// registration.
constexpr const char* kPara = "paraformer-zh-int8";

// The companion is a child process started anew for each test, so its request log and its faults
// start empty. A fatal failure in SetUp skips the test body, but TearDown still runs.
class PindleDist : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SHERPA_BIN");
    ::unsetenv("OSTRELAI_SHERPA_BIN_DIR");
    ::unsetenv("OSTRELAI_DL_CONNECTIONS");
    ::unsetenv("SHERPA_STANDIN_MODE");
    // These accessors return shared settings that outlast the test, so each struct is assigned
    // whole; a field not named here falls back to its default.
    download_timings() = DownloadTimings{.stall = 1s, .retry_pause = 100ms, .connect = 5s};
    runtime_timings() = RuntimeTimings{.connect = 5s, .read = 5s, .segment_retry_min = 10ms, .segment_retry_max = 40ms};
    worker_timings() = WorkerTimings{.ready = 10s, .ready_poll = 20ms, .connect = 5s, .term_grace = 500ms};
    state_ = test::test_root() / "pindle-state";
    std::filesystem::create_directories(state_);
    core::SpawnSpec spec;
    spec.argv = {PINDLE_STANDIN_PATH, "--state-dir",   state_.string(),
                 "--control",         "--speech-dist", (test::build_dir() / "speech-dist").string()};
    spec.in = spec.out = spec.err = core::Stdio::null();
    auto child = core::spawn(spec);
    ASSERT_TRUE(child.has_value());
    pindle_ = std::move(*child);
    // The port file is the sign that the child is up; without the wait the reads below could find
    // no file.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(state_ / "port"); }, 20s));
    // The state folder is the account's own, its port file too.
    EXPECT_EQ(std::filesystem::status(state_ / "port").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The port is the file's first line: "40123\n" gives an address ending in ":40123". With no
    // line break, find returns npos and substr keeps the whole text.
    base_ =
        "http://127.0.0.1:" + test::read_text(state_ / "port").substr(0, test::read_text(state_ / "port").find('\n'));
    ::setenv("OSTRELAI_SPEECH_CATALOGUE", (state_ / "speech-catalogue.json").c_str(), 1);
  }
  // Workers are stopped first, while the catalogue variable still names this test's models. The
  // child then gets SIGTERM and up to ten seconds to leave.
  void TearDown() override {
    test::stop_registered_workers(started_);
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    (void)pindle_.kill(SIGTERM);
    (void)pindle_.wait_for(10s);
  }

  // Runs curl and parses what it prints. Without -f, curl exits with 0 on an HTTP error status, so
  // the check catches transport failures and not a 4xx answer. A reply that is not JSON becomes a
  // discarded value instead of an exception.
  core::Json control(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-s", "-X", method, base_ + path};
    if (!body.empty()) argv.insert(argv.end(), {"-d", body});
    auto r = core::run_capture({.argv = argv}, {.timeout = 20s});
    EXPECT_TRUE(r && r->status.success());
    return r ? core::Json::parse(r->out, nullptr, false) : core::Json();
  }
  // One element for each request the companion answered, oldest first; the control requests
  // themselves are not expected among them.
  std::vector<core::Json> log() { return control("GET", "/__control/speech-log")["requests"]; }

  std::filesystem::path state_;
  // Has no trailing slash, so the paths given to control() begin with one.
  std::string base_;
  core::Child pindle_;
  test::StartedWorkers started_;
};

// Both faults are set before the download, and the companion's log is then compared with the exact
// requests they should cause. The prefixes stop before the file extension, so "…/model" matches
// model.int8.onnx.
TEST_F(PindleDist, ModelsAndTheVoiceDownloadWithResumeAndSourceFallback) {
  // The maker's host refuses the first HEAD, so the first file comes from the hub mirror;
  // the next file's body ends after 10 bytes and is resumed from there.
  control("POST", "/__control/speech-faults",
          R"({"prefix":"/static/asr/models/paraformer-zh-int8/model","status":404})");
  control("POST", "/__control/speech-faults",
          R"({"prefix":"/static/asr/models/paraformer-zh-int8/tokens","endAfter":10})");
  auto r = download_asr_model(kPara);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(asr_model_status_by_id(kPara)->state, "installed");

  const std::string maker = "/static/asr/models/paraformer-zh-int8/model.int8.onnx";
  const std::string mirror = "/hub-mirror/csukuangfj/sherpa-onnx-paraformer-zh-2023-09-14/resolve/main/model.int8.onnx";
  const std::string tokens = "/static/asr/models/paraformer-zh-int8/tokens.txt";
  std::vector<std::string> model_gets, token_gets;
  auto lines = log();
  // A fatal check, because lines[0] on an empty vector would be undefined behaviour.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["method"], "HEAD");
  EXPECT_EQ(lines[0]["path"], maker);
  EXPECT_EQ(lines[0]["status"], 404);
  for (const auto& l : lines) {
    EXPECT_EQ(l["userAgent"], "ostrelai-voice/1.0");
    EXPECT_EQ(l["acceptEncoding"].get<std::string>().find("gzip"), std::string::npos);
    if (l["method"] != "GET") continue;
    // A request without a Range header prints as "[]", a resumed one as "[bytes=10-]". Whatever is
    // not the tokens path goes to model_gets, so an unexpected GET makes that comparison fail too.
    std::string line =
        fmt::format("{} [{}] {}", l["path"].get<std::string>(), l["range"].get<std::string>(), l["status"].get<int>());
    (l["path"] == tokens ? token_gets : model_gets).push_back(line);
  }
  // The refused HEAD was enough to leave the maker's host: no GET for the model may reach it.
  EXPECT_EQ(model_gets, std::vector<std::string>{mirror + " [] 200"});
  // Bytes 0 to 9 had arrived, so the second request starts at 10, and 206 shows that the server
  // sent just the rest.
  EXPECT_EQ(token_gets, (std::vector<std::string>{tokens + " [] 200", tokens + " [bytes=10-] 206"}));

  // The other model and the voice, straight from the maker's host.
  ASSERT_TRUE(download_asr_model("sensevoice-small-int8").has_value());
  EXPECT_EQ(asr_model_status_by_id("sensevoice-small-int8")->state, "installed");
  auto voice = download_tts_model_task("ostrel-child-v2");
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_TRUE(tts_model_installed("ostrel-child-v2"));
}

TEST_F(PindleDist, TheRuntimeArrivesInSegmentsAndRecognitionRunsOnIt) {
  auto installed = install_voice_runtime();
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(compute_runtime_status().state, "installed");
  // The probe, then sixteen segments, every one without compression.
  std::set<std::string> ranges;
  // This loop must come before the model download below: until then the log holds the runtime's
  // requests alone, and a plain 200 for a model file would break the 206 check.
  for (const auto& l : log()) {
    EXPECT_EQ(l["acceptEncoding"], "identity");
    EXPECT_EQ(l["status"], 206);
    ranges.insert(l["range"].get<std::string>());
  }
  EXPECT_TRUE(ranges.contains("bytes=0-0"));
  // One probe and sixteen segments make 17. The set counts a repeated range once, so a retried
  // segment does not disturb the number.
  EXPECT_EQ(ranges.size(), 17u);
  struct stat st{};
  ASSERT_EQ(::stat((sherpa_runtime_dir() / "bin" / std::string(kWorkerProgram)).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0100755 becomes 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Recognition on the downloaded runtime: espeak-ng speaks, ffmpeg makes it 16 kHz mono,
  // and the worker (the model's phrase grammar) hears exactly what was said. The second
  // phrase and later ones go to the same, reused worker.
  ASSERT_TRUE(download_asr_model(kPara).has_value());
  const auto entry = *find_asr_model(kPara);
  // Empty until the first phrase is heard, so that call is expected to start a worker and the
  // later ones to reuse it.
  std::optional<std::uint32_t> pid;
  for (const std::string phrase : {"open the door", "turn on the light", "what time is it"}) {
    const auto spoken = test::test_root() / "spoken.wav";
    const auto wav = test::test_root() / "spoken-16k.wav";
    auto say = core::run_capture({.argv = {"espeak-ng", "-v", "en-us", "-s", "140", "-w", spoken.string(), phrase}},
                                 {.timeout = 30s});
    ASSERT_TRUE(say && say->status.success());
    // The same two files serve every phrase, so -y is needed to overwrite the last one. The rate,
    // the channel count and the sample format are ones that read_wav_samples accepts.
    auto convert = core::run_capture({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", spoken.string(), "-ar",
                                               "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()}},
                                     {.timeout = 60s});
    ASSERT_TRUE(convert && convert->status.success()) << (convert ? convert->err : "");
    auto samples = read_wav_samples(wav);
    ASSERT_TRUE(samples.has_value()) << samples.error();
    auto heard = transcribe_with_worker(entry, *samples);
    ASSERT_TRUE(heard.has_value()) << heard.error();
    EXPECT_EQ(heard->text, phrase);
    if (pid) {
      EXPECT_EQ(heard->pid, *pid);
    }
    EXPECT_EQ(heard->reused, pid.has_value());
    pid = heard->pid;
  }
  auto reg = read_worker_registration(kPara);
  ASSERT_TRUE(reg.has_value());
  // The program lies at <root>/bin/<program>, so two steps up from it give the runtime's root.
  EXPECT_EQ(std::filesystem::path(reg->bin).parent_path().parent_path(), sherpa_runtime_dir());
}

}  // namespace
