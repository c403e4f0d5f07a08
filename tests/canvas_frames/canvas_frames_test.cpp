// The canvas frame store on real files in the test's data root: the id rule, storing
// and its errors, the cache, the 128-frame cap with the .trash folder, the folder scan,
// the store-unless-unchanged path, and the durable write underneath.
#include "canvas_frames/canvas_frames.h"
#include "canvas_frames/durable_write.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::test {
namespace {

namespace cf = canvas_frames;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Keeps just the text of each captured line, in capture order, so a test can match messages and
// ignore level and fields.
std::vector<std::string> messages_of(const std::vector<LoggedLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

// Sorted because directory iteration has no defined order and callers compare with ElementsAre.
// Subfolders such as .trash are listed as well. If the folder cannot be opened, ec is set, the
// loop body does not run and the result is an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Spells the metadata exactly as the store writes it, without spaces and in this key order, since
// one test compares the stored file with it byte for byte. The type goes in without JSON escaping,
// so callers must pass plain words.
std::string meta_text(const std::string& type, std::uint64_t at, std::uint64_t bytes) {
  return fmt::format(R"({{"content_type":"{}","updated_at":{},"bytes":{}}})", type, at, bytes);
}

// Milliseconds since the epoch on the system clock, the same scale as updated_at, so a test can
// bracket a store between two readings.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Gives each test an empty frame folder, an empty cache and a drained log. Tests pass dir
// explicitly to the functions under test; the persist test is the exception, because
// persist_canvas_frame takes no folder and uses the program's own.
class CanvasFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is one object shared by the whole process. Left uncleared, frames stored by an
    // earlier test would still answer canvas_frame_get here.
    cf::init_canvas_frame_cache().clear();
    // The result is dropped on purpose: taking the lines empties the capture for this target, so
    // later checks on the exact number of lines see this test's own.
    CapturedLog::instance().take("ostrelai_lib::canvas_frames");
    dir = test_root() / "frames";
    fs::create_directories(dir);
  }

  // A frame written straight to disk, as an earlier run left it.
  void put_on_disk(const std::string& id, std::uint64_t at, const std::string& content = "<p>x</p>",
                   const std::string& type = "html") {
    // Bypasses the store, so the cache learns nothing and the caller picks the time. That is how
    // the tests set up a known eviction order.
    write_text(dir / (id + ".html"), content, 0644);
    write_text(dir / (id + ".meta.json"), meta_text(type, at, content.size()), 0644);
  }

  fs::path dir;
};

TEST_F(CanvasFrames, CanvasIdRule) {
  const std::string length = "画布 id 长度必须是 1..=64 字符";
  const std::string charset = "画布 id 只允许 A-Z a-z 0-9 _ -";
  struct Case {
    std::string id;
    std::string error;  // empty: accepted
  };
  // Two rows depend on bytes. The accented letter is two bytes in UTF-8 and fails on charset, not
  // length. The row with an embedded NUL passes the length 3 explicitly; without it the string
  // would end at the NUL and become the valid id "a".
  for (const Case& c : std::vector<Case>{
           {"a", ""},
           {"Main_canvas-01", ""},
           {std::string(64, 'z'), ""},
           {std::string(65, 'z'), length},
           {"", length},
           {std::string(65, '.'), length},  // the length is tested first
           {"a.b", charset},
           {"a/b", charset},
           {"..", charset},
           {"a b", charset},
           {"é", charset},
           {std::string("a\0b", 3), charset},
       }) {
    auto r = cf::validate_canvas_id(c.id);
    // error() may be read only on a failed result, hence the ASSERT that ends the test before the
    // comparison if an id was wrongly accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    }
  }
}

TEST_F(CanvasFrames, StoreWritesContentAndMetaAndFillsTheCache) {
  // Mixes multi-byte characters, a CR LF pair and a control byte, so any newline translation,
  // trimming or escaping on the way to disk would show up in the comparison.
  const std::string content = "<h1>会话</h1>\r\n\x01 raw";
  // Taken before the store so that the returned time must lie between this reading and one made
  // afterwards; an exact value cannot be predicted.
  std::uint64_t before = wall_ms();
  auto at = cf::canvas_frame_store(dir, "main", "svg", content);
  ASSERT_TRUE(at) << at.error().text();
  EXPECT_GE(*at, before);
  EXPECT_LE(*at, wall_ms());

  EXPECT_EQ(read_text(dir / "main.html"), content);
  // bytes counts encoded bytes, not characters: the content has 18 characters, but its two Chinese
  // ones take three bytes each, so the recorded size is 22.
  EXPECT_EQ(read_text(dir / "main.meta.json"), meta_text("svg", *at, content.size()));
  // No temporary file stays after a good write; files are not private.
  EXPECT_THAT(names_in(dir), ElementsAre("main.html", "main.meta.json"));
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0666 less 022, that is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(file_mode(dir / "main.html"), 0666u & ~mask);

  auto cached = cf::canvas_frame_get("main");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->content_type, "svg");
  EXPECT_EQ(cached->content, content);
  EXPECT_EQ(cached->updated_at, *at);
  EXPECT_EQ(cached->bytes, content.size());
  EXPECT_FALSE(cf::canvas_frame_get("Main"));  // ids are case-sensitive

  // Reads the metadata back from disk, independently of the cache checked above, so both copies
  // are shown to carry the same time.
  auto meta = cf::read_frame_meta(dir, "main");
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->content_type, "svg");
  EXPECT_EQ(meta->updated_at, *at);

  // A second store replaces both files and the cache entry.
  auto again = cf::canvas_frame_store(dir, "main", "html", "new");
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(dir / "main.html"), "new");
  EXPECT_EQ(cf::canvas_frame_get("main")->content, "new");
  // Neither the first store nor the replacement logs anything; lines under this target are kept
  // for evictions and trouble.
  EXPECT_TRUE(CapturedLog::instance().take("ostrelai_lib::canvas_frames").empty());
}

TEST_F(CanvasFrames, StoreRefusals) {
  struct Case {
    std::string id;
    std::size_t size;
    std::string text;  // empty: stored
  };
  // The limit is inclusive: 4,194,304 bytes (4 x 1024 x 1024) is stored and one byte more is
  // refused. Row order matters, because the oversized row reuses the id "big" and the checks after
  // the loop expect the first copy to have survived it.
  for (const Case& c : std::vector<Case>{
           {"big", 4'194'304, ""},
           {"big", 4'194'305, "画布内容 4194305 字节，超过上限 4194304 字节"},
           {"a.b", 1, "画布 id 不合法：画布 id 只允许 A-Z a-z 0-9 _ -"},
           {"../escape", 1, "画布 id 不合法：画布 id 只允许 A-Z a-z 0-9 _ -"},
           {"", 1, "画布 id 不合法：画布 id 长度必须是 1..=64 字符"},
       }) {
    // Size and content are checked through one call, so id errors come back wrapped: the store
    // puts its own prefix in front of the text that validate_canvas_id gives.
    auto r = cf::canvas_frame_store(dir, c.id, "html", std::string(c.size, 'x'));
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.size;
      EXPECT_EQ(fs::file_size(dir / (c.id + ".html")), c.size);
    } else {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
  // Joined to dir without a check, "../escape" would land here, one level above the frame folder.
  EXPECT_FALSE(fs::exists(test_root() / "escape.html"));
  EXPECT_THAT(names_in(dir), ElementsAre("big.html", "big.meta.json"));
  // The refused larger store left the cached entry alone too, not just the files.
  EXPECT_EQ(cf::canvas_frame_get("big")->bytes, 4'194'304u);
}

TEST_F(CanvasFrames, FailedWritesLeaveTheCacheAsItWas) {
  // Puts "old" in the cache under c1, so the second failure below has an entry it could wrongly
  // overwrite.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "c1", "html", "old"));

  // The meta's name is taken by a folder: the new .html is written, the meta is not.
  fs::create_directories(dir / "c2.meta.json" / "x");
  // A file cannot be renamed over a folder, so the metadata step fails. By then the content has
  // been written, which is why c2.html holds "fresh" while the cache has no c2: the cache is
  // filled only once both files are in place.
  auto meta_fail = cf::canvas_frame_store(dir, "c2", "html", "fresh");
  ASSERT_FALSE(meta_fail);
  EXPECT_EQ(meta_fail.error().kind, cf::CanvasFrameError::Kind::Persist);
  EXPECT_THAT(meta_fail.error().text(), ::testing::StartsWith("画布帧落盘失败：写 meta 失败："));
  EXPECT_EQ(read_text(dir / "c2.html"), "fresh");
  EXPECT_FALSE(cf::canvas_frame_get("c2"));

  // The folder cannot be created: a file stands where it should be.
  write_text(test_root() / "blocked", "file");
  // Reuses the cached id c1 with different content. The very first write fails here, so the error
  // names the html step, and a cache updated too early would answer "new".
  auto html_fail = cf::canvas_frame_store(test_root() / "blocked" / "frames", "c1", "html", "new");
  ASSERT_FALSE(html_fail);
  EXPECT_THAT(html_fail.error().text(), ::testing::StartsWith("画布帧落盘失败：写 html 失败："));
  EXPECT_EQ(cf::canvas_frame_get("c1")->content, "old");
}

TEST_F(CanvasFrames, The129thStoreMovesTheOldestFrameToTrash) {
  // Two frames share the oldest time: the smaller id goes first.
  put_on_disk("zeta", 5);
  put_on_disk("alpha", 5);
  // Brings the folder to exactly 128 frames: two at time 5 and 126 at times 100 to 225. The next
  // new id is the first to go over the cap.
  for (int i = 0; i < 126; ++i) put_on_disk(fmt::format("f{:03}", i), 100 + i);
  // Known to the cache as an earlier run's start-up load would have it.
  cf::init_canvas_frame_cache().put("alpha", {"html", "<p>x</p>", 5, 8});

  // The store stamps the current time, far above 225, so the new frame is the youngest. Of the 129
  // frames alpha and zeta tie at 5, and the smaller id leaves, from both the folder and the cache.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "newest", "html", "n1"));
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("alpha.html", "alpha.meta.json"));
  EXPECT_FALSE(fs::exists(dir / "alpha.html"));
  EXPECT_FALSE(cf::canvas_frame_get("alpha"));
  EXPECT_TRUE(cf::canvas_frame_get("newest"));
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "canvas-frames: 超过上限，最旧的一帧移入 .trash");
  EXPECT_EQ(lines[0].fields["canvas"], "alpha");

  // Again 129 frames, and now zeta is alone at time 5, so it follows alpha into the trash.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "newer", "html", "n2"));
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("alpha.html", "alpha.meta.json", "zeta.html", "zeta.meta.json"));
  // What remains is the 126 numbered frames plus "newest" and "newer".
  EXPECT_EQ(cf::load_canvas_frames(dir).size(), 128u);

  // Replacing a frame that is already stored does not grow the folder.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "newer", "html", "n3"));
  // Still two files each for alpha and zeta; the replaced id was counted once, so nothing was over
  // the cap.
  EXPECT_EQ(names_in(dir / ".trash").size(), 4u);
}

TEST_F(CanvasFrames, TheFrameJustStoredStaysWhenTheClockWasSetBack) {
  // Every frame on disk was written "later" than now.
  const std::uint64_t future = 4'000'000'000'000ULL;
  // Times this large lie in the year 2096, so a frame stamped with the present sorts before all of
  // them.
  for (int i = 0; i < 128; ++i) put_on_disk(fmt::format("f{:03}", i), future + i);
  // By age alone the new frame would be the oldest of the 129 and would be evicted by its own
  // store. It is exempt, so the oldest of the others, f000, goes instead.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "fresh", "html", "kept"));
  EXPECT_EQ(read_text(dir / "fresh.html"), "kept");
  EXPECT_EQ(cf::canvas_frame_get("fresh")->content, "kept");
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("f000.html", "f000.meta.json"));
}

TEST_F(CanvasFrames, TheCapCountsOnlyFramesWithContentAndReadableMeta) {
  // Leaves room for exactly two more frames. If even one of the three odd entries below were
  // counted, the second store would reach 129 and create .trash.
  for (int i = 0; i < 126; ++i) put_on_disk(fmt::format("f{:03}", i), 100 + i);
  // A meta without its .html, the oldest of all: not counted, not evicted.
  write_text(dir / "orphan.meta.json", meta_text("html", 1, 1));
  // A frame with a broken meta: skipped with a warning.
  write_text(dir / "broken.html", "x");
  // The JSON stops after the colon, so the file exists but cannot be parsed.
  write_text(dir / "broken.meta.json", "{\"content_type\":");
  // A meta named with an invalid id.
  write_text(dir / "bad.id.meta.json", meta_text("html", 1, 1));

  ASSERT_TRUE(cf::canvas_frame_store(dir, "one", "html", "1"));
  ASSERT_TRUE(cf::canvas_frame_store(dir, "two", "html", "2"));
  EXPECT_FALSE(fs::exists(dir / ".trash"));
  EXPECT_TRUE(fs::exists(dir / "orphan.meta.json"));
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  // Contains is used instead of a full list, because two stores ran and the number of times a
  // warning repeats is not part of the rule.
  EXPECT_THAT(messages_of(lines), ::testing::Contains("canvas-frames: 跳过坏 meta（JSON 解析失败）"));
  EXPECT_THAT(messages_of(lines), ::testing::Contains("canvas-frames: 跳过 id 非法的 meta"));

  // The 129th counted frame evicts the oldest counted one, not the orphan.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "three", "html", "3"));
  // 126 frames plus three stored make 129. f000 has time 100 and goes, although the orphan's
  // metadata claims time 1.
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("f000.html", "f000.meta.json"));
  EXPECT_TRUE(fs::exists(dir / "orphan.meta.json"));
}

TEST_F(CanvasFrames, AFailedEvictionKeepsTheFrameAndTriesAgainLater) {
  for (int i = 0; i < 128; ++i) put_on_disk(fmt::format("f{:03}", i), 100 + i);
  write_text(dir / ".trash", "a file where the folder should be");
  cf::init_canvas_frame_cache().put("f000", {"html", "<p>x</p>", 100, 8});

  // The store itself reports success: failing to evict an old frame is logged and does not undo or
  // fail the new one, so the folder holds 129 frames for now.
  ASSERT_TRUE(cf::canvas_frame_store(dir, "new1", "html", "x"));
  EXPECT_TRUE(fs::exists(dir / "f000.html"));
  // The cache entry is dropped only when the move succeeds. Otherwise a frame still on disk would
  // vanish from the cache.
  EXPECT_TRUE(cf::canvas_frame_get("f000"));
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "canvas-frames: 淘汰失败");
  EXPECT_EQ(lines[0].fields["canvas"], "f000");
  // The error text comes from the system, so the test asks only that there is one.
  EXPECT_FALSE(lines[0].fields["error"].empty());

  // With the obstacle gone the next store can create the folder. The surplus is worked out afresh
  // from what is on disk, so nothing has to remember the failed attempt.
  fs::remove(dir / ".trash");
  ASSERT_TRUE(cf::canvas_frame_store(dir, "new2", "html", "y"));
  // Two over the cap now: both oldest go.
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("f000.html", "f000.meta.json", "f001.html", "f001.meta.json"));
  // The entry that outlived the failed attempt goes now that its files have moved.
  EXPECT_FALSE(cf::canvas_frame_get("f000"));
}

TEST_F(CanvasFrames, TrashMovesWhatExistsAndReplacesEarlierCopies) {
  // Nothing there: success, and nothing changes but the trash folder itself.
  EXPECT_EQ(cf::trash_canvas_frame(dir, "ghost"), std::nullopt);
  EXPECT_THAT(names_in(dir / ".trash"), IsEmpty());

  // Trashes the same id twice with different content and time. The second move must replace the
  // files in .trash, not fail because they exist or keep both.
  put_on_disk("c", 1, "first");
  EXPECT_EQ(cf::trash_canvas_frame(dir, "c"), std::nullopt);
  put_on_disk("c", 2, "second");
  EXPECT_EQ(cf::trash_canvas_frame(dir, "c"), std::nullopt);
  EXPECT_THAT(names_in(dir), ElementsAre(".trash"));
  EXPECT_EQ(read_text(dir / ".trash" / "c.html"), "second");
  // The metadata travels with its content: time 2 and 6 bytes, the length of "second", belong to
  // the later copy.
  EXPECT_EQ(read_text(dir / ".trash" / "c.meta.json"), meta_text("html", 2, 6));

  // Only the meta left: it moves alone.
  write_text(dir / "m.meta.json", meta_text("html", 3, 0));
  EXPECT_EQ(cf::trash_canvas_frame(dir, "m"), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / ".trash" / "m.meta.json"));

  // An id that is not one never becomes a path.
  write_text(test_root() / "outside.html", "keep");
  // Seen from dir, this id leads to the file just written in the parent folder. An unchecked join
  // would find it and move it, so its survival shows that the id is tested before any path is
  // built.
  auto refused = cf::trash_canvas_frame(dir, "../outside");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::errc::invalid_argument);
  EXPECT_TRUE(fs::exists(test_root() / "outside.html"));
  EXPECT_FALSE(cf::read_frame_meta(dir, "../outside"));
}

TEST_F(CanvasFrames, MetaDecoding) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted are an object with keys in any order and extra keys ignored, an array giving type,
  // time and bytes by position, and whitespace around either. Refused are negative or fractional
  // numbers, a wrong type, a missing or repeated field, trailing text and an empty file. The row
  // with newlines is split because escapes are not interpreted inside a raw string.
  for (const Case& c : std::vector<Case>{
           {R"({"content_type":"html","updated_at":7,"bytes":3})", true},
           {R"({"bytes":3,"updated_at":7,"content_type":"html","extra":[1,{}]})", true},
           {R"(["html",7,3])", true},
           {" \n"
            R"({"content_type":"html","updated_at":7,"bytes":3})"
            "\n ",
            true},
           {R"({"content_type":"html","updated_at":7,"bytes":-3})", false},
           {R"({"content_type":"html","bytes":3})", false},
           {R"({"content_type":"html","updated_at":7.5,"bytes":3})", false},
           {R"({"content_type":1,"updated_at":7,"bytes":3})", false},
           {R"({"content_type":"html","updated_at":7,"bytes":3,"bytes":4})", false},
           {R"({"content_type":"html","updated_at":7,"bytes":3} x)", false},
           {R"(["html",7])", false},
           {"", false},
       }) {
    write_text(dir / "m.meta.json", c.text);
    auto meta = cf::read_frame_meta(dir, "m");
    EXPECT_EQ(meta.has_value(), c.ok) << c.text;
    // The row's verdict was checked with EXPECT, which carries on after a mismatch, so the fields
    // are read only if there is a value.
    if (meta) {
      EXPECT_EQ(meta->content_type, "html");
      EXPECT_EQ(meta->updated_at, 7u);
      EXPECT_EQ(meta->bytes, 3u);
    }
  }
  EXPECT_FALSE(cf::read_frame_meta(dir, "missing"));
}

TEST_F(CanvasFrames, ScanKeepsGoodFramesOldestFirstAndSaysWhyOthersAreSkipped) {
  put_on_disk("late", 300, "<p>late</p>");
  put_on_disk("bb", 200, "two");
  put_on_disk("b", 200, "one");  // a proper prefix sorts first on a tie
  write_text(dir / "sized.html", "12345");
  write_text(dir / "sized.meta.json", meta_text("text", 250, 999));  // the file's length wins
  // Wrong case in the extension, so the scan does not take it for a frame file. It is passed over
  // silently and appears in neither the frames nor the warnings below.
  write_text(dir / "x.HTML", "upper-case extension");
  write_text(dir / ".html", "no stem");
  write_text(dir / "bad.id.html", "x");
  write_text(dir / "nometa.html", "x");
  write_text(dir / "neg.html", "x");
  // Valid JSON with a negative size. It fails in decoding and is reported with the same message as
  // a frame that has no metadata at all.
  write_text(dir / "neg.meta.json", R"({"content_type":"html","updated_at":1,"bytes":-1})");
  write_text(dir / "noat.html", "x");
  write_text(dir / "noat.meta.json", R"({"content_type":"html","bytes":1})");
  // One byte over the limit; "edge" further down sits exactly on it and must be kept.
  put_on_disk("huge", 1, std::string(4'194'305, 'h'));
  // These two bytes can never occur in valid UTF-8, so the content is refused although its name,
  // size and metadata are all good.
  put_on_disk("binary", 1, std::string("\xff\xfe", 2));
  write_text(dir / "orphan.meta.json", meta_text("html", 1, 1));
  // A folder with a frame's name and, below, readable metadata: it gets through the id and
  // metadata checks and fails only when its content is read.
  fs::create_directories(dir / "folder.html");
  write_text(dir / "folder.meta.json", meta_text("html", 1, 1));
  put_on_disk("edge", 1, std::string(4'194'304, 'e'));

  auto frames = cf::load_canvas_frames(dir);
  std::vector<std::string> ids;
  for (const auto& f : frames) ids.push_back(f.id);
  // Times are 1, 200, 200, 250 and 300; the tie at 200 is settled by id.
  EXPECT_THAT(ids, ElementsAre("edge", "b", "bb", "sized", "late"));
  EXPECT_EQ(frames[1].content, "one");
  EXPECT_EQ(frames[3].content_type, "text");
  EXPECT_EQ(frames[3].bytes, 5u);
  EXPECT_EQ(frames[3].updated_at, 250u);
  EXPECT_EQ(frames[0].bytes, 4'194'304u);

  // Keyed by file name because the order of the warnings follows directory iteration, which is not
  // defined.
  std::map<std::string, std::string> why;  // file name → message
  for (auto& line : CapturedLog::instance().take("ostrelai_lib::canvas_frames")) {
    EXPECT_EQ(line.level, log::Level::Warn) << line.message;
    // The logged field may hold a full path; only the last part is kept so the table below needs
    // no folder.
    why[fs::path(line.fields["file"]).filename().string()] = line.message;
    if (line.message == "canvas-frames: 单帧超限，跳过") {
      EXPECT_EQ(line.fields["bytes"], "4194305");
    }
    if (line.message == "canvas-frames: 跳过非法 id") {
      EXPECT_EQ(line.fields["reason"], "画布 id 只允许 A-Z a-z 0-9 _ -");
    }
  }
  // Comparing the whole map also proves the silent cases: the upper-case extension, the name
  // without a stem and the orphaned metadata have no entry.
  EXPECT_EQ(why, (std::map<std::string, std::string>{
                     {"bad.id.html", "canvas-frames: 跳过非法 id"},
                     {"nometa.html", "canvas-frames: 缺少或坏 meta，跳过"},
                     {"neg.html", "canvas-frames: 缺少或坏 meta，跳过"},
                     {"noat.html", "canvas-frames: 缺少或坏 meta，跳过"},
                     {"huge.html", "canvas-frames: 单帧超限，跳过"},
                     {"binary.html", "canvas-frames: 不是 UTF-8，跳过"},
                     {"folder.html", "canvas-frames: 读 html 失败，跳过"},
                 }));
  // A scan never fills the cache.
  EXPECT_EQ(cf::init_canvas_frame_cache().size(), 0u);
}

TEST_F(CanvasFrames, ScanOfMoreThan128TrashesTheOldestButLeavesTheCache) {
  // Times fall as the index rises: f000 has 1000, f128 has 872 and f129 has 871. Two of the 130
  // must go, f129 first, which leaves f127 at the front and f000 at the back.
  for (int i = 0; i < 130; ++i) put_on_disk(fmt::format("f{:03}", i), 1000 - i);  // f129 is the oldest
  cf::init_canvas_frame_cache().put("f129", {"html", "<p>x</p>", 871, 8});
  auto frames = cf::load_canvas_frames(dir);
  ASSERT_EQ(frames.size(), 128u);
  EXPECT_EQ(frames.front().id, "f127");
  EXPECT_EQ(frames.back().id, "f000");
  EXPECT_THAT(names_in(dir / ".trash"), ElementsAre("f128.html", "f128.meta.json", "f129.html", "f129.meta.json"));
  // Unlike an eviction made by a store, one made by a scan does not drop the cached entry.
  EXPECT_TRUE(cf::canvas_frame_get("f129"));
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 2u);
  // Lines come in eviction order, oldest first.
  EXPECT_EQ(lines[0].fields["canvas"], "f129");
  EXPECT_EQ(lines[1].fields["canvas"], "f128");
}

TEST_F(CanvasFrames, ScanOfAMissingOrUnreadableFolder) {
  // A folder that does not exist yet is an ordinary start: an empty result and no log line.
  EXPECT_THAT(cf::load_canvas_frames(dir / "missing"), IsEmpty());
  EXPECT_TRUE(CapturedLog::instance().take("ostrelai_lib::canvas_frames").empty());

  // A plain file in the folder's place also gives an empty result, but this time with a warning,
  // since it is a real error and not mere absence.
  write_text(test_root() / "not-a-folder", "x");
  EXPECT_THAT(cf::load_canvas_frames(test_root() / "not-a-folder"), IsEmpty());
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "canvas-frames: 目录不可读，按空处理");
  EXPECT_EQ(lines[0].fields["dir"], (test_root() / "not-a-folder").string());
  EXPECT_FALSE(lines[0].fields["error"].empty());
}

TEST_F(CanvasFrames, PersistStoresOnlyWhatIsNew) {
  // The program's own frame folder under the test's home. canvas_frames_dir creates it, so it must
  // exist right after the call, and persist_canvas_frame writes there.
  const fs::path frames = test_home() / ".ostrelai" / "superagent" / "canvas-frames";
  EXPECT_EQ(cf::canvas_frames_dir(), frames);
  EXPECT_TRUE(fs::is_directory(frames));

  struct Case {
    std::string id;
    std::string type;
    std::string content;
    bool stored;
  };
  // The rows run in order against one id, each building on what the last stored. Empty content and
  // the type "eval" in any letter case are not stored; "evals" is, so the whole word is compared.
  // The svg row repeats the content before it and is skipped, so the type plays no part in
  // deciding what is new.
  for (const Case& c : std::vector<Case>{
           {"p1", "html", "", false},
           {"p1", "EVAL", "alert(1)", false},
           {"p1", "Eval", "alert(1)", false},
           {"p1", "evals", "x", true},
           {"p1", "html", "<p>1</p>", true},
           {"p1", "svg", "<p>1</p>", false},  // same content, other type: unchanged
           {"p1", "html", "<p>2</p>", true},
       }) {
    auto before = cf::canvas_frame_get(c.id);
    cf::persist_canvas_frame(c.id, c.type, c.content);
    auto after = cf::canvas_frame_get(c.id);
    // The time is compared as well because the svg row carries the same content, so the content
    // alone could not reveal a store.
    bool changed = after && (!before || before->content != after->content || before->updated_at != after->updated_at);
    EXPECT_EQ(changed, c.stored) << c.type << " " << c.content;
    if (c.stored) {
      EXPECT_EQ(read_text(frames / (c.id + ".html")), c.content);
    }
  }
  EXPECT_TRUE(CapturedLog::instance().take("ostrelai_lib::canvas_frames").empty());

  // Nothing is returned to the caller, so a refused store shows only as a warning carrying the
  // store's own error text.
  cf::persist_canvas_frame("bad id", "html", "x");
  auto lines = CapturedLog::instance().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "canvas-frames: 补落盘失败");
  EXPECT_EQ(lines[0].fields["canvas"], "bad id");
  EXPECT_EQ(lines[0].fields["error"], "画布 id 不合法：画布 id 只允许 A-Z a-z 0-9 _ -");
}

// Tests the write primitive by itself, without the fixture, because it touches neither the cache
// nor the frame folder.
TEST(WriteFileDurable, WritesThroughATemporarySiblingThatStaysAfterAFailure) {
  const fs::path target = test_root() / "a" / "b" / "frame.meta.json";
  // Neither a nor b exists yet, so the write has to create the parent folders.
  ASSERT_TRUE(cf::write_file_durable(target, "one"));
  EXPECT_EQ(read_text(target), "one");
  ASSERT_TRUE(cf::write_file_durable(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_THAT(names_in(target.parent_path()), ElementsAre("frame.meta.json"));

  // The rename cannot replace a non-empty folder: the error comes back and the
  // temporary "<stem>.tmp.<pid>.<n>" is left with the bytes.
  const fs::path blocked = test_root() / "c" / "page.html";
  fs::create_directories(blocked / "inside");
  auto failed = cf::write_file_durable(blocked, "lost?");
  ASSERT_FALSE(failed);
  std::vector<std::string> left;
  for (const auto& name : names_in(blocked.parent_path())) {
    if (name != "page.html") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  // The temporary name drops the target's extension and adds the process id, so page.html becomes
  // page.tmp, the pid and a number, joined by dots.
  const std::string prefix = fmt::format("page.tmp.{}.", ::getpid());
  EXPECT_TRUE(left[0].starts_with(prefix)) << left[0];
  // Searches from the end of the prefix; npos means that nothing but digits follows it.
  EXPECT_EQ(left[0].find_first_not_of("0123456789", prefix.size()), std::string::npos) << left[0];
  EXPECT_EQ(read_text(blocked.parent_path() / left[0]), "lost?");
}

}  // namespace
}  // namespace ostrel::test
