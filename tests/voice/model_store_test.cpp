/*
 * Tests how speech models are listed, downloaded, verified, reported and deleted. Status cases
 * arrange files in the model folder by hand and read the state back; catalogue cases feed override
 * texts to the parser and through the environment variable. Download cases install the catalogue
 * of a SpeechDist, queue faults on its server, then compare the returned error, the files on disk,
 * the warnings and the logged requests. The environment variable, the timings, the captured log
 * and the last voice use outlive a single call, so tests set or reset what they depend on.
 */
#include "voice/store.h"

#include "support/captured_log.h"
#include "support/temp_home.h"
#include "voice/speech_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

constexpr const char* kParaformer = "paraformer-zh-int8";

fs::path para_dir() { return asr_models_dir() / kParaformer; }

// Builds the manifest text from the fixture's own names, digests and content lengths, so it agrees
// with files written by place_files unless a case alters one of them.
std::string manifest_for(const std::string& id, const std::vector<test::FixtureFile>& files) {
  InstalledManifest m{id, "paraformer", "2026-12-19T10:00:00+00:00", {}};
  for (const auto& f : files) m.files.push_back({f.name, f.sha256, f.content.size()});
  return installed_manifest_text(m);
}

// Writes the files under their final names but no manifest; a case that wants a complete model has
// to add installed.json itself.
void place_files(const std::vector<test::FixtureFile>& files) {
  for (const auto& f : files) write_text(para_dir() / f.name, f.content);
}

// Takes the lines captured for the store's log target and keeps the messages of the warnings; a
// test calls it again later to see only what came after.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& l : test::CapturedLog::instance().take("ostrelai_lib::voice::model_store")) {
    if (l.level == log::Level::Warn) out.push_back(l.message);
  }
  return out;
}

class SpeechStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    // Short limits keep the fault cases quick: a silent server is given up after 1 s, far below
    // the 600 s for which a DistFault stalls by default.
    download_timings() = DownloadTimings{.stall = 1s, .retry_pause = 100ms, .connect = 5s};
    test::CapturedLog::instance().clear();
  }
  // Unset here too, so an override set by one test does not reach tests outside this fixture.
  void TearDown() override { ::unsetenv("OSTRELAI_SPEECH_CATALOGUE"); }
};

// Walks a table of folder contents and the state each must give, then lays a running download over
// the last of them. An incomplete or unacceptable manifest gives "partial", never an error.
TEST_F(SpeechStore, StatusFollowsTheFolderTheManifestAndTheMarker) {
  test::SpeechDist dist;
  dist.install_catalogue();
  // Index 0 is the model file and index 1 is tokens.txt; the cases below rely on that order.
  const auto& files = dist.paraformer;
  const std::string good = manifest_for(kParaformer, files);

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string state;
    std::uint64_t installed_bytes;
    std::optional<std::string> error;
  };
  // Only the model's own files count towards the installed bytes: the complete case expects this
  // sum although installed.json lies beside them.
  const std::uint64_t whole = files[0].content.size() + files[1].content.size();
  std::string other_digest = good;
  // Swaps the 64 characters of the second digest for another well-formed digest, so the manifest
  // still parses and only the comparison can turn it down.
  other_digest.replace(other_digest.find(files[1].sha256), 64, std::string(64, 'a'));
  std::string repeated = good;  // a later entry of the same name does not count
  const Case cases[] = {
      {"no folder", [] {}, "notInstalled", 0, std::nullopt},
      {"a part alone", [] { write_text(para_dir() / "model.int8.onnx.part", std::string(1000, 'x')); }, "partial", 1000,
       std::nullopt},
      {"complete",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json", good);
       },
       "installed", whole, std::nullopt},
      {"complete with a marker",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json", good);
         // The marker outranks files and manifest that are complete, and its text comes back as
         // the error with the surrounding white space trimmed, " bad\n" as "bad".
         write_text(para_dir() / "checksum-failed.txt", " bad\n");
       },
       "checksumFailed", whole, "bad"},
      {"manifest of another model",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json", manifest_for("sensevoice-small-int8", files));
       },
       "partial", whole, std::nullopt},
      {"another digest",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json", other_digest);
       },
       "partial", whole, std::nullopt},
      {"a file one byte short",
       [&] {
         place_files(files);
         // Drops the first byte, so the length on disk is one below the manifest's and the byte
         // count falls to whole - 1.
         write_text(para_dir() / "tokens.txt", files[1].content.substr(1));
         write_text(para_dir() / "installed.json", good);
       },
       "partial", whole - 1, std::nullopt},
      {"an extra file in the manifest",
       [&] {
         place_files(files);
         auto with_extra = files;
         // This file is named in the manifest but never written; the state stays installed and its
         // one byte is not counted, so surplus entries are tolerated.
         with_extra.push_back({"extra.bin", "x", core::sha256_hex("x")});
         write_text(para_dir() / "installed.json", manifest_for(kParaformer, with_extra));
       },
       "installed", whole, std::nullopt},
      {"a negative size",
       [&] {
         place_files(files);
         std::string bad = good;
         // The offset 8 skips the characters of the key, colon and space, so the first digit of
         // the size becomes a minus sign: 1234 would turn into -234.
         bad.replace(bad.find("\"size\": ") + 8, 1, "-");
         write_text(para_dir() / "installed.json", bad);
       },
       "partial", whole, std::nullopt},
      {"no files key",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json",
                    R"({"modelId":"paraformer-zh-int8","engine":"paraformer","installedAt":"x"})");
       },
       "partial", whole, std::nullopt},
      {"trailing text",
       [&] {
         place_files(files);
         write_text(para_dir() / "installed.json", good + " x");
       },
       "partial", whole, std::nullopt},
      {"a key twice",
       [&] {
         place_files(files);
         std::string twice = good;
         // Position 1 is just inside the opening brace. Both copies of the key carry the same
         // value, so it is the repetition alone that makes the manifest unacceptable.
         twice.insert(1, "\"modelId\": \"paraformer-zh-int8\",");
         write_text(para_dir() / "installed.json", twice);
       },
       "partial", whole, std::nullopt},
  };
  (void)repeated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a folder; otherwise a marker or manifest from the case before would
    // decide the state.
    fs::remove_all(para_dir());
    c.arrange();
    auto s = asr_model_status_by_id(kParaformer);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->state_text, model_state_text(c.state));
    EXPECT_EQ(s->installed_bytes, c.installed_bytes);
    EXPECT_EQ(s->error, c.error);
    EXPECT_FALSE(s->progress.has_value());
  }

  // A running download hides every other state, and refuses a delete.
  auto counter = std::make_shared<DownloadCounter>();
  // 500 of 200 bytes would be 250 percent, so the expected 100.0 shows that the percentage is
  // capped.
  counter->total = 200;
  counter->downloaded = 500;
  ASSERT_TRUE(register_model_download(kParaformer, counter));
  auto running = asr_model_status_by_id(kParaformer);
  EXPECT_EQ(running->state, "downloading");
  ASSERT_TRUE(running->progress.has_value());
  EXPECT_EQ(running->progress->percent, 100.0);
  EXPECT_EQ(running->progress->bytes_per_sec, 0u);  // not above 0.1 s yet
  // The refusal must come before anything is removed, which is why the folder left by the last
  // case is checked next.
  EXPECT_EQ(delete_asr_model_files(kParaformer).error(), "正在下载中，先等下载结束（或重启应用）再删除");
  EXPECT_TRUE(fs::exists(para_dir()));
  EXPECT_EQ(download_asr_model(kParaformer).error(), "正在下载中");
  // The registration was made by hand, so it must be withdrawn by hand before the delete can go
  // through.
  unregister_model_download(kParaformer);
  EXPECT_TRUE(delete_asr_model_files(kParaformer).has_value());
  EXPECT_FALSE(fs::exists(para_dir()));
  EXPECT_TRUE(delete_asr_model_files(kParaformer).has_value());  // nothing there: still fine
}

// Runs without an override, so it pins the built-in table: ids, sizes, notes and messages.
// Changing an entry of that table means changing the numbers here.
TEST_F(SpeechStore, CatalogueTextsAndTheBuiltInTableRefusesDownloads) {
  EXPECT_EQ(unknown_asr_model_error("abc"),
            "未知模型 id「abc」；可用：sensevoice-small-int8 / paraformer-zh-int8 / whisper-large-v3");
  EXPECT_EQ(unknown_tts_model_error("x"), "未知 TTS 模型 id「x」；可用：ostrel-child-v2");
  // Ids must match exactly, including case, and an id shaped like a path finds no entry.
  EXPECT_FALSE(asr_model_installed("Sensevoice-small-int8"));
  EXPECT_FALSE(asr_model_installed("nope"));
  EXPECT_FALSE(find_asr_model("../x").has_value());

  auto list = list_asr_model_statuses();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "sensevoice-small-int8");
  EXPECT_EQ(list[0].size_bytes, 239'549'735u);
  EXPECT_EQ(list[1].size_bytes, 243'446'974u);
  EXPECT_EQ(list[2].size_bytes, 1'775'753'918u);
  EXPECT_FALSE(list[2].downloadable);
  EXPECT_EQ(list[2].note, "当前版本仅登记清单，未开放下载（sha256 未锁定、未实测）");
  EXPECT_FALSE(list[0].downloadable);  // no digest entered yet
  EXPECT_EQ(default_tts_model_status().size_bytes, 63'636'213u);

  EXPECT_EQ(download_asr_model("whisper-large-v3").error(), "该模型仅登记，未锁定 sha256，暂不提供下载");
  EXPECT_EQ(download_asr_model(kParaformer).error(), "该模型有文件未锁定 sha256，暂不提供下载");
  EXPECT_EQ(download_tts_model_task(kTtsModelId).error(), "该模型有文件未锁定 sha256，暂不提供下载");
  EXPECT_EQ(download_tts_model_task("nope").error(), unknown_tts_model_error("nope"));
  EXPECT_EQ(install_voice_runtime().error(), "运行库未锁定 sha256，暂不提供下载");
  // The refusals above must happen before any folder is made, so neither the model folder nor the
  // runtime cache may exist afterwards.
  EXPECT_FALSE(fs::exists(asr_models_dir()));
  EXPECT_FALSE(fs::exists(runtime_cache_dir()));
}

// Checks the parser on its own first, then the lookup that reads the file named by the environment
// variable.
TEST_F(SpeechStore, TheOverrideFileIsReadStrictlyAndAFaultKeepsTheBuiltInTable) {
  const std::string digest(64, 'a');
  // Makes one well-formed file entry of size 10; the size is also what later tells the override
  // from the built-in table.
  auto file = [&](std::string name, std::string url = "https://example.org/f") {
    return core::Json{{"name", std::move(name)}, {"size", 10}, {"sha256", digest}, {"sources", {std::move(url)}}};
  };
  // Puts two file entries under the Paraformer id in the order given, so a case can swap them or
  // spoil one.
  auto para = [&](core::Json a, core::Json b) {
    return core::Json{{"models", {{kParaformer, {std::move(a), std::move(b)}}}}}.dump();
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // An override may cover the runtime alone, but a model it names needs all its files in table
  // order. Plain http is accepted for loopback hosts only, and a host that merely begins like one
  // is refused. The last case gives the length 3 explicitly, because a string built from the bare
  // literal would stop at the NUL and test nothing.
  const Case cases[] = {
      {"both files", para(file("model.int8.onnx"), file("tokens.txt")), true},
      {"loopback http", para(file("model.int8.onnx", "http://127.0.0.1:9/x"), file("tokens.txt", "http://localhost/x")),
       true},
      {"runtime alone", R"({"runtime":{"sizeBytes":5,"sha256":")" + digest + R"(","mirrors":["https://h/x"]}})", true},
      {"files out of order", para(file("tokens.txt"), file("model.int8.onnx")), false},
      {"one file only", core::Json{{"models", {{kParaformer, {file("model.int8.onnx")}}}}}.dump(), false},
      {"plain http elsewhere", para(file("model.int8.onnx", "http://10.0.0.1/x"), file("tokens.txt")), false},
      {"http to a look-alike host", para(file("model.int8.onnx", "http://127.0.0.1.evil/x"), file("tokens.txt")),
       false},
      {"upper-case digest",
       core::Json{{"models",
                   {{kParaformer,
                     {core::Json{{"name", "model.int8.onnx"},
                                 {"size", 1},
                                 {"sha256", std::string(64, 'A')},
                                 {"sources", {"https://h/x"}}},
                      file("tokens.txt")}}}}}
           .dump(),
       false},
      {"unknown id", core::Json{{"models", {{"other", core::Json::array()}}}}.dump(), false},
      {"a key twice", R"({"models":{},"models":{}})", false},
      {"an unknown key", R"({"models":{},"extra":1})", false},
      {"not JSON", "{", false},
      {"a NUL after the value", para(file("model.int8.onnx"), file("tokens.txt")) + std::string("\0{}", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message is printed only on a mismatch and shows the parser's error when there is one.
    EXPECT_EQ(parse_catalogue_override(c.text).has_value(), c.ok)
        << (parse_catalogue_override(c.text) ? "" : parse_catalogue_override(c.text).error());
  }

  // Uses the swapped order that the table above already showed to be refused.
  write_text(test::test_root() / "bad.json", para(file("tokens.txt"), file("model.int8.onnx")));
  ::setenv("OSTRELAI_SPEECH_CATALOGUE", (test::test_root() / "bad.json").c_str(), 1);
  // Cleared so that the single line expected below can only come from this lookup.
  test::CapturedLog::instance().clear();
  auto entry = find_asr_model(kParaformer);
  ASSERT_TRUE(entry.has_value());
  // The built-in size, not 10, shows that a refused override is dropped as a whole and the model
  // stays available.
  EXPECT_EQ(entry->files[0].size, 243'371'218u);
  EXPECT_EQ(test::CapturedLog::instance().take("ostrelai_lib::voice::catalogue").size(), 1u);

  write_text(test::test_root() / "good.json", para(file("model.int8.onnx"), file("tokens.txt")));
  ::setenv("OSTRELAI_SPEECH_CATALOGUE", (test::test_root() / "good.json").c_str(), 1);
  // The variable now names another file and the next lookup follows it, so the earlier failure was
  // not remembered.
  EXPECT_EQ(find_asr_model(kParaformer)->files[0].size, 10u);
  EXPECT_EQ(find_asr_model(kParaformer)->name, "Paraformer-zh int8");  // names never come from it
}

// Fifteen minutes are 15 * 60 * 1000 = 900'000 ms, and the limit itself counts as due.
TEST_F(SpeechStore, VoiceInfoIsIdleDueAfterFifteenMinutes) {
  const std::uint64_t now = 10'000'000;
  struct Case {
    std::uint64_t last;
    bool due;
  } cases[] = {{0, false}, {now - 899'999, false}, {now - 900'000, true}, {now + 5, false}};
  // 0 stands for no use yet and is not due. The last case lies 5 ms ahead of now, where a bare
  // unsigned subtraction would wrap to a huge idle time and wrongly report it as due.
  for (const auto& c : cases) {
    record_tts_use(c.last);
    auto info = build_tts_model_info(now);
    EXPECT_EQ(info.idle_due, c.due) << c.last;
    EXPECT_EQ(info.last_used_ms, c.last);
  }
  // Puts the recorded use back to 0, so the last case's time does not stay behind.
  record_tts_use(0);
  auto j = tts_model_info_json(build_tts_model_info(now));
  EXPECT_EQ(j["idleUnloadMs"], 900000);
  EXPECT_EQ(j["runtimeBin"], nullptr);
}

// downloads against the loopback server

TEST_F(SpeechStore, HeadProbeOrdersTheSourcesAndEverySourceFailingGivesSixWarnings) {
  test::SpeechDist dist;
  dist.install_catalogue();
  // The model file is already there with the right content, so the only GETs should be for
  // tokens.txt.
  place_files({dist.paraformer[0]});
  const auto sources = dist.paraformer_sources("tokens.txt");
  // The first source fails its HEAD, so the second is tried first and the others follow in their
  // old order: 1, 0, 2.
  dist.server.fault("HEAD", test::SpeechDist::path_of(sources[0]), {.status = 404});
  for (const auto& s : sources) {
    // Two faults for each of three sources match the six attempts exactly; none is left over to
    // disturb the second download below.
    for (int i = 0; i < 2; ++i) dist.server.fault("GET", test::SpeechDist::path_of(s), {.status = 500});
  }
  // The result is dropped on purpose: warnings from before this point must not enter the count.
  warnings();
  auto r = download_asr_model(kParaformer);
  ASSERT_FALSE(r.has_value());
  // The error counts the sources and quotes the last one tried, not the first.
  EXPECT_EQ(r.error(),
            fmt::format("下载 tokens.txt 失败（已尝试 3 个源）：源 {}：HTTP 500 Internal Server Error", sources[2]));
  std::vector<std::string> gets;
  for (const auto& l : dist.server.log_of("GET")) gets.push_back(l.path);
  const std::vector<std::string> expected{test::SpeechDist::path_of(sources[1]), test::SpeechDist::path_of(sources[1]),
                                          test::SpeechDist::path_of(sources[0]), test::SpeechDist::path_of(sources[0]),
                                          test::SpeechDist::path_of(sources[2]), test::SpeechDist::path_of(sources[2])};
  EXPECT_EQ(gets, expected);
  auto warned = warnings();
  int attempts = 0;
  // Counts only the messages about a failed attempt, so other warnings may appear without breaking
  // the test.
  for (const auto& w : warned) attempts += w.find("次下载失败") != std::string::npos;
  EXPECT_EQ(attempts, 6);
  for (const auto& l : dist.server.log()) EXPECT_EQ(l.user_agent, "ostrelai-voice/1.0");
  // One file without a manifest is partial, and the failed download must also have withdrawn its
  // progress entry, or the state would read "downloading".
  EXPECT_EQ(asr_model_status_by_id(kParaformer)->state, "partial");
  EXPECT_FALSE(model_download_progress(kParaformer).has_value());

  // Now every source works: the model lands, with its manifest.
  ASSERT_TRUE(download_asr_model(kParaformer).has_value());
  EXPECT_EQ(asr_model_status_by_id(kParaformer)->state, "installed");
  auto manifest = parse_installed_manifest(read_text(para_dir() / "installed.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->engine, "paraformer");
  EXPECT_EQ(manifest->files.at(1).sha256, dist.paraformer[1].sha256);
  EXPECT_EQ(read_text(para_dir() / "installed.json").back(), '}');  // no final line break
  // Installed: a second call fetches nothing.
  dist.server.clear_log();
  ASSERT_TRUE(download_asr_model(kParaformer).has_value());
  EXPECT_TRUE(dist.server.log().empty());
}

// A wrong length is treated as a conflict with the catalogue, not as a broken source: the download
// ends at once instead of moving on to the next source.
TEST_F(SpeechStore, AHeadLengthThatContradictsTheCatalogueStopsBeforeAnyGet) {
  test::SpeechDist dist;
  dist.install_catalogue();
  const auto sources = dist.paraformer_sources("model.int8.onnx");
  const std::uint64_t size = dist.paraformer[0].content.size();
  // One byte less than the catalogue's size, so even the smallest difference has to be noticed.
  dist.server.fault("HEAD", test::SpeechDist::path_of(sources[0]), {.head_length = size - 1});
  auto r = download_asr_model(kParaformer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("model.int8.onnx 远端 Content-Length={} 与清单 {} 不符（源 {}），拒绝下载", size - 1,
                                   size, sources[0]));
  EXPECT_TRUE(dist.server.log_of("GET").empty());
  // A single HEAD shows that the remaining sources were not asked either.
  EXPECT_EQ(dist.server.log_of("HEAD").size(), 1u);
}

// Each case leaves a .part file, a server fault or neither, and checks the Range header of every
// GET that follows.
TEST_F(SpeechStore, PartFilesResumeOrRestartAsTheServerAndTheirLengthSay) {
  test::SpeechDist dist;
  dist.install_catalogue();
  const auto& model = dist.paraformer[0];
  // Faults and range checks concern only the first source of the model file; tokens.txt is fetched
  // normally alongside.
  const std::string first_path = test::SpeechDist::path_of(dist.paraformer_sources(model.name)[0]);
  const std::uint64_t size = model.content.size();
  struct Case {
    std::string name;
    std::optional<std::string> part;
    std::optional<test::DistFault> fault;
    // An empty entry is a GET without a Range header, and an empty list means no GET at all.
    std::vector<std::string> ranges;  // of the model file's GETs, in order
  };
  // A part of 1000 bytes asks for "bytes=1000-". Bytes received before a cut or a stall are kept,
  // so 7000 of them lead to "bytes=7000-". An answer 200 starts the file over, and a part longer
  // than the file is dropped. After a 206 with the wrong offset the second request repeats 1000,
  // so nothing from that answer was appended.
  const Case cases[] = {
      {"resume with 206", model.content.substr(0, 1000), std::nullopt, {"bytes=1000-"}},
      {"200 to a range restarts",
       model.content.substr(0, 1000),
       test::DistFault{.ignore_range = true},
       {"bytes=1000-"}},
      {"a complete part needs no GET", model.content, std::nullopt, {}},
      {"a part longer than the file is discarded", model.content + "junk", std::nullopt, {""}},
      {"a junk prefix resumed is caught by the digest", std::string(1000, 'j'), std::nullopt, {"bytes=1000-"}},
      {"a short body resumes on the next attempt",
       std::nullopt,
       test::DistFault{.end_after = 7000},
       {"", "bytes=7000-"}},
      {"a stall is retried with a range", std::nullopt, test::DistFault{.stall_after = 5000}, {"", "bytes=5000-"}},
      {"a 206 from the wrong offset fails the attempt",
       model.content.substr(0, 1000),
       test::DistFault{.content_range = "bytes 0-299999/300000"},
       {"bytes=1000-", "bytes=1000-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the whole model tree, since an installed model from the case before would need no
    // download at all.
    fs::remove_all(asr_models_dir());
    if (c.part) write_text(para_dir() / (model.name + ".part"), *c.part);
    dist.server.clear_log();
    // A single fault is queued, so the second attempt at the same source is answered properly.
    if (c.fault) dist.server.fault("GET", first_path, *c.fault);
    auto r = download_asr_model(kParaformer);
    std::vector<std::string> ranges;
    for (const auto& l : dist.server.log_of("GET")) {
      // Leaves out the GETs for tokens.txt, which reach the same server.
      if (l.path == first_path) ranges.push_back(l.range);
    }
    EXPECT_EQ(ranges, c.ranges);
    // The branch is chosen by the case's name, so renaming that case would send it down the wrong
    // path.
    if (c.name.starts_with("a junk prefix")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().find("model.int8.onnx 校验失败：期望 sha256 " + model.sha256), std::string::npos);
      // The spoiled part has to go: its length is right, so keeping it would make each later
      // download fail on the same digest.
      EXPECT_FALSE(fs::exists(para_dir() / (model.name + ".part")));
      EXPECT_EQ(read_text(para_dir() / "checksum-failed.txt"), r.error());
      EXPECT_EQ(asr_model_status_by_id(kParaformer)->state, "checksumFailed");
      // The next download clears the marker and succeeds.
      ASSERT_TRUE(download_asr_model(kParaformer).has_value());
      EXPECT_FALSE(fs::exists(para_dir() / "checksum-failed.txt"));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Reached by every case, including the junk one after its second download, so they all must
    // end with the same bytes.
    EXPECT_EQ(read_text(para_dir() / model.name), model.content);
    EXPECT_EQ(fs::file_size(para_dir() / model.name), size);
    EXPECT_EQ(asr_model_status_by_id(kParaformer)->state, "installed");
  }
  // Collected once after the loop, because the stall and the wrong offset belong to different
  // cases.
  auto warned = warnings();
  bool stalled = false, offset = false;
  for (const auto& w : warned) {
    // The expected text speaks of 60 seconds although SetUp set the limit to 1 s; the wording does
    // not follow the setting.
    stalled = stalled || w.find("下载卡住（60 秒无数据）") != std::string::npos;
    offset = offset || w.find("HTTP 206：Content-Range bytes 0-299999/300000 不是从 1000 开始") != std::string::npos;
  }
  EXPECT_TRUE(stalled);
  EXPECT_TRUE(offset);
}

// A program killed while it wrote the installed marker leaves the marker's temporary file;
// the next download of the model removes it, but never one a live writer is still filling.
TEST_F(SpeechStore, ADownloadRemovesTheMarkerTemporaryOfAKilledWrite) {
  test::SpeechDist dist;
  dist.install_catalogue();
  // The child exits at once and is reaped by waitpid, which yields a process id that belonged to a
  // real process and no longer does. _exit keeps the child from running the parent's destructors
  // and exit handlers.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Without the wait the child would linger as a zombie, and its id would still count as an
  // existing process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The three names differ in one respect each: an ended writer, this running process as writer,
  // and an ended writer of a different file.
  const fs::path dead = para_dir() / fmt::format(".installed.json.tmp-{}-2", ended);
  const fs::path live = para_dir() / fmt::format(".installed.json.tmp-{}-9", ::getpid());
  const fs::path other = para_dir() / fmt::format(".tokens.txt.tmp-{}-0", ended);
  for (const auto& p : {dead, live, other}) write_text(p, "{\"id\":");
  ASSERT_TRUE(download_asr_model(kParaformer).has_value());
  EXPECT_EQ(asr_model_status_by_id(kParaformer)->state, "installed");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other)) << "only the marker's own temporaries are this download's to remove";
}

TEST_F(SpeechStore, AWrongDigestLeavesTheMarkerAndTheVoiceDownloadToo) {
  test::SpeechDist dist;
  // Changed before the catalogue is installed, so the wrong digest is what the download expects
  // while the server still sends the true content.
  dist.paraformer[1].sha256 = std::string(64, 'b');
  dist.install_catalogue();
  auto r = download_asr_model(kParaformer);
  ASSERT_FALSE(r.has_value());
  // The message gives the expected digest first and then the one computed from the bytes received.
  const std::string expected = fmt::format("tokens.txt 校验失败：期望 sha256 {}，实际 {}", std::string(64, 'b'),
                                           core::sha256_hex(dist.paraformer[1].content));
  EXPECT_EQ(r.error(), expected);
  // The marker holds the same text as the returned error, which is how the status can still report
  // it later.
  EXPECT_EQ(read_text(para_dir() / "checksum-failed.txt"), expected);
  auto s = asr_model_status_by_id(kParaformer);
  EXPECT_EQ(s->state, "checksumFailed");
  EXPECT_EQ(s->error, expected);
  // No manifest may be written after a failed check, even though the other file was good.
  EXPECT_FALSE(fs::exists(para_dir() / "installed.json"));

  // The voice has its own folder and manifest, so the failed speech model must not hold it back.
  ASSERT_TRUE(download_tts_model_task(kTtsModelId).has_value());
  EXPECT_TRUE(tts_model_installed(kTtsModelId));
  auto voice = default_tts_model_status();
  EXPECT_EQ(voice.state, "installed");
  // The sum is 53'700, in place of the 63'636'213 that the built-in table gives.
  EXPECT_EQ(voice.size_bytes, 50'000u + 3'000 + 100 + 600);  // the override's total
  EXPECT_EQ(parse_installed_manifest(read_text(tts_models_dir() / "ostrel-child-v2" / "installed.json"))->engine,
            "tts");
  EXPECT_TRUE(delete_tts_model_files(kTtsModelId).has_value());
  // The delete takes the manifest along with the files, so the state goes back to "notInstalled"
  // and not to "partial".
  EXPECT_EQ(default_tts_model_status().state, "notInstalled");
}

}  // namespace
