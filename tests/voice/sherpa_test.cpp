// Recognition on a resident worker: the stand-in server found through the runtime
// variable, a model installed with the override catalogue's digests.
#include "voice/sherpa.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"
#include "support/descendants.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/speech_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The id is also the model's folder name, its key in the catalogue and the stem of the worker's
// registration file.
constexpr const char* kPara = "paraformer-zh-int8";

WavSamples samples_of(std::size_t n) {
  WavSamples s;
  s.samples.assign(n, 0.25f);
  s.seconds = static_cast<double>(n) / 16000.0;
  return s;
}

// Counts the uploads the server has logged since the test began. The log is not cleared between
// calls, so a test must expect running totals.
int upload_messages_logged() {
  int n = 0;
  // The text outlives the loop: the lines are views into it.
  const std::string text = read_text(logs_dir() / "sherpa-asr.log");
  for (auto line : core::split_lines(text)) n += line.starts_with("message ");
  return n;
}

class Sherpa : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("SHERPA_STANDIN_MODE");
    ::setenv("OSTRELAI_SHERPA_BIN_DIR", (test::build_dir() / "stand-ins" / "sherpa").c_str(), 1);
    worker_timings() = WorkerTimings{.ready = 10s, .ready_poll = 20ms, .connect = 5s, .term_grace = 500ms};
    stop_timings().probe_pause = 20ms;
    // The model: a file of the stand-in's own kind, installed with its manifest.
    const std::string model = R"({"engine":"fixed","text":"  open the door  "})";
    const std::string tokens = "a 1\nb 2\n";
    const fs::path dir = asr_models_dir() / kPara;
    write_text(dir / "model.int8.onnx", model);
    write_text(dir / "tokens.txt", tokens);
    // Takes the size and the digest from the very content written above, so the catalogue matches
    // the files on disk. The source completes the entry; these tests do not download the model.
    auto file = [](const std::string& name, const std::string& content) {
      return core::Json{{"name", name},
                        {"size", content.size()},
                        {"sha256", core::sha256_hex(content)},
                        {"sources", {"https://example.org/" + name}}};
    };
    write_text(test::test_root() / "catalogue.json",
               core::Json{{"models", {{kPara, {file("model.int8.onnx", model), file("tokens.txt", tokens)}}}}}.dump());
    ::setenv("OSTRELAI_SPEECH_CATALOGUE", (test::test_root() / "catalogue.json").c_str(), 1);
    // Must list the same digests and sizes as the catalogue, which is already in force at this
    // point.
    InstalledManifest m{kPara, "paraformer", "t", {}};
    for (const auto& [n, c] : {std::pair{"model.int8.onnx", model}, std::pair{"tokens.txt", tokens}}) {
      m.files.push_back({n, core::sha256_hex(c), c.size()});
    }
    write_text(dir / "installed.json", installed_manifest_text(m));
    // Checks the fixture's own work: if the files, manifest and catalogue disagreed, each test
    // would fail later for a less clear reason.
    ASSERT_TRUE(asr_model_installed(kPara));
    entry_ = *find_asr_model(kPara);
  }
  void TearDown() override {
    // Workers outlive the test by design: stop each one registered, by pid at the last.
    test::stop_registered_workers(started_);
    ::unsetenv("SHERPA_STANDIN_MODE");
    ::unsetenv("OSTRELAI_SHERPA_BIN_DIR");
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
  }
  AsrModelEntry entry_;
  test::StartedWorkers started_;
};

// Three calls in a row meet no worker, a live worker and a dead one that is still registered.
TEST_F(Sherpa, AColdStartRegistersTheWorkerAndTheNextCallReusesIt) {
  auto first = transcribe_with_worker(entry_, samples_of(81'920));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->text, "open the door");
  EXPECT_EQ(first->lang, "en");
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(first->cold_start);
  EXPECT_EQ(first->engine, "paraformer");
  EXPECT_EQ(upload_messages_logged(), 1);  // 81,920 samples: one message
  auto reg = read_worker_registration(kPara);
  ASSERT_TRUE(reg.has_value());
  EXPECT_EQ(reg->pid, first->pid);
  // The call counted itself in while it ran; back at 0, the worker is idle again.
  EXPECT_EQ(reg->in_flight, 0u);
  EXPECT_EQ(core::parse_json(read_text(asr_models_dir() / ".workers" / "paraformer-zh-int8.json"))->size(), 9u);
  // The command line our program builds, as the server logged it.
  const std::string log = read_text(logs_dir() / "sherpa-asr.log");
  EXPECT_NE(log.find(fmt::format("--port={} --num-threads=", first->port)), std::string::npos) << log;
  EXPECT_NE(log.find("--tokens=" + (asr_models_dir() / kPara / "tokens.txt").string() +
                     " --paraformer=" + (asr_models_dir() / kPara / "model.int8.onnx").string()),
            std::string::npos);

  auto second = transcribe_with_worker(entry_, samples_of(81'921));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->pid, first->pid);
  // The total goes from 1 to 3: one sample beyond a full message needs a second message of its
  // own.
  EXPECT_EQ(upload_messages_logged(), 3);  // 81,921 samples: two more

  // Killed from outside: the next call starts a new worker on a new port.
  auto worker = core::ProcessFd::open(static_cast<pid_t>(first->pid));
  ASSERT_TRUE(worker && worker->send(SIGKILL));
  // The signal is delivered without waiting for the process to end. The next call must not find
  // the old port still answering, or it could take the dying worker for a live one.
  ASSERT_TRUE(test::eventually([&] { return !probe_worker_port(first->port); }));
  // The registration still names the killed worker, so this call has to notice that and start
  // afresh.
  auto third = transcribe_with_worker(entry_, samples_of(10));
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_FALSE(third->reused);
  EXPECT_NE(third->pid, first->pid);
}

// The registration joins two things that are each alive but do not belong together: the pid of a
// sleeping process and a port that this test listens on. Checking that the pid exists and the port
// answers would therefore accept it.
TEST_F(Sherpa, AForeignProcessOnTheRegisteredPortIsNeverReused) {
  core::SpawnSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto other = core::spawn(sleeper);
  ASSERT_TRUE(other.has_value());
  auto held = *pick_free_port();
  // Hold a real listener on `held` in this process.
  core::OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons and htonl.
  addr.sin_port = htons(held);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd.get(), 4);
  write_worker_registration({kPara, "paraformer", held, static_cast<std::uint32_t>(other->pid()), 1, "/m", "/b", 1, 0})
      .value();
  EXPECT_FALSE(live_worker_registration(kPara).has_value());
  auto r = transcribe_with_worker(entry_, samples_of(100));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->reused);
  // The held port is still bound by this process, so the new worker has to take another.
  EXPECT_NE(r->port, held);
  // The pid in a false registration belongs to someone else, so replacing the registration must
  // not end that process.
  EXPECT_TRUE(core::pid_alive(static_cast<std::uint32_t>(other->pid())));
}

// The mode is passed in the environment, which a process receives when it starts. Each case
// therefore needs a new worker, and the one before it must be stopped.
TEST_F(Sherpa, ServerModesGiveTheirTexts) {
  struct Case {
    std::string mode;
    std::optional<std::string> error;
    std::string text;
  };
  const Case cases[] = {
      {"reply-error", "识别服务报错：stand-in failure", ""},
      {"reply-empty", "识别结果为空", ""},
      {"reply-plain", std::nullopt, "open the door"},
      {"ping-first", std::nullopt, "open the door"},
      {"slow-reply=200", std::nullopt, "open the door"},
      {"close-early", "服务端提前关闭连接", ""},
      {"exit-at-once", "常驻识别进程启动即退出（exit status 3）：C | B | A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("SHERPA_STANDIN_MODE", c.mode.c_str(), 1);
    auto r = transcribe_with_worker(entry_, samples_of(1000));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->text, c.text);
    }
    // A server that ended at once leaves no registration, so there is nothing to stop in that
    // case.
    if (auto reg = read_worker_registration(kPara)) {
      EXPECT_EQ(reg->in_flight, 0u);  // given back on every path
      // Noted before the stop, so that TearDown still knows the process if stopping it fails.
      if (auto named = test::name_registered(*reg)) started_.push_back(std::move(*named));
      EXPECT_EQ(stop_worker(kPara), true);
    }
  }

  // Never ready: no process and no registration are left behind.
  ::setenv("SHERPA_STANDIN_MODE", "never-listen", 1);
  // Shortens the wait for a server that never listens. The 90 seconds in the expected text are
  // fixed wording and do not follow this value.
  worker_timings().ready = 500ms;
  auto late = transcribe_with_worker(entry_, samples_of(10));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "常驻识别进程 90 秒内没就绪（大模型首次加载可能更久）");
  EXPECT_FALSE(read_worker_registration(kPara).has_value());
  int left = 0;
  for (pid_t pid : test::descendants_mentioning(test::test_root().string())) {
    std::error_code ec;
    // Compares the program actually running, not just a command line that mentions the test
    // folder. For a process that has just ended the link cannot be read, the path is empty and it
    // is not counted.
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename() == kWorkerProgram) ++left;
  }
  EXPECT_EQ(left, 0);
}

// Writes the low n bytes of v, least significant first, as WAV headers need: le(16000, 4) gives 80
// 3e 00 00. n may be at most 4, the width of v.
std::string le(std::uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Builds a WAV file whose sizes are right: the RIFF size counts from "WAVE", so without extra
// chunks it is 36 plus the data length. The byte rate and the block size are those of 16-bit mono
// in every case, so the parser must not depend on them.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& data, const std::string& extra_chunks = "") {
  std::string fmt_body = le(format, 2) + le(channels, 2) + le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(bits, 2);
  std::string body = "WAVE" + extra_chunks + "fmt " + le(16, 4) + fmt_body + "data" + le(data.size(), 4) + data;
  return "RIFF" + le(body.size(), 4) + body;
}

TEST(Wav, SixteenKilohertzMonoPcm16AndFloat32Only) {
  // 0x8000 is -32768, which divided by 32768 gives -1.0, and 0x7fff gives just under 1. Seven
  // bytes hold three samples.
  const std::string pcm = le(0x8000, 2) + le(0x7fff, 2) + le(0, 2) + "x";  // a last odd byte is ignored
  // The LIST chunk has an odd length of 3 and a padding byte. The parser must skip 4 bytes, or it
  // would look for "fmt " one byte too early.
  auto a = parse_wav_samples(wav(1, 1, 16000, 16, pcm, "LIST" + le(3, 4) + "abc" + std::string(1, '\0')));
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ(a->samples.size(), 3u);
  EXPECT_EQ(a->samples[0], -1.0f);
  EXPECT_EQ(a->samples[1], 32767.0f / 32768.0f);
  EXPECT_DOUBLE_EQ(a->seconds, 3.0 / 16000.0);
  float f = 0.75f;
  std::string fbytes(4, '\0');
  std::memcpy(fbytes.data(), &f, 4);
  // Six bytes of data hold one 4-byte float; the two left over are dropped.
  EXPECT_EQ(parse_wav_samples(wav(3, 1, 16000, 32, fbytes + "ab"))->samples, std::vector<float>{0.75f});

  // From top to bottom: a bad header, missing data, an fmt chunk shorter than 16 bytes, then wrong
  // channels, rate and encoding. The last case has a complete fmt chunk and still no data.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"RIFF", "不是合法 WAV（缺 RIFF/WAVE 头）"},
      {"RIFX" + le(4, 4) + "WAVE", "不是合法 WAV（缺 RIFF/WAVE 头）"},
      {"RIFF" + le(4, 4) + "WAVE", "WAV 里没有 data 段"},
      {"RIFF" + le(4, 4) + "WAVEfmt " + le(4, 4) + "abcd", "WAV fmt 段太短"},
      {wav(1, 2, 16000, 16, pcm), "只支持单声道，实际 2 声道"},
      {wav(1, 1, 44100, 16, pcm), "只支持 16kHz，实际 44100Hz"},
      {wav(1, 1, 16000, 8, pcm), "不支持的 WAV 编码：format=1 bits=8（需要 PCM16 或 float32）"},
      {wav(65534, 1, 16000, 16, pcm), "不支持的 WAV 编码：format=65534 bits=16（需要 PCM16 或 float32）"},
      {"RIFF" + le(4, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(0, 4) + le(2, 2) +
           le(16, 2),
       "WAV 里没有 data 段"},
  };
  for (const auto& c : cases) {
    auto r = parse_wav_samples(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A data size past the end is cut at the end.
  std::string cut = wav(1, 1, 16000, 16, le(1, 2));
  // The file ends with the 4-byte data size and one 2-byte sample, so the size field starts 6
  // bytes before the end.
  cut.replace(cut.size() - 6, 4, le(0xffffffff, 4));
  EXPECT_EQ(parse_wav_samples(cut)->samples.size(), 1u);
  EXPECT_TRUE(read_wav_samples("/nonexistent/x.wav").error().starts_with("读 wav 失败: "));
}

TEST_F(Sherpa, UploadsAndRepliesInTheWorkersForm) {
  struct Sizes {
    std::size_t samples;
    // A sample takes 4 bytes and the first message has 8 more for the header. 200,000 samples are
    // 800,000 bytes, sent as 327,680 + 8, then 327,680, then the remaining 144,640. With no
    // samples the header still goes out.
    std::vector<std::size_t> messages;
  } sizes[] = {{0, {8}}, {81'920, {327'688}}, {81'921, {327'688, 4}}, {200'000, {327'688, 327'680, 144'640}}};
  for (const auto& s : sizes) {
    auto m = upload_messages(samples_of(s.samples));
    std::vector<std::size_t> got;
    for (auto& x : m) got.push_back(x.size());
    EXPECT_EQ(got, s.messages) << s.samples;
  }
  auto head = upload_messages(samples_of(3)).at(0);
  // The sample rate 16,000 and then the length of the sound, 3 × 4 = 12 bytes, both least
  // significant byte first. The length 8 is given because the literal contains zero bytes.
  EXPECT_EQ(head.substr(0, 8), std::string("\x80\x3e\0\0\x0c\0\0\0", 8));

  struct Reply {
    std::string reply;
    std::optional<std::string> text, lang, error;
  } replies[] = {
      {R"({"text":"  hello world ","lang":"<|zh|>"})", "hello world", "zh", std::nullopt},
      {R"({"text":"","lang":"<||>"})", "", std::nullopt, std::nullopt},
      {R"({"error":"bad"})", std::nullopt, std::nullopt, "识别服务报错：bad"},
      {R"({"text":5,"error":"bad"})", std::nullopt, std::nullopt, "识别服务报错：bad"},
      {R"({"text":5})", R"({"text":5})", std::nullopt, std::nullopt},
      {"  plain words \n", "plain words", std::nullopt, std::nullopt},
      {" \n ", std::nullopt, std::nullopt, "识别结果为空"},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.reply);
    auto got = interpret_reply(r.reply);
    if (r.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *r.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, *r.text);
      EXPECT_EQ(got->second, r.lang);
    }
  }

  // The whisper entry without a decoder is refused before anything starts.
  AsrModelEntry whisper = *find_asr_model("whisper-large-v3");
  // Takes the second file, the decoder, out of a copy, so the catalogue's entry stays whole.
  whisper.files.erase(whisper.files.begin() + 1);
  EXPECT_EQ(worker_command_line(whisper, "/x", 1).error(), "清单里没有 Whisper decoder");
  AsrModelEntry untokened = entry_;
  untokened.files.pop_back();
  auto argv = worker_command_line(untokened, "/x", 6006).value();
  // Without a tokens file the option is left out altogether rather than passed with an empty
  // value, and the model's option still comes last.
  EXPECT_EQ(std::count_if(argv.begin(), argv.end(), [](const std::string& a) { return a.starts_with("--tokens="); }),
            0);
  EXPECT_EQ(argv.back(), "--paraformer=" + (asr_models_dir() / kPara / "model.int8.onnx").string());
}

}  // namespace
