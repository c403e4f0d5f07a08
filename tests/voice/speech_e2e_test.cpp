// Speech end to end: the runtime, the models and the voice downloaded from the companion
// stand-in's speech dist, recognition of spoken phrases through the page's dispatcher and
// through the `ostrelai` command line as a separate process.
#include "app/page_call.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "shell/file_scope.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/speech.h"
#include "voice/speech_fixture.h"
#include "voice/store.h"
#include "voice/usage_text.h"
#include "voice/voice.h"
#include "voice/workers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const core::Json* find_key(const core::Json& j, const std::string& key) {
  if (j.is_object()) {
    if (auto it = j.find(key); it != j.end()) return &*it;
    for (const auto& [_, v] : j.items()) {
      if (auto f = find_key(v, key)) return f;
    }
  }
  return nullptr;
}

class SpeechEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OSTRELAI_SHERPA_BIN", "OSTRELAI_SHERPA_BIN_DIR", "OSTRELAI_SHERPA_TTS_BIN",
                          "SHERPA_STANDIN_MODE", "OSTRELAI_FFMPEG", "OSTRELAI_FFPROBE"}) {
      ::unsetenv(v);
    }
    tmp_ = test::test_root() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    state_ = test::test_root() / "pindle-state";
    fs::create_directories(state_);
    core::SpawnSpec spec;
    spec.argv = {PINDLE_STANDIN_PATH,
                 "--state-dir",
                 state_.string(),
                 "--seed",
                 PINDLE_SEED_PATH,
                 "--speech-dist",
                 (test::build_dir() / "speech-dist").string()};
    spec.in = spec.out = spec.err = core::Stdio::null();
    auto child = core::spawn(spec);
    ASSERT_TRUE(child.has_value());
    pindle_ = std::move(*child);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(state_ / "port"); }, 20s));
    const std::string port = test::read_text(state_ / "port");
    base_ = "http://127.0.0.1:" + port.substr(0, port.find('\n'));
    ::setenv("OSTRELAI_SPEECH_CATALOGUE", (state_ / "speech-catalogue.json").c_str(), 1);
    ::setenv("PINDLE_API", base_.c_str(), 1);
    voice::worker_timings() =
        voice::WorkerTimings{.ready = 20s, .ready_poll = 20ms, .connect = 5s, .term_grace = 500ms};
  }
  void TearDown() override {
    test::StartedWorkers started;
    test::stop_registered_workers(started);
    (void)pindle_.kill(SIGTERM);
    (void)pindle_.wait_for(10s);
  }

  fs::path spoken(const std::string& phrase, const std::string& name, std::vector<std::string> args = {}) {
    const fs::path raw = test::test_root() / ("raw-" + name + ".wav");
    auto say = core::run_capture({.argv = {"espeak-ng", "-v", "en-us", "-s", "140", "-w", raw.string(), phrase}},
                                 {.timeout = 60s});
    EXPECT_TRUE(say && say->status.success());
    const fs::path out = test::test_root() / name;
    std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-i", raw.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto conv = core::run_capture({.argv = argv}, {.timeout = 60s});
    EXPECT_TRUE(conv && conv->status.success()) << (conv ? conv->err : "");
    (void)shell::admit_dropped({out.string()});  // the page names files the user dropped
    return out;
  }

  bool no_temp_left() {
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("ostrelai-asr")) return false;
    }
    return true;
  }

  std::string curl(const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"curl", "-s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = core::run_capture({.argv = argv}, {.timeout = 30s});
    EXPECT_TRUE(r && r->status.success());
    return r ? r->out : "";
  }

  fs::path tmp_, state_;
  std::string base_;
  core::Child pindle_;
};

TEST_F(SpeechEndToEnd, RecognitionThroughTheDispatcher) {
  ASSERT_TRUE(voice::install_voice_runtime().has_value());
  ASSERT_TRUE(voice::download_asr_model("paraformer-zh-int8").has_value());

  const fs::path webm = spoken("turn on the light", "light.webm", {"-c:a", "libopus"});
  auto first = test::page_call(
      "asr_transcribe",
      {{"audioBase64", core::base64_encode(test::read_text(webm))}, {"engine", "paraformer"}, {"path", nullptr}});
  ASSERT_TRUE(first.ok) << test::reply_text(first);
  EXPECT_EQ(first.value["text"], "turn on the light");
  EXPECT_EQ(first.value["engine"], "local:paraformer-zh-int8");
  EXPECT_EQ(first.value["requestedMode"], "auto");
  EXPECT_EQ(first.value["coldStart"], true);
  ASSERT_EQ(first.value["notes"].size(), 1u);
  EXPECT_TRUE(first.value["notes"][0].get<std::string>().starts_with("冷启动常驻进程（pid "));
  EXPECT_TRUE(no_temp_left());

  struct Input {
    std::string phrase, name;
    std::vector<std::string> args;
  };
  for (const auto& in : std::vector<Input>{{"open the door", "door.m4a", {"-c:a", "aac"}},
                                           {"close the door", "close.ogg", {"-c:a", "libopus"}},
                                           {"what time is it", "time.mp3", {"-c:a", "libmp3lame"}},
                                           {"turn off the light", "off.wav", {"-ar", "44100", "-ac", "2"}}}) {
    auto r =
        test::page_call("asr_transcribe", {{"path", spoken(in.phrase, in.name, in.args).string()}, {"engine", "pf"}});
    ASSERT_TRUE(r.ok) << in.name << ": " << test::reply_text(r);
    EXPECT_EQ(r.value["text"], in.phrase) << in.name;
    EXPECT_EQ(r.value["workerReused"], true) << in.name;
    EXPECT_TRUE(r.value["notes"][0].get<std::string>().starts_with("复用常驻进程（pid ")) << in.name;
  }
  // A failure leaves no temporary file either.
  auto bad = test::page_call("asr_transcribe", {{"audioBase64", core::base64_encode("not audio at all")}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(no_temp_left());
  auto neither = test::page_call("asr_transcribe", {{"path", "  "}});
  EXPECT_EQ(test::reply_text(neither), "需要 path 或 audioBase64 其中之一");

  // The settings choose the model when the call names none.
  auto set =
      test::page_call("voice_settings_set", {{"patch", {{"localModel", "paraformer-zh-int8"}, {"asrMode", nullptr}}}});
  ASSERT_TRUE(set.ok) << test::reply_text(set);
  EXPECT_EQ(*set.ordered_text, R"({"asrMode":"auto","localModel":"paraformer-zh-int8","micDeviceId":""})");
  auto by_settings = test::page_call("asr_transcribe", {{"path", webm.string()}});
  ASSERT_TRUE(by_settings.ok) << test::reply_text(by_settings);
  EXPECT_EQ(by_settings.value["model"], "paraformer-zh-int8");
  EXPECT_EQ(test::page_call("voice_settings_get").value["localModel"], "paraformer-zh-int8");
  EXPECT_FALSE(test::page_call("voice_settings_set", {{"patch", {{"asrMode", 3}}}}).ok);

  // A WAV uploaded to the companion service, then the same URL from the cache.
  const std::string login = curl({"-X", "POST", base_ + "/api/auth/login", "-H", "Content-Type: application/json", "-d",
                                  R"({"login_type":"email","account":"alice@example.test","password":"alice-pass"})"});
  const core::Json login_answer = core::Json::parse(login);
  const auto* token = find_key(login_answer, "token");
  ASSERT_TRUE(token != nullptr && token->is_string()) << login;
  const std::string slot =
      curl({"-H", "Authorization: Bearer " + token->get<std::string>(), base_ + "/api/oss/presign?filename=door.wav"});
  const core::Json presign = core::Json::parse(slot);
  const auto* put = find_key(presign, "upload_url");
  const auto* url = find_key(presign, "public_url");
  ASSERT_TRUE(put && url && put->is_string() && url->is_string()) << slot;
  const fs::path wav = spoken("open the door", "upload.wav", {"-ar", "16000", "-ac", "1"});
  curl({"-X", "PUT", "--data-binary", "@" + wav.string(), "-H", "Content-Type: audio/wav", put->get<std::string>()});
  auto heard = test::page_call("asr_transcribe_url", {{"url", url->get<std::string>()}});
  ASSERT_TRUE(heard.ok) << test::reply_text(heard);
  EXPECT_EQ(heard.value["text"], "open the door");
  EXPECT_EQ(heard.value["cached"], false);
  auto again = test::page_call("asr_transcribe_url", {{"url", url->get<std::string>()}});
  EXPECT_EQ(again.value["cached"], true);
  EXPECT_EQ(again.value["text"], "open the door");
  // Another loopback service is refused from the page.
  auto inward = test::page_call("asr_transcribe_url", {{"url", "http://127.0.0.1:1/x.wav"}});
  EXPECT_EQ(test::reply_text(inward), "语音 URL 指向本机或内网地址，已拒绝：http://127.0.0.1:1/x.wav");
  EXPECT_TRUE(no_temp_left());

  auto prep = test::page_call("tts_preprocess_text", {{"text", "3年5载"}});
  EXPECT_EQ(*prep.ordered_text, R"({"input":"3年5载","ttsText":"#$|三年五载|$#","subtitle":"三年五载"})");
  auto doctor = test::page_call("voice_doctor");
  ASSERT_TRUE(doctor.ok);
  EXPECT_EQ(doctor.value["selectedModel"], "paraformer-zh-int8");
  ASSERT_EQ(doctor.value["workers"].size(), 1u);
  EXPECT_EQ(doctor.value["workers"][0]["alive"], true);
}

// the command line, as a separate process

struct Run {
  int status = -1;
  std::string out, err;
};

Run ostrelai(const std::vector<std::string>& args) {
  core::SpawnSpec spec;
  spec.argv = {OSTRELAI_PATH};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = core::run_capture(spec, {.timeout = 180s});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  if (!r) return {};
  return {r->status.code().value_or(-1), r->out, r->err};
}

TEST_F(SpeechEndToEnd, TheCommandLine) {
  EXPECT_EQ(ostrelai({"voice-help"}).out, test::kVoiceUsage);
  struct Usage {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage(test::kVoiceUsage);
  for (const auto& c : std::vector<Usage>{{{"voice-models"}, usage},
                                          {{"voice-models", "fly"}, "未知子命令 voice-models fly\n" + usage},
                                          {{"voice-runtime", "fly"}, "未知子命令 voice-runtime fly\n" + usage},
                                          {{"tts-models"}, usage},
                                          {{"voice-models", "status", "--json"}, "缺 model-id\n"},
                                          {{"voice-models", "delete"}, "缺 model-id\n"},
                                          {{"voice-transcribe", "--mode", "cloud"}, "缺音频文件路径\n" + usage},
                                          {{"voice-transcribe-url", "--json"}, "缺音频 URL\n" + usage},
                                          {{"tts-say"}, std::string(test::kTtsSayUsage)},
                                          {{"tts-prep", "--json"}, "缺文本\n"}}) {
    auto r = ostrelai(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Into a pipe an error is reported on both streams.
  auto unknown = ostrelai({"voice-models", "status", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_FALSE(unknown.err.empty());
  EXPECT_EQ(unknown.out, unknown.err);
  // On a terminal, once (the command runs under script(1), which gives it one).
  auto tty = core::run_capture(
      {.argv = {"script", "-qec", std::string(OSTRELAI_PATH) + " voice-models status nope 2>/dev/null", "/dev/null"}},
      {.timeout = 60s});
  ASSERT_TRUE(tty.has_value());
  EXPECT_EQ(tty->out.find(unknown.err.substr(0, unknown.err.size() - 1)), std::string::npos) << tty->out;

  auto rt = ostrelai({"voice-runtime", "download"});
  EXPECT_EQ(rt.status, 0) << rt.err;
  EXPECT_TRUE(rt.err.ends_with("\n")) << rt.err;
  EXPECT_NE(rt.out.find("  状态：已安装"), std::string::npos) << rt.out;
  auto model = ostrelai({"voice-models", "download", "paraformer-zh-int8"});
  EXPECT_EQ(model.status, 0) << model.err;
  auto list = ostrelai({"voice-models", "list"});
  EXPECT_NE(list.out.find("  ✓ paraformer-zh-int8"), std::string::npos) << list.out;

  const fs::path door = spoken("open the door", "door.ogg", {"-c:a", "libopus"});
  auto one = ostrelai({"voice-transcribe", door.string(), "paraformer", "--mode=local", "--json"});
  ASSERT_EQ(one.status, 0) << one.err << one.out;
  auto j1 = core::Json::parse(one.out);
  EXPECT_EQ(j1["text"], "open the door");
  EXPECT_EQ(j1["workerReused"], false);
  auto two = ostrelai({"voice-transcribe", door.string(), "paraformer", "--mode=local", "--json"});
  ASSERT_EQ(two.status, 0) << two.err;
  auto j2 = core::Json::parse(two.out);
  EXPECT_EQ(j2["workerReused"], true);
  // The same worker: the note names the same pid and port.
  auto where = [](const core::Json& j) {
    const std::string note = j["notes"][0];
    return note.substr(note.find("（pid "));
  };
  EXPECT_EQ(where(j2), where(j1));
  EXPECT_TRUE(j2["notes"][0].get<std::string>().starts_with("复用常驻进程"));
  auto human = ostrelai({"voice-transcribe", door.string(), "pf"});
  EXPECT_EQ(human.out, "open the door\n");
  EXPECT_TRUE(human.err.starts_with("引擎 local:paraformer-zh-int8｜音频 ")) << human.err;
  auto failed = ostrelai({"voice-transcribe", (test::test_root() / "none.ogg").string(), "--json"});
  EXPECT_EQ(failed.status, 1);
  const core::Json error_object{{"error", "音频文件不存在：" + (test::test_root() / "none.ogg").string()},
                                {"ok", false}};
  EXPECT_EQ(failed.out, error_object.dump() + "\n");
  auto stopped = ostrelai({"voice-models", "stop-worker"});
  EXPECT_EQ(stopped.out, "已停止 1 个常驻识别进程\n");

  EXPECT_EQ(ostrelai({"tts-models", "download"}).status, 0);
  auto say = ostrelai({"tts-say", "你好", "--json"});
  ASSERT_EQ(say.status, 0) << say.err << say.out;
  auto js = core::Json::parse(say.out);
  EXPECT_EQ(js["sampleRate"], 22050);
  EXPECT_TRUE(fs::exists(js["outputPath"].get<std::string>()));
  auto prep = ostrelai({"tts-prep", "3年5载"});
  EXPECT_EQ(prep.out, "#$|三年五载|$#\n");
  auto prep_json = ostrelai({"tts-prep", "--json", "银行"});
  EXPECT_EQ(prep_json.out, "{\n  \"input\": \"银行\",\n  \"subtitle\": \"银行\",\n  \"ttsText\": \"#$|银行|$#\"\n}\n");
  // The default model is not installed: the check is not ok.
  auto check = ostrelai({"voice-check", "--json"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(core::Json::parse(check.out)["ok"], false);
}

}  // namespace
