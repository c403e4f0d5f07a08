// The check kinds through the real bash and a loopback HTTP server: exit codes, signals,
// time-outs that take the whole process group, background children, the environment the
// command sees, number extraction and thresholds.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "fixture.h"
#include "support/fake_http_server.h"

namespace ostrel::test {
namespace {

using monitor::MonitorKind;
using monitor::MonitorState;

// Most tests here build a bare monitor that carries just a kind and a spec, hand it to
// execute_check and compare the state exactly and the summary by its beginning. The number helpers
// are called directly with literal input. The runner tests call run_shell_command and have the
// command write its own pid or state to a file under the test root, so that the test can look at
// the process group after the call has returned. The HTTP cases ask a loopback server whose
// handler chooses the status by path.
monitor::Monitor with_spec(MonitorKind kind, core::Json spec) {
  monitor::Monitor m;
  m.kind = kind;
  m.spec = std::move(spec);
  return m;
}

// Shell and Metric treat failure differently. A wrong exit code or missing text is Bad for Shell,
// while a Metric command that fails, times out or prints no number is Unknown, because no value
// was obtained to compare with the threshold.
TEST(MonitorChecks, ShellAndMetricOutcomes) {
  struct Case {
    const char* name;
    MonitorKind kind;
    core::Json spec;
    MonitorState state;
    std::string summary;
  };
  // Columns split on whitespace and count from 0, so column 1 of "cpu 37.5% idle 60.1%" is 37.5,
  // which lies between the warn threshold 30 and the threshold 90 and gives Warn. With "<" the
  // warn threshold sits above the threshold: 15 is under 20 but not under 10. A signal shows as
  // exit -1, and an unknown program as bash's 127. A timeout_ms of 50 is raised to 100, as the
  // summary shows.
  const Case cases[] = {
      {"exit 0", MonitorKind::Shell, {{"command", "echo hi"}}, MonitorState::Ok, "exit 0 · "},
      {"exit 3", MonitorKind::Shell, {{"command", "exit 3"}}, MonitorState::Bad, "期望 exit 0，实际 3"},
      {"expected exit 3",
       MonitorKind::Shell,
       {{"command", "exit 3"}, {"expect_exit", 3}},
       MonitorState::Ok,
       "exit 3 · "},
      {"signal", MonitorKind::Shell, {{"command", "kill -KILL $$"}}, MonitorState::Bad, "期望 exit 0，实际 -1"},
      {"stdout missing",
       MonitorKind::Shell,
       {{"command", "echo a"}, {"expect_stdout", "zz"}},
       MonitorState::Bad,
       "输出里找不到「zz」"},
      {"no command", MonitorKind::Shell, core::Json::array(), MonitorState::Unknown, "spec 缺 command"},
      {"unknown program",
       MonitorKind::Shell,
       {{"command", "no-such-program-xyz"}},
       MonitorState::Bad,
       "期望 exit 0，实际 127"},
      {"stdin is empty", MonitorKind::Shell, {{"command", "cat"}}, MonitorState::Ok, "exit 0 · "},
      {"first_number",
       MonitorKind::Metric,
       {{"command", "echo 'cpu 37.5% idle 60.1%'"}, {"threshold", 90}, {"unit", "%"}},
       MonitorState::Ok,
       "37.5%"},
      {"last_number",
       MonitorKind::Metric,
       {{"command", "echo 'cpu 37.5% idle 60.1%'"}, {"extract", "last_number"}, {"threshold", 60}, {"unit", "%"}},
       MonitorState::Bad,
       "60.1%（阈值 >= 60.0）"},
      {"column",
       MonitorKind::Metric,
       {{"command", "echo 'cpu 37.5% idle 60.1%'"},
        {"extract", "column"},
        {"extract_index", 1},
        {"threshold", 90},
        {"warn_threshold", 30},
        {"unit", "%"}},
       MonitorState::Warn,
       "37.5%，接近阈值 30.0"},
      {"below is bad",
       MonitorKind::Metric,
       {{"command", "echo 5"}, {"op", "<"}, {"threshold", 10}, {"warn_threshold", 20}},
       MonitorState::Bad,
       "5（阈值 < 10.0）"},
      {"below warn",
       MonitorKind::Metric,
       {{"command", "echo 15"}, {"op", "<"}, {"threshold", 10}, {"warn_threshold", 20}},
       MonitorState::Warn,
       "15，接近阈值 20.0"},
      {"unknown op is >=",
       MonitorKind::Metric,
       {{"command", "echo 95"}, {"op", "gt"}, {"threshold", 90}},
       MonitorState::Bad,
       "95（阈值 gt 90.0）"},
      {"metric exit 2",
       MonitorKind::Metric,
       {{"command", "echo 5; exit 2"}, {"threshold", 1}},
       MonitorState::Unknown,
       "取值命令 exit 2（不是数字能说明的事）"},
      {"no number",
       MonitorKind::Metric,
       {{"command", "echo none"}, {"threshold", 1}},
       MonitorState::Unknown,
       "输出里没取到数字"},
      {"no threshold",
       MonitorKind::Metric,
       {{"command", "echo 1"}},
       MonitorState::Unknown,
       "spec 缺 threshold（数字）"},
      {"metric timeout",
       MonitorKind::Metric,
       {{"command", "sleep 5"}, {"threshold", 1}, {"timeout_ms", 50}},
       MonitorState::Unknown,
       "取值超时（100ms），已终止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = monitor::execute_check(with_spec(c.kind, c.spec));
    EXPECT_EQ(r.state, c.state);
    // Only the beginning is compared, because several expected texts stop at the separator before
    // the part that depends on the run.
    EXPECT_TRUE(r.summary.starts_with(c.summary)) << r.summary;
  }
}

TEST(MonitorChecks, NumberReading) {
  // The scan takes no sign and no exponent, and a second dot ends a number: "1e3" gives 1 and 3,
  // "1.2.3" gives 1.2 and 3, and "7." gives 7.
  EXPECT_EQ(monitor::find_numbers("-5 1e3 1.2.3 7."), (std::vector<double>{5, 1, 3, 1.2, 3, 7}));
  // The same text gives 1.5 by first_number, which scans for digits, and -1.5 by column, which
  // reads the whole field with its sign.
  EXPECT_EQ(monitor::extract_number("load: -1.5", "first_number", 0), 1.5);
  EXPECT_EQ(monitor::extract_number("load: -1.5", "column", 1), -1.5);
  // An index past the last column gives no value instead of the nearest one, and so does a
  // negative index below.
  EXPECT_EQ(monitor::extract_number("\n  \r\na b", "column", 5), std::nullopt);
  EXPECT_EQ(monitor::extract_number("x", "column", -1), std::nullopt);
  // Equality has a tolerance: a difference of 1e-10 still counts as equal.
  EXPECT_TRUE(monitor::threshold_breached("==", 1.0000000001, 1));
  // NaN breaches nothing, so it cannot raise an alarm by itself.
  EXPECT_FALSE(monitor::threshold_breached(">=", std::nan(""), 1));
  // Values drop a needless fraction and are never put in exponent form in these cases, while
  // thresholds are cut to one decimal, so 12.34 prints as 12.3.
  EXPECT_EQ(monitor::format_value(85.0), "85");
  EXPECT_EQ(monitor::format_value(0.001), "0.001");
  EXPECT_EQ(monitor::format_value(1e21), "1000000000000000000000");
  EXPECT_EQ(monitor::format_threshold(12.34), "12.3");
  // The final newline does not open another line; otherwise the last two lines would be "c" and an
  // empty one.
  EXPECT_EQ(monitor::tail_lines("a\r\nb\nc\n", 2), "b\nc");
}

TEST(MonitorShellRunner, TimeOutKillsTheWholeGroup) {
  auto pidfile = test_root() / "group.pid";
  // The shell's pid serves as the group number. Both the background subshell and the foreground
  // sleep outlast the limit, so killing the shell alone would leave members behind.
  std::string cmd = "echo $$ > '" + pidfile.string() + "'; (sleep 60; echo late) & sleep 60";
  // The limit must leave bash time to write the pid file before the kill, since the test reads it
  // afterwards.
  auto out = monitor::run_shell_command(cmd, 1000);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "TIMEOUT:1000");
  pid_t group = std::stoi(read_text(pidfile));
  EXPECT_EQ(group_after_kill(group), 0) << "a process of the group is still there";
}

// A background child still running holds the pipes until the group kill ends it; one that
// ended before the shell, or during the drain, leaves the exited shell alone in the group
// when the kill comes. None of them is the command's failure.
TEST(MonitorShellRunner, ABackgroundChildDoesNotHoldThePass) {
  auto pidfile = test_root() / "bg.pid";
  for (std::string background : {"sleep 60 &", "true & wait $!;", "sleep 0.05 &"}) {
    SCOPED_TRACE(background);
    // A file left from the previous round would make the test look at the wrong group.
    std::filesystem::remove(pidfile);
    auto start = std::chrono::steady_clock::now();
    // The limit is far above the 30 s bound below, so a pass that waited for the 60 s sleep would
    // succeed here and fail on the elapsed time.
    auto out = monitor::run_shell_command(background + " echo $$ > '" + pidfile.string() + "'; echo done", 120'000);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->stdout_text, "done\n");
    EXPECT_LT(took, std::chrono::seconds(30));  // the sleep would take 60
    pid_t group = std::stoi(read_text(pidfile));
    EXPECT_EQ(group_after_kill(group), 0) << "the background child survived";
  }
}

// The group kill after a command ends comes while the shell is exited but not reaped:
// until the reap the group's number is the shell's, and cannot have passed to a stranger.
// A watcher left in the group (holding the output open, so the pass drains for a while
// before the kill) writes down the shell's state until the kill ends it: "Z" while the
// shell waits unreaped, "gone" once it has been reaped.
TEST(MonitorShellRunner, TheGroupIsKilledBeforeTheShellIsReaped) {
  const std::string states = (test_root() / "states").string();
  // The third field of /proc/PID/stat is the state letter, and an empty result becomes "gone". The
  // shell's pid is saved before the subshell starts. The until loop keeps the shell alive until
  // the watcher has written once, so the file is never empty when the shell ends.
  const std::string watcher =
      "shell=$$; (while :; do s=$(cut -d' ' -f3 /proc/$shell/stat 2>/dev/null); echo ${s:-gone} >> '" + states +
      "'; sleep 0.02; done) & until [ -s '" + states + "' ]; do sleep 0.01; done; echo done";
  auto out = monitor::run_shell_command(watcher, 120'000);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "done\n");
  const std::string seen = read_text(states);
  EXPECT_EQ(seen.find("gone"), std::string::npos) << "the group was signalled after the shell was reaped:\n" << seen;
}

TEST(MonitorShellRunner, CommandsSeeNoSecretsAndPrintedKeysAreMasked) {
  ::setenv("OSTRELAI_MONITOR_BOT_TOKEN", "bot-secret", 1);
  ::setenv("OSTRELAI_MONITOR_LLM_KEY", "sk-live-abcdefghijklmnopqrstuvwxyz", 1);
  // The variables are set in the test's own process, which the command would inherit from, and are
  // removed before the first assertion that can leave the test early.
  auto out = monitor::run_shell_command("env", 10'000);
  ::unsetenv("OSTRELAI_MONITOR_BOT_TOKEN");
  ::unsetenv("OSTRELAI_MONITOR_LLM_KEY");
  ASSERT_TRUE(out) << out.error();
  // The search is for the name prefix, so the names must be absent as well as the values.
  EXPECT_EQ(out->stdout_text.find("OSTRELAI_"), std::string::npos) << out->stdout_text;
  // PATH must remain: the environment is filtered, not emptied, and commands still need to be
  // found.
  EXPECT_NE(out->stdout_text.find("PATH="), std::string::npos);

  auto r =
      monitor::execute_check(with_spec(MonitorKind::Shell, {{"command", "echo sk-abcdefghijklmnopqrstuvwxyz0123"}}));
  ASSERT_TRUE(r.evidence);
  // Only the part after "sk-" is searched for, so the mask may keep the prefix visible.
  EXPECT_EQ(r.evidence->find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << *r.evidence;
}

TEST(MonitorChecks, HttpStatusBodyAndTransport) {
  // The body is 300 bytes so that the full count in the metrics and the 200-byte cut in the
  // evidence can be told apart.
  FakeHttpServer server([](const SeenRequest& req) {
    FakeAnswer a;
    if (req.target == "/404") a.status = 404, a.reason = "Not Found";
    a.body = std::string(300, 'x');
    return a;
  });
  struct Case {
    const char* name;
    core::Json spec;
    MonitorState state;
    std::string summary;
  };
  std::string base = server.origin();
  // Without expect_status the accepted list is [200]. Entries that are not whole numbers are
  // dropped, so 200, "s", 201.5, 204 becomes [200, 204]. An empty list stays empty and accepts no
  // status, not even 200. A server that answers wrongly is Bad, while a request that could not be
  // made or connected is Unknown.
  const Case cases[] = {
      {"ok", {{"url", base + "/"}}, MonitorState::Ok, "HTTP 200 · 响应 "},
      {"404", {{"url", base + "/404"}}, MonitorState::Bad, "期望状态 [200]，实际 404"},
      {"list",
       {{"url", base + "/404"}, {"expect_status", core::Json::array({200, "s", 201.5, 204})}},
       MonitorState::Bad,
       "期望状态 [200, 204]，实际 404"},
      {"empty list",
       {{"url", base + "/"}, {"expect_status", core::Json::array()}},
       MonitorState::Bad,
       "期望状态 []，实际 200"},
      {"body", {{"url", base + "/"}, {"expect_body", "y"}}, MonitorState::Bad, "响应里找不到「y」"},
      {"no url", core::Json("x"), MonitorState::Unknown, "spec 缺 url"},
      {"bad method", {{"url", base + "/"}, {"method", "GE T"}}, MonitorState::Unknown, "method 不合法："},
      {"refused", {{"url", "http://127.0.0.1:1/"}}, MonitorState::Unknown, "连不上：http://127.0.0.1:1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = monitor::execute_check(with_spec(MonitorKind::Http, c.spec));
    EXPECT_EQ(r.state, c.state);
    EXPECT_TRUE(r.summary.starts_with(c.summary)) << r.summary;
  }
  auto r = monitor::execute_check(with_spec(MonitorKind::Http, {{"url", base + "/404"}}));
  EXPECT_EQ(r.metrics["status"], 404);
  EXPECT_EQ(r.metrics["body_bytes"], 300);
  // The evidence is the request line, the status line, a blank line and the first 200 bytes of the
  // body.
  EXPECT_EQ(*r.evidence, "GET " + base + "/404\nHTTP 404\n\n" + std::string(200, 'x'));
}

}  // namespace
}  // namespace ostrel::test
