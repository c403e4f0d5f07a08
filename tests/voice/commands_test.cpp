// The page's voice commands through the dispatcher, from an empty data root, with the
// downloads served on loopback and the finished events recorded.
#include "app/page_call.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/paths.h"
#include "shell/file_scope.h"
#include "support/eventually.h"
#include "support/ordered_keys.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "voice/commands.h"
#include "voice/speech_fixture.h"
#include "voice/store.h"
#include "voice/workers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using core::Json;
namespace fs = std::filesystem;
using test::page_call;
using test::read_text;
using test::write_text;

// The served file, the injected fault and the mirror URL all use this path, so they have to stay
// the same string.
constexpr const char* kArchivePath = "/static/asr/v2.0.3-slim/sherpa-onnx-v2.0.3-linux-x64-static-slim.tar.bz2";

// Filled by the event callback while the test body polls, so both lists are read and written under
// the mutex. Entry i of seen and entry i of texts describe the same event.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  // The payloads as the page receives them: their text, keys in the order sent.
  std::vector<std::string> texts;
  // Returns a copy, so callers can loop over the events without holding the lock while more
  // arrive.
  std::vector<std::pair<std::string, Json>> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::size_t count() { return all().size(); }
  // Throws when event i has not arrived yet, so wait for the count first.
  std::string text(std::size_t i) {
    std::lock_guard lock(mutex);
    return texts.at(i);
  }
};

// The keys of an event's `status`, in the order its text lists them.
std::vector<std::string> status_keys(const std::string& text) { return test::ordered_keys(text, "/status"); }

// The order matters as well as the names. It is checked on the event's text, because the parsed
// Json does not keep the order in which keys were sent.
const std::vector<std::string> kModelStatusKeys = {
    "id",           "name",  "sizeLabel", "sizeBytes",      "languages", "speedNote", "engine", "isDefault",
    "downloadable", "state", "stateText", "installedBytes", "progress",  "error",     "note",   "fileNames"};
// Shares many names with the model list but in another order, so the two cannot be merged.
const std::vector<std::string> kRuntimeStatusKeys = {"id",
                                                     "name",
                                                     "version",
                                                     "installedVersion",
                                                     "supported",
                                                     "unsupportedReason",
                                                     "unsupportedReasonCode",
                                                     "state",
                                                     "stateText",
                                                     "sizeLabel",
                                                     "sizeBytes",
                                                     "installedBytes",
                                                     "root",
                                                     "bin",
                                                     "progress",
                                                     "error"};

class VoiceCommands : public ::testing::Test {
 protected:
  // Runs before each test and shortens the waits, so stalls and retries end within seconds. One
  // download connection makes the progress figures predictable.
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::setenv("OSTRELAI_DL_CONNECTIONS", "1", 1);
    // The one second read limit is what ends the stalled runtime download; the retry pauses of 10
    // to 40 ms keep the repeated attempts short.
    voice::runtime_timings() =
        voice::RuntimeTimings{.connect = 5s, .read = 1s, .segment_retry_min = 10ms, .segment_retry_max = 40ms};
    voice::download_timings() = voice::DownloadTimings{.stall = 1s, .retry_pause = 50ms, .connect = 5s};
    voice::stop_timings().probe_pause = 20ms;
    // The payload is turned into text first, while its keys are still in order, and then parsed
    // for lookups by name. One lock covers both pushes, so a reader that sees the count rise also
    // finds the text.
    voice::voice_event_slot().install([this](std::string event, core::OrderedJson payload) {
      std::lock_guard lock(events_.mutex);
      events_.texts.push_back(core::to_compact(payload));
      events_.seen.emplace_back(std::move(event), Json::parse(events_.texts.back()));
    });
  }
  void TearDown() override {
    test::kill_started(started_);
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::unsetenv("OSTRELAI_DL_CONNECTIONS");
  }
  Events events_;
  test::StartedWorkers started_;
};

TEST_F(VoiceCommands, TheRuntimeIsDownloadedOnceAndAnnouncedOnce) {
  test::SpeechDist dist;
  const std::string archive = test::make_archive("rt", test::package("sherpa-onnx-v2.0.3"));
  dist.server.put(kArchivePath, archive);
  // Size and hash are computed from the very bytes being served, so the catalogue entry matches
  // the archive and only the fault can make the first attempt fail.
  dist.runtime = Json{{"sizeBytes", archive.size()},
                      {"sha256", core::sha256_hex(archive)},
                      {"mirrors", {dist.server.url(kArchivePath)}}};
  dist.install_catalogue();
  // The stall holds the download open long enough to try a second start and a delete. It is used
  // up by the first attempt: the later one succeeds without anything being reset here.
  dist.server.fault("GET", kArchivePath, {.stall_after = 100});

  auto first = page_call("download_voice_runtime");
  ASSERT_TRUE(first.ok) << test::reply_text(first);
  // The start answers once it holds the download: its own answer already shows it.
  EXPECT_EQ(first.value["state"], "downloading");
  // Its first connection is open (and then stalls).
  ASSERT_TRUE(test::eventually([] {
    // Progress is empty until a download has something to report, so it is tested before its
    // connection count is read.
    auto progress = voice::runtime_download_progress();
    return progress && progress->connections == 1;
  }));
  // A second start while one runs starts nothing and sees the download.
  auto second = page_call("download_voice_runtime");
  EXPECT_EQ(second.value["state"], "downloading");
  // One connection, as set by OSTRELAI_DL_CONNECTIONS in SetUp; the second start has not added
  // another.
  EXPECT_EQ(second.value["progress"]["connections"], 1);
  // Deleting during a download is refused with a message and not queued.
  auto refused = page_call("delete_voice_runtime");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "运行库正在下载中，等结束（或重启应用）后再删除");

  // The failure arrives only after the stalled reads have run out, so this wait gets 20 s.
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 1; }, 20s));
  auto [name, failed] = events_.all().at(0);
  EXPECT_EQ(name, "voice-runtime-finished");
  EXPECT_EQ(failed["id"], "sherpa-onnx");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["error"].get<std::string>().find("下载卡住"), std::string::npos);
  // The state reads checksumFailed although the cause was a stall. It covers other failed
  // downloads too, so the error text is what tells the cause.
  EXPECT_EQ(failed["status"]["state"], "checksumFailed");
  EXPECT_EQ(status_keys(events_.text(0)), kRuntimeStatusKeys);
  // The error outlives the event: a page that missed it still learns the cause from the status
  // command.
  EXPECT_EQ(page_call("voice_runtime_status").value["error"], failed["error"]);

  // A failed download does not block a new one; starting again is the way to retry.
  page_call("download_voice_runtime");
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 2; }, 20s));
  auto done = events_.all().at(1).second;
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["status"]["state"], "installed");
  EXPECT_EQ(status_keys(events_.text(1)), kRuntimeStatusKeys);
  EXPECT_EQ(done["status"]["error"], nullptr);  // the last error went with the success
  // Counts the members of the record that a finished install leaves in the runtime folder.
  EXPECT_EQ(core::parse_json(read_text(voice::sherpa_runtime_dir() / "installed.json"))->size(), 6u);
  // Nothing may remain in the cache after success, neither partial data nor last-error.txt, which
  // is kept in this folder.
  EXPECT_TRUE(fs::is_empty(voice::runtime_cache_dir()));

  // Installed: nothing starts, nothing is announced.
  EXPECT_EQ(page_call("download_voice_runtime").value["state"], "installed");
  // An event that must not come cannot be waited for, so the test allows 100 ms and then checks
  // that the count is still two.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_.count(), 2u);

  // Deleting stops the registered workers first.
  auto worker = test::start_standin_worker(started_);
  auto deleted = page_call("delete_voice_runtime");
  EXPECT_TRUE(deleted.ok) << test::reply_text(deleted);
  EXPECT_FALSE(fs::exists(voice::sherpa_runtime_dir()));
  // The process may take a moment to disappear after the command has answered, so this polls.
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(worker.pid); }));
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "notInstalled");
}

TEST_F(VoiceCommands, ModelAndVoiceDownloadsAnswerAtOnceAndEndWithTheirEvent) {
  // These refusals run before a test catalogue is installed, so they are answered from the
  // built-in table.
  EXPECT_EQ(page_call("download_voice_model", {{"id", "abc"}}).value, "未知模型 id「abc」");
  EXPECT_EQ(page_call("voice_model_status", {{"id", "abc"}}).value,
            "未知模型 id「abc」；可用：sensevoice-small-int8 / paraformer-zh-int8 / whisper-large-v3");
  // Two different refusals: this model is only listed, while the next one has some files without a
  // fixed hash. Neither may be downloaded, as the content could not be verified.
  EXPECT_EQ(page_call("download_voice_model", {{"id", "whisper-large-v3"}}).value,
            "该模型仅登记，未锁定 sha256，暂不提供下载");
  EXPECT_EQ(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).value,
            "该模型有文件未锁定 sha256，暂不提供下载");  // the built-in table
  EXPECT_EQ(page_call("tts_model_status", {{"id", "x"}}).value, "未知 TTS 模型 id「x」；可用：ostrel-child-v2");
  EXPECT_EQ(page_call("download_tts_model", {{"id", "x"}}).value, "未知 TTS 模型 id「x」");
  EXPECT_EQ(page_call("tts_model_status").value["id"], "ostrel-child-v2");
  EXPECT_EQ(page_call("list_voice_models").value.size(), 3u);
  // A refused start must not raise a finished event, or the page would be told of a download that
  // did not begin.
  EXPECT_EQ(events_.count(), 0u);

  test::SpeechDist dist;
  // A well-formed hash, 64 hex digits, that does not match the content. The files are transferred,
  // and the failure comes from the comparison.
  dist.paraformer[1].sha256 = std::string(64, 'e');
  dist.install_catalogue();
  ASSERT_TRUE(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).ok);
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 1; }, 20s));
  auto bad = events_.all().at(0);
  EXPECT_EQ(bad.first, "voice-model-finished");
  EXPECT_EQ(bad.second["ok"], false);
  EXPECT_EQ(bad.second["status"]["state"], "checksumFailed");
  // The error is present both at the top of the event and in its status, and the two must agree.
  EXPECT_EQ(bad.second["status"]["error"], bad.second["error"]);
  EXPECT_EQ(status_keys(events_.text(0)), kModelStatusKeys);

  // With the true hash restored, the catalogue has to be installed again for the change to reach
  // the commands.
  dist.paraformer[1].sha256 = core::sha256_hex(dist.paraformer[1].content);
  dist.install_catalogue();
  ASSERT_TRUE(page_call("download_voice_model", {{"id", "paraformer-zh-int8"}}).ok);
  // Started while the model download may still be running, so the two can finish in either order.
  ASSERT_TRUE(page_call("download_tts_model").ok);
  ASSERT_TRUE(test::eventually([&] { return events_.count() == 3; }, 20s));
  // Sorted by name because the finishing order is open. The list still holds the earlier failed
  // voice-model-finished at index 0; being visited first, it is overwritten by the later success.
  std::map<std::string, Json> by_name;
  for (auto& [n, p] : events_.all()) by_name[n] = p;
  // Each event's status lists its keys in the record's order, as the status commands do.
  for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(status_keys(events_.text(i)), kModelStatusKeys) << events_.text(i);
  EXPECT_EQ(by_name["voice-model-finished"]["ok"], true);
  EXPECT_EQ(by_name["voice-model-finished"]["status"]["state"], "installed");
  EXPECT_EQ(by_name["tts-model-finished"]["id"], "ostrel-child-v2");
  EXPECT_EQ(by_name["tts-model-finished"]["status"]["state"], "installed");
  // The info command must agree with the event that the model is now there.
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
  // The record goes back to notInstalled and not to an error state, so the model can be downloaded
  // again.
  EXPECT_EQ(page_call("voice_model_status", {{"id", "paraformer-zh-int8"}}).value["state"], "notInstalled");
  EXPECT_TRUE(page_call("delete_tts_model").ok);
  EXPECT_TRUE(page_call("delete_tts_model").ok);  // already gone: still fine
}

TEST_F(VoiceCommands, WorkerCommandsTouchOnlyTheRegistry) {
  // An id that is a path names no worker: nothing outside the registry is read or removed.
  const fs::path outside = core::data_root() / "x.json";
  // The file holds a proper registration, so if the id were joined to a folder and followed, it
  // would be accepted. Its survival shows that the id itself was turned down.
  write_text(outside, voice::worker_registration_text({"x", "p", 1, 1, 0, "/", "/", 0, 0}));
  // The answer is the number of workers stopped. An id that names none gives 0, not an error.
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "../../x"}}).value, 0);
  EXPECT_TRUE(fs::exists(outside));
  // With no id given and an empty registry there is nothing to stop, which is also 0.
  EXPECT_EQ(page_call("voice_stop_worker").value, 0);

  // A registration whose port is silent: status null and the file stays; a stop removes it.
  const std::uint16_t silent = *voice::pick_free_port();
  voice::write_worker_registration({"paraformer-zh-int8", "paraformer", silent, 4242, 0, "/m", "/b", 0, 0}).value();
  EXPECT_EQ(page_call("voice_worker_status", {{"modelId", "paraformer-zh-int8"}}).value, nullptr);
  // Asking for the status must not clean up: a worker that is slow to answer would lose its
  // registration.
  EXPECT_TRUE(voice::read_worker_registration("paraformer-zh-int8").has_value());
  // The registration is removed but the count stays 0, because no running worker was stopped.
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "paraformer-zh-int8"}}).value, 0);
  EXPECT_FALSE(voice::read_worker_registration("paraformer-zh-int8").has_value());

  // Blank means every registered worker.
  auto worker = test::start_standin_worker(started_);
  auto status = page_call("voice_worker_status", {{"modelId", "paraformer-zh-int8"}});
  // Nine members, as many as the values in the registrations written above.
  EXPECT_EQ(status.value.size(), 9u);
  // Three blanks count as no id, so the one registered worker is stopped and counted.
  EXPECT_EQ(page_call("voice_stop_worker", {{"modelId", "   "}}).value, 1);
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(worker.pid); }));

  // No runtime folder: the delete succeeds and the last error goes too.
  write_text(voice::runtime_cache_dir() / "last-error.txt", "old failure");
  // The text in last-error.txt is enough to give this state; no download was made in this test.
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "checksumFailed");
  EXPECT_TRUE(page_call("delete_voice_runtime").ok);
  EXPECT_EQ(page_call("voice_runtime_status").value["state"], "notInstalled");
}

// The speech commands reach the disk as the page's file commands do: audio is read only
// from the page's file scope (a granted folder, a dropped file), audio is written only in
// the speech output folder or as a new file in that scope, and no file of the user's
// beside the target is touched.
class VoicePagePaths : public VoiceCommands {
 protected:
  // The file scope is shared by the whole process. It is emptied before the grant, so that nothing
  // admitted by an earlier test widens what these tests may reach.
  void SetUp() override {
    VoiceCommands::SetUp();
    granted_ = test::test_root() / "granted";
    fs::create_directories(granted_);
    shell::page_file_scope().clear();
    shell::page_file_scope().allow_dir(granted_, true);
  }
  // Clears the scope again for later tests before the base class does its own cleanup.
  void TearDown() override {
    shell::page_file_scope().clear();
    VoiceCommands::TearDown();
  }
  // A tenth of a second of a tone, 16 kHz mono 16-bit.
  static std::string tone_wav() {
    // 1600 frames at 16000 a second last 0.1 s; at two bytes a frame that is 3200 bytes of
    // samples.
    const std::uint32_t rate = 16000, frames = 1600, data = frames * 2;
    // Writes the low n bytes of v, lowest first, as WAV fields need. For example le(16000, 4) has
    // v = 0x3E80 and gives 80 3E 00 00.
    auto le = [](std::uint32_t v, int n) {
      std::string out;
      for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
      return out;
    };
    // The RIFF size leaves out its own first 8 bytes: 36 + 3200 = 3236, for a file of 3244 bytes.
    // The byte rate is 16000 * 2 = 32000 and each frame takes 2 bytes.
    std::string wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                      le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
    // A square wave with 16 frames up and 16 down, so 16000 / 32 = 500 Hz. The cast turns -3000
    // into 62536, whose two bytes are the signed 16-bit value.
    for (std::uint32_t i = 0; i < frames; ++i) wav += le(static_cast<std::uint16_t>((i % 32) < 16 ? 3000 : -3000), 2);
    return wav;
  }
  fs::path granted_;
};

TEST_F(VoicePagePaths, RecognitionReadsOnlyWhatThePageMayRead) {
  const fs::path home = test::test_home();
  // The same valid audio goes to the allowed and the forbidden places, so a refusal can only be
  // due to the path.
  const std::string wav = tone_wav();
  write_text(granted_ / "note.wav", wav);
  write_text(home / ".ssh" / "voice-note.wav", wav);
  write_text(test::test_root() / "elsewhere" / "song.wav", wav);
  write_text(home / "Desktop" / "dropped.wav", wav);
  (void)shell::admit_dropped({(home / "Desktop" / "dropped.wav").string()});
  // Both links have names inside the granted folder but lead out of it, one as a file and one as a
  // folder. The scope has to judge where a path ends up, not how it is spelled.
  fs::create_symlink(home / ".ssh" / "voice-note.wav", granted_ / "link.wav");
  fs::create_symlink(home / ".ssh", granted_ / "keys");

  // With no model installed, audio that was read and converted fails at the recogniser.
  const std::string heard = "本机识别不可用：模型未安装：sensevoice-small-int8";
  // The message repeats the path as the page sent it, not the resolved one, so the page does not
  // learn where a link leads.
  auto refused = [](const std::string& path) { return "音频路径不在页面可读的范围内：" + path; };
  struct Case {
    std::string path, want;
  };
  // Joining does not resolve "..", so the text begins with the granted folder while the file lies
  // outside it. A plain prefix comparison would let it through.
  const std::string escape = (granted_ / ".." / "elsewhere" / "song.wav").string();
  // A missing file in scope gets the system's error, which shows that it was really opened. The
  // bare "note.wav" is refused although the granted folder has a file of that name: relative paths
  // are not looked up there.
  for (const auto& c : std::vector<Case>{
           {(granted_ / "note.wav").string(), heard},
           {(home / "Desktop" / "dropped.wav").string(), heard},
           {(granted_ / "missing.wav").string(), "读取音频失败: No such file or directory (os error 2)"},
           {(home / ".ssh" / "voice-note.wav").string(), refused((home / ".ssh" / "voice-note.wav").string())},
           {(test::test_root() / "elsewhere" / "song.wav").string(),
            refused((test::test_root() / "elsewhere" / "song.wav").string())},
           // A path outside answers the same whether anything is there or not.
           {(test::test_root() / "elsewhere" / "none.wav").string(),
            refused((test::test_root() / "elsewhere" / "none.wav").string())},
           {escape, refused(escape)},
           {(granted_ / "link.wav").string(), refused((granted_ / "link.wav").string())},
           {(granted_ / "keys" / "voice-note.wav").string(), refused((granted_ / "keys" / "voice-note.wav").string())},
           {"note.wav", refused("note.wav")},
       }) {
    auto r = page_call("asr_transcribe", {{"path", c.path}, {"mode", "local"}});
    // No case succeeds, since no model is installed. What tells allowed from refused is the
    // message.
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(test::reply_text(r), c.want) << c.path;
  }
}

TEST_F(VoicePagePaths, SynthesisWritesOnlyOurFolderOrANewFileInScope) {
  test::SpeechDist dist;
  dist.install_catalogue();
  // Runs the download directly and has its result on return, so there is no event to wait for
  // before synthesising.
  ASSERT_TRUE(voice::download_tts_model_task("ostrel-child-v2").has_value());
  test::ScopedEnv bin("OSTRELAI_SHERPA_TTS_BIN",
                      (test::build_dir() / "stand-ins/sherpa/bin/sherpa-onnx-offline-tts").string());
  test::ScopedEnv mode("SHERPA_STANDIN_MODE", std::nullopt);
  const fs::path home = test::test_home();
  const fs::path out_dir = voice::tts_output_dir();
  // The user's files: each must keep its content and mode.
  const std::vector<std::pair<fs::path, unsigned>> users = {
      {granted_ / "keep.wav", 0600u},
      {granted_ / "keep.stderr.log", 0644u},
      {granted_ / "notes.stderr.log", 0644u},
      {home / ".ssh" / "keep.wav", 0600u},
      {home / ".ssh" / "keep.stderr.log", 0600u},
      {home / "Music" / "song.wav", 0644u},
  };
  // The content is built from the file name, so the check at the end can work out what to expect
  // without storing it.
  for (const auto& [path, file_mode] : users) write_text(path, "the user's " + path.filename().string(), file_mode);
  write_text(out_dir / "stale.wav", "an older answer");
  // planted.wav is not created, so this link dangles: an existence check that follows links
  // reports nothing there, while opening it for writing would create the file in .ssh.
  fs::create_symlink(home / ".ssh" / "planted.wav", granted_ / "escape.wav");
  fs::create_symlink(granted_ / "keep.wav", granted_ / "alias.wav");

  auto refused = [](const std::string& path) { return "TTS_WRITE_FAILED: 输出路径不在页面可写的范围内：" + path; };
  // Takes the path to be named in the message. For alias.wav that is keep.wav, the file the link
  // leads to.
  auto exists = [](const fs::path& path) { return "TTS_WRITE_FAILED: 文件已存在：" + path.string(); };
  // A case has either an error or a written path. Refusals leave written empty, and it is not
  // looked at for them.
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> error;  // none: synthesised
    fs::path written;                  // where the audio is when it was
  };
  // The random part keeps the name from matching a file already in the working directory, so
  // finding it there later would mean that this test wrote it.
  const std::string cwd_name = "relative-" + core::uuid_v4() + ".wav";
  // Our output folder allows replacing; the granted folder allows only new files. The folder "sub"
  // does not exist beforehand, so an accepted path also gets its parent created.
  for (const auto& c : std::vector<Case>{
           {(out_dir / "page.wav").string(), std::nullopt, out_dir / "page.wav"},
           {(out_dir / "stale.wav").string(), std::nullopt, out_dir / "stale.wav"},  // ours: replaced
           {(granted_ / "notes.wav").string(), std::nullopt, granted_ / "notes.wav"},
           {(granted_ / "sub" / "new.wav").string(), std::nullopt, granted_ / "sub" / "new.wav"},
           {(granted_ / "keep.wav").string(), exists(granted_ / "keep.wav"), {}},
           {(granted_ / "alias.wav").string(), exists(granted_ / "keep.wav"), {}},
           // A link left dangling at the name is not written through.
           {(granted_ / "escape.wav").string(),
            "TTS_WRITE_FAILED: 输出路径必须是 .wav 普通文件：" + (granted_ / "escape.wav").string(),
            {}},
           {(home / ".ssh" / "keep.wav").string(), refused((home / ".ssh" / "keep.wav").string()), {}},
           {(home / "Music" / "song.wav").string(), refused((home / "Music" / "song.wav").string()), {}},
           {(home / ".config" / "autostart" / "x.wav").string(),
            refused((home / ".config" / "autostart" / "x.wav").string()),
            {}},
           {cwd_name, refused(cwd_name), {}},
       }) {
    const std::string label = c.path.value_or("(none)");
    Json args{{"text", "你好"}};
    // The argument is left out, not sent as null, when a case has no path.
    if (c.path) args["outputPath"] = *c.path;
    auto r = page_call("tts_synthesize", args);
    // An empty error marks the cases that should succeed; the others end here, as they have no
    // audio to check.
    if (c.error) {
      EXPECT_EQ(test::reply_text(r), *c.error) << label;
      continue;
    }
    ASSERT_TRUE(r.ok) << label << ": " << test::reply_text(r);
    EXPECT_EQ(r.value["outputPath"], c.written.string()) << label;
    // WAV data begins with these four bytes. For stale.wav this also proves the replacement, since
    // its old content was plain text.
    EXPECT_EQ(read_text(c.written).substr(0, 4), "RIFF") << label;
  }
  // Checked once after all cases, so damage done by a case that was itself refused is caught too.
  for (const auto& [path, file_mode] : users) {
    EXPECT_EQ(read_text(path), "the user's " + path.filename().string()) << path;
    EXPECT_EQ(test::file_mode(path), file_mode) << path;
  }
  // The refusal must come before any folder is made: the parent of a rejected path is not created.
  EXPECT_FALSE(fs::exists(home / ".config" / "autostart"));
  EXPECT_FALSE(fs::exists(home / ".ssh" / "planted.wav"));
  // The relative name must not have been resolved against the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / cwd_name));

  // A failed synthesis leaves neither its new file nor a log beside it, and the user's
  // file of the log's name stays.
  write_text(granted_ / "fails.stderr.log", "the user's log", 0644);
  {
    // Set in an inner block, so the failing mode covers this one call.
    test::ScopedEnv failing("SHERPA_STANDIN_MODE", "exit=1");
    auto r = page_call("tts_synthesize", {{"text", "你好"}, {"outputPath", (granted_ / "fails.wav").string()}});
    EXPECT_EQ(test::reply_text(r), "TTS_LOAD_FAILED: sherpa-onnx-offline-tts 退出码 Some(1)：stand-in exits with 1");
  }
  // The target was new, so removing it after the failure destroys nothing of the user's.
  EXPECT_FALSE(fs::exists(granted_ / "fails.wav"));
  EXPECT_EQ(read_text(granted_ / "fails.stderr.log"), "the user's log");
}

}  // namespace
