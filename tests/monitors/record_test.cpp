// A check's record and what follows from it, with the real scheduler pass, an injected
// clock, a loopback target, a loopback companion service and a fixed explainer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/process.h"
#include "fixture.h"
#include "monitors/commands.h"
#include "support/fake_http_server.h"

namespace ostrel::test {
namespace {

using monitor::MonitorState;

// Each scheduler test opens the database through Env, seeds rows through a second connection, runs
// real passes and reads the tables back. Time moves only when the test advances the injected
// clock, so intervals and mutes of days pass at once. The notifier and explainer are handed in:
// some tests use recording fakes, others the real sender pointed at a loopback server. Env creates
// the tables, so it must come before any insert unless the MCP server has already made them.
std::filesystem::path config_file() { return monitor_db_file().parent_path() / "monitor-config.json"; }

// The clock given to the checks shares its counter with the member here, so advancing the member
// changes the time the next pass sees.
struct Env {
  ManualClock clock;
  monitor::MonitorDbHandle db;
  monitor::CheckEnv env;
  Env(std::shared_ptr<const monitor::MonitorNotifier> notifier,
      std::shared_ptr<const monitor::FailureExplainer> explainer) {
    auto opened = monitor::open_monitor_db();
    EXPECT_TRUE(opened) << opened.error();
    db = *opened;
    env = monitor::CheckEnv{db, std::move(notifier), std::move(explainer), clock.clock()};
  }
  void pass() {
    auto n = monitor::run_one_pass(env, 8);
    // ASSERT returns from this function only; the calling test goes on after a failed pass.
    ASSERT_TRUE(n) << n.error();
  }
};

// Reads the first column of every row, with NULL as the text "NULL". A failed step ends the loop
// just as the last row does.
std::vector<std::string> column(core::SqliteDb& db, const std::string& query) {
  std::vector<std::string> out;
  auto st = db.prepare(query);
  EXPECT_TRUE(st);
  while (st && st->step().value_or(false)) out.push_back(st->column_is_null(0) ? "NULL" : st->column_text(0));
  return out;
}

// The stand-in monitors MCP server on its pipes, spoken to as an agent's daemon does.
class MonitorsMcp {
 public:
  MonitorsMcp() {
    core::SpawnSpec spec;
    spec.argv = {(build_dir() / "stand-ins/monitors_mcp/monitors_mcp_standin").string(), monitor_db_file().string()};
    spec.in = core::Stdio::pipe();
    spec.out = core::Stdio::pipe();
    // The server is given a path in this directory, which may not exist yet when no one has opened
    // the database.
    std::filesystem::create_directories(monitor_db_file().parent_path());
    auto child = core::spawn(spec);
    EXPECT_TRUE(child) << child.error().text();
    child_ = std::move(*child);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
  }
  // One request and one answer, each a single line of JSON. The answer is read byte by byte up to
  // the newline, so nothing of a later line is consumed, and the call blocks until the line or the
  // end of the pipe arrives.
  core::Json rpc(const std::string& method, core::Json params) {
    std::string line =
        core::Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
    EXPECT_EQ(::write(in_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') got += c;
    return core::Json::parse(got);
  }

 private:
  // Members are destroyed in reverse order, so the pipe ends close before the child's handle goes.
  core::Child child_;
  core::OwnedFd in_, out_;
  int id_ = 0;
};

TEST(MonitorRecord, HttpMonitorTurnsBadIsExplainedNotifiedAndRecovers) {
  std::atomic<int> hits{0};
  FakeHttpServer target([&](const SeenRequest&) {
    int n = hits++;
    FakeAnswer a;
    // The second and third requests fail, so four passes see ok, bad, bad, ok.
    if (n == 1 || n == 2) a.status = 500, a.reason = "Internal Server Error";
    return a;
  });
  FakeHttpServer companion([](const SeenRequest&) {
    FakeAnswer a;
    a.body = R"({"id":"msg-1","sender_name":"系统","sender_type":"system"})";
    return a;
  });
  // The address ends in two slashes on purpose: the request must still arrive at a clean path.
  write_text(
      config_file(),
      core::Json{{"api_url", companion.origin() + "//"}, {"bot_token", "tok-1"}, {"default_dm_id", "dm-9"}}.dump());
  // The monitor comes from the MCP server, which made the tables before the program opened them.
  MonitorsMcp mcp;
  EXPECT_EQ(mcp.rpc("initialize", core::Json::object())["result"]["serverInfo"]["name"], "ostrel-monitors");
  auto created = mcp.rpc("tools/call", {{"name", "create_monitor"},
                                        {"arguments",
                                         {{"id", "web"},
                                          {"name", "官网"},
                                          {"goal", "官网能打开"},
                                          {"kind", "http"},
                                          {"spec", {{"url", target.url("/")}}},
                                          {"interval_secs", 30},
                                          {"rule", {{"consecutive_bad", 2}}},
                                          {"notify", {{"mode", "both"}}}}}});
  ASSERT_EQ(created["result"]["isError"], false) << created.dump();
  auto explainer = std::make_shared<FixedExplainer>("服务返回 500，后端挂了");
  Env e(std::make_shared<monitor::BotDmNotifier>(config_file(), "https://companion.invalid"), explainer);
  auto w = writer_conn();
  sql(w, "UPDATE monitors SET next_run_at=0");  // due at the injected clock
  // Each step equals the monitor's 30 s interval, so every pass finds it due exactly once.
  for (int i = 0; i < 4; ++i) {
    e.pass();
    e.clock.advance(std::chrono::seconds(30));
  }
  EXPECT_EQ(column(w, "SELECT state FROM checks WHERE monitor_id='web' ORDER BY id"),
            (std::vector<std::string>{"ok", "bad", "bad", "ok"}));
  auto summaries = column(w, "SELECT summary FROM checks WHERE monitor_id='web' ORDER BY id");
  // The explainer's sentence replaces the summary of the first failure only. The second keeps the
  // plain summary, and the explainer is not asked again.
  EXPECT_EQ(summaries[1], "服务返回 500，后端挂了");
  EXPECT_EQ(summaries[2], "期望状态 [200]，实际 500");
  EXPECT_EQ(explainer->asked.load(), 1);

  auto sent = companion.requests();
  // Four checks give two messages. The rule asks for two failures in a row, so the first failure
  // is silent, the second sends the alarm, and the return to ok sends the recovery. The very first
  // ok sends nothing.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/system/messages");
  EXPECT_EQ(sent[0].one("X-Bot-Auth"), "tok-1");
  auto body = core::parse_ordered_json(sent[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"channel_id", "content", "system_id"}));
  EXPECT_TRUE(sent[0].body.starts_with(R"({"channel_id":"dm-9","content":"【)")) << sent[0].body;
  EXPECT_EQ((*body)["system_id"], "000003");
  EXPECT_EQ((*body)["channel_id"], "dm-9");
  auto content = (*body)["content"].get<std::string>();
  // The message quotes the plain summary of the second failure and the number of failures in a
  // row. The comparison stops before the time.
  EXPECT_TRUE(
      content.starts_with("【监控·异常】官网\n目标：官网能打开\n结论：期望状态 [200]，实际 500（连续 2 次）\n时间："))
      << content;
  auto back = core::parse_json(sent[1].body);
  EXPECT_TRUE((*back)["content"].get<std::string>().starts_with("【监控·正常】官网")) << sent[1].body;
  EXPECT_EQ(column(w, "SELECT state FROM notifications ORDER BY id"), (std::vector<std::string>{"bad", "ok"}));
  // NULL means that sending left no error.
  EXPECT_EQ(column(w, "SELECT send_error FROM notifications ORDER BY id"), (std::vector<std::string>{"NULL", "NULL"}));
  EXPECT_EQ(scalar(w, "SELECT last_notified_state FROM monitors WHERE id='web'"), "ok");
}

TEST(MonitorRecord, DirectMessageWithoutTokenLeavesTheReasonInTheInbox) {
  // A token made of spaces counts as missing.
  write_text(config_file(), R"({"bot_token":"  "})");
  Env e(std::make_shared<monitor::BotDmNotifier>(config_file(), "https://companion.invalid"),
        std::make_shared<monitor::NoExplainer>());
  auto w = writer_conn();
  insert_monitor(
      w, {.id = "s", .spec = R"({"command":"exit 1"})", .notify = R"({"mode":"dm","dm_id":"d1"})", .state = "ok"});
  // With ok as the last notified state, the first failure is a change worth reporting under the
  // default rule of one failure.
  sql(w, "UPDATE monitors SET last_notified_state='ok'");
  e.pass();
  // The notification is stored although it could not be sent, and its reason is copied to the
  // monitor as well.
  auto err = scalar(w, "SELECT send_error FROM notifications");
  EXPECT_EQ(err, "monitor-config.json 没配 bot_token（系统服务号 000003 的调用鉴权用）");
  EXPECT_EQ(scalar(w, "SELECT last_notify_error FROM monitors"), err);
}

TEST(MonitorRecord, APauseMadeWhileTheCheckRunsSurvivesIt) {
  auto fake = std::make_shared<FakeNotifier>();
  Env e(fake, std::make_shared<monitor::NoExplainer>());
  auto started = test_root() / "started";
  auto w = writer_conn();
  // The file tells the test that the command is running, and the sleep leaves time for the pause
  // before the command fails.
  insert_monitor(
      w, {.id = "slow", .spec = core::Json{{"command", "touch '" + started.string() + "'; sleep 2; exit 1"}}.dump()});
  std::thread pass([&] { e.pass(); });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The pause is written after the pass has picked the monitor up and before it records the
  // result.
  auto paused = monitor::cmd_monitor_pause("slow");
  ASSERT_TRUE(paused);
  // The pass must have finished before the tables are read, and a running thread may not be
  // destroyed.
  pass.join();
  // The late result is dropped entirely: no state change, no check row, no notification.
  EXPECT_EQ(scalar(w, "SELECT state FROM monitors"), "paused");
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM checks"), "0");
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM notifications"), "0");
  EXPECT_TRUE(fake->sent.empty());
}

TEST(MonitorRecord, EachMonitorKeepsItsOwnNewest500Checks) {
  Env e(std::make_shared<FakeNotifier>(), std::make_shared<monitor::NoExplainer>());
  auto w = writer_conn();
  insert_monitor(w, {.id = "a"});
  sql(w, "BEGIN");
  for (int i = 0; i < 600; ++i) {
    // The two rows alternate, so a gets the odd ids 1 to 1199 and b the even ones.
    sql(w, "INSERT INTO checks (monitor_id, ts, state) VALUES ('a','t','ok'), ('b','t','ok')");
  }
  sql(w, "COMMIT");
  e.pass();
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM checks WHERE monitor_id='a'"), "500");
  // Trimming touches only the monitor that was just checked, so the 600 rows of b stay.
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM checks WHERE monitor_id='b'"), "600");
  // the newest 499 old rows and the new one
  EXPECT_EQ(scalar(w, "SELECT MIN(id) FROM checks WHERE monitor_id='a'"), std::to_string(1 + 2 * 101));
}

TEST(MonitorRecord, AMuteOfTwoDaysHoldsBackRecoveryForTwoDaysAndNoLonger) {
  auto fake = std::make_shared<FakeNotifier>();
  Env e(fake, std::make_shared<monitor::NoExplainer>());
  auto w = writer_conn();
  insert_monitor(
      w, {.id = "m", .spec = R"({"command":"true"})", .notify = R"({"alias":"x","extra":[1]})", .state = "bad"});
  // The outage counts as already reported, so a passing check is a recovery that would normally be
  // sent.
  sql(w, "UPDATE monitors SET last_notified_state='bad'");
  auto now = e.env.clock();
  ASSERT_TRUE(monitor::monitor_mute_at("m", 48, now));
  auto stored = core::parse_ordered_json(scalar(w, "SELECT notify FROM monitors"));
  ASSERT_TRUE(stored);
  std::vector<std::string> keys;
  for (auto& [k, v] : stored->items()) keys.push_back(k);
  // Known fields are written in a fixed order, and a field the program does not know is kept after
  // them.
  EXPECT_EQ(keys, (std::vector<std::string>{"quiet", "consecutive", "alias", "mode", "dm_id", "muted_until", "extra"}));

  // One hour before the mute ends, the state still changes to ok, but nothing enters the inbox.
  e.clock.advance(std::chrono::hours(47));
  sql(w, "UPDATE monitors SET next_run_at=0");
  e.pass();
  EXPECT_EQ(scalar(w, "SELECT state FROM monitors"), "ok");
  EXPECT_EQ(scalar(w, "SELECT COUNT(*) FROM notifications"), "0");

  // Now 49 hours have passed. The state was ok before this check too, so the recovery goes out
  // because the last notified state is still bad.
  e.clock.advance(std::chrono::hours(2));
  sql(w, "UPDATE monitors SET next_run_at=0");
  e.pass();
  EXPECT_EQ(column(w, "SELECT state FROM notifications"), (std::vector<std::string>{"ok"}));
}

TEST(MonitorRecord, MuteLeavesAnUnparsableSpecByteForByte) {
  auto opened = monitor::open_monitor_db();
  ASSERT_TRUE(opened);
  auto w = writer_conn();
  // This spec reads as an empty object, so writing the whole monitor back would destroy the text.
  // Muting must leave the column alone.
  insert_monitor(w, {.id = "raw", .spec = "{not json: 'kept'"});
  ASSERT_TRUE(monitor::cmd_monitor_mute("raw", std::nullopt));
  EXPECT_EQ(scalar(w, "SELECT spec FROM monitors"), "{not json: 'kept'");
}

TEST(MonitorRecord, QuietWindows) {
  // Quiet windows are in local time. A tm_isdst of -1 lets mktime work out daylight saving, and
  // the year counts from 1900, so 126 is 2026.
  auto at = [](int h, int m) {
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = h, tm.tm_min = m, tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  struct Case {
    const char* quiet;
    int h, m;
    bool want;
  };
  // A window whose end is earlier than its start runs over midnight: 23:30 and 6:59 are inside
  // 22:00-07:00, and 7:00 is outside because the end is excluded. Equal ends make an empty window,
  // not a whole day. Text that cannot be read as two times is never quiet, while spaces around the
  // times are allowed.
  const Case cases[] = {{"22:00-07:00", 23, 30, true},   {"22:00-07:00", 6, 59, true}, {"22:00-07:00", 7, 0, false},
                        {"09:00-09:00", 9, 0, false},    {"0900", 9, 0, false},        {"aa:00-07:00", 3, 0, false},
                        {" 13:05 - 21:05 ", 14, 0, true}};
  for (const auto& c : cases) {
    monitor::Notify n;
    n.quiet = c.quiet;
    EXPECT_EQ(monitor::quiet_now(n, at(c.h, c.m)), c.want) << c.quiet << " at " << c.h << ":" << c.m;
  }
}

}  // namespace
}  // namespace ostrel::test
