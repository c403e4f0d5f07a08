// The page's canvas events on real files in the test's data root: the line format, the
// checks and the rate limit of a record, the trim of a full file, and reading the
// newest settings back.
#include "canvas_frames/canvas_events.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::test {
namespace {

namespace cf = canvas_frames;
namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;

// Both limits share this one text, so it does not tell which of them refused the event.
const std::string kRateText = "画布事件太频繁，已丢弃（每张画布上限 5 条/秒、200 条/分钟）";

fs::path events_file(const std::string& id) {
  return core::data_root() / "superagent" / "canvas-events" / (id + ".jsonl");
}

// Splits at \n only. A final newline adds no empty entry, but blank lines inside stay as empty
// strings and a \r stays on its line, so the trim test can see both: "a\n\nb\r\n" gives "a", ""
// and "b\r".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The kind is escaped as a JSON string, while the data is JSON text already and goes in unchanged.
// The order ts, kind, data is part of the format.
TEST(CanvasEventLine, IsCompactJsonInDeclaredOrderWithTheDataAsGiven) {
  struct Case {
    std::uint64_t ts;
    std::string kind;
    std::string data;
    std::string line;
  };
  const std::vector<Case> cases{
      {0, "settings", R"({"a":1})", "{\"ts\":0,\"kind\":\"settings\",\"data\":{\"a\":1}}\n"},
      {1734567890123, "log", "null", "{\"ts\":1734567890123,\"kind\":\"log\",\"data\":null}\n"},
      {7, "a\"b\\c\n", "[1,2]", "{\"ts\":7,\"kind\":\"a\\\"b\\\\c\\n\",\"data\":[1,2]}\n"},
      {9, "result", R"("x y")", "{\"ts\":9,\"kind\":\"result\",\"data\":\"x y\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(cf::canvas_event_line(c.ts, c.kind, c.data), c.line) << c.kind;
}

TEST(CanvasEventRecord, RefusesBadIdsKindsAndSizesWithTheirTexts) {
  struct Case {
    std::string id;
    std::string kind;
    Json data;
    std::string error;
  };
  // The size is that of the data as JSON: 16382 letters and two quotes make 16384 bytes, and the y
  // added in the last row makes 16385.
  const std::string big(16'384 - 2, 'x');  // with its quotes: one byte over the limit
  const std::vector<Case> cases{
      {"", "log", 1, "画布 id 长度必须是 1..=64 字符"},
      {std::string(65, 'a'), "log", 1, "画布 id 长度必须是 1..=64 字符"},
      {"a.b", "log", 1, "画布 id 只允许 A-Z a-z 0-9 _ -"},
      {"../x", "log", 1, "画布 id 只允许 A-Z a-z 0-9 _ -"},
      {"c1", "Settings", 1, "不支持的事件类型（白名单：settings / result / log）"},
      {"c1", "", 1, "不支持的事件类型（白名单：settings / result / log）"},
      {"c1", "log", Json(big + "y"), "事件内容超过 16 KiB 上限"},
  };
  for (const Case& c : cases) {
    auto recorded = cf::record_canvas_event(c.id, c.kind, c.data);
    ASSERT_FALSE(recorded) << c.id << "/" << c.kind;
    EXPECT_EQ(recorded.error(), c.error) << c.id << "/" << c.kind;
  }
  // Not even the folder was made, so all the checks come before anything touches the disk.
  EXPECT_FALSE(fs::exists(core::data_root() / "superagent" / "canvas-events"));
}

TEST(CanvasEventRecord, AppendsOneLinePerEventAndAcceptsDataOfExactly16KiB) {
  const std::string exact(16'384 - 2, 'x');
  ASSERT_TRUE(cf::record_canvas_event("c1", "settings", Json{{"z", 1}, {"a", "b"}}));
  ASSERT_TRUE(cf::record_canvas_event("c1", "log", Json(exact)));
  ASSERT_TRUE(cf::record_canvas_event("c1", "result", nullptr));
  auto lines = lines_of(read_text(events_file("c1")));
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"settings", R"({"a":"b","z":1})"}, {"log", Json(exact).dump()}, {"result", "null"}};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto parsed = Json::parse(lines[i]);
    EXPECT_EQ(parsed["kind"], expected[i].first);
    EXPECT_EQ(parsed["data"].dump(), expected[i].second);
    EXPECT_TRUE(parsed["ts"].is_number_unsigned());
    // Rebuilding the line from its own time stamp shows that the file holds exactly what
    // canvas_event_line gives, with no spaces or fields added.
    EXPECT_EQ(lines[i] + "\n",
              cf::canvas_event_line(parsed["ts"].get<std::uint64_t>(), expected[i].first, expected[i].second));
  }
}

TEST(CanvasEventRates, FiveASecondPerCanvas) {
  // The five events are at 1000 to 1004. At 2000 the first is exactly 1000 ms old and no longer
  // counts, while the other four still do, so one place is free.
  for (std::uint64_t t = 1000; t < 1005; ++t) EXPECT_TRUE(cf::admit_canvas_event("c1", t)) << t;
  auto sixth = cf::admit_canvas_event("c1", 1005);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error(), kRateText);
  EXPECT_TRUE(cf::admit_canvas_event("c2", 1005)) << "another canvas has its own budget";
  // The refused one did not count: one second after the first five, room again.
  EXPECT_TRUE(cf::admit_canvas_event("c1", 2000));
}

TEST(CanvasEventRates, TwoHundredAMinutePerCanvas) {
  // At 250 ms apart no second holds more than four events, so only the minute limit can refuse.
  // The 200 events span less than 50 seconds, and the next one, at 60000, still sees them all.
  for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(cf::admit_canvas_event("c1", 10'000 + i * 250)) << i;
  auto over = cf::admit_canvas_event("c1", 10'000 + 200 * 250);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kRateText);
  // At 70000 the event of 10000 is exactly a minute old and drops out. The next oldest, of 10250,
  // stays until 70250, which is why 70001 is refused.
  EXPECT_TRUE(cf::admit_canvas_event("c1", 10'000 + 60'000)) << "the first has left the minute";
  EXPECT_FALSE(cf::admit_canvas_event("c1", 10'000 + 60'000 + 1)) << "only one slot came free";
}

TEST(CanvasEventRates, TimesAfterNowCountAsJustNow) {
  for (std::uint64_t t = 0; t < 5; ++t) ASSERT_TRUE(cf::admit_canvas_event("c1", 90'000 + t));
  // Seen from 50000 the five events lie 40 seconds ahead. They are counted as recent and not
  // dropped, so the budget stays used up.
  EXPECT_FALSE(cf::admit_canvas_event("c1", 50'000)) << "a clock that stepped back does not reset the budget";
}

TEST(CanvasEventRecord, RefusedByRateLeavesTheFileAsItWas) {
  // These calls use the real clock, so the sixth has to follow within a second of the first to be
  // refused. The rate is checked before the append, and the file stays the same.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cf::record_canvas_event("c1", "log", i));
  const std::string before = read_text(events_file("c1"));
  auto refused = cf::record_canvas_event("c1", "log", 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRateText);
  EXPECT_EQ(read_text(events_file("c1")), before);
}

TEST(CanvasEventRecord, AWriteFailureNamesThePathAndTheErrorKind) {
  // A plain file where the superagent folder belongs.
  write_text(core::data_root() / "superagent", "not a folder");
  auto recorded = cf::record_canvas_event("c1", "log", 1);
  ASSERT_FALSE(recorded);
  // The message names the events file that was to be written, not the plain file that stands in
  // the way.
  EXPECT_EQ(recorded.error(), fmt::format("写画布事件失败（{}）：not a directory", events_file("c1").string()));
}

TEST(CanvasEventAppend, TrimsAFullFileToItsNewest200NonBlankLines) {
  const fs::path file = test_root() / "events" / "t.jsonl";
  // 300 lines with blank and CRLF lines among them, just under the trim size.
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += fmt::format("line-{:03}-{}", i, std::string(860, 'p'));
    text += (i % 2 == 0) ? "\r\n" : "\n";
    if (i % 50 == 0) text += "   \n\n";
  }
  write_text(file, text);
  ASSERT_LT(fs::file_size(file), cf::kEventsTrimAtBytes);
  std::string line = "last\n";
  // Two-byte lines fill the file until the five bytes of "last\n" would reach the trim size, and
  // none of them may trigger a trim. The next append then has to, and it answers true.
  while (fs::file_size(file) + line.size() < cf::kEventsTrimAtBytes) {
    auto appended = cf::append_canvas_event(file, "x\n");
    ASSERT_TRUE(appended && !*appended);
  }
  auto appended = cf::append_canvas_event(file, line);
  ASSERT_TRUE(appended);
  EXPECT_TRUE(*appended);
  auto lines = lines_of(read_text(file));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.back(), "last");
  for (const auto& l : lines) {
    EXPECT_FALSE(l.empty());
    EXPECT_FALSE(l.ends_with('\r')) << l;
  }
  EXPECT_TRUE(read_text(file).ends_with("last\n"));
  // No temporary file may stay behind beside the trimmed one.
  EXPECT_FALSE(fs::exists(test_root() / "events" / "t.jsonl.tmp"));
}

TEST(CanvasEventAppend, KeepsEveryLineWhenFewerThan200FillTheFile) {
  const fs::path file = test_root() / "events" / "big.jsonl";
  ASSERT_TRUE(cf::append_canvas_event(file, std::string(200'000, 'a') + "\n"));
  ASSERT_TRUE(cf::append_canvas_event(file, "\n"));
  auto appended = cf::append_canvas_event(file, std::string(70'000, 'b') + "\r\n");
  ASSERT_TRUE(appended);
  EXPECT_TRUE(*appended);
  // The appends add up to 200001 + 1 + 70002 = 270004 bytes, which sets off a trim. It cuts by
  // lines and not by size: the blank line and the \r go, both long lines stay, and the file still
  // has 270002 bytes.
  EXPECT_EQ(read_text(file), std::string(200'000, 'a') + "\n" + std::string(70'000, 'b') + "\n");
}

TEST(CanvasSettingsRead, AnswersTheNewestSettingsData) {
  struct Case {
    std::string name;
    std::string file;  // "-" for no file
    Json answer;
  };
  // The newest line of kind settings decides, even if it lacks data: the answer is then null and
  // not the older value. Lines that are no JSON object and kinds in another case are passed over.
  // Json{1} is the array [1], not the number.
  const std::vector<Case> cases{
      {"never recorded", "-", nullptr},
      {"only a log", "{\"ts\":1,\"kind\":\"log\",\"data\":{\"a\":1}}\n", nullptr},
      {"the later of two",
       "{\"ts\":1,\"kind\":\"settings\",\"data\":{\"v\":1}}\n{\"ts\":2,\"kind\":\"settings\",\"data\":{\"v\":2}}\n"
       "{\"ts\":3,\"kind\":\"log\",\"data\":{\"v\":3}}\n",
       Json{{"v", 2}}},
      {"newest lacks data", "{\"ts\":1,\"kind\":\"settings\",\"data\":{\"v\":1}}\n{\"ts\":2,\"kind\":\"settings\"}\n",
       nullptr},
      {"not JSON between",
       "{\"ts\":1,\"kind\":\"settings\",\"data\":[1]}\nnot json {\n[\"settings\"]\n{\"kind\":\"Settings\",\"data\":0}\n",
       Json{1}},
      {"windows line endings",
       "{\"ts\":1,\"kind\":\"settings\",\"data\":\"a\"}\r\n{\"ts\":2,\"kind\":\"settings\",\"data\":\"b\"}\r\n\r\n",
       "b"},
      {"last line without newline",
       "{\"ts\":1,\"kind\":\"settings\",\"data\":1}\n  {\"kind\":\"settings\",\"data\":2}  ", 2},
      {"empty file", "", nullptr},
  };
  for (const Case& c : cases) {
    // The number comes from the address of the case within the vector, giving c0, c1 and so on, so
    // the loop must bind by reference. Each case gets a file of its own.
    const std::string id = "c" + std::to_string(&c - cases.data());
    if (c.file != "-") write_text(events_file(id), c.file);
    auto answer = cf::read_canvas_settings(id);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.answer) << c.name;
  }
}

TEST(CanvasSettingsRead, RefusesBadIdsAndUnreadableFiles) {
  auto bad = cf::read_canvas_settings("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "画布 id 只允许 A-Z a-z 0-9 _ -");

  fs::create_directories(events_file("dir"));
  auto folder = cf::read_canvas_settings("dir");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), fmt::format("读画布事件失败（{}）：is a directory", events_file("dir").string()));

  // The byte \xff is not valid UTF-8 and makes the whole read fail, whereas a line that is merely
  // no JSON is skipped.
  write_text(events_file("bin"), "{\"kind\":\"settings\",\"data\":\"\xff\"}\n");
  auto binary = cf::read_canvas_settings("bin");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error(), fmt::format("读画布事件失败（{}）：invalid data", events_file("bin").string()));
}

TEST(CanvasSettingsRead, ReadsBackWhatWasRecorded) {
  ASSERT_TRUE(cf::record_canvas_event("c1", "settings", Json{{"theme", "dark"}}));
  ASSERT_TRUE(cf::record_canvas_event("c1", "result", Json{{"ok", true}}));
  auto answer = cf::read_canvas_settings("c1");
  ASSERT_TRUE(answer);
  // The extra parentheses are needed because the macro would take the comma inside the braces as
  // one between its arguments.
  EXPECT_EQ(*answer, (Json{{"theme", "dark"}}));
}

}  // namespace
}  // namespace ostrel::test
