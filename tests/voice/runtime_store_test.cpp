/*
 * Follows the speech runtime from its archive to programs that run: ranges are worked out, bytes
 * are fetched from a local server, the digest is compared, and the unpacked tree is renamed into
 * place. Some tests hand an archive straight to the installing step; others serve it and go
 * through the whole download, which finds its source in the override catalogue. Both ways end in
 * the same runtime folder, and the status is read back from what lies there. Environment
 * variables, timings and the rename hook are shared by the whole process, so the fixture sets them
 * again around each test. The last test covers a separate matter, which cloud recognition keys the
 * keys file provides.
 */
#include "voice/store.h"

#include "core/crypto.h"
#include "core/paths.h"
#include "core/process.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/speech_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The program whose presence and execute bit decide whether a runtime counts as ready.
constexpr const char* kServer = "sherpa-onnx-offline-websocket-server";
// Also the name of the downloaded file in the cache folder, which the digest test looks for after
// a failure.
constexpr const char* kArchiveName = "sherpa-onnx-v2.0.3-linux-x64-static-slim.tar.bz2";
constexpr const char* kArchivePath = "/static/asr/v2.0.3-slim/sherpa-onnx-v2.0.3-linux-x64-static-slim.tar.bz2";

// Returns the permission bits with setuid, setgid and sticky, without the file type. The struct
// starts zeroed, so a path that cannot be read gives 0 and fails a comparison with 0755.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

using test::make_archive;
using test::package;

// Starts from the catalogue's own entry and replaces the name and the digest. The name matters to
// the installer, which refuses a .zip name whatever the bytes are.
RuntimeEntry entry_named(std::string archive_name = kArchiveName) {
  RuntimeEntry e = runtime_entry();
  e.archive_name = std::move(archive_name);
  e.sha256 = std::string(64, '0');
  return e;
}

// Skips the download and hands the bytes to the installing step as a file. Each call overwrites
// the same incoming file, so a test can install several archives in turn.
std::expected<void, std::string> install_bytes(const std::string& bytes, const RuntimeEntry& entry = entry_named()) {
  const fs::path archive = test::test_root() / "incoming.tar.bz2";
  write_text(archive, bytes);
  return extract_and_install_runtime(archive, entry);
}

// Runs the installed server program itself, so a true answer needs the right path, the execute bit
// and the right content at once. The output must be the text and one line break, nothing more.
bool runtime_says(const std::string& text) {
  auto r = core::run_capture({.argv = {(sherpa_runtime_dir() / "bin" / kServer).string()}}, {.timeout = 20s});
  return r && r->status.success() && r->out == text + "\n";
}

// Each test starts without overrides from the environment and with short timings; tests that
// install more than once clear the runtime folder themselves.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::unsetenv("OSTRELAI_DL_CONNECTIONS");
    ::unsetenv("OSTRELAI_SHERPA_BIN");
    ::unsetenv("OSTRELAI_SHERPA_BIN_DIR");
    // A transfer that goes quiet is given up after one second, which keeps the stall test short.
    // The test with sixteen segments raises this value again.
    runtime_timings() = RuntimeTimings{.connect = 5s, .read = 1s, .segment_retry_min = 10ms, .segment_retry_max = 40ms};
    test::CapturedLog::instance().clear();
  }
  // Also called in the middle of the installation test to put the ordinary rename back, so it must
  // stay harmless when run twice.
  void TearDown() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    ::unsetenv("OSTRELAI_DL_CONNECTIONS");
    // The hook reports failure as an error code and an empty code as success; the rename overload
    // with ec does not throw on a file system error.
    runtime_rename_hook() = [](const fs::path& from, const fs::path& to) {
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
  }

  // Serves `archive` and names it in the override catalogue with its true digest.
  void serve(test::SpeechDist& dist, const std::string& archive, std::optional<std::string> digest = std::nullopt) {
    dist.server.put(kArchivePath, archive);
    // The size is the true one even when the digest is replaced, so a mismatch test fails on the
    // digest and not on the length. The catalogue is written last because it must carry these
    // values.
    dist.runtime = core::Json{{"sizeBytes", archive.size()},
                              {"sha256", digest.value_or(core::sha256_hex(archive))},
                              {"mirrors", {dist.server.url(kArchivePath)}}};
    dist.install_catalogue();
  }
};

// The runtime's progress is a model download's progress in the same order, then its own two fields.
TEST(RuntimeProgress, TheDownloadFieldsThenConnectionsAndPhase) {
  // 50 of 200 bytes is 25.0 percent, and 50 bytes in 2.0 seconds is 25 bytes a second. The
  // comparison is with the compact text, so the order of the fields counts as well as their
  // values.
  RuntimeDownloadProgress p{progress_snapshot(50, 200, 2.0), 3, "合并中"};
  EXPECT_EQ(
      core::to_compact(runtime_progress_value(p)),
      R"({"downloaded":50,"total":200,"percent":25.0,"bytesPerSec":25,"elapsedSecs":2.0,"connections":3,"phase":"合并中"})");
}

TEST_F(Runtime, SegmentBoundsAndConnectionCounts) {
  // Leaves a remainder for every count tried: 1 for 2 and 16 segments, 17 for 32. With 32 the step
  // is 1,051,690 bytes and the last segment holds 1,051,707.
  const std::uint64_t total = 33'654'097;
  for (std::size_t k : {2u, 16u, 32u}) {
    SCOPED_TRACE(k);
    auto b = segment_bounds(total, k);
    ASSERT_EQ(b.size(), k);
    const std::uint64_t step = total / k;
    EXPECT_EQ(b.front().first, 0u);
    EXPECT_EQ(b.back().second, total - 1);
    for (std::size_t i = 0; i + 1 < k; ++i) {
      // Both ends of a segment are inclusive, as in a Range header, so the next one starts one
      // byte after the last end and a length is last - first + 1.
      EXPECT_EQ(b[i].second + 1, b[i + 1].first);
      EXPECT_EQ(b[i].second - b[i].first + 1, step);
    }
    EXPECT_EQ(b.back().second - b.back().first + 1, step + total % k);  // the last takes the rest
  }
  // The first half is bytes 0 to 16,827,047, which is 16,827,048 bytes; the second half has one
  // more.
  EXPECT_EQ(segment_bounds(total, 2)[0].second, 16'827'047u);

  // A value that is not a plain whole number gives the default of 16: letters, a minus sign,
  // spaces, a doubled plus or a number too large to hold. A readable number is brought into 1 to
  // 32, so "0" becomes 1 and "100" becomes 32. A null value stands for an unset variable.
  struct Case {
    const char* value;
    std::size_t k;
  } cases[] = {{nullptr, 16}, {"abc", 16}, {"-1", 16}, {" 8", 16}, {"8 ", 16},  {"99999999999999999999999", 16},
               {"", 16},      {"0", 1},    {"1", 1},   {"+8", 8},  {"100", 32}, {"32", 32},
               {"++8", 16}};
  for (const auto& c : cases) EXPECT_EQ(download_connections(c.value), c.k) << (c.value ? c.value : "<unset>");
}

// Each case lays out files and reads the status back. A runnable server means "installed", even
// without a readable marker. Otherwise a last error that is not blank gives "checksumFailed",
// other files in the runtime folder give "partial", and none give "notInstalled".
TEST_F(Runtime, StatusRestsOnTheKeyBinaryAndTheLastError) {
  const fs::path root = sherpa_runtime_dir();
  const fs::path last_error = runtime_cache_dir() / "last-error.txt";
  // Complete, with all six fields. The last case leaves out only root, and that is enough for the
  // version to be unknown.
  const std::string marker =
      R"({"id":"sherpa-onnx","version":"2.0.3-slim","sha256":"x","archive":"a","installedAt":"t","root":"r"})";
  // arrange runs after the runtime folder has been cleared. bin tells whether the status gives a
  // path to the server, which it does even for a file that cannot be executed.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string state;
    std::optional<std::string> installed_version;
    std::optional<std::string> error;
    bool bin;
  };
  const Case cases[] = {
      {"nothing", [] {}, "notInstalled", std::nullopt, std::nullopt, false},
      {"files without the server", [&] { write_text(root / "lib" / "x.so", "x"); }, "partial", std::nullopt,
       std::nullopt, false},
      {"server without an execute bit", [&] { write_text(root / "bin" / kServer, "x", 0644); }, "partial", std::nullopt,
       std::nullopt, true},
      {"the same with a last error",
       [&] {
         write_text(root / "bin" / kServer, "x", 0644);
         // The spaces and the line break are trimmed off, so the status reports just "broke".
         write_text(last_error, "  broke \n");
       },
       "checksumFailed", std::nullopt, "broke", true},
      {"a blank last error", [&] { write_text(last_error, " \n\n "); }, "notInstalled", std::nullopt, std::nullopt,
       false},
      {"ready with a marker",
       [&] {
         write_text(root / "bin" / kServer, "x", 0755);
         write_text(root / "installed.json", marker);
       },
       "installed", "2.0.3-slim", std::nullopt, true},
      {"ready, marker without root",
       [&] {
         write_text(root / "bin" / kServer, "x", 0755);
         write_text(root / "installed.json",
                    R"({"id":"sherpa-onnx","version":"2.0.3-slim","sha256":"x","archive":"a","installedAt":"t"})");
       },
       "installed", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a server or a marker from the case before would decide the next state.
    fs::remove_all(core::data_root() / "runtime");
    c.arrange();
    RuntimeStatus s = compute_runtime_status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.installed_version, c.installed_version);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.bin.has_value(), c.bin);
    auto j = runtime_status_value(s);
    // The number of fields is the same in every state, so a missing version or error does not
    // shorten the object.
    EXPECT_EQ(j.size(), 16u);
    EXPECT_EQ(j["supported"], true);
  }
  // With no key binaries asked for, none can be missing, so the answer is true.
  EXPECT_TRUE(key_binaries_ready(root, {}));
}

// The steps build on each other: each override is tried alone and removed before the next, and the
// data root gets its runtime only after both variables are gone.
TEST_F(Runtime, LocatingTheProgramsFollowsTheEnvironmentThenTheDataRoot) {
  const fs::path elsewhere = test::test_root() / "elsewhere";
  write_text(elsewhere / "only-a-file", "x");
  write_text(test::test_root() / "bindir" / "bin" / kServer, "x", 0755);
  // The files written so far lie outside the data root and no variable names them yet, so nothing
  // is found.
  EXPECT_FALSE(locate_sherpa_runtime_dir().has_value());

  ::setenv("OSTRELAI_SHERPA_BIN", elsewhere.c_str(), 1);  // a folder: ignored
  EXPECT_FALSE(locate_sherpa_runtime_dir().has_value());
  ::setenv("OSTRELAI_SHERPA_BIN", (elsewhere / "only-a-file").c_str(), 1);
  // This variable names a program, and the folder that holds it is the answer. The file's name and
  // content play no part here.
  EXPECT_EQ(locate_sherpa_runtime_dir(), elsewhere);
  ::unsetenv("OSTRELAI_SHERPA_BIN");
  ::setenv("OSTRELAI_SHERPA_BIN_DIR", (test::test_root() / "bindir").c_str(), 1);
  // This one names the root of a runtime, so the answer is the folder above bin and not bin
  // itself.
  EXPECT_EQ(locate_sherpa_runtime_dir(), test::test_root() / "bindir");
  ::unsetenv("OSTRELAI_SHERPA_BIN_DIR");

  write_text(sherpa_runtime_dir() / "bin" / kServer, "x", 0755);
  EXPECT_EQ(locate_sherpa_runtime_dir(), sherpa_runtime_dir());
  // The synthesis program must be a regular file: a folder of that name is passed over.
  fs::create_directories(sherpa_runtime_dir() / "sherpa-onnx-offline-tts");
  write_text(sherpa_runtime_dir() / "bin" / "sherpa-onnx-offline-tts", "x", 0755);
  // The root itself is a place where the program may lie, which is why the folder made there could
  // be mistaken for it; the search has to go on to bin.
  EXPECT_EQ(find_tts_binary_in(sherpa_runtime_dir()), sherpa_runtime_dir() / "bin" / "sherpa-onnx-offline-tts");
  EXPECT_EQ(locate_tts_binary(), sherpa_runtime_dir() / "bin" / "sherpa-onnx-offline-tts");

  // A runtime under the working folder is never used by a normal build.
  fs::remove_all(sherpa_runtime_dir());
  const fs::path cwd = fs::current_path();
  // Laid out just like a real runtime, so that only its place under the working folder can be the
  // reason for not finding it.
  write_text(test::test_root() / "work" / "runtime" / "sherpa-onnx" / "bin" / kServer, "x", 0755);
  fs::current_path(test::test_root() / "work");
  // Not a fatal check: the next line must still run, or later tests would start in the wrong
  // working folder.
  EXPECT_FALSE(locate_sherpa_runtime_dir().has_value());
  fs::current_path(cwd);
}

// The first half installs trees of different shapes into an empty place. The second half keeps one
// working runtime and makes installations fail at different steps, asking the program after each
// fault which version answers.
TEST_F(Runtime, InstallationFindsTheRootMakesProgramsRunnableAndKeepsTheOldOneOnFailure) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tree;
    mode_t mode;
    std::optional<std::string> error;
  };
  // The server is found at the top level or one folder down, but not four folders down. The mode
  // is given to the archived files; 0644 shows that the installer itself adds the execute bit.
  const Case cases[] = {
      {"one top folder", package("sherpa-onnx-v2.0.3"), 0644, std::nullopt},
      {"at the top level", package(""), 0644, std::nullopt},
      {"four levels down", package("a/b/c/d"), 0755,
       "解压后找不到关键文件（期望 [\"bin/sherpa-onnx-offline-websocket-server\"]）；归档可能不完整"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(core::data_root() / "runtime");
    auto r = install_bytes(make_archive("case", c.tree, c.mode));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(fs::exists(sherpa_runtime_dir()));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(runtime_says("v1"));
      EXPECT_EQ(mode_of(sherpa_runtime_dir() / "bin" / kServer), 0755u);
      EXPECT_EQ(mode_of(sherpa_runtime_dir() / "bin" / "sherpa-onnx-offline-tts"), 0755u);
      // The filler file keeps the archive's mode, 0644 in both cases that get here.
      EXPECT_EQ(mode_of(sherpa_runtime_dir() / "lib" / "filler.bin"), c.mode);  // only programs change
      auto marker = core::parse_json(read_text(sherpa_runtime_dir() / "installed.json"));
      ASSERT_TRUE(marker.has_value());
      EXPECT_EQ(marker->size(), 6u);
      // The marker names the final folder, not the staging folder the tree was unpacked in.
      EXPECT_EQ((*marker)["root"], sherpa_runtime_dir().string());
    }
    // Holds for the refused archive too. is_empty throws for a missing path, so the staging folder
    // itself is expected to remain.
    EXPECT_TRUE(fs::is_empty(core::data_root() / "runtime" / ".staging"));
  }

  // Faults after a working runtime is in place: it still answers afterwards.
  fs::remove_all(core::data_root() / "runtime");
  // The top folder's name is used again below: the rename hook knows the new tree by "top".
  ASSERT_TRUE(install_bytes(make_archive("v1", package("top"))).has_value());
  const std::string v2 = make_archive("v2", package("top", 1000, "#!/bin/sh\necho v2\n"));

  // Begins like a bzip2 file but cannot be unpacked, so the failure comes from tar. Its own
  // message follows the fixed part, hence the prefix check.
  auto corrupt = install_bytes("BZh9 this is not an archive");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().starts_with("解压失败（tar 退出码 exit status 2）：")) << corrupt.error();
  EXPECT_TRUE(runtime_says("v1"));

  // The bytes are a good tar archive; the name alone leads to the refusal.
  auto zip = install_bytes(v2, entry_named("sherpa-onnx.zip"));
  EXPECT_EQ(zip.error(), "暂不支持 zip 格式的运行时归档");
  EXPECT_TRUE(runtime_says("v1"));

  // The new tree cannot be renamed in: the old one comes back.
  runtime_rename_hook() = [](const fs::path& from, const fs::path& to) {
    // Fails just the move of the new tree. Moving the old one aside and bringing it back have
    // other source names and go through the real rename; without that the old runtime could not
    // return.
    if (from.filename() == "top") return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto refused = install_bytes(v2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("安装运行库失败: ")) << refused.error();
  EXPECT_TRUE(runtime_says("v1"));
  // The old one cannot be moved aside: nothing changes.
  runtime_rename_hook() = [](const fs::path&, const fs::path&) {
    // With every rename failing, the first one, which moves the old runtime aside, already ends
    // the installation.
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  auto busy = install_bytes(v2);
  EXPECT_TRUE(busy.error().starts_with("替换旧运行库失败（先停掉识别进程）: ")) << busy.error();
  EXPECT_TRUE(runtime_says("v1"));

  TearDown();  // the ordinary rename again
  // After the failed attempts an ordinary one must still replace v1, so nothing they left may
  // stand in its way.
  ASSERT_TRUE(install_bytes(v2).has_value());
  EXPECT_TRUE(runtime_says("v2"));
  EXPECT_TRUE(fs::is_empty(core::data_root() / "runtime" / ".staging"));
}

// Three downloads run against one server: a wrong digest, a stall and a success. The order
// matters, because the success must also clear the error recorded before it.
TEST_F(Runtime, DownloadOverOneConnectionChecksTheDigestAndRecordsTheLastError) {
  test::SpeechDist dist;
  const std::string archive = make_archive("small", package("top"));

  // A digest that does not match: one text, in the answer, the file and the status.
  serve(dist, archive, std::string(64, 'c'));
  auto mismatch = install_voice_runtime();
  ASSERT_FALSE(mismatch.has_value());
  const std::string url = dist.server.url(kArchivePath);
  // The message shows at most 72 bytes of the address and then an ellipsis. The path alone is 72
  // characters long, so with the host in front of it the address is cut here.
  const std::string label = url.size() <= 72 ? url : url.substr(0, 72) + "…";
  EXPECT_EQ(mismatch.error(), fmt::format("运行库下载失败（已尝试 1 个镜像）：{}：sha256 不匹配（期望 {}，实际 {}）",
                                          label, std::string(64, 'c'), core::sha256_hex(archive)));
  EXPECT_EQ(read_text(runtime_cache_dir() / "last-error.txt"), mismatch.error());
  // Nothing is installed yet, so the recorded error decides the state.
  EXPECT_EQ(compute_runtime_status().state, "checksumFailed");
  EXPECT_EQ(compute_runtime_status().error, mismatch.error());
  // The archive that failed its check is removed, so a later attempt cannot pick it up from the
  // cache.
  EXPECT_FALSE(fs::exists(runtime_cache_dir() / kArchiveName));
  // A small archive never goes through the probe.
  for (const auto& l : dist.server.log()) {
    // An empty range means the request had no Range header: neither a probe nor a segment.
    EXPECT_EQ(l.range, "");
    EXPECT_EQ(l.accept_encoding, "identity");
  }

  // A stalled transfer holds the slot; a second start meanwhile is refused.
  serve(dist, archive);
  // The server sends 100 bytes and then goes quiet, which keeps the download running until the
  // one-second read limit ends it.
  dist.server.fault("GET", kArchivePath, {.stall_after = 100});
  // Written by the runner thread and read only after join(), so it needs no lock.
  std::expected<void, std::string> first;
  std::thread runner([&] { first = install_voice_runtime(); });
  // Progress exists only while a download holds the slot. Without this wait the call below could
  // take the slot itself instead of being refused.
  ASSERT_TRUE(test::eventually([] { return runtime_download_progress().has_value(); }));
  EXPECT_EQ(install_voice_runtime().error(), "运行库正在下载中（同一时刻只允许一个下载任务）");
  EXPECT_EQ(compute_runtime_status().state, "downloading");
  EXPECT_EQ(delete_voice_runtime_files().error(), "运行库正在下载中，等结束（或重启应用）后再删除");
  runner.join();
  ASSERT_FALSE(first.has_value());
  // The 60 seconds are fixed wording; the limit in force here is the fixture's one second.
  EXPECT_NE(first.error().find("下载卡住（60 秒无数据）"), std::string::npos) << first.error();
  EXPECT_FALSE(runtime_download_progress().has_value());  // the slot is empty again

  // Then it works: installed, the marker written, nothing left in the cache.
  auto ok = install_voice_runtime();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(compute_runtime_status().state, "installed");
  EXPECT_EQ(compute_runtime_status().installed_version, "2.0.3-slim");
  EXPECT_TRUE(runtime_says("v1"));
  // The two failures left last-error.txt in this folder, so an empty folder shows that both the
  // error and the archive are gone.
  EXPECT_TRUE(fs::is_empty(runtime_cache_dir()));
  // Ready already: nothing is fetched.
  dist.server.clear_log();
  EXPECT_TRUE(install_voice_runtime().has_value());
  EXPECT_TRUE(dist.server.log().empty());
}

// One server and one archive serve three downloads: in segments, in segments that fail, and over a
// single connection from the start. The runtime is removed between them, since a ready one would
// not be fetched again.
TEST_F(Runtime, ALargeArchiveComesInSegmentsAndFallsBackToOneConnection) {
  // Sixteen segments at once from one loopback server can go quiet for a second on a busy
  // machine; the request count below holds only when nothing is retried for that.
  runtime_timings().read = 60s;
  test::SpeechDist dist;
  const std::string archive = make_archive("large", package("sherpa-onnx", 17 << 20));
  // Guards the test's own premise: the filler must still be over 16 MiB after compression, or the
  // download might not take the segmented path.
  ASSERT_GT(archive.size(), 16u << 20);
  serve(dist, archive);

  std::atomic<bool> running{true};
  std::set<std::string> phases;
  std::uint64_t most_connections = 0;
  std::mutex seen_mutex;
  // Samples the progress every millisecond while the main thread installs, because the phases and
  // the connection count can be seen only during the download.
  std::thread poller([&] {
    while (running) {
      if (auto p = runtime_download_progress()) {
        std::lock_guard lock(seen_mutex);
        phases.insert(p->phase);
        most_connections = std::max(most_connections, p->connections);
        // The segments add to one count together; it must not pass the total at any moment.
        EXPECT_LE(p->downloaded, p->total);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto ok = install_voice_runtime();
  // The flag must fall before join(), or the poller would never leave its loop.
  running = false;
  poller.join();
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(most_connections, 16u);
  EXPECT_TRUE(phases.contains("分段下载（16 连接）"));
  auto gets = dist.server.log_of("GET");
  ASSERT_EQ(gets.size(), 17u);
  EXPECT_EQ(gets[0].range, "bytes=0-0");
  std::set<std::string> ranges;
  for (std::size_t i = 1; i < gets.size(); ++i) ranges.insert(gets[i].range);
  // The segments run side by side, so their order in the log is open and they are compared as a
  // set. The inclusive bounds go into the header as they are.
  for (const auto& [first, last] : segment_bounds(archive.size(), 16)) {
    EXPECT_TRUE(ranges.contains(fmt::format("bytes={}-{}", first, last)));
  }
  EXPECT_TRUE(runtime_says("v1"));
  EXPECT_TRUE(fs::is_empty(runtime_cache_dir()));

  // Two segments, each answered 200 every time: the whole archive over one connection.
  fs::remove_all(sherpa_runtime_dir());
  ::setenv("OSTRELAI_DL_CONNECTIONS", "2", 1);
  dist.server.clear_log();
  dist.server.fault("GET", kArchivePath, {});  // the probe passes
  // The server takes faults in turn, one for each matching request: the empty one lets the probe
  // through and these fall to the segments. One left over would not matter to the final GET, which
  // sends no range to ignore.
  for (int i = 0; i < 8; ++i) dist.server.fault("GET", kArchivePath, {.ignore_range = true});
  test::CapturedLog::instance().clear();
  auto fallback = install_voice_runtime();
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  auto warned = test::CapturedLog::instance().take("ostrelai_lib::voice::runtime_store");
  // Both segments fail, yet the fallback is reported once.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].message.starts_with("运行库分段下载失败，改单连接重试：分段 0-")) << warned[0].message;
  EXPECT_NE(warned[0].message.find("服务器未返回 206（200 OK）"), std::string::npos);
  // The last request has no Range header, so it fetched the archive whole.
  EXPECT_EQ(dist.server.log_of("GET").back().range, "");
  EXPECT_TRUE(runtime_says("v1"));

  // One connection asked for: no probe at all.
  fs::remove_all(sherpa_runtime_dir());
  ::setenv("OSTRELAI_DL_CONNECTIONS", "0", 1);
  dist.server.clear_log();
  ASSERT_TRUE(install_voice_runtime().has_value());
  // "0" is raised to one connection, so the single request is the archive itself.
  ASSERT_EQ(dist.server.log_of("GET").size(), 1u);
  EXPECT_EQ(dist.server.log_of("GET")[0].range, "");
}

}  // namespace

namespace {

// A key counts only if it is in the provider's own asr section and is not blank; one under tts
// does not help. A fault in one section discards the whole file, so the good minimax key beside a
// dashscope section without a key is not reported.
TEST(CloudAsrKeys, PresenceFollowsTheKeysFileThroughItsReader) {
  struct Case {
    const char* text;  // nullptr: no file
    bool minimax, dashscope;
  } cases[] = {
      {nullptr, false, false},
      {"[asr.minimax]\napi_key = \"k1\"\n[asr.dashscope]\napi_key = \"k2\"\n", true, true},
      {"[asr.minimax]\napi_key = \"  \"\n[asr.dashscope]\napi_key = \"k2\"\n", false, true},
      {"[tts.minimax]\napi_key = \"k1\"\n", false, false},
      {"[asr.minimax]\napi_key = \"k1\"\n[asr.dashscope]\n", false, false},  // a faulty file: no keys
      {"[asr.minimax\n", false, false},
  };
  const fs::path keys = core::data_root() / "keys.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // Returns false without throwing when there is no file, as in the first case.
    fs::remove(keys);
    if (c.text) write_text(keys, c.text);
    auto got = cloud_asr_key_presence();
    EXPECT_EQ(got.minimax, c.minimax);
    EXPECT_EQ(got.dashscope, c.dashscope);
  }
  // Keys left in the data root could change what later tests see.
  fs::remove(keys);
}

}  // namespace
