// Speech recognition and synthesis without the companion service: settings, tools,
// preprocessing, the fallback matrix with a scripted worker, the two cloud providers
// against loopback fakes, synthesis with the stand-in voice, recognition by URL and the
// diagnostics verdicts.
#include "voice/speech.h"

#include "core/crypto.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/descendants.h"
#include "support/fake_http_server.h"
#include "support/fake_ws_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "voice/speech_fixture.h"
#include "voice/usage_text.h"
#include "voice/voice.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

// The upload MiniMax takes: the model field, then the audio as a file field.
std::string minimax_form(const std::string& b, const std::string& content) {
  // The exact bytes matter because the request test compares the whole body with this string. Each
  // part starts with two hyphens and the boundary, a blank line ends its headers, and the closing
  // boundary has two more hyphens after it. With empty content the result is the pure framing,
  // which the size test adds to the audio length.
  return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\n" + "asr-1.0\r\n" + "--" + b +
         "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
         "Content-Type: audio/wav\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
}

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;
using test::ScopedEnv;
namespace fs = std::filesystem;

// The error text of a result, empty for a success.
struct OrText {};
// Tag object for the pipe operator below. Writing `result | or_text` lets one EXPECT_EQ compare
// the error message, and an unexpected success shows up as an empty string instead of ending the
// test.
constexpr OrText or_text;
template <typename T>
std::string operator|(const std::expected<T, std::string>& r, OrText) {
  // The check has to come first: calling error() on an expected that holds a value is undefined
  // behaviour.
  return r ? std::string() : r.error();
}

// The default mode is executable because most callers plant fake tools or servers that must look
// runnable. Plain data files pass 0644 or go through write_text directly.
void make_file(const fs::path& p, const std::string& text = "x", unsigned mode = 0755) {
  test::write_text(p, text, mode);
}

// An empty argument leaves its section out, so the provider counts as not configured. The file is
// replaced on each call, not merged. Keys go between the quotes unescaped, so a test key must not
// hold a quote or a backslash.
void write_keys(const std::string& minimax, const std::string& dashscope) {
  std::string t;
  if (!minimax.empty()) t += fmt::format("[asr.minimax]\napi_key = \"{}\"\n\n", minimax);
  if (!dashscope.empty()) t += fmt::format("[asr.dashscope]\napi_key = \"{}\"\n\n", dashscope);
  test::write_text(core::data_root() / "keys.toml", t);
}

// espeak-ng says `phrase`; ffmpeg turns it into `ext` (wav at 16 kHz unless told).
fs::path spoken(const std::string& phrase, const std::string& name, std::vector<std::string> ffmpeg_args = {}) {
  // The raw recording gets its own prefixed name because ffmpeg cannot read and overwrite the same
  // file, and `name` may itself end in .wav.
  const fs::path raw = test::test_root() / ("raw-" + name + ".wav");
  auto say = core::run_capture({.argv = {"espeak-ng", "-v", "en-us", "-s", "140", "-w", raw.string(), phrase}},
                               {.timeout = 60s});
  EXPECT_TRUE(say && say->status.success());
  const fs::path out = test::test_root() / name;
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-i", raw.string()};
  // The extra arguments go after the input and before the output name, which is where ffmpeg takes
  // them as output options. Put earlier, they would describe how to read the input.
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  argv.push_back(out.string());
  auto conv = core::run_capture({.argv = argv}, {.timeout = 60s});
  EXPECT_TRUE(conv && conv->status.success()) << (conv ? conv->err : "");
  return out;
}

// Lists the names in one folder, without descending, that carry the recognition prefix. Tests call
// it after both successes and failures, and an empty set means that the run cleaned up after
// itself.
std::set<std::string> asr_temp_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("ostrelai-asr")) out.insert(e.path().filename().string());
  }
  return out;
}

// Fixture for tests that reach recognition. It sends temporary files to a folder of its own, so
// leftovers can be seen, and swaps the real worker for a function that answers at once. Derived
// fixtures must call this SetUp before adding their own steps.
class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = test::test_root() / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The timings are shared by the whole process and several tests shorten them. Without this
    // reset a 300 ms limit set by one test would carry over into the next.
    speech_timings() = SpeechTimings{};
    // The transcriber is a replaceable global function, so assigning it here also drops a lambda
    // left by an earlier test, which may refer to that test's dead local variables. This default
    // succeeds without starting a process and reports the model it was asked for.
    worker_transcriber() = [](const AsrModelEntry& e,
                              const WavSamples& s) -> std::expected<WorkerTranscript, std::string> {
      WorkerTranscript w;
      w.text = "local words";
      w.model_id = e.id;
      w.infer_secs = 0.25;
      w.audio_secs = s.seconds;
      w.rtf = 0.125;
      w.pid = 4242;
      w.port = 5151;
      w.reused = true;
      w.cold_start = false;
      return w;
    };
  }
  fs::path tmp_;
};

// words, tools, settings

TEST(SpeechWords, ModeWordsAndEngineResolution) {
  struct Case {
    std::string word;
    std::optional<AsrMode> mode;
  };
  // Surrounding blanks and line ends are dropped, ASCII case is ignored and the Chinese words are
  // accepted as synonyms. The match covers the whole word, so "locale" and "auto mode" give
  // nothing, and full-width letters are not folded to ASCII.
  for (const auto& c : std::vector<Case>{{"  LOCAL  ", AsrMode::Local},
                                         {"Local\n", AsrMode::Local},
                                         {"AUTO", AsrMode::Auto},
                                         {"本机", AsrMode::Local},
                                         {"自动", AsrMode::Auto},
                                         {"云端", AsrMode::Cloud},
                                         {"cloud", AsrMode::Cloud},
                                         {"", std::nullopt},
                                         {"   ", std::nullopt},
                                         {"locale", std::nullopt},
                                         {"auto mode", std::nullopt},
                                         {"ＡＵＴＯ", std::nullopt}}) {
    EXPECT_EQ(parse_asr_mode(c.word), c.mode) << c.word;
  }
  struct Engine {
    std::optional<std::string> engine;
    std::string settings;
    std::string want;  // "!" + message start for a refusal
  };
  // Short engine words ignore case and outer blanks, while a full model id must match exactly,
  // hence the refusal of "Sensevoice-Small-Int8". A blank engine falls through to the settings. An
  // unknown id in the settings silently becomes the default model, whereas an unknown engine named
  // by the caller is an error.
  for (const auto& c :
       std::vector<Engine>{{"  SV ", "", "sensevoice-small-int8"},
                           {"PARAFORMER", "", "paraformer-zh-int8"},
                           {"pf", "", "paraformer-zh-int8"},
                           {"Whisper", "", "whisper-large-v3"},
                           {"whisper-large-v3", "", "whisper-large-v3"},
                           {"Sensevoice-Small-Int8", "",
                            "!未知引擎「Sensevoice-Small-Int8」；可用：sensevoice / paraformer / whisper-large-v3"},
                           {"", "paraformer-zh-int8", "paraformer-zh-int8"},
                           {"  ", "whisper-large-v3", "whisper-large-v3"},
                           {std::nullopt, "no-such-model", "sensevoice-small-int8"},
                           {std::nullopt, "Paraformer-zh-int8", "sensevoice-small-int8"}}) {
    auto r = resolve_asr_model(c.engine, c.settings);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r.has_value()) << c.engine.value_or("-");
      EXPECT_EQ(r.error(), c.want.substr(1));
    } else {
      EXPECT_EQ(r.value_or("?"), c.want) << c.engine.value_or("-");
    }
  }
  // A recognised word from the caller beats the settings. An unknown word is ignored rather than
  // refused, so "sideways" yields the stored "cloud", and when neither side is usable the result
  // is Auto.
  EXPECT_EQ(resolve_asr_mode("本机", "cloud"), AsrMode::Local);
  EXPECT_EQ(resolve_asr_mode("sideways", "cloud"), AsrMode::Cloud);
  EXPECT_EQ(resolve_asr_mode(std::nullopt, "nonsense"), AsrMode::Auto);
}

TEST(SpeechTools, FinderOrder) {
  // Four folders take part: `a` holds a folder called ffmpeg, `b` both tools, `cwd` ffmpeg alone,
  // and `named` both tools for the environment override. Since every candidate path is different,
  // the returned path tells which rule won.
  const fs::path a = test::test_root() / "a", b = test::test_root() / "b", cwd = test::test_root() / "cwd",
                 named = test::test_root() / "named";
  make_file(b / "ffmpeg");
  make_file(cwd / "ffmpeg");
  make_file(named / "ffmpeg");
  make_file(named / "ffprobe");
  make_file(b / "ffprobe");
  fs::create_directories(a / "ffmpeg");  // a folder of that name is passed over
  // The working folder belongs to the whole process, so it is saved here and put back at the end.
  // Later tests would otherwise run from inside this test's folder.
  const fs::path old = fs::current_path();
  fs::current_path(cwd);
  {
    // This splits into `a`, an empty element, `b` and another empty element. An empty PATH element
    // means the working folder, so the search meets cwd/ffmpeg before it reaches the one in `b`.
    ScopedEnv path("PATH", a.string() + "::" + b.string() + ":");
    ScopedEnv env("OSTRELAI_FFMPEG", std::nullopt);
    ScopedEnv env2("OSTRELAI_FFPROBE", std::nullopt);
    // /a/ffmpeg is a folder; the empty element gives the bare name in the working folder.
    EXPECT_EQ(find_ffmpeg(), fs::path("ffmpeg"));
    {
      // The inner braces limit this override. When it goes out of scope the variable is unset
      // again, and the next override starts from a known state.
      ScopedEnv folder("OSTRELAI_FFMPEG", test::test_root().string());  // a folder: ignored
      EXPECT_EQ(find_ffmpeg(), fs::path("ffmpeg"));
    }
    ScopedEnv named_env("OSTRELAI_FFMPEG", (named / "ffmpeg").string());
    EXPECT_EQ(find_ffmpeg(), named / "ffmpeg");
    // The ffprobe beside the named ffmpeg wins over the one earlier on PATH.
    EXPECT_EQ(find_ffprobe(), named / "ffprobe");
    // With the neighbour gone the search falls back to PATH. Neither `a` nor the working folder
    // has an ffprobe, so the one in `b` is the first match.
    fs::remove(named / "ffprobe");
    EXPECT_EQ(find_ffprobe(), b / "ffprobe");
  }
  fs::current_path(old);
}

TEST(SpeechSettings, FileAndPatchCases) {
  const fs::path file = voice_settings_path();
  struct Read {
    std::optional<std::string> content;  // none: no file
    std::string mode, model, mic;
  };
  // Unusable content gives defaults instead of an error. A duplicated key yields "auto" although
  // both of its values are valid words. An unknown mode word falls back while the microphone
  // beside it is kept. A Chinese mode word and an unknown model id come back as stored, so code
  // using the settings must still resolve them.
  for (const auto& c :
       std::vector<Read>{{std::nullopt, "auto", "sensevoice-small-int8", ""},
                         {R"({"asrMode":"cloud"})", "cloud", "sensevoice-small-int8", ""},
                         {R"({"localModel":""})", "auto", "sensevoice-small-int8", ""},
                         {R"({"localModel":"other"})", "auto", "other", ""},
                         {R"({"asrMode":"本机"})", "本机", "sensevoice-small-int8", ""},
                         {R"({"asrMode":"sideways","micDeviceId":"m1","x":1})", "auto", "sensevoice-small-int8", "m1"},
                         {R"({"asrMode":5})", "auto", "sensevoice-small-int8", ""},
                         {R"({"micDeviceId":null})", "auto", "sensevoice-small-int8", ""},
                         {R"({"asrMode":"cloud","asrMode":"local"})", "auto", "sensevoice-small-int8", ""},
                         {"", "auto", "sensevoice-small-int8", ""}}) {
    // The file is removed first so that a row without content really tests a missing file and not
    // the previous row's leftovers.
    fs::remove(file);
    if (c.content) test::write_text(file, *c.content, 0644);
    const VoiceSettings s = load_voice_settings();
    EXPECT_EQ(s.asr_mode, c.mode) << c.content.value_or("(none)");
    EXPECT_EQ(s.local_model, c.model) << c.content.value_or("(none)");
    EXPECT_EQ(s.mic_device_id, c.mic) << c.content.value_or("(none)");
  }

  fs::remove(file);
  // An empty patch still writes a file, filled with the defaults. The comparison below is byte for
  // byte: two-space indent, this key order and no line feed at the end.
  auto first = save_voice_settings_patch({});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(test::read_text(file),
            "{\n  \"asrMode\": \"auto\",\n  \"localModel\": \"sensevoice-small-int8\",\n  \"micDeviceId\": \"\"\n}");
  EXPECT_EQ((test::file_mode(file) & 0077) != 0, true);  // ordinary, not private
  ASSERT_TRUE(save_voice_settings_patch({.asr_mode = "  CLOUD ", .mic_device_id = "麦克风"}).has_value());
  const std::string stored = test::read_text(file);
  EXPECT_NE(stored.find("\"cloud\""), std::string::npos);
  EXPECT_NE(stored.find("麦克风"), std::string::npos);
  struct Refusal {
    SettingsPatch patch;
    std::string message;
  };
  // A patch is checked completely before anything is written, so a refusal leaves the earlier file
  // as it was. When both fields are bad, the mode is the one reported.
  for (const auto& c : std::vector<Refusal>{
           {{.asr_mode = "sideways"}, "asrMode 只能是 auto / local / cloud，收到「sideways」"},
           {{.local_model = "Sensevoice-small-int8"}, "未知模型 id「Sensevoice-small-int8」"},
           {{.asr_mode = "x", .local_model = "y"}, "asrMode 只能是 auto / local / cloud，收到「x」"}}) {
    auto r = save_voice_settings_patch(c.patch);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.message);
    EXPECT_EQ(test::read_text(file), stored);  // untouched
  }
  // Only the device changes: the stored mode stays.
  auto r = save_voice_settings_patch({.mic_device_id = ""});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->asr_mode, "cloud");
  // An empty string in a patch is a value that clears the device, unlike an absent field, which
  // leaves the stored one alone.
  EXPECT_EQ(r->mic_device_id, "");
  EXPECT_EQ(save_voice_settings_patch({.local_model = "whisper-large-v3"})->local_model, "whisper-large-v3");
}

// preprocessing

TEST(SpeechText, NumbersAndMarking) {
  // Whole numbers up to 999999 are read as quantities, and from 1000000 on digit by digit. Four
  // digits directly before 年 are read singly as a year, while three or five digits, or a blank in
  // between, give a quantity. Leading zeros vanish, so "007" is 七. A comma separates two numbers:
  // "1,000" becomes 一 and 零. Known phrases are wrapped in markers after the digits are converted,
  // which is why "3年5载" can match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"0", "零"},
      {"007", "七"},
      {"2", "二"},
      {"10", "十"},
      {"15", "十五"},
      {"20", "二十"},
      {"110", "一百一十"},
      {"1002", "一千零二"},
      {"1020", "一千零二十"},
      {"1200", "一千二百"},
      {"10500", "一万五百"},
      {"100001", "十万一"},
      {"150000", "十五万"},
      {"999999", "九十九万九千九百九十九"},
      {"1000000", "一零零零零零零"},
      {"12345678", "一二三四五六七八"},
      {"1998年", "一九九八年"},
      {"998年", "九百九十八年"},
      {"12345年", "一万二千三百四十五年"},
      {"1998 年", "一千九百九十八 年"},
      {"3.14", "三点一四"},
      {"0.5", "零点五"},
      {"10.5", "十点五"},
      {"1234567.89", "一百二十三万四千五百六十七点八九"},
      {"1.2.3", "一点二.三"},
      {"5.", "五."},
      {".5", ".五"},
      {"99999999999999999999.5", "零点五"},
      {"1000000000000.5", "一点五"},
      {"-3", "-三"},
      {"50%", "五十%"},
      {"1,000", "一,零"},
      {"银行", "#$|银行|$#"},
      {"成长大", "#$|成长|$#大"},
      {"得意洋洋", "#$|得意洋洋|$#"},
      {"3年5载", "#$|三年五载|$#"},
      {"你好，银行在哪里？", "#$|你好|$#，#$|银行|$#在哪里？"},
      {"已经$#处理", "已经$#处理"},
  };
  for (const auto& [in, want] : cases) {
    const std::string once = preprocess_tts_text(in);
    EXPECT_EQ(once, want) << in;
    // Running the step again must not nest markers or convert anything further, so text that has
    // already passed through may safely be given to it a second time.
    EXPECT_EQ(preprocess_tts_text(once), once) << in;  // twice equals once
  }
  EXPECT_EQ(strip_tts_markers("#$|三年五载|$#"), "三年五载");
  EXPECT_EQ(number_to_hanzi(0), "零");
  // Characters other than digits are dropped here, not copied: "a1b2" leaves just the two
  // numerals.
  EXPECT_EQ(digits_to_hanzi("a1b2"), "一二");
}

// the recognition pipeline with a scripted worker

TEST_F(Speech, FallbackMatrix) {
  // A model "installed" through the loopback dist; a runtime folder with the server.
  test::SpeechDist dist;
  // The catalogue must be in place before the download below, which fetches from this loopback
  // server. Only the paraformer model is installed, and the later "sv" case depends on the other
  // one being absent.
  dist.install_catalogue();
  ASSERT_TRUE(download_asr_model("paraformer-zh-int8").has_value());
  const fs::path rt = test::test_root() / "rt";
  make_file(rt / "bin" / "sherpa-onnx-offline-websocket-server");
  ScopedEnv bin_dir("OSTRELAI_SHERPA_BIN_DIR", rt.string());
  // The blanks around the text are deliberate: the rows that reach the cloud expect "cloud words",
  // so the provider's trimming is covered here as well.
  test::FakeHttpServer minimax([](const test::SeenRequest&) {
    return test::FakeAnswer{.body = R"({"text":" cloud words ","base_resp":{"status_code":0}})"};
  });
  ScopedEnv base("OSTRELAI_MINIMAX_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", minimax.port()));
  const fs::path wav = spoken("open the door", "door.wav");

  // The worker lambda captures this by reference, so each table row can make local recognition
  // work or fail without installing a new function.
  bool local_ok = true;
  worker_transcriber() = [&](const AsrModelEntry& e,
                             const WavSamples&) -> std::expected<WorkerTranscript, std::string> {
    if (!local_ok) return std::unexpected("worker broke");
    // The values are positional and must follow the field order of WorkerTranscript. The pid 77
    // and port 8080 reappear in the cold-start note that local rows expect, and the last two
    // values say that the worker was not reused and did start cold.
    return WorkerTranscript{"local words", e.id, "paraformer", std::nullopt, 0.5, 1.0, 0.5, 77, 8080, false, true};
  };
  // When no provider can be used, the message names each one with its own reason, MiniMax first. A
  // row with this result therefore also fixes the order in which the providers are tried.
  const std::string no_cloud = "云端识别不可用（minimax: 未配置 asr/minimax；dashscope: 未配置 asr/dashscope）";
  struct Case {
    std::string mode;
    bool allow, keys, local;
    std::string want;  // engine, or "!" + error
  };
  const std::string lerr = "worker broke";
  // "local" does not reach the cloud even with a key and permission. "auto" prefers the local
  // worker and falls back only when the call allows it and a key exists, with a different message
  // for each missing condition. "cloud" ignores a working local engine, and a call that forbids
  // the cloud is refused rather than served locally.
  for (const auto& c : std::vector<Case>{
           {"local", true, true, true, "local:paraformer-zh-int8"},
           {"local", true, true, false, "!本机识别不可用：" + lerr},
           {"local", false, false, false, "!本机识别不可用：" + lerr},
           {"auto", true, false, true, "local:paraformer-zh-int8"},
           {"auto", false, true, false, "!本机识别不可用：" + lerr + "（本次不允许回落云端）"},
           {"auto", true, false, false, "!" + local_and_cloud_unavailable_error(lerr)},
           {"auto", true, true, false, "cloud:minimax"},
           {"auto", true, true, true, "local:paraformer-zh-int8"},
           {"cloud", false, true, true, "!当前设置为云端识别，但本次调用不允许云端"},
           {"cloud", true, false, true, "!" + no_cloud},
           {"cloud", true, true, true, "cloud:minimax"},
       }) {
    local_ok = c.local;
    // The key file is removed for each row, otherwise a key from an earlier row would make a "no
    // keys" row succeed through the cloud.
    fs::remove(core::data_root() / "keys.toml");
    if (c.keys) write_keys("mm-key", "");
    auto r = transcribe_audio(AudioInput{wav, {}}, std::string("paraformer"), c.mode, c.allow);
    const std::string label = fmt::format("{} allow={} keys={} local={}", c.mode, c.allow, c.keys, c.local);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error(), c.want.substr(1)) << label;
    } else {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_EQ(r->engine, c.want) << label;
      EXPECT_EQ(r->requested_mode, c.mode) << label;
      if (c.want.starts_with("local")) {
        EXPECT_EQ(r->notes, std::vector<std::string>{"冷启动常驻进程（pid 77，端口 8080）"});
        EXPECT_EQ(r->cold_start, true);
        EXPECT_FALSE(r->fallback_from);
      } else {
        EXPECT_EQ(r->text, "cloud words");
        EXPECT_EQ(r->provider, "minimax");
        // A cloud answer brings no speed figure of its own, so the factor is the elapsed time
        // divided by the audio length. Two seconds spent on four seconds of audio would give 0.5.
        EXPECT_NEAR(*r->rtf, r->elapsed_secs / r->audio_secs, 1e-9);
        EXPECT_FALSE(r->worker_reused);
        // The fallback is recorded only when something was fallen back from. In "auto" the result
        // carries the local error in both the origin field and a note, while a direct "cloud"
        // request leaves the notes empty.
        if (c.mode == "auto") {
          EXPECT_EQ(r->fallback_from, "local:paraformer-zh-int8: " + lerr);
          EXPECT_EQ(r->notes, std::vector<std::string>{"本机不可用，回落云端：" + lerr});
        } else {
          EXPECT_TRUE(r->notes.empty());
        }
      }
    }
    // Checked for refusals as well as successes, because converted audio left behind on an error
    // path would pile up unnoticed.
    EXPECT_TRUE(asr_temp_files(tmp_).empty()) << label;
  }
  // Not installed comes first, with keys or not; an unknown engine before the empty audio.
  auto r = transcribe_audio(AudioInput{wav, {}}, std::string("sv"), std::string("local"), true);
  // The model check happens before the worker is asked, so the text is about the missing model and
  // not the worker's own failure, which the last table row would otherwise have produced.
  EXPECT_EQ(r | or_text, "本机识别不可用：模型未安装：sensevoice-small-int8");
  EXPECT_EQ(transcribe_audio(AudioInput{std::nullopt, ""}, std::string("nope"), std::nullopt, true) | or_text,
            "未知引擎「nope」；可用：sensevoice / paraformer / whisper-large-v3");
  // With no engine given there is nothing to refuse earlier, so the empty input itself is
  // reported. The call above passes the same empty audio with a bad engine and gets the engine
  // error, which fixes the order of the two checks.
  EXPECT_EQ(transcribe_audio(AudioInput{std::nullopt, ""}, std::nullopt, std::nullopt, true) | or_text,
            "音频内容是空的");
  EXPECT_EQ(transcribe_audio(AudioInput{tmp_ / "none.wav", {}}, std::nullopt, std::nullopt, true) | or_text,
            "音频文件不存在：" + (tmp_ / "none.wav").string());
  // A playlist is not a container ffmpeg may open: nothing it names is read.
  test::write_text(tmp_ / "list.m3u8", "#EXTM3U\n#EXTINF:1,\n" + wav.string() + "\n");
  auto pl = transcribe_audio(AudioInput{tmp_ / "list.m3u8", {}}, std::nullopt, std::string("local"), true);
  // The playlist points at a real, readable recording, so following it would have produced a
  // transcript. The failure shows that the container type was turned down, not that the target was
  // missing.
  ASSERT_FALSE(pl.has_value());
  EXPECT_TRUE(pl.error().starts_with("ffmpeg 转码失败：")) << pl.error();
  fs::remove(tmp_ / "list.m3u8");
  EXPECT_TRUE(asr_temp_files(tmp_).empty());
}

TEST_F(Speech, ConversionLimitKillsAHungFfmpeg) {
  const fs::path slow = test::test_root() / "slow-ffmpeg";
  // `exec` replaces the shell with sleep, so killing the started process ends the sleep itself and
  // leaves no orphan. The unusual duration makes the command line easy to tell from other
  // processes when the test looks for survivors.
  make_file(slow, "#!/bin/sh\nexec sleep 29.731\n");
  ScopedEnv ffmpeg("OSTRELAI_FFMPEG", slow.string());
  // The limit is shortened to keep the test quick. The message prints whole seconds, so 300 ms
  // appears as 0.
  speech_timings().ffmpeg_limit = 300ms;
  // The content is not usable audio, which does not matter: the file merely has to exist so that
  // the call gets past the missing-file check and starts the converter.
  test::write_text(tmp_ / "in.wav", "RIFF");
  auto r = transcribe_audio(AudioInput{tmp_ / "in.wav", {}}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(r | or_text, "ffmpeg 转码失败：超过 0 秒未结束");
  // Audio passed as bytes takes the other input route and has no file of the caller's behind it.
  // Its temporary files must be gone after a timeout too.
  auto r2 = transcribe_audio(AudioInput{std::nullopt, "bytes"}, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(r2.has_value());
  fs::remove(tmp_ / "in.wav");
  EXPECT_TRUE(asr_temp_files(tmp_).empty());
  EXPECT_TRUE(test::descendants_mentioning("sleep 29.731").empty()) << "child left running";
}

// MiniMax

TEST_F(Speech, MinimaxRequestBytesAndAnswers) {
  // The server lambda captures the body and the status by reference. Setting these variables
  // before a call scripts the next answer without starting another server.
  std::string answer_body;
  int answer_status = 200;
  test::FakeHttpServer server([&](const test::SeenRequest&) {
    return test::FakeAnswer{
        .status = answer_status, .reason = answer_status == 200 ? "OK" : "Not Found", .body = answer_body};
  });
  ScopedEnv base("OSTRELAI_MINIMAX_BASE_URL", fmt::format("http://127.0.0.1:{}/v1", server.port()));
  const fs::path wav = tmp_ / "a.wav";
  // The explicit length of 16 keeps the zero bytes, which would end the string early if it were
  // built from a plain literal. The zeros and control bytes show that the upload passes binary
  // content through unchanged.
  const std::string content = std::string("RIFF\0\0\0\0WAVEdata", 16) + "\x01\x02";
  test::write_text(wav, content);
  answer_body = R"({"text":"  hi  "})";
  auto ok = transcribe_minimax(wav, "sk-123");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->text, "hi");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/speech_to_text");
  EXPECT_EQ(seen[0].one("authorization"), "Bearer sk-123");
  const std::string ct = seen[0].one("content-type");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary="));
  const std::string b = ct.substr(std::string("multipart/form-data; boundary=").size());
  // "----ostrelvoice" and a version-4 UUID's 32 lower-case hex digits, without hyphens.
  EXPECT_TRUE(std::regex_match(b, std::regex("----ostrelvoice[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << b;
  // 4 hyphens, 11 letters and 32 hex digits make 47 characters.
  EXPECT_EQ(b.size(), 47u);
  EXPECT_EQ(seen[0].body, minimax_form(b, content));
  ASSERT_TRUE(transcribe_minimax(wav, "sk-123").has_value());
  const std::string ct2 = server.requests()[1].one("content-type");
  EXPECT_TRUE(ct2.starts_with("multipart/form-data; boundary=----ostrelvoice")) << ct2;
  EXPECT_NE(ct2, ct);  // a fresh boundary per call

  // The body is 300 bytes: seven up to and including the line feed, then 293 letters. The expected
  // error keeps 200 characters, with the line feed shown as a blank: "<html> " is seven, plus 193
  // letters, then an ellipsis.
  const std::string html = "<html>\n" + std::string(293, 'x');
  struct Case {
    int status;
    std::string body, want;
  };
  // A non-zero status code is an error even under HTTP 200, and a missing message becomes 未知错误. A
  // fractional code such as 1.5 does not count as an error code, so its text is used. Blank text
  // is a success with an empty string here, whereas DashScope reports it as an error.
  for (const auto& c : std::vector<Case>{
           {200, R"({"text":"ok","base_resp":{"status_code":0}})", "=ok"},
           {200, R"({"text":"   "})", "="},
           {200, R"({"base_resp":{"status_code":3,"status_msg":"bad key"}})", "接口返回 3：bad key"},
           {200, R"({"base_resp":{"status_code":3}})", "接口返回 3：未知错误"},
           {200, R"({"text":"frac","base_resp":{"status_code":1.5}})", "=frac"},
           {200, "not json", "响应不是 JSON: "},
           {404, html, "HTTP 404 Not Found：<html> " + std::string(193, 'x') + "…"},
           {200, R"({"other":1})", "响应里没有 text 字段：{\"other\":1}"},
       }) {
    answer_status = c.status;
    answer_body = c.body;
    auto r = transcribe_minimax(wav, "sk-123");
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error();
      EXPECT_EQ(r->text, c.want.substr(1));
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
      // Error texts can end up in front of users or in logs, so the key must not appear in them
      // whatever the server answered.
      EXPECT_EQ(r.error().find("sk-123"), std::string::npos);
    }
  }
  // 50 MiB goes out, one byte more is refused before anything is sent.
  answer_status = 200;
  answer_body = R"({"text":"big"})";
  // Later checks compare with this count to see whether a call reached the server. Comparing with
  // a fixed number would break whenever a table row is added.
  const std::size_t before = server.requests().size();
  // Growing the file fills it with zero bytes, which is enough because the size is what counts.
  // 52,428,800 is 50 × 1024 × 1024.
  std::filesystem::resize_file(wav, 52'428'800);
  EXPECT_TRUE(transcribe_minimax(wav, "k").has_value());
  const std::string big_type = server.requests().back().one("content-type");
  const std::string big_boundary = big_type.substr(big_type.find("boundary=") + 9);
  // The boundary is random per call, so it is taken from the request itself. The form with empty
  // content gives the framing length, and audio plus framing must equal what arrived, so nothing
  // was cut or added.
  EXPECT_EQ(server.requests().back().body.size(), 52'428'800u + minimax_form(big_boundary, "").size());
  std::filesystem::resize_file(wav, 52'428'801);
  EXPECT_EQ(transcribe_minimax(wav, "k") | or_text, "音频 50 MB 超过接口上限 50 MB");
  EXPECT_EQ(server.requests().size(), before + 1);
  // A key never goes out in clear to another host.
  ScopedEnv remote("OSTRELAI_MINIMAX_BASE_URL", "http://example.com/v1");
  EXPECT_FALSE(transcribe_minimax(wav, "k").has_value());
  EXPECT_EQ(server.requests().size(), before + 1);
}

// DashScope

std::string event(const std::string& name, const std::string& text = "") {
  // Builds a server message. Without text there is no payload at all, as in the task-started and
  // task-finished steps; with text it is placed at payload.output.sentence.text, where the client
  // looks for it.
  core::Json j{{"header", {{"event", name}}}};
  if (!text.empty()) j["payload"] = {{"output", {{"sentence", {{"text", text}}}}}};
  return j.dump();
}

TEST_F(Speech, DashscopeFramesAndScripts) {
  // Samples are clamped to ±1 and scaled by 32767, low byte first. 1.5 becomes 32767, 0x7fff, sent
  // as ff 7f; -1.0 becomes -32767, 0x8001, sent as 01 80. The length 6 is given because the
  // expected bytes contain zeros.
  EXPECT_EQ(pcm16_bytes({1.5f, -1.0f, 0.0f}), std::string("\xff\x7f\x01\x80\x00\x00", 6));
  EXPECT_EQ(
      dashscope_run_task("t-1"),
      R"({"header":{"action":"run-task","streaming":"duplex","task_id":"t-1"},"payload":{"function":"recognition","input":{},"model":"paraformer-realtime-v2","parameters":{"format":"pcm","sample_rate":16000},"task":"asr","task_group":"audio"}})");
  EXPECT_EQ(dashscope_finish_task("t-1"),
            R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"t-1"},"payload":{"input":{}}})");

  // One second of audio at 16 kHz, written as a WAV the provider reads.
  std::string wav_bytes = std::string("RIFF\0\0\0\0WAVEfmt ", 16);
  // Writes the low `n` bytes of a number, least significant first, as WAV headers need. For
  // example le(16000, 4), which is 0x3e80, gives 80 3e 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  // The format fields are a 16-byte block, PCM, one channel, 16000 samples per second, 32000 bytes
  // per second, 2 bytes per sample frame and 16 bits. The data length of 32000 bytes is therefore
  // 16000 samples, exactly one second. The RIFF size stays zero.
  wav_bytes +=
      le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(32000, 4);
  // Two bytes of 0x01 make each sample 0x0101, or 257. A constant non-zero value lets the test
  // predict the frames that are sent.
  wav_bytes += std::string(32000, '\x01');
  const fs::path wav = tmp_ / "one.wav";
  test::write_text(wav, wav_bytes);

  using K = test::WsStep::Kind;
  struct Case {
    std::string name;
    std::vector<test::WsStep> script;
    std::string want;  // "=" text, else error
  };
  // Every script first waits for run-task, so the client has to speak first. In the first one a
  // ping, invalid JSON, a binary frame and a numeric text must be skipped without ending the
  // session, and the two sentences come out with one blank between them and none outside. The rest
  // separate refusals, closed connections and silence, before and after task-started, by their
  // error texts.
  const std::vector<Case> cases = {
      {"two sentences, noise between",
       {{K::AwaitAction, "run-task"},
        {K::SendPing, ""},
        {K::SendText, "not json"},
        {K::SendText, event("task-started")},
        {K::AwaitAction, "finish-task"},
        {K::SendBinary, "\x01\x02"},
        {K::SendText, event("result-generated", " Hello")},
        {K::SendText, R"({"header":{"event":"result-generated"},"payload":{"output":{"sentence":{"text":5}}}})"},
        {K::SendText, event("result-generated", " world ")},
        {K::SendText, event("task-finished")}},
       "=Hello world"},
      {"refused",
       {{K::AwaitAction, "run-task"}, {K::SendText, event("task-failed")}},
       "DashScope 拒绝任务：{\"header\""},
      {"failed later",
       {{K::AwaitAction, "run-task"},
        {K::SendText, event("task-started")},
        {K::AwaitAction, "finish-task"},
        {K::SendText, event("task-failed")}},
       "识别失败：{"},
      {"blank only",
       {{K::AwaitAction, "run-task"},
        {K::SendText, event("task-started")},
        {K::AwaitAction, "finish-task"},
        {K::SendText, event("result-generated", "  ")},
        {K::SendText, event("task-finished")}},
       "DashScope 返回空文本"},
      {"closed before start", {{K::AwaitAction, "run-task"}, {K::Drop, ""}}, "DashScope 未回 task-started"},
      {"closed before finish",
       {{K::AwaitAction, "run-task"},
        {K::SendText, event("task-started")},
        {K::AwaitAction, "finish-task"},
        {K::Drop, ""}},
       "连接在 task-finished 前关闭"},
      {"silent at start", {{K::AwaitAction, "run-task"}, {K::Silence, ""}}, "等 task-started 超时"},
      {"silent at the end",
       {{K::AwaitAction, "run-task"},
        {K::SendText, event("task-started")},
        {K::AwaitAction, "finish-task"},
        {K::Silence, ""}},
       "DashScope 识别超时"},
  };
  // The silent scripts run until the client gives up, so both limits are cut to 300 ms. The
  // fixture's SetUp restores the defaults for the next test.
  speech_timings().dashscope_start = 300ms;
  speech_timings().dashscope_result_min = 300ms;
  for (const auto& c : cases) {
    // Each case gets a server of its own, because a script is played once over one connection. The
    // variable is set again in every round since the port differs.
    test::FakeWsServer server(c.script);
    ScopedEnv url("OSTRELAI_DASHSCOPE_WS_URL", server.url());
    auto r = transcribe_dashscope(wav, "ds-key");
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->text, c.want.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.name << ": " << r.error();
    }
    if (c.name.starts_with("two")) {
      EXPECT_EQ(server.authorization(), "bearer ds-key");
      auto frames = server.frames();
      // One run-task frame, ten audio frames and one finish-task frame. The 32000 bytes of audio
      // are sent as 3200-byte pieces, each 1600 samples or 100 ms.
      ASSERT_EQ(frames.size(), 12u);
      EXPECT_FALSE(frames[0].binary);
      auto run = core::Json::parse(frames[0].data);
      // The task id is generated per call, so the test reads it from the first frame. The finish
      // frame must repeat the same id.
      const std::string id = run["header"]["task_id"];
      EXPECT_EQ(frames[0].data, dashscope_run_task(id));
      for (int i = 1; i <= 10; ++i) {
        EXPECT_TRUE(frames[i].binary);
        std::string want;
        // The product is about 256.99 and is cut, not rounded, to 256. That is 0x0100, sent low
        // byte first as 00 01.
        for (int k = 0; k < 1600; ++k) want += std::string("\x00\x01", 2);  // 257/32768 × 32767 → 256
        EXPECT_EQ(frames[i].data, want) << i;
      }
      EXPECT_EQ(frames[11].data, dashscope_finish_task(id));
    }
  }
  // A key with a line feed fails before connecting.
  test::FakeWsServer idle({{K::Silence, ""}});
  ScopedEnv url("OSTRELAI_DASHSCOPE_WS_URL", idle.url());
  // A line feed would end the header line early and let the rest of the key pass as further header
  // text, so the key is checked before a connection is opened.
  EXPECT_EQ(transcribe_dashscope(wav, "a\nb") | or_text, "key 含非法字符: failed to parse header value");
  EXPECT_FALSE(idle.connected());
}

// local synthesis with the stand-in voice

class Synthesis : public Speech {
 protected:
  // Adds a downloaded voice and the path of the fake synthesiser to the base fixture. The
  // catalogue has to be installed before the download. The two variables cleared at the end would
  // otherwise let a value from the surrounding environment change the synthesiser's behaviour or
  // the time limit.
  void SetUp() override {
    Speech::SetUp();
    dist_.install_catalogue();
    ASSERT_TRUE(download_tts_model_task("ostrel-child-v2").has_value());
    ::setenv("OSTRELAI_SHERPA_TTS_BIN", (test::build_dir() / "stand-ins/sherpa/bin/sherpa-onnx-offline-tts").c_str(),
             1);
    ::unsetenv("SHERPA_STANDIN_MODE");
    ::unsetenv("OSTRELAI_TTS_TIMEOUT_SECS");
  }
  test::SpeechDist dist_;
};

TEST_F(Synthesis, TheStandInVoiceSpeaksAndEveryFailureIsNamed) {
  // The outer blanks are part of the test: the character count and the subtitle below refer to the
  // trimmed text. The nine characters include both punctuation marks but none of the markers that
  // are added for the synthesiser.
  auto r = synthesize_tts("  你好，银行在哪里？ ", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(test::read_text(r->output_path).substr(0, 4), "RIFF");
  EXPECT_EQ(r->sample_rate, 22050u);
  EXPECT_EQ(r->channels, 1u);
  EXPECT_GT(r->duration_secs, 0.0);
  EXPECT_EQ(r->text_chars, 9u);
  EXPECT_NE(r->tts_text.find("#$|银行|$#"), std::string::npos);
  EXPECT_EQ(r->subtitle, "你好，银行在哪里？");
  EXPECT_LE(r->first_audio_ms, r->elapsed_ms);
  EXPECT_EQ(fs::path(r->output_path).parent_path(), tts_output_dir());
  EXPECT_FALSE(fs::exists(fs::path(r->output_path).replace_extension("stderr.log")));

  const fs::path out = test::test_root() / "out" / "say.wav";
  struct Case {
    std::string mode, want;
  };
  // A failing exit with no audio written counts as a load failure, and one after partial output as
  // a synthesis failure. A process ended by a signal has no exit code and shows None. A clean exit
  // is not enough either: a 44-byte file is just a WAV header, and a missing file is an error of
  // its own.
  for (const auto& c :
       std::vector<Case>{{"exit=1", "TTS_LOAD_FAILED: sherpa-onnx-offline-tts 退出码 Some(1)：stand-in exits with 1"},
                         {"partial-then-fail",
                          "TTS_SYNTH_FAILED: sherpa-onnx-offline-tts 退出码 Some(1)：stand-in failed after writing"},
                         {"signal", "TTS_LOAD_FAILED: sherpa-onnx-offline-tts 退出码 None："},
                         {"write-44", "TTS_SYNTH_FAILED: wav 只有 44 字节（无音频数据）"},
                         {"no-output", "TTS_SYNTH_FAILED: 没有生成 wav: No such file or directory (os error 2)"}}) {
    ScopedEnv mode("SHERPA_STANDIN_MODE", c.mode);
    // Old audio sits at the target before every run. In the "no-output" mode the result must still
    // be an error, so a file from an earlier run cannot be taken for the new one.
    test::write_text(out, "stale audio from before");
    EXPECT_EQ(synthesize_tts("你好", out.string()) | or_text, c.want) << c.mode;
  }
  // The process's error output never goes beside the target, where a file of that name is
  // the user's; it is kept in the output folder.
  const fs::path users_log = test::test_root() / "out" / "say.stderr.log";
  test::write_text(users_log, "the user's notes", 0644);
  {
    ScopedEnv mode("SHERPA_STANDIN_MODE", "exit=1");
    EXPECT_EQ(synthesize_tts("你好", out.string()) | or_text,
              "TTS_LOAD_FAILED: sherpa-onnx-offline-tts 退出码 Some(1)：stand-in exits with 1");
  }
  // The log is checked after a failed run and a successful one, since writing it and cleaning it
  // up are separate chances to touch the user's file. Content and mode must both survive.
  ASSERT_TRUE(synthesize_tts("你好", out.string()).has_value());
  EXPECT_EQ(test::read_text(users_log), "the user's notes");
  EXPECT_EQ(test::file_mode(users_log), 0644u);
  {
    ScopedEnv mode("SHERPA_STANDIN_MODE", "sleep=5");
    ScopedEnv limit("OSTRELAI_TTS_TIMEOUT_SECS", "1");
    // The target path is part of the synthesiser's command line, so a name used nowhere else lets
    // the process search below find exactly this run.
    const fs::path slow = test::test_root() / "out" / "slow-unique.wav";
    EXPECT_EQ(synthesize_tts("你好", slow.string()) | or_text, "TTS_TIMEOUT: 合成超时（>1 s）：2 字");
    EXPECT_TRUE(test::descendants_mentioning(slow.string()).empty()) << "synthesis left running";
  }
  // A long error log: its last 600 characters.
  const fs::path noisy = test::test_root() / "noisy-tts";
  // Writes 1400 letters "a", then 600 letters "b", to the error output. Since the message must
  // hold 600 times "b" and nothing else, it has to come from the end of the log; keeping the
  // beginning would show "a".
  make_file(noisy,
            "#!/bin/sh\nhead -c 1400 /dev/zero | tr '\\0' a >&2\nhead -c 600 /dev/zero | tr '\\0' b >&2\nexit 3\n");
  {
    ScopedEnv bin("OSTRELAI_SHERPA_TTS_BIN", noisy.string());
    EXPECT_EQ(synthesize_tts("你好", out.string()) | or_text,
              "TTS_LOAD_FAILED: sherpa-onnx-offline-tts 退出码 Some(3)：" + std::string(600, 'b'));
  }
  // A text that looks like an option is spoken, not obeyed.
  const fs::path trap = test::test_root() / "trap.wav";
  const std::string option_like = "--output-filename=" + trap.string();
  auto spoken_opt = synthesize_tts(option_like, out.string());
  ASSERT_TRUE(spoken_opt.has_value()) << spoken_opt.error();
  // If the text had been parsed as an option, the audio would have been written to this path. Its
  // absence shows that the text was taken as words.
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_EQ(spoken_opt->tts_text, preprocess_tts_text(option_like));  // unchanged: the blank is only in the argv
  EXPECT_TRUE(spoken_opt->tts_text.starts_with("--output-filename="));
  // Output paths: a .wav name, and a regular file or nothing there.
  fs::create_directories(test::test_root() / "dir.wav");
  // The link points to a file that does not exist. Writing through it would create "victim", which
  // is why that name is checked after the refusals.
  fs::create_symlink(test::test_root() / "victim", test::test_root() / "link.wav");
  for (const fs::path& bad :
       {test::test_root() / "say.txt", test::test_root() / "dir.wav", test::test_root() / "link.wav"}) {
    EXPECT_EQ(synthesize_tts("你好", bad.string()) | or_text,
              "TTS_WRITE_FAILED: 输出路径必须是 .wav 普通文件：" + bad.string());
  }
  EXPECT_FALSE(fs::exists(test::test_root() / "victim"));
  EXPECT_EQ(synthesize_tts(" \n ", std::nullopt) | or_text, "TTS_EMPTY_TEXT: 文本为空");
  // Two requests at once keep two files.
  std::expected<TtsResult, std::string> a, b;
  std::thread t1([&] { a = synthesize_tts("一", std::nullopt); });
  std::thread t2([&] { b = synthesize_tts("二", std::nullopt); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->output_path, b->output_path);
  EXPECT_TRUE(fs::exists(a->output_path) && fs::exists(b->output_path));
}

// Encrypted schemes may go to any host, while http and ws need a real loopback host. The whole
// host is judged: a name that merely begins with "127." or with a loopback address is refused.
// User information before the host is refused as well, as are other schemes and text that is not a
// URL.
TEST(SpeechTransport, KeysTravelInClearOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.example/v1", true},
      {"wss://dashscope.example/ws", true},
      {"http://127.0.0.1:9/v1", true},
      {"ws://localhost/ws", true},
      {"ws://[::1]:8/ws", true},
      {"ws://127.evil.example/ws", false},
      {"http://127.0.0.1.evil.example/v1", false},
      {"http://user@127.0.0.1/v1", false},
      {"http://api.example/v1", false},
      {"ftp://127.0.0.1/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(clear_transport_allowed(c.url), c.allowed) << c.url;
}

TEST(SpeechTimeout, VariableParse) {
  // Anything unusable gives the default of 120 seconds: unset, zero, negative, letters, blanks on
  // either side, or a number too big for 64 bits. Zero therefore does not mean "no limit". A
  // leading plus sign is accepted.
  for (const auto& [v, want] : std::vector<std::pair<const char*, std::uint64_t>>{{nullptr, 120},
                                                                                  {"0", 120},
                                                                                  {"abc", 120},
                                                                                  {"-5", 120},
                                                                                  {"", 120},
                                                                                  {"3 ", 120},
                                                                                  {" 3", 120},
                                                                                  {"+30", 30},
                                                                                  {"45", 45},
                                                                                  {"99999999999999999999999", 120}}) {
    // Streaming a null char pointer is undefined behaviour, so the unset case needs its own label.
    EXPECT_EQ(tts_timeout_secs(v), want) << (v ? v : "(unset)");
  }
}

// recognition by URL

class ByUrl : public Speech {
 protected:
  // Recognition by URL takes no engine or mode argument, so both are stored in the settings here.
  // The server file just has to exist for the runtime to count as installed; the words come from
  // the scripted worker of the base fixture.
  void SetUp() override {
    Speech::SetUp();
    dist_.install_catalogue();
    ASSERT_TRUE(download_asr_model("paraformer-zh-int8").has_value());
    make_file(test::test_root() / "rt" / "bin" / "sherpa-onnx-offline-websocket-server");
    ::setenv("OSTRELAI_SHERPA_BIN_DIR", (test::test_root() / "rt").c_str(), 1);
    ASSERT_TRUE(save_voice_settings_patch({.asr_mode = "local", .local_model = "paraformer-zh-int8"}).has_value());
  }
  // The variable was set without a scope guard, so it has to be removed by hand. Left in place, it
  // would name a runtime folder to tests that expect none.
  void TearDown() override { ::unsetenv("OSTRELAI_SHERPA_BIN_DIR"); }
  test::SpeechDist dist_;
};

// Makes 16 kHz mono 16-bit silence, 32000 bytes per second. Three minutes are about 5.8 million
// bytes, well under the download limit, so the long files test the duration rule and not the size
// rule.
fs::path silence(double seconds, const std::string& name) {
  const fs::path out = test::test_root() / name;
  auto r =
      core::run_capture({.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                                  "-t", fmt::format("{}", seconds), "-c:a", "pcm_s16le", out.string()}},
                        {.timeout = 60s});
  EXPECT_TRUE(r && r->status.success());
  return out;
}

TEST_F(ByUrl, LimitsCacheAndAddresses) {
  const std::string short_wav = test::read_text(silence(1.0, "one.wav"));
  std::map<std::string, test::FakeAnswer> routes;
  test::FakeHttpServer server([&](const test::SeenRequest& req) {
    // The query is cut off before the lookup. Tests can append one to get the same audio under a
    // new URL, and with it a new cache entry.
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path.starts_with("/loop/")) {
      // Six is the length of "/loop/". Each answer redirects to the next number, so the chain has
      // no end and the client's own redirect limit must stop it.
      const int n = std::stoi(path.substr(6));
      return test::FakeAnswer{
          .status = 302, .reason = "Found", .headers = {{"Location", fmt::format("/loop/{}", n + 1)}}};
    }
    auto it = routes.find(path);
    if (it == routes.end()) return test::FakeAnswer{.status = 404, .reason = "Not Found", .body = "no"};
    return it->second;
  });
  const std::string base = fmt::format("http://127.0.0.1:{}", server.port());
  routes["/a.wav"] = {.body = short_wav};
  routes["/empty"] = {.body = ""};
  // Announces 30,000,000 bytes and then stalls, so the refusal has to come from the header alone.
  // Waiting for the body would hang the call.
  routes["/huge"] = {.headers = {{"Content-Length", "30000000"}}, .mode = test::FakeAnswer::Mode::HeadThenStall};
  // A chunked answer announces no length, so the client must count while reading. 26.3 million
  // bytes exceed 25 MB whether that is taken as millions or as 1024 × 1024.
  routes["/chunked"] = {.body = std::string(26'300'000, '\0'), .mode = test::FakeAnswer::Mode::Chunked};
  routes["/list.m3u8"] = {.body = "#EXTM3U\n#EXTINF:1,\nfile:///etc/hostname\n"};
  routes["/to-metadata"] = {
      .status = 302, .reason = "Found", .headers = {{"Location", "http://169.254.169.254/latest"}}};
  // Pair around the duration limit: exactly 180 seconds is accepted and 180.04 is refused. The
  // message rounds to one decimal, so the refused file is shown as 180.0s.
  routes["/exact.wav"] = {.body = test::read_text(silence(180.0, "exact.wav"))};
  routes["/over.wav"] = {.body = test::read_text(silence(180.04, "over.wav"))};

  const UrlPolicy open{};
  // 300 characters, long enough to show that the message quotes the first 120 and then an
  // ellipsis.
  const std::string long_url = "ftp://" + std::string(294, 'h');
  struct Case {
    std::string url, want;  // "=" + text
  };
  std::string at_limit = base + "/nothing?";
  // Fills the URL up to exactly 4096 characters. It must pass the length check and fail with the
  // server's 404, while one more character is refused for its length.
  at_limit += std::string(4096 - at_limit.size(), 'q');
  for (const auto& c : std::vector<Case>{
           {"  ", "语音 URL 为空"},
           {"HTTP://example.com/a.wav", "不支持的 URL 协议（只允许 http/https）：HTTP://example.com/a.wav"},
           {long_url, "不支持的 URL 协议（只允许 http/https）：" + long_url.substr(0, 120) + "…"},
           {at_limit, "下载语音失败：HTTP 404 Not Found"},
           {at_limit + "q", "语音 URL 过长（> 4096 字符）"},
           {base + "/huge", "语音文件太大（30.0 MB，上限 25 MB）"},
           {base + "/chunked", "语音文件太大（超过 25 MB 上限）"},
           {base + "/empty", "下载到的语音文件为空"},
           {base + "/missing", "下载语音失败：HTTP 404 Not Found"},
           {base + "/loop/0", "下载语音失败: more than 10 redirects"},
           {base + "/list.m3u8", "读取语音时长失败："},
           {base + "/over.wav", "语音过长（180.0s，上限 180s）"},
           {base + "/exact.wav", "=local words"},
           {"  " + base + "/a.wav  ", "=local words"},
       }) {
    auto r = transcribe_url(c.url, open);
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(r.has_value()) << c.url.substr(0, 80) << ": " << r.error();
      EXPECT_EQ(r->text, c.want.substr(1));
      EXPECT_FALSE(r->cached);
    } else {
      ASSERT_FALSE(r.has_value()) << c.url.substr(0, 80);
      EXPECT_TRUE(r.error().starts_with(c.want)) << c.url.substr(0, 80) << ": " << r.error();
    }
    // Refused downloads, failed duration checks and successes all have to leave the temporary
    // folder as they found it.
    EXPECT_TRUE(asr_temp_files(tmp_).empty()) << c.url.substr(0, 80);
  }
  // The trimmed and the untrimmed form share one entry: now a hit, whatever the settings say.
  ASSERT_TRUE(save_voice_settings_patch({.asr_mode = "cloud"}).has_value());
  // An unchanged count afterwards proves that the hit was served without a download. The engine in
  // the result is the local one that did the work earlier, although the settings now say cloud.
  const std::size_t requests = server.requests().size();
  auto hit = transcribe_url(base + "/a.wav", open);
  ASSERT_TRUE(hit.has_value()) << hit.error();
  EXPECT_TRUE(hit->cached);
  EXPECT_EQ(hit->engine, "local:paraformer-zh-int8");
  EXPECT_EQ(server.requests().size(), requests);
  // A damaged entry is recomputed and replaced.
  const fs::path entry = core::data_root() / "cache" / "asr" / (core::sha256_hex(base + "/a.wav") + ".json");
  test::write_text(entry, R"({"text":"x","engine":"y","elapsedMs":1})");
  // The setting goes back to local because the damaged entry forces a real recognition, and no
  // cloud key exists in this test.
  ASSERT_TRUE(save_voice_settings_patch({.asr_mode = "local"}).has_value());
  auto again = transcribe_url(base + "/a.wav", open);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->cached);
  EXPECT_TRUE(parse_url_transcribe_result(test::read_text(entry)).has_value());

  // From the page: only public addresses, the companion origin excepted.
  test::FakeHttpServer other([](const test::SeenRequest&) { return test::FakeAnswer{.body = "x"}; });
  // This policy refuses private and loopback targets except for one origin. The port is part of
  // that origin: a second server on the same machine is still refused, and its empty request list
  // shows that it was not contacted.
  const UrlPolicy page{true, base};
  const std::string refused = "语音 URL 指向本机或内网地址，已拒绝：";
  EXPECT_EQ(transcribe_url(fmt::format("http://127.0.0.1:{}/a.wav", other.port()), page) | or_text,
            refused + fmt::format("http://127.0.0.1:{}/a.wav", other.port()));
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(transcribe_url("http://10.0.0.1/a.wav", page) | or_text, refused + "http://10.0.0.1/a.wav");
  const std::string redirected = transcribe_url(base + "/to-metadata", page) | or_text;
  // The first address is the permitted origin, so the refusal comes from checking the redirect
  // target as well. The message names the URL the caller gave, not the place it led to.
  EXPECT_EQ(redirected, refused + base + "/to-metadata");
  // With the entry in place the next call could be answered from the cache. Removing it forces a
  // download, which shows that the excepted origin really can be fetched under this policy.
  fs::remove(entry);
  EXPECT_TRUE(transcribe_url(base + "/a.wav", page).has_value());

  // ffprobe that prints N/A, and one that outlasts the budget.
  const fs::path na = test::test_root() / "na-probe";
  make_file(na, "#!/bin/sh\necho N/A\n");
  {
    ScopedEnv probe("OSTRELAI_FFPROBE", na.string());
    // The query makes this a URL that is not cached, so ffprobe has to run. Output that is not a
    // number is quoted in the error.
    EXPECT_EQ(transcribe_url(base + "/a.wav?n", open) | or_text, "无法解析语音时长（ffprobe 输出「N/A」）");
  }
  const fs::path slow = test::test_root() / "slow-probe";
  make_file(slow, "#!/bin/sh\nexec sleep 28.913\n");
  {
    ScopedEnv probe("OSTRELAI_FFPROBE", slow.string());
    // The budget covers the whole call, here spent by the hanging ffprobe, and the message again
    // prints 500 ms as 0 whole seconds. It is set last because it would shorten any later call in
    // this test.
    speech_timings().url_budget = 500ms;
    EXPECT_EQ(transcribe_url(base + "/a.wav?slow", open) | or_text, "语音转写超时（0 秒上限）—— 网络慢或音频太长");
    EXPECT_TRUE(test::descendants_mentioning("sleep 28.913").empty()) << "ffprobe left running";
  }
  EXPECT_TRUE(asr_temp_files(tmp_).empty());
}

// diagnostics

TEST_F(Speech, DoctorVerdicts) {
  test::SpeechDist dist;
  dist.install_catalogue();
  struct Case {
    std::string mode;
    bool key, model, runtime;
    bool ok;
    std::string summary;
    std::vector<std::string> actions;
    std::size_t problems;
  };
  const std::string runtime_p = "缺少 sherpa-onnx 运行库：本机识别起不来（可在设置→语音交互里下载）";
  // The verdict depends on the chosen mode. The same missing model is harmless in "auto" with a
  // key but makes "local" fail. A problem can be listed while the result is still fine, as in the
  // "cloud" row with a key and no runtime. Several problems are joined into one summary in the
  // order they were found, and the Chinese mode word is judged like "local".
  for (const auto& c : std::vector<Case>{
           {"auto",
            false,
            false,
            false,
            false,
            runtime_p +
                "；本机模型 paraformer-zh-int8 未安装；本机模型没装，也没有配置任何云端 ASR key —— 语音无法识别",
            {"downloadRuntime", "download"},
            3},
           {"auto", false, true, true, true, "可以本机识别（paraformer-zh-int8）", {}, 0},
           {"auto", true, false, true, true, "本机未就绪，将自动回落云端", {"download"}, 1},
           {"cloud", true, false, false, true, "可以云端识别", {"downloadRuntime"}, 1},
           {"local", true, false, true, false, "本机模型 paraformer-zh-int8 未安装", {"download"}, 1},
           {"本机", true, false, true, false, "本机模型 paraformer-zh-int8 未安装", {"download"}, 1},
           {"cloud", false, true, true, false, "环境未就绪", {}, 0},
       }) {
    fs::remove(voice_settings_path());
    // Written directly instead of through the save function so that the mode reaches the report
    // exactly as the row spells it. The report must give the word back unchanged.
    test::write_text(voice_settings_path(),
                     fmt::format(R"({{"asrMode":"{}","localModel":"paraformer-zh-int8"}})", c.mode));
    fs::remove(core::data_root() / "keys.toml");
    if (c.key) write_keys("mm", "");
    (void)delete_asr_model_files("paraformer-zh-int8");
    if (c.model) {
      ASSERT_TRUE(download_asr_model("paraformer-zh-int8").has_value());
    }
    // Settings, keys, model and runtime are rebuilt for every row, so the outcome does not depend
    // on the row before it.
    fs::remove_all(test::test_root() / "rt");
    if (c.runtime) make_file(test::test_root() / "rt" / "bin" / "sherpa-onnx-offline-websocket-server");
    // Without a runtime the variable is unset rather than pointed at a missing folder.
    ScopedEnv bin_dir("OSTRELAI_SHERPA_BIN_DIR",
                      c.runtime ? std::optional<std::string>((test::test_root() / "rt").string()) : std::nullopt);
    auto [summary, report] = build_voice_doctor_report();
    const std::string label = c.mode + (c.key ? " key" : "") + (c.model ? " model" : "") + (c.runtime ? " rt" : "");
    EXPECT_EQ(report["ok"], c.ok) << label;
    EXPECT_EQ(summary, c.summary) << label;
    EXPECT_EQ(report["summary"], summary);
    EXPECT_EQ(report["asrMode"], c.mode);
    EXPECT_EQ(report["problems"].size(), c.problems) << label << report["problems"].dump();
    std::vector<std::string> actions;
    for (const auto& a : report["actions"]) actions.push_back(a["action"]);
    EXPECT_EQ(actions, c.actions) << label;
  }
  auto [summary, report] = build_voice_doctor_report();
  // The list is compared as a whole, so an added key fails the test just as a removed one does.
  // Code that reads the report can rely on these names.
  const std::vector<std::string> keys = {"actions",
                                         "asrMode",
                                         "cloud",
                                         "ffmpeg",
                                         "modelDir",
                                         "models",
                                         "ok",
                                         "problems",
                                         "recommendations",
                                         "runtime",
                                         "selectedModel",
                                         "selectedModelState",
                                         "sherpa",
                                         "summary",
                                         "ttsIssue",
                                         "ttsModelBytes",
                                         "ttsModelDir",
                                         "ttsModelId",
                                         "ttsModelInstalled",
                                         "ttsModelVersion",
                                         "ttsReady",
                                         "ttsRuntime",
                                         "ttsRuntimeBin",
                                         "workers"};
  std::vector<std::string> seen;
  const core::Json reread = core::Json::parse(report.dump());
  for (const auto& [k, _] : reread.items()) seen.push_back(k);
  EXPECT_EQ(seen, keys);
  const std::string text = report.dump();
  EXPECT_LT(text.find("\"found\""), text.find("\"path\""));
  EXPECT_LT(text.find("\"any\""), text.find("\"dashscope\""));
  EXPECT_NE(report["ffmpeg"]["version"], nullptr);
  // ffmpeg that hangs, prints nothing, or fails: found, but no version.
  speech_timings().ffmpeg_version = 300ms;
  // The three scripts hang until the 300 ms limit, print nothing, and print a line but exit with
  // 1. Output from a failed run must not be taken for a version, and none of them may make the
  // tool count as missing.
  for (const std::string body : {"exec sleep 27.5", "exit 0", "echo x; exit 1"}) {
    make_file(test::test_root() / "bad-ffmpeg", "#!/bin/sh\n" + body + "\n");
    ScopedEnv ff("OSTRELAI_FFMPEG", (test::test_root() / "bad-ffmpeg").string());
    auto [s, r] = build_voice_doctor_report();
    EXPECT_EQ(r["ffmpeg"]["found"], true) << body;
    EXPECT_EQ(r["ffmpeg"]["version"], nullptr) << body;
  }
}

// the command line's renderings

TEST(SpeechCliText, Renderings) {
  // A complete model status as the renderer expects it. The null fields matter: progress, error
  // and note must then produce no line at all in the text below.
  core::OrderedJson s{{"id", "x"},
                      {"name", "X"},
                      {"sizeLabel", "1MB"},
                      {"sizeBytes", 5},
                      {"languages", "中"},
                      {"speedNote", "快"},
                      {"downloadable", false},
                      {"state", "notInstalled"},
                      {"stateText", "未安装"},
                      {"progress", nullptr},
                      {"error", nullptr},
                      {"note", nullptr}};
  EXPECT_EQ(model_status_text(s),
            "X（x）\n  状态：未安装（不提供下载）\n  体积：1MB（5 字节）\n  语言：中\n  速度：快\n");
  // The percentage is shown with one decimal and rounded, so 99.96 appears as 100.0 although the
  // download has not finished.
  for (const auto& [pct, shown] : std::vector<std::pair<double, std::string>>{{12.345, "12.3"}, {99.96, "100.0"}}) {
    s["progress"] = {{"percent", pct}, {"downloaded", 1}, {"total", 2}};
    EXPECT_NE(model_status_text(s).find("  进度：" + shown + "%（1 / 2 字节）\n"), std::string::npos);
  }
  s["id"] = "abcdefghijklmnopqrstuvw";  // 23 characters: not cut
  EXPECT_EQ(model_status_list_text({s}), "模型清单\n  · abcdefghijklmnopqrstuvw 1MB        未安装\n      中\n");
  // Padding counts characters, not bytes: the two characters take six bytes in UTF-8 and still get
  // two blanks to reach four.
  EXPECT_EQ(pad_chars("语音", 4), "语音  ");
  EXPECT_EQ(model_status_list_text({}), "模型清单\n");
  // One millisecond short of a minute: the minutes are cut, not rounded, so 59999 ms reads as 0.
  // The null runtime path must turn into the "not found" line.
  core::OrderedJson info{{"modelId", "ostrel-child-v2"}, {"installed", false}, {"version", "2"},
                         {"installedBytes", 0},          {"modelDir", "/d"},   {"modelPath", "/d/m"},
                         {"runtimeBin", nullptr},        {"resident", false},  {"idleUnloadMs", 59999}};
  EXPECT_NE(tts_info_text(info).find("  常驻进程：无（空闲 0 分钟后清理临时文件）\n"), std::string::npos);
  EXPECT_NE(tts_info_text(info).find("  运行库：未找到 sherpa-onnx-offline-tts\n"), std::string::npos);
  // The report leaves out ttsModelId and the runtime path on purpose. The text shows "?" and "not
  // found" for them instead of failing, and the empty recommendations list gets no heading.
  core::Json report{{"models", core::Json::array()},
                    {"ttsModelInstalled", false},
                    {"ttsModelBytes", 9},
                    {"problems", {"p1"}},
                    {"recommendations", core::Json::array()}};
  EXPECT_EQ(doctor_text("sum", report),
            "语音识别环境检查\n  结论：sum\n  模型：\n  语音合成：模型未安装（?），运行库未找到\n  问题：\n    - p1\n");
  const std::string_view usage = voice_cli_usage();
  EXPECT_EQ(usage, test::kVoiceUsage);
  // The size is in bytes, so Chinese characters count more than once. Together with the line count
  // it still catches a change made to the usage text and its expected copy at the same time.
  EXPECT_EQ(usage.size(), 1141u);
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 23);
}

}  // namespace
