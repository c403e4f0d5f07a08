// The task limits through the dispatcher against the stand-in daemon: the bounds, the
// write and read-back with its restart, and the reading of what config.toml holds.
#include "app/page_call.h"
#include "brindlex/supervision_fixture.h"
#include "task_limits/task_limits.h"

#include <gmock/gmock.h>

#include <sstream>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
namespace tl = task_limits;
using core::Json;

// Tests call start() themselves once SetUp has put a valid configuration in place, so each one can
// note the daemon's state or the file's text before its first change.
class TaskLimitsTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    // The restart after a change finds the daemon the way the program does.
    record_standin_requests(test_root() / "standin-record.jsonl");
  }
  // This returns void because ASSERT_TRUE can only be used in a function that does.
  void start() {
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
  }
  // The page sends the time limit as "minutes", but the answer names it "timeoutMinutes". The
  // parameters are unsigned, so a negative value has to go through page_call directly.
  static shell::Reply set(std::uint32_t iterations, std::uint32_t minutes) {
    return page_call("task_limits_set", Json{{"toolIterations", iterations}, {"minutes", minutes}});
  }
  static std::string config_text() { return read_text(daemon_config_dir() / "config.toml"); }
  // config.toml without its [channels] and [runtime_profiles.default] tables.
  static std::vector<std::string> lines_without_limits() {
    std::vector<std::string> out;
    std::istringstream in(config_text());
    // The flag changes only at a table header, so a skipped table's keys are dropped with it. The
    // second prefix has no closing bracket and so also drops subtables of the default profile,
    // while "[channels]" keeps a table such as [channels.x].
    bool skipping = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("["))
        skipping = line.starts_with("[channels]") || line.starts_with("[runtime_profiles.default");
      if (!skipping) out.push_back(line);
    }
    return out;
  }
};

TEST_F(TaskLimitsTest, AChangeIsWrittenReadBackAndRestartsTheDaemon) {
  start();
  const auto pid_before = bx::Daemon::process().facts().pid;
  // Both values are upper bounds. The page works in minutes and the file in seconds: 1440 * 60 =
  // 86400.
  auto reply = set(200, 1440);
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_EQ(*reply.ordered_text, R"({"toolIterations":200,"timeoutMinutes":1440})");
  EXPECT_THAT(config_text(), ::testing::ContainsRegex("max_tool_iterations *= *200"));
  EXPECT_THAT(config_text(), ::testing::ContainsRegex("message_timeout_secs *= *86400"));
  const auto pid_after = bx::Daemon::process().facts().pid;
  // Without this check, a daemon that never came back would also have a "different" pid and pass
  // the next line.
  ASSERT_TRUE(pid_after);
  EXPECT_NE(pid_before, pid_after);
  EXPECT_EQ(*page_call("task_limits_get").ordered_text, R"({"toolIterations":200,"timeoutMinutes":1440})");

  // Both lower bounds. The newline in the pattern below keeps a longer number that starts with 60,
  // such as 600, from matching.
  reply = set(1, 1);
  ASSERT_TRUE(reply.ok) << reply.value;
  EXPECT_THAT(config_text(), ::testing::ContainsRegex("message_timeout_secs *= *60\n"));
  EXPECT_EQ(*reply.ordered_text, R"({"toolIterations":1,"timeoutMinutes":1})");
}

TEST_F(TaskLimitsTest, OutOfBoundsValuesWriteNothing) {
  start();
  const std::string before = config_text();
  struct Case {
    std::uint32_t iterations;
    std::uint32_t minutes;
    std::string text;
  };
  // The {0, 0} row pins the order of the checks: with both values out of bounds, the iterations
  // are reported.
  const Case cases[] = {
      {0, 30, "工具迭代次数必须是 1~200 之间的整数（收到 0）"},
      {201, 30, "工具迭代次数必须是 1~200 之间的整数（收到 201）"},
      {0, 0, "工具迭代次数必须是 1~200 之间的整数（收到 0）"},
      {5, 0, "单次任务时限必须是 1~1440 分钟之间的整数（收到 0）"},
      {5, 1441, "单次任务时限必须是 1~1440 分钟之间的整数（收到 1441）"},
  };
  for (const auto& c : cases) {
    auto reply = set(c.iterations, c.minutes);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.text);
  }
  EXPECT_EQ(config_text(), before);
  // Through set() the -1 would wrap to 4294967295, so the raw arguments are sent. The refusal has
  // to name the field.
  auto negative = page_call("task_limits_set", Json{{"toolIterations", -1}, {"minutes", 5}});
  EXPECT_FALSE(negative.ok);
  EXPECT_THAT(reply_text(negative), ::testing::HasSubstr("toolIterations"));
}

TEST_F(TaskLimitsTest, ReadingFallsBackToTheDefaults) {
  start();
  // The start filled in the defaults; each case puts its own lines in their place.
  std::string base;
  for (const std::string& line : lines_without_limits()) base += line + "\n";
  struct Case {
    std::string extra;
    std::string answer;
  };
  // Seconds become whole minutes by truncation: 1799 / 60 gives 29. A number in quotes is trimmed
  // and read, so " 600 " gives 10, while "soon" and -5 fall back to 30. Each key falls back on its
  // own, as the last row shows with its 17 iterations.
  const Case cases[] = {
      {"", R"({"toolIterations":200,"timeoutMinutes":30})"},
      {"\n[channels]\nmessage_timeout_secs = 1799\n", R"({"toolIterations":200,"timeoutMinutes":29})"},
      {"\n[channels]\nmessage_timeout_secs = \" 600 \"\n", R"({"toolIterations":200,"timeoutMinutes":10})"},
      {"\n[channels]\nmessage_timeout_secs = \"soon\"\n", R"({"toolIterations":200,"timeoutMinutes":30})"},
      {"\n[channels]\nmessage_timeout_secs = -5\n\n[runtime_profiles.default]\nmax_tool_iterations = 17\n",
       R"({"toolIterations":17,"timeoutMinutes":30})"},
  };
  for (const auto& c : cases) {
    // The limit tables are missing from base, so appending them cannot define a table twice, which
    // TOML forbids.
    write_text(daemon_config_dir() / "config.toml", base + c.extra);
    auto reply = page_call("task_limits_get");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(*reply.ordered_text, c.answer) << c.extra;
  }
}

TEST(TaskLimitsValues, NumbersTheConfigurationMayHold) {
  // The edge is the 32-bit range: 4294967295 fits and one more does not, as a number or as text.
  // Text may carry spaces and a plus sign but no exponent, and 1.0 is refused although it is
  // whole.
  const std::pair<Json, std::optional<std::uint32_t>> cases[] = {
      {Json(0), 0u},
      {Json(4294967295ULL), 4294967295u},
      {Json(4294967296ULL), std::nullopt},
      {Json(-1), std::nullopt},
      {Json(1.0), std::nullopt},
      {Json(" +42 "), 42u},
      {Json("4294967296"), std::nullopt},
      {Json("1e3"), std::nullopt},
      {Json(true), std::nullopt},
  };
  for (const auto& [value, expect] : cases) EXPECT_EQ(tl::json_as_u32(value), expect) << value;
  EXPECT_EQ(tl::task_limits_debug({200, 30}), "TaskLimits { tool_iterations: 200, timeout_minutes: 30 }");
}

TEST(TaskLimitsValues, WithoutADaemonTheCommandsSayWhy) {
  auto reply = page_call("task_limits_get");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "找不到运行时程序：本次会话还没定位过它。请重启应用。");
}

}  // namespace
}  // namespace ostrel::test
