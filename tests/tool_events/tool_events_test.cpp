// The tool-event tracker: calls matched with their results, the status of each result,
// the argument summary and its cut, the sweep of calls that never got a result, the
// counters, and the four commands through the dispatcher.
#include "app/page_call.h"
#include "core/time.h"
#include "tool_events/tool_events.h"

#include <gmock/gmock.h>

namespace ostrel::test {
namespace {

namespace te = tool_events;
using core::Json;

// A discarded value for args leaves the key out altogether, while Json(nullptr) is not discarded
// and is sent as "args":null.
Json call(const std::string& id, const std::string& name, Json args) {
  Json f{{"type", "tool_call"}, {"id", id}, {"name", name}};
  if (!args.is_discarded()) f["args"] = std::move(args);
  return f;
}
// With nullopt the frame has no output key, which is a different input from an output that is an
// empty string.
Json result(const std::string& id, std::optional<std::string> output) {
  Json f{{"type", "tool_result"}, {"id", id}};
  if (output) f["output"] = *output;
  return f;
}
// Counts units, not bytes: 200 copies of "汉" are 200 characters but 600 bytes in UTF-8, which is
// what lets the cut tests tell the two apart.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Pins three rules: "approved" is dropped from both the text and the count, keys come out sorted,
// and a string directly under a key loses its quotes while other values are written as compact
// JSON. Null and an empty object share the placeholder text but differ in the count, 1 against 0.
TEST(ToolEvents, ArgumentSummaries) {
  struct Case {
    Json args;
    std::string summary;
    std::uint32_t count;
  };
  const Case cases[] = {
      {Json{{"command", "ls"}, {"approved", true}}, "command=ls", 1},
      {Json{{"b", 2}, {"a", "x y"}}, "a=x y, b=2", 2},
      {Json{{"approved", true}}, "(无参数)", 0},
      {Json::object(), "(无参数)", 0},
      {Json(nullptr), "(无参数)", 1},
      {Json("hi"), "\"hi\"", 1},
      {Json::array({1, "a"}), "[1,\"a\"]", 1},
      {Json{{"opts", Json{{"z", 1}, {"deep", Json::array({true})}}}}, "opts={\"deep\":[true],\"z\":1}", 1},
  };
  for (const auto& c : cases) {
    auto s = te::summarize_tool_args(c.args);
    EXPECT_EQ(s.text, c.summary) << c.args;
    EXPECT_EQ(s.count, c.count) << c.args;
    EXPECT_FALSE(s.truncated);
  }
}

// The ellipsis comes on top of the limit: 201 letters become 200 letters plus "…", so a cut text
// is 201 characters long. Exactly 200 characters are left alone.
TEST(ToolEvents, SummariesAreCutAtTwoHundredCharactersNotBytes) {
  struct Case {
    std::string text;
    std::string expect;
    bool truncated;
  };
  const std::string han200 = repeat("汉", 200);
  const Case cases[] = {
      {repeat("a", 200), repeat("a", 200), false},
      {repeat("a", 201), repeat("a", 200) + "…", true},
      {han200, han200, false},
      {han200 + "字", han200 + "…", true},
  };
  for (const auto& c : cases) {
    auto [text, truncated] = te::truncate_with_ellipsis(c.text, 200);
    EXPECT_EQ(text, c.expect);
    EXPECT_EQ(truncated, c.truncated);
  }
  // Through a call: "k=" plus 199 Chinese characters is 201 characters.
  auto records = te::ingest("cut", call("c1", "write", Json{{"k", repeat("汉", 199)}}), 1000);
  // The two characters of "k=" use up part of the 200, so 198 of the 199 Chinese characters are
  // left in front of the ellipsis.
  EXPECT_EQ(records[0]["argsSummary"], "k=" + repeat("汉", 198) + "…");
  EXPECT_EQ(records[0]["truncated"], true);
}

// The status comes from how the output begins, and the punctuation counts: "Denied by user"
// without its full stop and "Error" without its colon are both ok. Degraded needs three things
// together: the tool ask_user, the channel 'wss', and one of the two messages about a missing
// choice display. Change any one of them and the same kind of error is failed.
TEST(ToolEvents, ResultStatuses) {
  struct Case {
    std::string tool;
    std::optional<std::string> output;
    std::string status;
  };
  const Case cases[] = {
      {"shell", "Denied by user.", "denied"},
      {"shell", "Denied by user. twice", "denied"},
      {"shell", "Denied by user", "ok"},
      {"shell", "Error: exit 2", "failed"},
      {"shell", "Error:", "failed"},
      {"shell", "Error", "ok"},
      {"shell", "fine", "ok"},
      {"shell", std::nullopt, "unknown"},
      {"ask_user", "Error: Channel 'wss' cannot show a structured choice", "degraded"},
      {"ask_user", "Error: Channel 'wss' has no ask_user", "degraded"},
      {"ask_user", "Error: Channel 'wss' is closed", "failed"},
      {"ask_user", "Error: Channel 'cli' cannot show a structured choice", "failed"},
      {"ask_user", std::nullopt, "unknown"},
      {"other", "Error: Channel 'wss' cannot show a structured choice", "failed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(te::classify_tool_status(c.tool, c.output), c.status) << c.tool << " " << c.output.value_or("<none>");
}

// Records and counters live on between calls under the session name, so this test and its
// neighbours each use a name of their own.
TEST(ToolEvents, CallsMeetTheirResultsAndStrayFramesAreCounted) {
  const std::string s = "match";
  auto r = te::ingest(s, call("c1", "shell", Json{{"command", "ls"}, {"approved", true}}), 1'000);
  ASSERT_EQ(r.size(), 1u);
  // Compares the dumped text rather than single fields, so the order of the keys is pinned as
  // well. The start time 1'000 ms shows up as one second past the epoch.
  EXPECT_EQ(
      r[0].dump(),
      R"({"id":"c1","name":"shell","argsSummary":"command=ls","argsCount":1,"truncated":false,)"
      R"("status":"unknown","output":null,"durationMs":null,"startedAt":"1970-01-01T00:00:01.000Z","pending":true})");

  te::ingest(s, call("c1", "other", Json(nullptr)), 1'100);  // a repeated call is ignored
  te::ingest(s, result("nope", "x"), 1'200);                 // orphan
  te::ingest(s, Json{{"type", "tool_result"}}, 1'200);       // no id: not counted
  te::ingest(s, Json("tool_call"), 1'200);                   // not an object
  // 1'750 - 1'000 = 750. Had the repeated call at 1'100 replaced the first, the duration would be
  // 650 and the name "other".
  r = te::ingest(s, result("c1", "Error: boom"), 1'750);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["name"], "shell");
  EXPECT_EQ(r[0]["status"], "failed");
  EXPECT_EQ(r[0]["output"], "Error: boom");
  EXPECT_EQ(r[0]["durationMs"], 750);
  EXPECT_EQ(r[0]["pending"], false);
  r = te::ingest(s, result("c1", "second"), 1'900);  // duplicate: the first output stays
  EXPECT_EQ(r[0]["output"], "Error: boom");
  EXPECT_EQ(r[0]["durationMs"], 750);

  auto snap = te::snapshot(s);
  // Only the result for "nope" counts as an orphan. The frame without an id and the bare string
  // leave every counter as it was.
  EXPECT_EQ(snap["orphans"], 1);
  EXPECT_EQ(snap["duplicates"], 1);
  EXPECT_EQ(snap["timeouts"], 0);
  EXPECT_EQ(snap["events"].size(), 1u);
}

// A result without output ends the wait but does not fill the slot. A later one with text then
// sets the status and measures the duration again from the call, 5'040 - 5'000 = 40, and is not
// counted as a duplicate.
TEST(ToolEvents, AResultWithoutOutputLeavesRoomForOneWithText) {
  const std::string s = "no-output";
  te::ingest(s, call("c1", "shell", Json(nullptr)), 5'000);
  auto r = te::ingest(s, result("c1", std::nullopt), 5'010);
  EXPECT_EQ(r[0]["status"], "unknown");
  EXPECT_EQ(r[0]["pending"], false);
  EXPECT_EQ(r[0]["output"], nullptr);
  EXPECT_EQ(r[0]["durationMs"], 10);
  r = te::ingest(s, result("c1", "done"), 5'040);
  EXPECT_EQ(r[0]["status"], "ok");
  EXPECT_EQ(r[0]["durationMs"], 40);
  EXPECT_EQ(te::snapshot(s)["duplicates"], 0);
  // A clock that went back gives 0, never a wrapped duration.
  te::ingest(s, call("c2", "shell", Json(nullptr)), 9'000);
  r = te::ingest(s, result("c2", "ok"), 8'000);
  // Index 1, because records keep the order in which their calls arrived. The plain difference
  // here would be -1'000.
  EXPECT_EQ(r[1]["durationMs"], 0);
}

// The limit is inclusive: at 12'999 the call is 2'999 ms old and still pending, at 13'000 it is
// exactly 3'000 ms old and is ended. Its duration stays null because no result was seen.
TEST(ToolEvents, TheSweepEndsCallsAfterThreeSecondsOnce) {
  const std::string s = "sweep";
  te::ingest(s, call("c1", "shell", Json(nullptr)), 10'000);
  auto r = te::sweep(s, 12'999);
  EXPECT_EQ(r[0]["pending"], true);
  r = te::sweep(s, 13'000);
  EXPECT_EQ(r[0]["pending"], false);
  EXPECT_EQ(r[0]["status"], "unknown");
  EXPECT_EQ(r[0]["durationMs"], nullptr);
  // Sweeping again must not count the same call twice, so timeouts is still 1 afterwards.
  te::sweep(s, 20'000);
  EXPECT_EQ(te::snapshot(s)["timeouts"], 1);
  // A late result still completes the swept call.
  r = te::ingest(s, result("c1", "late"), 21'000);
  EXPECT_EQ(r[0]["status"], "ok");
  EXPECT_EQ(r[0]["durationMs"], 11'000);
  // The counter is not taken back when the late result arrives. It tells how many calls ran out of
  // time, not how many are still without a result.
  EXPECT_EQ(te::snapshot(s)["timeouts"], 1);
}

TEST(ToolEvents, TheCommandsThroughTheDispatcher) {
  auto empty = page_call("tool_events_snapshot", Json{{"sessionId", "page-s"}});
  ASSERT_TRUE(empty.ok);
  // A session nobody has used answers with an empty snapshot, not an error. The ordered text is
  // compared because the order of the keys matters here too.
  EXPECT_EQ(*empty.ordered_text, R"({"events":[],"orphans":0,"duplicates":0,"timeouts":0})");
  auto in = page_call("tool_events_ingest",
                      Json{{"sessionId", "page-s"}, {"frame", call("c9", "file_read", Json{{"path", "/a"}})}});
  ASSERT_TRUE(in.ok) << in.value;
  EXPECT_EQ(in.value[0]["argsSummary"], "path=/a");
  // The command is given no time, so only the number of records is checked here and not whether
  // the call has been ended.
  EXPECT_EQ(page_call("tool_events_sweep", Json{{"sessionId", "page-s"}}).value.size(), 1u);
  EXPECT_EQ(page_call("tool_events_forget", Json{{"sessionId", "page-s"}}).value, nullptr);
  EXPECT_EQ(page_call("tool_events_snapshot", Json{{"sessionId", "page-s"}}).value["events"].size(), 0u);
  // A missing frame is refused before anything changes.
  auto bad = page_call("tool_events_ingest", Json{{"sessionId", "page-s"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(reply_text(bad), ::testing::HasSubstr("frame"));
}

TEST(ToolEvents, EpochMillisecondsAsUtcText) {
  EXPECT_EQ(core::epoch_ms_to_rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(core::epoch_ms_to_rfc3339(1'767'323'045'678ULL), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(core::epoch_ms_to_rfc3339(253'402'300'799'999ULL), "9999-12-31T23:59:59.999Z");
  // One millisecond past the last four-digit year gives an empty string instead of a five-digit
  // year, and so does the largest 64-bit value.
  EXPECT_EQ(core::epoch_ms_to_rfc3339(253'402'300'800'000ULL), "");
  EXPECT_EQ(core::epoch_ms_to_rfc3339(UINT64_MAX), "");
}

}  // namespace
}  // namespace ostrel::test
