// Tickets end to end: the stand-in daemon with our tickets tool server behind `::mcp`, a
// full worker `writer`, the companion fake receiving the outcome, and the ticket loop with
// the ports the program builds. Every wait is for a state, a row or a record line.
#include "agent_link/agent_link_fixture.h"
#include "tickets/commands.h"
#include "tickets/runtime.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

#include "core/process.h"
#include "sessions/sessions.h"

namespace ostrel::test {
namespace {

using namespace tickets;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The companion is started with this token and the identity file holds the same one, so posts made
// with the identity are accepted.
constexpr const char* kToken = "bot-token-0001";

// The hook may be called from the ticket loop's thread while the test reads, so the list is
// touched only under the mutex.
struct HookRecord {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> changes;
};
HookRecord& hook_record() {
  // A static outlives each test's fixture, so the installed hook needs no captures and cannot
  // refer to a fixture that is gone.
  static HookRecord r;
  return r;
}

// SetUp leaves the daemon and the loop stopped; a test calls start() and start_loop() itself, in
// the order it wants to examine. Tickets are created through the daemon, and their progress is
// then read from tickets.db, from the hook record and from the companion's file.
class TicketRuns : public AgentLinkTest {
 protected:
  void SetUp() override {
    AgentLinkTest::SetUp();
    fs::path root = core::data_root();
    fs::path node = build_dir() / "runtime" / "node" / "linux" / "node";
    fs::path script = build_dir() / "runtime" / "ostrel-tickets" / "mcp-server.js";
    // Both come from the build tree. Without them the daemon could not launch the tool server, and
    // the tests would fail much later, in a wait.
    ASSERT_TRUE(fs::exists(node) && fs::exists(script));
    // The daemon reads this at start(), so it has to be written before. `ostrel` gets both tool
    // servers and creates the tickets; `writer` shares a peer group with it and has no tool server
    // of its own. The database and loop.json paths are the program's, so the tool server and the
    // loop meet in the same files.
    write_text(
        daemon_config_dir() / "config.toml",
        "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n"
        "[mcp]\nenabled = true\n\n"
        "[[mcp.servers]]\nname = \"tickets\"\ntransport = \"stdio\"\ncommand = \"" +
            node.string() +
            "\"\n"
            "args = [\"" +
            script.string() + "\", \"--db\", \"" + (root / "superagent" / "tickets.db").string() +
            "\", \"--loop\", \"" + (root / "superagent" / "loop.json").string() +
            "\", \"--agent\", \"ostrel\", \"--version\", \"2.0.3\"]\n\n"
            "[[mcp.servers]]\nname = \"monitors\"\ntransport = \"stdio\"\ncommand = \"" +
            node.string() +
            "\"\n"
            "args = [\"" +
            (build_dir() / "runtime" / "ostrel-monitors" / "mcp-server.js").string() + "\", \"--db\", \"" +
            (root / "superagent" / "monitors.db").string() +
            "\", \"--version\", \"2.0.3\"]\n\n"
            "[mcp_bundles.ostrel-tickets]\nservers = [\"tickets\"]\n\n"
            "[mcp_bundles.ostrel-monitors]\nservers = [\"monitors\"]\n\n"
            "[agents.ostrel]\nchannels = [\"cli\"]\nrisk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n"
            "mcp_bundles = [\"ostrel-tickets\", \"ostrel-monitors\"]\n\n"
            "[agents.writer]\nchannels = [\"cli\"]\nrisk_profile = \"worker\"\nmodel_provider = \"minimax.ostrel\"\n\n"
            "[peer_groups.hub_writer]\nchannel = \"cli\"\nagents = [\"ostrel\", \"writer\"]\n\n"
            "[risk_profiles.ostrel]\nlevel = \"full\"\n\n"
            "[risk_profiles.worker]\nlevel = \"full\"\nblock_high_risk_commands = false\n\n"
            "[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-test-123456\"\n");
    // The companion must run before the identity is written, because the identity contains the
    // port it chose.
    start_companion();
    write_identity(true);
    {
      // The record lives as long as the process, so changes from the previous test are dropped.
      std::lock_guard lock(hook_record().mutex);
      hook_record().changes.clear();
    }
    install_ticket_hook([](const std::string& id, const std::string& state) {
      std::lock_guard lock(hook_record().mutex);
      hook_record().changes.emplace_back(id, state);
    });
  }
  void TearDown() override {
    // A failed run under load leaves no other trace of what the daemon was told.
    if (HasFailure()) {
      std::ifstream in(record_path());
      for (std::string line; std::getline(in, line);) {
        // Only socket and tool server lines are shown, each cut to 400 characters, to keep the
        // output readable.
        if (line.find("\"ws-") != std::string::npos || line.find("\"mcp-") != std::string::npos) {
          std::cerr << "stand-in: " << line.substr(0, 400) << "\n";
        }
      }
      std::cerr << captured_log().all() << "\n";
    }
    // The loop stops first: it is what calls the hook and posts to the companion, so both must
    // still be there until it has ended.
    stop_ticket_loop();
    install_ticket_hook(nullptr);
    companion_.reset();
    AgentLinkTest::TearDown();
  }

  void start_companion() {
    fs::path port_file = test_root() / "companion.port";
    core::SpawnSpec spec;
    spec.argv = {(build_dir() / "stand-ins" / "companion" / "companion-standin").string(),
                 "--port-file",
                 port_file.string(),
                 "--record",
                 record_file().string(),
                 "--token",
                 kToken};
    spec.out = core::Stdio::null();
    auto child = core::spawn(spec);
    ASSERT_TRUE(child) << child.error().text();
    companion_.emplace(std::move(*child));
    // The companion picks its own port and writes it to this file; the file's appearance is the
    // sign that it can be used.
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }, std::chrono::seconds(20)));
    std::ifstream(port_file) >> companion_port_;
  }
  fs::path record_file() const { return test_root() / "companion.jsonl"; }
  void write_identity(bool with_dm) {
    core::Json entry = {
        {"api_url", fmt::format("http://127.0.0.1:{}/", companion_port_)}, {"token", kToken}, {"bot_id", "100001033"}};
    // Without dm_id there is no direct message to post to, and the outcome takes the way through
    // the requester's session.
    if (with_dm) entry["dm_id"] = "DM-OSTREL";
    write_text(core::data_root() / "bot-identity.json", core::Json{{"ostrel", entry}}.dump());
  }
  std::vector<core::Json> posts() const {
    std::vector<core::Json> out;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) {
      // A line that does not parse is skipped, such as a last line still being written. Callers
      // poll, so it is picked up on a later read.
      if (auto j = core::parse_json(line)) out.push_back(*j);
    }
    return out;
  }

  void start_loop() {
    auto options = ticket_service_options(core::data_root(), agent_link::AgentLinks::process());
    ASSERT_TRUE(options) << options.error();
    // The options are those of the program except for a shorter tick, so that the waits pass
    // quickly.
    options->tick = std::chrono::milliseconds(100);
    auto loop = start_ticket_loop(std::move(*options));
    ASSERT_TRUE(loop) << loop.error();
  }

  // An `ostrel` turn that creates a ticket through the tickets tool server.
  void create_ticket(const std::string& title, const std::string& task, const core::Json& acceptance,
                     const std::string& key) {
    core::Json args = {{"title", title}, {"task_text", task}, {"idempotency_key", key}, {"acceptance", acceptance}};
    // The turn needs a connected session first; its id, boss-1, belongs to the requester's side.
    auto connected = page_call("bq_connect", core::Json{{"agent", "ostrel"}, {"sessionId", "boss-1"}});
    ASSERT_TRUE(connected.ok) << connected.value;
    // Success means the message was taken, not that the ticket exists. Callers follow up with
    // wait_state, which polls until the row appears.
    auto sent = page_call("bq_send",
                          core::Json{{"agent", "ostrel"}, {"content", "::mcp tickets__ticket_create " + args.dump()}});
    ASSERT_TRUE(sent.ok) << sent.value;
  }
  // The store is opened afresh on each call, and a failed open, a failed read and a missing title
  // all give nullopt. That suits polling, where each of them just means not yet.
  std::optional<Ticket> ticket_titled(const std::string& title) {
    auto store = Store::open(core::data_root());
    if (!store) return std::nullopt;
    auto all = list_recent_tickets(*store, 100);
    if (!all) return std::nullopt;
    for (auto& t : *all) {
      if (t.title == title) return t;
    }
    return std::nullopt;
  }
  // Waits until the ticket of that title is in `state`.
  // `at_attempt`: a failed run is first written failed and then queued again, so a state
  // seen between the two is not yet the ticket's last word.
  Ticket wait_state(const std::string& title, const std::string& state,
                    std::chrono::seconds limit = std::chrono::seconds(60),
                    std::optional<int> at_attempt = std::nullopt) {
    std::optional<Ticket> seen;
    eventually(
        [&] {
          seen = ticket_titled(title);
          // With a dropped connection the state may read failed at attempt 1, then queued, then
          // failed at attempt 2. Asking for attempt 2 skips the first of these.
          return seen && seen->state == state && (!at_attempt || seen->attempt == *at_attempt);
        },
        limit);
    // What counts is the last ticket seen, so a failure message shows where it got stuck and its
    // last error.
    EXPECT_TRUE(seen && seen->state == state)
        << title << ": " << (seen ? seen->state + " " + seen->last_error.value_or("") : "none");
    // With no ticket found an empty one is returned, so the caller's later checks fail in the
    // ordinary way instead of reading through an empty optional.
    return seen.value_or(Ticket{});
  }
  std::vector<std::string> states_announced(const std::string& id) {
    std::lock_guard lock(hook_record().mutex);
    std::vector<std::string> out;
    for (const auto& [i, s] : hook_record().changes) {
      // Repeats in a row are folded: running, running, verifying becomes running, verifying. A
      // state that returns after another one is kept.
      if (i == id && (out.empty() || out.back() != s)) out.push_back(s);
    }
    return out;
  }

  std::optional<core::Child> companion_;
  int companion_port_ = 0;
};

// The first check wants the file to exist, the second wants it not empty: test -s exits with 0
// only for a file larger than zero bytes.
const core::Json kWriteChecks = core::Json::parse(
    R"([{"kind":"file_exists","arg":"out/a.txt"},{"kind":"exit_code","program":"/bin/sh","args":["-c","test -s out/a.txt"]}])");

TEST_F(TicketRuns, ACreatedTicketRunsIsVerifiedAndReachesTheUsersDirectMessage) {
  start();
  start_loop();
  // The task writes exactly the file that both checks look for, so verification can pass.
  create_ticket("写 a", "::write out/a.txt hi", kWriteChecks, "k-ready");
  Ticket t = wait_state("写 a", "ready");
  EXPECT_EQ(t.assignee, "writer");
  auto store = *Store::open(core::data_root());
  // Each of the two acceptance conditions leaves a check row.
  EXPECT_EQ(list_ticket_checks(store, t.id)->size(), 2u);
  ASSERT_TRUE(eventually([&] { return !posts().empty(); }, std::chrono::seconds(30)));
  auto got = posts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["channel_id"], "DM-OSTREL");
  EXPECT_THAT(got[0]["content"].get<std::string>(), StartsWith("【工单完成】写 a"));
  // The record carries a hash in this field, so the token itself must not show up there.
  EXPECT_NE(got[0]["token_sha256"], kToken);
  // The comparison ignores order and further states; it just asks that the hook reported these
  // three.
  EXPECT_THAT(states_announced(t.id), ::testing::IsSupersetOf({"running", "verifying", "ready"}));

  // The heartbeat advances with the cycles.
  auto ticks = [] {
    std::ifstream in(core::data_root() / "superagent" / "loop.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = core::parse_json(text);
    // A missing, half-written or tickless file reads as 0, so the polling below simply tries
    // again.
    return j && j->contains("ticks") ? (*j)["ticks"].get<std::uint64_t>() : 0;
  };
  auto before = ticks();
  // At least two more cycles must pass: with 5 before, 7 is the first value that will do.
  EXPECT_TRUE(eventually([&] { return ticks() > before + 1; }, std::chrono::seconds(20)));
}

TEST_F(TicketRuns, BlockedApprovalAndDeniedVariants) {
  start();
  start_loop();
  create_ticket("卡住", "::blocked 缺素材", core::Json::array(), "k-blocked");
  create_ticket("要批准", "::approval file_write path: /etc/x", core::Json::array(), "k-approval");
  // The turn is refused the command and then also says it is blocked. The refusal has to win, so
  // the ticket ends as failed and not as waiting.
  create_ticket("删根", "::approval shell command: rm -rf /\n::blocked 被拒", core::Json::array(), "k-denied");
  create_ticket("断线", "::close", core::Json::array(), "k-close");
  EXPECT_EQ(wait_state("卡住", "waiting").state, "waiting");
  auto approval = wait_state("要批准", "failed");
  // A file write outside the workspace waits for a person's approval and gets approval_required,
  // while the shell command in the next ticket is turned down as command_denied.
  EXPECT_EQ(approval.last_error_code, "approval_required");
  auto denied = wait_state("删根", "failed");
  EXPECT_EQ(denied.last_error_code, "command_denied");
  // A dropped socket is retried once, then the ticket fails.
  auto closed = wait_state("断线", "failed", std::chrono::seconds(60), 2);
  EXPECT_EQ(closed.last_error_code, "disconnected");
  // The second attempt was really used, so the failure is not the one recorded before the retry.
  EXPECT_EQ(closed.attempt, 2);
  // Four tickets, four outcomes: the posts can trail the state changes, so their number is waited
  // for before the headings are compared.
  ASSERT_TRUE(eventually([&] { return posts().size() >= 4; }, std::chrono::seconds(30)));
  auto posted = [&](const std::string& head) {
    for (const auto& p : posts()) {
      if (p.value("content", "").starts_with(head)) return true;
    }
    return false;
  };
  EXPECT_TRUE(posted("【工单卡住】卡住"));
  EXPECT_TRUE(posted("【需要你批准】要批准"));
  EXPECT_TRUE(posted("【工单失败】删根"));
}

TEST_F(TicketRuns, WithoutADirectMessageTheOutcomeGoesIntoTheRequestersSession) {
  // This overwrites the identity from SetUp and must come before the loop starts and the ticket
  // finishes.
  write_identity(false);
  start();
  start_loop();
  create_ticket("转达", "::write out/a.txt hi", kWriteChecks, "k-relay");
  Ticket t = wait_state("转达", "ready");
  // The session that created the ticket is stored with it; without it there would be nowhere to
  // relay the outcome.
  ASSERT_TRUE(t.source_session);
  auto at = brindlex::Daemon::process().endpoint();
  ASSERT_TRUE(at && at->token);
  bool relayed = eventually(
      [&] {
        const brindlex::GatewayEndpoint& ep = *at;
        auto m = core::runtime().block_on(sessions::fetch_session_messages(*t.source_session, ep));
        // A failed fetch counts as not yet and is tried again until the time limit.
        if (!m) return false;
        for (const auto& msg : m->messages) {
          // The search is for the sentence that marks a relayed message, because the session also
          // contains the turn that created the ticket.
          if (msg.content.find("这句是系统转达") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(relayed);
  // The outcome takes one way, not both: nothing may have reached the companion.
  EXPECT_TRUE(posts().empty());
}

TEST_F(TicketRuns, ForceCancelAbortsTheTurnAndFreesTheWorker) {
  start();
  start_loop();
  create_ticket("睡", "::sleep 30000", core::Json::array(), "k-sleep");
  Ticket sleeping = wait_state("睡", "running");
  create_ticket("下一张", "::write out/a.txt hi", kWriteChecks, "k-next");
  // The only worker is busy with the first ticket, so the second has to stay queued. This makes
  // its later success proof that the worker was freed.
  wait_state("下一张", "queued");
  auto answer = page_call("ticket_force_cancel", core::Json{{"id", sleeping.id}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The answer names the state before the cancel. A null warning means that the running turn could
  // be interrupted.
  EXPECT_EQ(answer.value, (core::Json{{"from", "running"}, {"warning", nullptr}}));
  EXPECT_EQ(wait_state("睡", "cancelled").state, "cancelled");
  // A run's session id is made of ticket_, the ticket id, _a and the attempt, so the first attempt
  // ends in _a1.
  std::string abort_path = "POST /api/sessions/ticket_" + sleeping.id + "_a1/abort";
  auto paths = http_paths();
  // One open run must lead to one abort request, without repeats.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), abort_path), 1);
  Ticket next = wait_state("下一张", "ready");
  EXPECT_EQ(next.assignee, "writer");
}

// The monitors tool server behind the same door: an agent turn creates a monitor row.
TEST_F(TicketRuns, AnAgentTurnCreatesAMonitorThroughTheMonitorsServer) {
  // No ticket loop is started, since the monitor row is written by the tool server alone.
  start();
  auto connected = page_call("bq_connect", core::Json{{"agent", "ostrel"}, {"sessionId", "boss-2"}});
  ASSERT_TRUE(connected.ok) << connected.value;
  core::Json args = {
      {"name", "站点"}, {"kind", "http"}, {"interval_secs", 60}, {"spec", {{"url", "http://127.0.0.1:9/"}}}};
  ASSERT_TRUE(page_call("bq_send",
                        core::Json{{"agent", "ostrel"}, {"content", "::mcp monitors__create_monitor " + args.dump()}})
                  .ok);
  fs::path db_file = core::data_root() / "superagent" / "monitors.db";
  std::string name;
  EXPECT_TRUE(eventually(
      [&] {
        // Opening creates a missing file, so without this check the poll itself could make an
        // empty monitors.db ahead of the server.
        if (!fs::exists(db_file)) return false;
        auto db = core::SqliteDb::open(db_file);
        if (!db) return false;
        auto st = db->prepare("SELECT name FROM monitors");
        // The file can exist before its table does; the statement then fails to prepare and the
        // poll goes on.
        if (!st) return false;
        auto row = st->step();
        if (!row || !*row) return false;
        name = st->column_text(0);
        return true;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(name, "站点");
}

TEST_F(TicketRuns, AStoppedLoopRequeuesItsRunAtTheNextStart) {
  start();
  start_loop();
  create_ticket("重启", "::sleep 30000", core::Json::array(), "k-restart");
  Ticket t = wait_state("重启", "running");
  auto stopped_at = std::chrono::steady_clock::now();
  stop_ticket_loop();
  // The worker's turn is still sleeping, so stopping must not wait for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(6));
  // Stopping leaves the row as it is. Sorting out the interrupted run is the work of the next
  // start.
  EXPECT_EQ(ticket_titled("重启")->state, "running");
  start_loop();
  // Requeued at the start (attempt given back), then taken again by the new loop.
  auto store = *Store::open(core::data_root());
  bool recovered = eventually(
      [&] {
        auto events = list_ticket_events(store, t.id);
        if (!events) return false;
        for (const auto& e : *events) {
          // The recovered flag sets this event apart from the failure of a run that ended by
          // itself.
          if (e.kind == "failed" && e.detail.value("recovered", false)) return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(recovered);
  // The count goes from 1 to 0 at the requeue and back to 1 when the new loop takes the ticket.
  // Without giving the attempt back it would be 2 here.
  EXPECT_EQ(wait_state("重启", "running").attempt, 1);
}

// A ticket left queued across a restart of the program: the loop starts before the daemon
// is back, and the ticket waits for it instead of spending an attempt on a run that could
// not reach it.
TEST_F(TicketRuns, AQueuedTicketWaitsForTheDaemonAtStartAndRuns) {
  start();
  // The daemon is needed to create the ticket, but with no loop running nothing takes it, so it is
  // sure to be queued.
  create_ticket("等网关", "::write out/a.txt hi", kWriteChecks, "k-wait");
  Ticket queued = wait_state("等网关", "queued");
  ASSERT_TRUE(brindlex::Daemon::process().stop());
  // The loop must find no endpoint from its first cycle on; otherwise it could dispatch the ticket
  // before the checks.
  ASSERT_FALSE(brindlex::Daemon::process().endpoint());
  start_loop();
  auto ticks = [] {
    std::ifstream in(core::data_root() / "superagent" / "loop.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto j = core::parse_json(text);
    return j && j->contains("ticks") ? (*j)["ticks"].get<std::uint64_t>() : 0;
  };
  // Several full cycles have to pass first, since an untouched ticket proves nothing before the
  // loop has had a chance to take it.
  ASSERT_TRUE(eventually([&] { return ticks() >= 3; }, std::chrono::seconds(30)));
  auto held = ticket_titled("等网关");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->state, "queued");
  EXPECT_EQ(held->attempt, 0);
  auto store = *Store::open(core::data_root());
  auto events = list_ticket_events(store, queued.id);
  ASSERT_TRUE(events);
  // The events are searched as well as the row, because a ticket dispatched and then requeued with
  // its attempt given back would look the same in the row.
  for (const auto& e : *events) {
    EXPECT_NE(e.kind, "dispatched") << e.detail.dump();
    EXPECT_NE(e.kind, "failed") << e.detail.dump();
  }
  start();
  Ticket ran = wait_state("等网关", "ready");
  // The first real run is attempt 1, so the cycles spent waiting cost nothing.
  EXPECT_EQ(ran.attempt, 1);
  EXPECT_EQ(ran.assignee, "writer");
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

using namespace tickets;

// The cancel commands without a daemon: what they refuse, and the warning of a force
// cancel whose interruptions could not be asked for.
TEST(TicketCancel, RefusalsAndTheNoGatewayWarning) {
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "q"});
  tool.insert({.id = "run", .state = "running", .attempt = 1});
  tool.insert({.id = "done", .state = "ready"});
  tool.insert({.id = "denied", .state = "failed", .last_error_code = "command_denied"});
  tool.insert({.id = "broke", .state = "failed", .last_error_code = "worker_error"});
  // The ticket has two open runs, attempts 0 and 1, so a force cancel must try to interrupt both
  // sessions.
  tool.exec(
      "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at) VALUES"
      " ('run', 0, 'w', 'ticket_run_a0', 'running', 'x'), ('run', 1, 'w', 'ticket_run_a1', 'running', 'y')");
  struct Case {
    const char* command;
    const char* id;
    const char* error;
  };
  // The plain cancel takes queued and waiting tickets and points out that running ones are not
  // stopped by force. The force cancel refuses finished tickets, and among the failed ones it goes
  // by the error code: worker_error is refused here, command_denied is accepted at the end.
  const Case refusals[] = {
      {"ticket_cancel", "run", "只有排队中/等待核验的工单能取消（现在是 running）；运行中的不做强制终止"},
      {"ticket_cancel", "done", "工单已终止（ready）"},
      {"ticket_cancel", "nope", "工单 nope 不存在"},
      {"ticket_force_cancel", "done", "工单已终止（ready），不能再中止"},
      {"ticket_force_cancel", "broke", "工单已终止（failed），不能再中止"},
      {"ticket_force_cancel", "nope", "工单 nope 不存在"},
  };
  for (const auto& c : refusals) {
    auto r = page_call(c.command, core::Json{{"id", c.id}});
    EXPECT_FALSE(r.ok) << c.command << " " << c.id;
    EXPECT_EQ(r.value, c.error) << c.command << " " << c.id;
  }
  auto store = *Store::open(core::data_root());
  // A refused cancel must not have touched the ticket.
  EXPECT_EQ((**load_ticket(store, "run")).state, "running");

  EXPECT_TRUE(page_call("ticket_cancel", core::Json{{"id", "q"}}).ok);
  auto q_events = *list_ticket_events(store, "q");
  ASSERT_EQ(q_events.size(), 1u);
  EXPECT_EQ(q_events[0].detail, (core::Json{{"reason", "人工取消"}}));

  auto forced = page_call("ticket_force_cancel", core::Json{{"id", "run"}});
  ASSERT_TRUE(forced.ok) << forced.value;
  EXPECT_EQ(forced.value["from"], "running");
  // The warning lists each session that could not be interrupted, with the reason in brackets. The
  // cancel itself succeeds all the same, so the caller learns that the worker may still be
  // running.
  EXPECT_EQ(
      forced.value["warning"],
      "打断工人那一轮没成功：ticket_run_a0（no_gateway）、ticket_run_a1（no_gateway）；工人可能还在跑，这一轮的产物可能不完整");
  auto runs = *list_ticket_runs(store, "run");
  // Both runs are closed with the user's reason, even though neither interruption got through.
  for (const auto& r : runs) {
    EXPECT_EQ(r.state, "cancelled");
    EXPECT_EQ(r.error, "用户强制中止");
  }
  auto events = *list_ticket_events(store, "run");
  // The cancel is recorded first and the failed interruptions after it, in a single event with one
  // entry per run.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].detail, (core::Json{{"force", true}, {"from", "running"}, {"reason", "用户强制中止"}}));
  EXPECT_EQ(events[1].kind, "cancel_abort_failed");
  EXPECT_EQ(events[1].detail["failures"].size(), 2u);

  auto again = page_call("ticket_force_cancel", core::Json{{"id", "denied"}});
  ASSERT_TRUE(again.ok) << again.value;
  // This ticket has no open run, so there is nothing to interrupt and no warning, even without a
  // daemon.
  EXPECT_EQ(again.value, (core::Json{{"from", "failed"}, {"warning", nullptr}}));
}

}  // namespace
}  // namespace ostrel::test
