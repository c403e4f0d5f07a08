// Dispatch on a real tickets.db with a scripted run port on a single-threaded runtime,
// as the ticket loop runs it: which ticket goes to which worker, the pins, the claim
// under a held write lock, the recording of each outcome and the slot given back once.
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "tickets/dispatcher.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>

#include <future>
#include <thread>

namespace ostrel::test {
namespace {

using core::Json;
using namespace tickets;
namespace asio = core::asio;

// Four agents, of which only w1 and w2 can be given work: reader names no risk profile and is
// refused as a pin below, and ostrel is refused as the dispatcher itself although its profile is
// the same as theirs. Several tests count on there being exactly two workers.
constexpr const char* kConfig = R"(
[agents.w1]
risk_profile = "open"
[agents.w2]
risk_profile = "open"
[agents.ostrel]
risk_profile = "open"
[agents.reader]
[risk_profiles.open]
level = "full"
block_high_risk_commands = false
)";

// A run that waits until the test gives it its outcome.
struct ScriptedRuns {
  // Not owned. SetUp points it at the fixture's io before any run can start.
  asio::io_context* io = nullptr;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> gates;
  std::map<std::string, RunOutcome> outcomes;
  std::vector<std::string> started;

  // Notes the start as "ticket@worker", parks on a timer and returns what finish() stored for the
  // ticket. If it is woken with no stored outcome, at() throws std::out_of_range instead of making
  // up a result.
  core::Task<RunOutcome> run(Ticket ticket, std::string worker) {
    started.push_back(ticket.id + "@" + worker);
    // The expiry is the far end of the clock, so only a cancel wakes the wait.
    auto gate = std::make_shared<asio::steady_timer>(*io, Clock::time_point::max());
    // Registered before the wait starts, because finish() finds the run through this map. A second
    // attempt of the same ticket replaces the gate of the first.
    gates[ticket.id] = gate;
    boost::system::error_code ec;
    // Cancelling a timer completes its wait with operation_aborted. The redirect puts that into
    // ec, so the wake-up is not thrown as an exception.
    co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return outcomes.at(ticket.id);
  }
  // Needs a run that has already started, since gates.at() throws for an unknown ticket. The
  // outcome is stored before the cancel so that the woken run finds it. The cancel only queues the
  // handler, so the run goes on at the next settle() or drive().
  void finish(const std::string& id, RunOutcome outcome) {
    outcomes.insert_or_assign(id, std::move(outcome));
    gates.at(id)->cancel();
  }
};

// The requester's channels, answering as the test scripts them.
struct FakeRelay : OutcomeRelay {
  std::vector<std::expected<DirectDelivery, RelayFailure>> direct;  // one per call; Sent when run out
  std::vector<std::expected<void, RelayFailure>> session;           // one per call; success when run out
  std::vector<std::string> calls;
  core::Task<std::expected<DirectDelivery, RelayFailure>> relay_direct(const Ticket& t) override {
    calls.push_back("dm:" + t.id);
    // With nothing scripted the answer is NoIdentity, which sends the relay on to the session. The
    // flaky, closed and stranger cases below leave direct empty and count on this.
    if (direct.empty()) co_return DirectDelivery::NoIdentity;
    auto r = direct.front();
    direct.erase(direct.begin());
    co_return r;
  }
  // The prefix is the only difference from relay_to_session_after_dm. Both take their answers from
  // the same session queue, and the prefix lets a test tell which of the two was called.
  core::Task<std::expected<void, RelayFailure>> relay_to_session(const Ticket& t) override {
    co_return next_session("session:" + t.id);
  }
  core::Task<std::expected<void, RelayFailure>> relay_to_session_after_dm(const Ticket& t) override {
    co_return next_session("after_dm:" + t.id);
  }
  // The call is logged before the script is looked at, so it shows up in calls whether it succeeds
  // or fails.
  std::expected<void, RelayFailure> next_session(std::string call) {
    calls.push_back(std::move(call));
    if (session.empty()) return {};
    auto r = session.front();
    session.erase(session.begin());
    return r;
  }
};

// Gives the same state for whichever session is asked about, so a test sets state and running just
// before each check. An abort always succeeds and leaves the session id in aborted.
struct FakeProbe : SessionProbePort {
  std::expected<SessionActivity, ProbeError> state = SessionActivity::Running;
  std::expected<RunningSessions, ProbeError> running = RunningSessions{};
  std::vector<std::string> aborted;
  core::Task<std::expected<SessionActivity, ProbeError>> probe_session_state(std::string) override { co_return state; }
  core::Task<std::expected<RunningSessions, ProbeError>> list_running_sessions() override { co_return running; }
  core::Task<std::expected<void, ProbeError>> abort_zombie_session(std::string id) override {
    aborted.push_back(id);
    co_return std::expected<void, ProbeError>{};
  }
};

// Holds a real database, the dispatcher context and a scripted run port, all turned by one
// io_context on the test's thread. Nothing moves between calls to drive() and settle(), so a test
// can look at the state between two steps.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(core::data_root() / "config" / "config.toml", kConfig);
    ctx = std::make_shared<DispatcherContext>();
    ctx->config_dir = core::data_root() / "config";
    // High enough that the limit per worker is the one that decides in these tests, even where
    // per_worker is raised to 5 for two workers.
    ctx->config.max_inflight = 10;
    // The dispatcher has its own store, while tool below writes through a separate connection to
    // the same database. The write lock test needs the two to be apart.
    ctx->store = std::make_shared<Store>(open_store());
    ctx->profiles = std::make_shared<WorkerProfiles>(ctx->config_dir);
    runs.io = &io;
    // Takes the place of a real worker session. The ticket and the worker name are moved into the
    // coroutine, so they live as long as the run does.
    ctx->run_port = [this](Ticket t, std::string w) { return runs.run(std::move(t), std::move(w)); };
    tool.emplace(ToolServer::at_home());
  }

  // Runs one dispatcher coroutine to its end on the test's thread and returns its result. An
  // exception thrown by the task comes out of future.get().
  template <typename T>
  T drive(core::Task<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and run_one_for would return at once
    // without a restart.
    io.restart();
    // Turns the runtime until the task is done; its timers need real turns.
    auto limit = Clock::now() + std::chrono::seconds(90);
    // The future is polled without waiting, because blocking on it would stop the very thread that
    // has to run the task. Each turn waits at most 50 ms, so the time limit is looked at
    // regularly.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < limit) {
      io.run_one_for(std::chrono::milliseconds(50));
    }
    // The pass may finish before the runs it spawned have taken their first step. This lets them
    // reach their gate, so started and gates are filled in when drive() returns.
    settle();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return future.get();
  }
  // Runs every handler that is ready, until none is left.
  void settle() {
    // poll() runs only what is ready and never waits for a timer, so runs parked on their gates do
    // not keep the loop going.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  // One dispatch pass, returning how many tickets it started. An error fails the test with its
  // text and counts as 0, so the caller's own expectation still gets a number.
  std::size_t pass() {
    auto started = drive(dispatch_queued_tickets(ctx));
    EXPECT_TRUE(started) << (started ? "" : started.error().text());
    return started ? *started : 0;
  }
  // Sorted by id and not by dispatch order, e.g. "free=queued,p1=queued". In SQL '@' joined to a
  // NULL assignee is NULL, which ifnull turns into nothing, so an unassigned ticket has no "@"
  // part.
  std::string states() {
    return tool->text(
        "SELECT group_concat(id || '=' || state || ifnull('@' || assignee, ''), ',') FROM (SELECT * FROM tickets ORDER BY id)");
  }
  // Takes the ledger lock itself, so do not call it from a block that already holds ledger_mutex.
  // A worker not seen before gets an entry of 0 by the lookup.
  std::uint64_t in_flight(const std::string& w) {
    std::lock_guard lock(ctx->ledger_mutex);
    return ctx->ledger.in_flight[w];
  }

  // Declared first and so destroyed last, after the context and the run timers that are tied to
  // it.
  asio::io_context io;
  std::shared_ptr<DispatcherContext> ctx;
  ScriptedRuns runs;
  std::optional<ToolServer> tool;
};

// Three priority 9 tickets are held back by a start time, by spent attempts and by an open
// dependency, so priority alone must not win. Of the rest, the two with priority 5 go first and
// the older one gets w1. a-low could run but finds no slot.
TEST_F(Dispatch, ClaimsByPriorityThenAgeOnlyEligibleTickets) {
  // One hour from now in whole epoch seconds, far enough ahead that a slow test run cannot reach
  // it.
  std::int64_t later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  tool->insert({.id = "a-low", .created_at = "2026-01-01T00:00:00.000Z", .priority = 1});
  tool->insert({.id = "b-high-new", .created_at = "2026-01-03T00:00:00.000Z", .priority = 5});
  tool->insert({.id = "c-high-old", .created_at = "2026-01-02T00:00:00.000Z", .priority = 5});
  tool->insert({.id = "d-later", .priority = 9, .not_before = later});
  tool->insert({.id = "e-spent", .priority = 9, .attempt = 2, .max_attempts = 2});
  tool->insert({.id = "f-waits", .priority = 9, .depends_on = std::string("a-low")});
  EXPECT_EQ(pass(), 2u);  // two workers, one slot each
  EXPECT_EQ(states(),
            "a-low=queued,b-high-new=running@w2,c-high-old=running@w1,d-later=queued,e-spent=queued,f-waits=queued");
  EXPECT_THAT(runs.started, ::testing::ElementsAre("c-high-old@w1", "b-high-new@w2"));
  EXPECT_EQ(in_flight("w1"), 1u);
  // The session id is built from the ticket id and the attempt, so a later attempt gets a session
  // of its own.
  EXPECT_EQ(tool->text("SELECT session_id || ',' || state FROM ticket_runs WHERE ticket_id='c-high-old'"),
            "ticket_c-high-old_a1,running");
  EXPECT_EQ(tool->text("SELECT actor || ',' || detail FROM ticket_events WHERE ticket_id='c-high-old'"),
            R"(worker:w1,{"assignee":"w1","attempt":1})");
  // Nothing eligible and no free worker: nothing changes.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(in_flight("w1"), 1u);
  EXPECT_EQ(in_flight("w2"), 1u);
}

// A dependency that failed or does not exist would block its ticket for good. Such a ticket is
// dispatched all the same and the reason is kept in a dep_widened event, with a null state when
// there is no such ticket. A ready dependency is simply met and writes no event.
TEST_F(Dispatch, DependenciesThatEndedBadlyWidenTheTicket) {
  tool->insert({.id = "dep-failed", .state = "failed"});
  tool->insert({.id = "dep-ready", .state = "ready"});
  tool->insert({.id = "on-failed", .created_at = "2026-01-01T00:00:01.000Z", .depends_on = std::string("dep-failed")});
  tool->insert({.id = "on-missing", .created_at = "2026-01-01T00:00:02.000Z", .depends_on = std::string("nobody")});
  // With one slot each, two workers could take only two of the three tickets in this pass.
  ctx->config.per_worker = 5;
  tool->insert({.id = "on-ready", .created_at = "2026-01-01T00:00:03.000Z", .depends_on = std::string("dep-ready")});
  EXPECT_EQ(pass(), 3u);
  EXPECT_EQ(
      tool->text(
          "SELECT group_concat(ticket_id || ':' || detail, ';') FROM (SELECT * FROM ticket_events WHERE kind='dep_widened' ORDER BY id)"),
      R"(on-failed:{"dep_state":"failed","depends_on":"dep-failed"};on-missing:{"dep_state":null,"depends_on":"nobody"})");
}

// A pin to a worker that is merely busy leaves the ticket queued. A pin that no worker can ever
// meet fails the ticket with a reason, since it would otherwise wait at the head of the queue
// forever.
TEST_F(Dispatch, PinsWaitForTheirWorkerOrFailWithTheReason) {
  // Head pinned to a busy worker: nothing else goes out in this pass.
  {
    std::lock_guard lock(ctx->ledger_mutex);
    // One run is the whole limit here, so w1 is full although no run exists behind the count.
    ctx->ledger.in_flight["w1"] = 1;
  }
  tool->insert({.id = "p1", .created_at = "2026-01-01T00:00:00.000Z", .pinned = std::string("w1")});
  tool->insert({.id = "free", .created_at = "2026-01-02T00:00:00.000Z"});
  // w2 is idle and "free" could go to it, but the older pinned head holds the pass back.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(states(), "free=queued,p1=queued");
  tool->exec("DELETE FROM tickets");

  // w1 still counts as busy from the block above, yet the reasons name it. The list tells who may
  // be given work at all, not who has a slot now.
  const std::string workers = "w1、w2";
  struct Case {
    std::string pin;
    std::string reason;
  };
  // The name is trimmed before it is judged and quoted, so " ostrel " gives the same text as
  // "ostrel". w3 is in no config and reader has no full profile, and both get the same reason. The
  // last pin gets a shorter one without the list of workers.
  const Case cases[] = {
      {"ostrel", "assignee「ostrel」是总管：总管只派单、不接活，不能作为 assignee。当前可派工人：" + workers},
      {" ostrel ", "assignee「ostrel」是总管：总管只派单、不接活，不能作为 assignee。当前可派工人：" + workers},
      {"w3",
       "assignee「w3」不在可派工人名单里（名字写错 / 机器人被删 / 不是 full 档），这张单等不到人来领。当前可派工人：" +
           workers},
      {"reader",
       "assignee「reader」不在可派工人名单里（名字写错 / 机器人被删 / 不是 full 档），这张单等不到人来领。当前可派工人：" +
           workers},
      {"", "指定的工人「」当前不可派，这张单等不到人来领"},
  };
  for (const Case& c : cases) {
    tool->exec("DELETE FROM tickets; DELETE FROM ticket_events");
    tool->insert({.id = "head", .created_at = "2026-01-01T00:00:00.000Z", .pinned = c.pin});
    // Shares the head's impossible pin, so it must fail in the same pass and with the same words,
    // not one pass later.
    tool->insert({.id = "same-pin", .created_at = "2026-01-05T00:00:00.000Z", .pinned = c.pin});
    EXPECT_EQ(pass(), 0u) << c.pin;
    EXPECT_EQ(tool->text("SELECT group_concat(state || ',' || last_error_code || ',' || last_error, ';') FROM tickets"),
              "failed,assignee_unavailable," + c.reason + ";failed,assignee_unavailable," + c.reason)
        << c.pin;
  }
}

// The 1001 newer rows make sure the failing of a pinned head does not depend on the ticket being
// among the latest thousand.
TEST_F(Dispatch, APinnedHeadOlderThanAThousandTicketsStillFails) {
  tool->insert(
      {.id = "old-pinned", .created_at = "2025-01-01T00:00:00.000Z", .priority = 99, .pinned = std::string("gone")});
  // One transaction around the inserts saves a commit for each of the 1001 rows.
  tool->exec("BEGIN");
  for (int i = 0; i < 1001; ++i)
    tool->insert({.id = fmt::format("r{:04}", i), .state = "ready", .created_at = "2026-02-01T00:00:00.000Z"});
  tool->exec("COMMIT");
  tool->insert({.id = "next", .created_at = "2026-03-01T00:00:00.000Z"});
  // Failing the head uses up this pass: "next" could run and both workers are free, but it is
  // started only by the following pass.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='old-pinned'"), "failed");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='next'"), "running");
}

TEST_F(Dispatch, SecondAttemptSessionAndRequesterSessionStamp) {
  std::map<std::string, std::optional<std::string>> sessions{{"boss", std::string("gw_abc")}};
  int lookups = 0;
  // The map and the counter are held by reference, so a new value for "boss" counts from the next
  // pass on, and lookups shows how often the dispatcher really asked.
  ctx->session_lookup = [&](std::string requester) -> core::Task<std::optional<std::string>> {
    ++lookups;
    co_return sessions[requester];
  };
  ctx->config.per_worker = 5;
  tool->insert({.id = "again", .created_at = "2026-01-01T00:00:00.000Z", .attempt = 1});
  EXPECT_EQ(pass(), 1u);
  // One attempt is already used up, so this run is the second and both the session id and the
  // event say 2.
  EXPECT_EQ(tool->text("SELECT session_id FROM ticket_runs WHERE ticket_id='again'"), "ticket_again_a2");
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='dispatched'"), R"({"assignee":"w1","attempt":2})");
  EXPECT_EQ(tool->text("SELECT source_session FROM tickets WHERE id='again'"), "gw_abc");
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='source_session_stamped'"),
            R"({"session":"gw_abc"})");

  // This session belongs to a ticket's own run, even behind a doubled gw_ prefix. It must not be
  // stamped as the requester's, because the outcome would then be reported into a worker's
  // session.
  sessions["boss"] = std::string("gw_gw_ticket_t9_a1");
  tool->insert({.id = "own-ticket-session", .created_at = "2026-01-02T00:00:00.000Z"});
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(tool->text("SELECT ifnull(source_session, 'none') FROM tickets WHERE id='own-ticket-session'"), "none");
  tool->insert({.id = "blank", .created_at = "2026-01-03T00:00:00.000Z"});
  tool->exec("UPDATE tickets SET source_session='' WHERE id='blank'");
  EXPECT_EQ(pass(), 1u);
  // Only the first two tickets were looked up. The third had its source_session set by hand, and a
  // value that is not NULL is left as it stands.
  EXPECT_EQ(lookups, 2);
}

// The claim has to wait for the lock and then succeed. Giving up at once would report an error
// from the pass and leave the ticket queued.
TEST_F(Dispatch, ClaimWaitsWhileTheToolServerHoldsTheWriteLock) {
  tool->insert({.id = "t"});
  // BEGIN IMMEDIATE takes SQLite's write lock right away, not at the first write.
  tool->exec("BEGIN IMMEDIATE");
  tool->exec("UPDATE tickets SET summary='tool' WHERE id='t'");
  // The commit has to come from a second thread because pass() keeps this one busy. The test
  // leaves tool alone until the join, so the connection is not used from two threads at once.
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tool->exec("COMMIT");
  });
  EXPECT_EQ(pass(), 1u);
  release.join();
  EXPECT_EQ(states(), "t=running@w1");
}

// The ticket id becomes a directory name, so one that climbs out of its parent is refused. That
// happens after a worker was chosen, so the slot and the running entry have to be taken back as
// well.
TEST_F(Dispatch, UnsafeTicketIdFailsTheTicketAndGivesTheSlotBack) {
  tool->insert({.id = "../escape"});
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(tool->text("SELECT last_error_code || ',' || last_error FROM tickets"),
            "attach_failed,工单 id 不能用作目录名：../escape");
  EXPECT_EQ(in_flight("w1"), 0u);
  EXPECT_TRUE(ctx->running.empty());
  // Where "../escape" would end up if it were joined to a directory directly under the workspace.
  EXPECT_FALSE(std::filesystem::exists(core::data_root() / "config" / "agents" / "w1" / "workspace" / "escape"));
}

// Expected rows are written as joined text, with "-" standing for NULL: "verifying,-" is a ticket
// in state verifying with no error code.
struct OutcomeCase {
  const char* name;
  RunOutcome outcome;
  std::int64_t max_attempts;
  const char* ticket;  // state and last_error_code
  const char* run;     // run state and error
  const char* events;  // kinds after "dispatched"
};

// Ready and None both lead to verifying, while Blocked leads to waiting although the run itself is
// done. A denied command outweighs the Blocked status and fails the ticket. A disconnect is queued
// again while attempts remain, and a timeout on the only attempt fails. A missing result fails at
// once, even with an attempt left.
TEST_F(Dispatch, EachOutcomeIsRecordedAndTheSlotGoesBackOnce) {
  const std::vector<OutcomeCase> cases{
      {"done", RunDone{"did it", Json::array(), std::nullopt, RunDone::Status::Ready}, 2, "verifying,-", "done,-",
       "done"},
      {"done none", RunDone{"did it", Json::array(), std::nullopt, RunDone::Status::None}, 2, "verifying,-", "done,-",
       "done"},
      {"blocked", RunDone{"stuck", Json::array(), std::nullopt, RunDone::Status::Blocked}, 2, "waiting,-", "done,-",
       "waiting"},
      {"denied",
       RunDone{"s", Json::array(), Json{{"command", "rm -rf /"}, {"pattern", "rm_root"}}, RunDone::Status::Blocked}, 2,
       "failed,command_denied", "failed,工人想递归删根（`rm -rf /`，命中 rm_root），被拦下；这张单没做完", "failed"},
      {"approval", RunFailed{"not json", "approval_required"}, 2, "failed,approval_required",
       "failed,工具  需要人工批准（）；本版工单不代为批准（D36），也没有在会话  里批准的入口 —— 请换个不需要审批的做法，或人工处理这张单",
       "approval_required,failed"},
      {"disconnected", RunFailed{"lost", "disconnected"}, 2, "queued,disconnected", "failed,lost", "failed,queued"},
      {"timeout last", RunFailed{"slow", "timeout"}, 1, "failed,timeout", "failed,slow", "failed,failed"},
      {"no result", RunFailed{"nothing", "no_result"}, 2, "failed,no_result", "failed,nothing", "failed"},
  };
  int n = 0;
  for (const OutcomeCase& c : cases) {
    std::string id = fmt::format("t{}", n++);
    tool->insert({.id = id, .max_attempts = c.max_attempts});
    // Each case has to start on w1. The last one does so after four failed cases in a row, so not
    // every kind of failure can count towards the streak that benches a worker after three.
    ASSERT_EQ(pass(), 1u) << c.name;
    EXPECT_EQ(in_flight("w1"), 1u) << c.name;
    runs.finish(id, c.outcome);
    settle();
    EXPECT_EQ(in_flight("w1"), 0u) << c.name;
    EXPECT_TRUE(ctx->running.empty()) << c.name;
    EXPECT_EQ(tool->text("SELECT state || ',' || ifnull(last_error_code, '-') FROM tickets WHERE id='" + id + "'"),
              c.ticket)
        << c.name;
    EXPECT_EQ(tool->text("SELECT state || ',' || ifnull(error, '-') FROM ticket_runs WHERE ticket_id='" + id + "'"),
              c.run)
        << c.name;
    EXPECT_EQ(tool->text("SELECT group_concat(kind, ',') FROM (SELECT kind FROM ticket_events WHERE ticket_id='" + id +
                         "' AND kind!='dispatched' ORDER BY id)"),
              c.events)
        << c.name;
    tool->exec("UPDATE tickets SET state='ready' WHERE id='" + id + "'");  // out of the way of the next case
  }
  // "not json" cannot be read as an approval request, so it is kept as raw, resolvable is false
  // and the names in the run's error stay blank. Run 5 is the fifth case, as each case adds one
  // run.
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='approval_required'"),
            R"({"attempt":1,"raw":"not json","resolvable":false,"run":5})");
}

// A cancel and an outcome can both want to give the same slot back. The result of
// cancel_inflight_run tells whether the cancel came first, and the count of w1 must go 2, 1, 0
// without a second step for either ticket.
TEST_F(Dispatch, CancelBeforeOrAfterTheOutcomeLowersTheCountExactlyOnce) {
  ctx->config.per_worker = 5;
  tool->insert({.id = "before", .created_at = "2026-01-01T00:00:00.000Z"});
  tool->insert({.id = "after", .created_at = "2026-01-02T00:00:00.000Z"});
  ASSERT_EQ(pass(), 2u);
  // Both went to w1 while w2 was idle: with room for five, the first worker is filled before the
  // next one is used.
  EXPECT_EQ(in_flight("w1"), 2u);
  // Cancelled while running: the canceller gives the slot back, the run task writes nothing.
  EXPECT_TRUE(cancel_inflight_run(*ctx, "before"));
  settle();
  EXPECT_EQ(in_flight("w1"), 1u);
  EXPECT_EQ(tool->text("SELECT state FROM ticket_runs WHERE ticket_id='before'"), "running");
  // The outcome is in, then a late cancel finds no entry and changes nothing.
  runs.finish("after", RunDone{"ok", Json::array(), std::nullopt, RunDone::Status::Ready});
  settle();
  EXPECT_FALSE(cancel_inflight_run(*ctx, "after"));
  EXPECT_EQ(in_flight("w1"), 0u);
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='after'"), "verifying");
}

// The pins keep the three failures on w1. They are recorded one after another, as each run is
// finished before the next ticket is inserted.
TEST_F(Dispatch, ThreeFailuresInARowBenchTheWorker) {
  ctx->config.per_worker = 5;
  for (int i = 0; i < 3; ++i) {
    std::string id = fmt::format("f{}", i);
    tool->insert(
        {.id = id, .created_at = fmt::format("2026-01-0{}T00:00:00.000Z", i + 1), .pinned = std::string("w1")});
    ASSERT_EQ(pass(), 1u);
    runs.finish(id, RunFailed{"boom", "worker_error"});
    settle();
  }
  {
    std::lock_guard lock(ctx->ledger_mutex);
    EXPECT_EQ(ctx->ledger.failure_streak["w1"], 3u);
    // Four of the five slots or more are free here, so it is the streak and not the load that
    // makes w1 unavailable.
    EXPECT_FALSE(worker_available(ctx->ledger, 5, Clock::now(), "w1"));
    // The clock is read after the last failure, so 1800 s from here is at or past the end of the
    // cool-down.
    EXPECT_TRUE(worker_available(ctx->ledger, 5, Clock::now() + std::chrono::seconds(1800), "w1"));
  }
  tool->insert({.id = "next", .created_at = "2026-02-01T00:00:00.000Z"});
  // No pin this time, so the benched w1 is passed over and w2 takes the ticket.
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(states().find("next=running@w2") != std::string::npos, true);
}

TEST_F(Dispatch, OverdueRunsAreEndedRequeuedAndAnnounced) {
  std::vector<std::string> changed;
  // The hook is global and holds changed by reference, so it has to be removed before this test
  // returns.
  tickets::install_ticket_hook(
      [&](const std::string& id, const std::string& state) { changed.push_back(id + "=" + state); });
  tool->insert({.id = "slow"});
  ASSERT_EQ(pass(), 1u);
  // 70 s later nothing is due; 7200 s later the run is.
  auto shifted = [](std::chrono::seconds by) { return [by] { return Clock::now() + by; }; };
  // Replacing the context's clock makes the run look old without waiting. "slow" was dispatched
  // under the real clock, so the shift is its age.
  ctx->now = shifted(std::chrono::seconds(70));
  EXPECT_EQ(*drive(reap_timed_out_runs(ctx)), 0u);
  ctx->now = shifted(std::chrono::seconds(7200));
  // A second run of the same worker, started just now: its slot must stay taken.
  ctx->config.per_worker = 5;
  // Dispatched under the clock that is already 7200 s ahead, so its own age is about zero when the
  // reap looks at it.
  tool->insert({.id = "fresh", .created_at = "2026-06-01T00:00:00.000Z"});
  ASSERT_EQ(pass(), 1u);
  EXPECT_EQ(in_flight("w1"), 2u);
  // Drops what the dispatches announced, so that only the reap's own change is compared below.
  changed.clear();
  EXPECT_EQ(*drive(reap_timed_out_runs(ctx)), 1u);
  // The reap gives back one slot and does not reset the worker's count, or the slot of "fresh"
  // would be lost with it.
  EXPECT_EQ(in_flight("w1"), 1u);
  EXPECT_EQ(tool->text("SELECT state || ',' || last_error FROM tickets WHERE id='slow'"),
            "queued,超过 7200 秒没有返回，按超时失败并重试");
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='fresh'"), "running");
  // The run stopped when it was told to, so the grace did not have to run out.
  EXPECT_EQ(tool->count("SELECT count(*) FROM ticket_events WHERE kind='reap_grace_expired'"), 0);
  EXPECT_THAT(changed, ::testing::ElementsAre("slow=queued"));

  // A ticket left running by an earlier process, older than the 120-minute window.
  ASSERT_TRUE(cancel_inflight_run(*ctx, "fresh"));
  settle();
  EXPECT_EQ(in_flight("w1"), 0u);
  // Leaves nothing but the two rows inserted next, so the count of 1 can only come from them.
  tool->exec("DELETE FROM ticket_runs; DELETE FROM tickets WHERE id IN ('slow', 'fresh')");
  // There is no running entry behind this row, so only started_at can show its age: 121 minutes is
  // past the window of 120.
  tool->insert({.id = "orphan",
                .state = "running",
                .attempt = 1,
                .started_at = core::format_utc_rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(121))});
  tool->insert({.id = "young",
                .state = "running",
                .attempt = 1,
                .started_at = core::format_utc_rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(100))});
  EXPECT_EQ(*drive(reap_timed_out_runs(ctx)), 1u);
  EXPECT_EQ(tool->text("SELECT state || ',' || last_error FROM tickets WHERE id='orphan'"),
            "queued,running 超过 120 分钟，按超时失败并重试");
  // ctx->now is still 7200 s ahead, which would make 100 minutes look like 220. The ticket stays,
  // so this window is measured by the wall clock and not by ctx->now.
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='young'"), "running");
  tickets::install_ticket_hook(nullptr);
}

// A run that ignores its stop keeps its slot only for the grace: then the reap lets go,
// records why, and the ticket goes back to the queue.
TEST_F(Dispatch, AStuckRunIsLetGoWhenTheGraceEnds) {
  // Short, because the reap really waits out the grace in this test.
  ctx->reap_grace = std::chrono::milliseconds(50);
  // started_at is now, so the 120-minute rule does not apply and the reap can act only on the
  // running entry below.
  tool->insert({.id = "stuck",
                .state = "running",
                .attempt = 1,
                .started_at = core::format_utc_rfc3339(std::chrono::system_clock::now())});
  auto flag = std::make_shared<CancelFlag>();
  {
    std::lock_guard lock(ctx->ledger_mutex);
    ctx->ledger.in_flight["w1"] = 1;
  }
  {
    std::lock_guard lock(ctx->running_mutex);
    // The start lies exactly one run_timeout back, so the entry is due at once. No coroutine
    // stands behind it, so nobody takes the flag or gives the slot back while the reap waits.
    ctx->running.emplace("stuck", RunEntry{"w1", 0, Clock::now() - ctx->config.run_timeout, nullptr, false, flag});
  }
  CapturedLog::instance().clear();
  EXPECT_EQ(*drive(reap_timed_out_runs(ctx)), 1u);
  EXPECT_TRUE(flag->is_set()) << "the reap took the flag";
  EXPECT_EQ(in_flight("w1"), 0u);
  EXPECT_EQ(tool->count("SELECT count(*) FROM ticket_events WHERE ticket_id='stuck' AND kind='reap_grace_expired'"), 1);
  EXPECT_EQ(tool->text("SELECT state FROM tickets WHERE id='stuck'"), "queued");
  EXPECT_TRUE(CapturedLog::instance().has("超时后等不到旧会话退出"));
  // A run task that gets there later finds the flag taken and gives nothing back twice.
  EXPECT_FALSE(flag->claim());
}

TEST_F(Dispatch, TickCountsTheQueueAgainstTheBacklogThreshold) {
  // A directory without a config gives no workers, so the tick starts nothing and the 51 tickets
  // are still queued when it counts them.
  ctx->profiles = std::make_shared<WorkerProfiles>(core::data_root() / "no-config");
  for (int i = 0; i < 51; ++i) tool->insert({.id = fmt::format("q{:02}", i)});
  auto busy = drive(dispatcher_tick(ctx));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->queued_tickets, 51u);
  EXPECT_TRUE(busy->backlog);
  tool->exec("UPDATE tickets SET state='ready' WHERE id='q00'");
  auto calm = drive(dispatcher_tick(ctx));
  // 50 is not yet a backlog and 51 is, so the queue has to be over the threshold and not just at
  // it.
  EXPECT_EQ(calm->queued_tickets, 50u);
  EXPECT_FALSE(calm->backlog);
}

// A relayed ticket must not be reported twice in the same window, and a failed relay must neither
// be lost nor be tried without end. The events with actor relay are the record of what was done,
// so the cases compare their order.
TEST_F(Dispatch, RelayTriesTheDirectMessageThenTheSessionOncePerWindow) {
  auto relay = std::make_shared<FakeRelay>();
  ctx->relay = relay;
  auto events_of = [&](const std::string& id) {
    return tool->text(
        "SELECT ifnull(group_concat(kind, ','), '') FROM (SELECT kind FROM ticket_events WHERE ticket_id='" + id +
        "' AND actor='relay' ORDER BY id)");
  };
  // Clears tickets and events first, since an event left from an earlier case could close the
  // window for this one. The requester is set to w1, a configured agent, so the unknown requester
  // rule stays out of the way.
  auto one_ticket = [&](NewTicket t) {
    tool->exec("DELETE FROM tickets; DELETE FROM ticket_events");
    t.title = "t";
    tool->insert(t);
    tool->exec("UPDATE tickets SET requester='w1' WHERE id='" + t.id + "'");
  };
  one_ticket({.id = "waived", .state = "ready"});
  tool->exec("UPDATE tickets SET waived_at=1");
  EXPECT_EQ(*drive(relay_results(ctx)), 0u);
  EXPECT_EQ(events_of("waived"), "");

  one_ticket({.id = "dm", .state = "ready"});
  relay->direct = {DirectDelivery::Sent};
  relay->calls.clear();
  EXPECT_EQ(*drive(relay_results(ctx)), 1u);
  EXPECT_EQ(events_of("dm"), "dm_reported,relayed,session_woken");
  EXPECT_THAT(relay->calls, ::testing::ElementsAre("dm:dm", "after_dm:dm"))
      << "the requester agent hears what the user read in the DM";
  EXPECT_EQ(*drive(relay_results(ctx)), 0u);  // the window holds it already
  // The user's acceptance opens a new window.
  tool->exec(
      "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES ('dm', 'x', 'accepted', 'user', '{}')");
  EXPECT_EQ(*drive(relay_results(ctx)), 1u);
  // The scripted DM answer was used up in the first window, so this relay went by the session: one
  // more "relayed", with no dm_reported before it.
  EXPECT_EQ(events_of("dm"), "dm_reported,relayed,session_woken,relayed");
  // The agent could not be told: the user has the outcome, so it is relayed and not tried
  // again, but the board does not say the agent heard it.
  one_ticket({.id = "unheard", .state = "ready"});
  relay->direct = {DirectDelivery::Sent};
  relay->session = {std::unexpected(RelayFailure{"relay_no_session", "no session"})};
  EXPECT_EQ(*drive(relay_results(ctx)), 1u);
  EXPECT_EQ(events_of("unheard"), "dm_reported,relayed");
  EXPECT_EQ(*drive(relay_results(ctx)), 0u);

  one_ticket({.id = "unlinked", .state = "waiting"});
  // Three rounds leave only one event of each kind, so a repeated state is not written again.
  // Having no session is a wait and not a failure, so three rounds do not lead to a relay_giveup
  // as they do in the flaky case.
  for (int i = 0; i < 3; ++i) {
    relay->direct = {DirectDelivery::Unlinked};
    relay->session = {std::unexpected(RelayFailure{"relay_no_session", "no session"})};
    EXPECT_EQ(*drive(relay_results(ctx)), 0u);
  }
  EXPECT_EQ(events_of("unlinked"), "dm_unlinked,relay_waiting_session");

  one_ticket({.id = "flaky", .state = "failed"});
  auto base = Clock::now();
  for (int i = 0; i < 3; ++i) {
    // Rounds at 0, 31 and 62 s, each one past the back-off that the round before it started.
    ctx->now = [base, i] { return base + std::chrono::seconds(31 * i); };
    // Holds a single failure. A second attempt in the same round would find the script empty and
    // succeed, so the expected 0 below also shows that none was made.
    relay->session = {std::unexpected(RelayFailure{"relay_send_failed", "socket closed"})};
    EXPECT_EQ(*drive(relay_results(ctx)), 0u);
    // Within the back-off nothing is tried.
    relay->calls.clear();
    EXPECT_EQ(*drive(relay_results(ctx)), 0u);
    EXPECT_TRUE(relay->calls.empty() || i == 2);
  }
  EXPECT_EQ(events_of("flaky"), "relay_failed,relay_failed,relay_failed,relay_giveup");
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='relay_giveup'"), R"({"failed":3})");
  EXPECT_EQ(tool->text("SELECT last_error || ',' || last_error_code FROM tickets"), "socket closed,relay_failed");
  // Back to the real clock, so the cases that follow do not run 62 s ahead.
  ctx->now = [] { return Clock::now(); };

  one_ticket({.id = "closed", .state = "ready"});
  tool->exec("UPDATE tickets SET source_session='s-old'");
  relay->session = {std::unexpected(RelayFailure{"relay_source_closed", "gone"})};
  EXPECT_EQ(*drive(relay_results(ctx)), 0u);
  // A closed session is forgotten, so the next relay does not go to it again. The event keeps its
  // id and the reason.
  EXPECT_EQ(tool->text("SELECT ifnull(source_session, 'null') FROM tickets"), "null");
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='relay_fallback'"),
            R"({"from":"s-old","reason":"gone"})");

  one_ticket({.id = "stranger", .state = "ready"});
  tool->exec("UPDATE tickets SET requester='nobody'");
  // A requester that is no configured agent is replaced by ostrel, and the outcome is relayed
  // there in the same round.
  EXPECT_EQ(*drive(relay_results(ctx)), 1u);
  EXPECT_EQ(tool->text("SELECT requester FROM tickets"), "ostrel");
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='relay_requester_unknown'"),
            R"({"from":"nobody","to":"ostrel"})");
}

// A relay leaves a pending wake, keyed by session, which check_pending_wakes later settles. Its
// return value counts the wakes it had to act on or give up, so a session that is idle or still
// active gives 0.
TEST_F(Dispatch, WokenSessionsAreLeftAloneOrInterruptedAndRelayedOnce) {
  auto relay = std::make_shared<FakeRelay>();
  auto probe = std::make_shared<FakeProbe>();
  ctx->relay = relay;
  ctx->probe = probe;
  auto base = Clock::now();
  auto at = [&](int secs) { ctx->now = [base, secs] { return base + std::chrono::seconds(secs); }; };
  // The clock is set back to base, so a later at(n) means n seconds after this wake. The lock is
  // taken only after drive() returns, because the relay that fills the map runs on this same
  // thread.
  auto relay_into = [&](const std::string& id, const std::string& session) {
    tool->insert({.id = id, .state = "ready"});
    tool->exec("UPDATE tickets SET requester='w1', source_session='" + session + "' WHERE id='" + id + "'");
    at(0);
    EXPECT_EQ(*drive(relay_results(ctx)), 1u);
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    EXPECT_TRUE(ctx->relay_state.pending_wakes.contains(session));
  };
  auto pending = [&] {
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    return ctx->relay_state.pending_wakes.size();
  };
  // Only events by the dispatcher, so what the relay itself wrote for the ticket does not show up
  // here.
  auto kinds = [&](const std::string& id) {
    return tool->text(
        "SELECT ifnull(group_concat(kind, ','), '') FROM (SELECT kind FROM ticket_events WHERE ticket_id='" + id +
        "' AND actor='dispatcher' ORDER BY id)");
  };

  // Idle before due: done, nothing written.
  relay_into("idle", "s-idle");
  probe->state = SessionActivity::Idle;
  at(20);
  EXPECT_EQ(*drive(check_pending_wakes(ctx)), 0u);
  EXPECT_EQ(pending(), 0u);

  // Still running at due, active 30 s ago: left alone.
  relay_into("busy", "s-busy");
  probe->state = SessionActivity::Running;
  // The number is the seconds since the session was last active: 30 is left alone here and 61 is
  // interrupted further down.
  probe->running = RunningSessions{{"s-busy", 30}};
  at(61);
  EXPECT_EQ(*drive(check_pending_wakes(ctx)), 0u);
  EXPECT_EQ(pending(), 0u);
  EXPECT_TRUE(probe->aborted.empty());

  // Running at due and silent for 61 s: a zombie, interrupted and relayed once more.
  relay_into("zombie", "s-z");
  probe->running = RunningSessions{{"s-z", 61}};
  at(61);
  EXPECT_EQ(*drive(check_pending_wakes(ctx)), 1u);
  EXPECT_THAT(probe->aborted, ::testing::ElementsAre("s-z"));
  EXPECT_EQ(kinds("zombie"), "wake_aborted,wake_resent");
  // A second zombie turn of the same ticket is interrupted, not relayed again.
  {
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    // Overwrites whatever the second relay left under this session. The wake time is base and the
    // clock still stands at 61, so the entry is due at once.
    ctx->relay_state.pending_wakes["s-z"] = PendingWake{"zombie", "s-z", "w1", base, std::nullopt, 0};
  }
  // The probe still says Running but the session is not in the list, and that too is treated as a
  // zombie.
  probe->running = RunningSessions{};
  EXPECT_EQ(*drive(check_pending_wakes(ctx)), 1u);
  EXPECT_EQ(kinds("zombie"), "wake_aborted,wake_resent,wake_aborted");

  // A daemon that cannot be asked: nothing before due, given up at the third check after.
  relay_into("down", "s-down");
  probe->state = std::unexpected(ProbeError{"网关未就绪，本轮不判定", "wake_no_gateway"});
  at(30);
  // A failed check before the wake is due does not count. If it did, the loop below would give up
  // at its second check instead of its third.
  EXPECT_EQ(*drive(check_pending_wakes(ctx)), 0u);
  for (int i = 1; i <= 3; ++i) {
    at(60 + i);
    EXPECT_EQ(*drive(check_pending_wakes(ctx)), i == 3 ? 1u : 0u);
  }
  EXPECT_EQ(tool->text("SELECT detail FROM ticket_events WHERE kind='wake_check_gaveup'"),
            R"({"checks_failed":3,"error":"网关未就绪，本轮不判定","session":"s-down"})");
  EXPECT_EQ(pending(), 0u);
}

// Gives the same answer until the test changes it, and records each text as "persona:text" even
// when the answer is not Sent.
struct FakeDm : MainDmSender {
  std::expected<DirectDelivery, RelayFailure> answer = DirectDelivery::Sent;
  std::vector<std::string> texts;
  core::Task<std::expected<DirectDelivery, RelayFailure>> send(const std::string& persona,
                                                               const std::string& text) override {
    texts.push_back(persona + ":" + text);
    co_return answer;
  }
};

// Time moves only through at(), in steps that hit or just miss the 1200 s interval. The reminder
// also needs enough finished tickets, and last_notified_short_no keeps it from repeating itself
// for the same ones.
TEST_F(Dispatch, DistillationReminderWaitsForItsIntervalAndThreshold) {
  auto dm = std::make_shared<FakeDm>();
  ctx->dm = dm;
  ctx->distill_timer = std::make_shared<DistillTimer>();
  auto base = Clock::now();
  auto at = [&](int secs) { ctx->now = [base, secs] { return base + std::chrono::seconds(secs); }; };
  using Kind = DistillOutcome::Kind;
  // The first cycle only notes the time, so a restart of the process does not send a reminder at
  // once.
  at(0);
  EXPECT_EQ(drive(check_distill_reminder(ctx)).kind, Kind::FirstCycle);
  at(1000);
  auto not_due = drive(check_distill_reminder(ctx));
  EXPECT_EQ(not_due.kind, Kind::NotDue);
  // Exactly 1200 s after the first cycle is due. The early check at 1000 did not move the start of
  // the interval.
  at(1200);
  auto below = drive(check_distill_reminder(ctx));
  EXPECT_EQ(below.kind, Kind::BelowThreshold);  // an empty database

  // The cycle's line for each outcome, with its numbers.
  struct Line {
    DistillOutcome outcome;
    log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  const std::vector<Line> lines = {
      {{.kind = Kind::FirstCycle}, log::Level::Debug, "蒸馏提醒：本进程首轮只记时，不评估", {}},
      {not_due, log::Level::Debug, "蒸馏提醒：评估间隔未到", {{"elapsed_secs", "1000"}, {"interval_secs", "1200"}}},
      {below,
       log::Level::Debug,
       "蒸馏提醒：未达阈值",
       {{"cur", "0"}, {"watermark", "0"}, {"last_notified", "0"}, {"n", "50"}}},
      {{.kind = Kind::Sent, .cur = 60, .delta = 60},
       log::Level::Info,
       "蒸馏提醒：已发到总管私聊",
       {{"cur", "60"}, {"delta", "60"}}},
      {{.kind = Kind::DmUnavailable, .cur = 62, .text = "unlinked"},
       log::Level::Warn,
       "蒸馏提醒：私聊路不通，未发出",
       {{"reason", "unlinked"}, {"cur", "62"}}},
      {{.kind = Kind::SendFailed, .cur = 62, .text = "[x] down"},
       log::Level::Warn,
       "蒸馏提醒：发送失败，下轮再试",
       {{"error", "[x] down"}, {"cur", "62"}}},
      {{.kind = Kind::Failed, .text = "db gone"},
       log::Level::Warn,
       "蒸馏提醒检查失败（不影响调度）",
       {{"error", "db gone"}}},
  };
  for (const auto& l : lines) {
    CapturedLog::instance().clear();
    log_distill_outcome(l.outcome);
    // Takes the lines of this log target only. Exactly one is expected, and its fields are
    // compared as a whole, so an extra field fails the test too.
    auto taken = CapturedLog::instance().take("ostrelai_lib::superagent::dispatcher");
    ASSERT_EQ(taken.size(), 1u) << l.message;
    EXPECT_EQ(taken[0].level, l.level) << l.message;
    EXPECT_EQ(taken[0].message, l.message);
    EXPECT_EQ(taken[0].fields, l.fields) << l.message;
  }

  tool->exec("BEGIN");
  // One minute apart, so that the order of the tickets is plain when they are numbered from 1 to
  // 60.
  for (int i = 1; i <= 60; ++i)
    tool->insert({.id = fmt::format("t{:02}", i),
                  .state = "ready",
                  .created_at = fmt::format("2026-01-01T00:{:02}:00.000Z", i - 1)});
  tool->exec("COMMIT");
  {
    auto reopened = open_store();
  }  // numbers them
  // One interval after the evaluation at 1200.
  at(2400);
  auto sent = drive(check_distill_reminder(ctx));
  EXPECT_EQ(sent.kind, Kind::Sent);
  ASSERT_EQ(dm->texts.size(), 1u);
  EXPECT_EQ(dm->texts[0], "ostrel:" + distill_reminder_text(60, 60, 60, true));
  EXPECT_THAT(dm->texts[0], ::testing::HasSubstr("自上次蒸馏后又完成 60 单工单，累计 60 单（距上次蒸馏已多出 60 单）"));
  EXPECT_EQ(tool->text("SELECT value FROM superagent_meta WHERE key='last_notified_short_no'"), "60");

  // One more ticket is not enough since the last reminder; two are.
  tool->insert({.id = "t61", .created_at = "2026-02-01T00:00:00.000Z"});
  {
    auto reopened = open_store();
  }
  at(3600);
  // Ticket 61 is well over the threshold of 50, but only 61 - 60 = 1 has come since the last
  // reminder.
  EXPECT_EQ(drive(check_distill_reminder(ctx)).kind, Kind::BelowThreshold);
  tool->insert({.id = "t62", .created_at = "2026-02-02T00:00:00.000Z"});
  {
    auto reopened = open_store();
  }
  std::int64_t three_days_ago =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      3 * 86400;
  tool->exec(fmt::format("INSERT INTO superagent_meta VALUES ('last_memory_curate_at', '{}')", three_days_ago));
  // An unreachable direct message writes nothing; the next try comes one interval later.
  dm->answer = DirectDelivery::Unlinked;
  at(4800);
  auto unlinked = drive(check_distill_reminder(ctx));
  EXPECT_EQ(unlinked.kind, Kind::DmUnavailable);
  EXPECT_EQ(unlinked.text, "unlinked");
  // Still 60, so the next try counts from the same place and no ticket drops out of the reminder.
  EXPECT_EQ(tool->text("SELECT value FROM superagent_meta WHERE key='last_notified_short_no'"), "60");
  dm->answer = DirectDelivery::Sent;
  // A shorter interval stored as " 300 " applies at the next evaluation point.
  tool->exec("INSERT INTO superagent_meta VALUES ('distill_check_interval_secs', ' 300 ')");
  at(6000);
  EXPECT_EQ(drive(check_distill_reminder(ctx)).kind, Kind::Sent);
  // 2 new since the reminder at 60, and 62 in both other places because no distillation has moved
  // the watermark from 0. The last argument is false now that last_memory_curate_at is set.
  EXPECT_EQ(dm->texts.back(), "ostrel:" + distill_reminder_text(2, 62, 62, false));
  at(6200);
  // Only 200 s after the last evaluation, which is too early even for the 300 s interval.
  EXPECT_EQ(drive(check_distill_reminder(ctx)).kind, Kind::NotDue);
}

// The ledger functions on their own, without a database or a runtime. Time is passed in, so
// nothing here waits.
TEST(WorkerLedgerRules, StreaksCoolDownsAndSlots) {
  WorkerLedger ledger;
  auto now = Clock::now();
  record_worker_failure(ledger, "w", std::chrono::seconds(1800), now);
  record_worker_failure(ledger, "w", std::chrono::seconds(1800), now);
  clear_worker_failures(ledger, "w");
  record_worker_failure(ledger, "w", std::chrono::seconds(1800), now);
  // Two failures, a clear and one more make a streak of 1: the clear starts the count again and
  // does not just pause it.
  EXPECT_EQ(ledger.failure_streak["w"], 1u);
  EXPECT_TRUE(worker_available(ledger, 1, now, "w"));
  ledger.in_flight["w"] = 1;
  EXPECT_FALSE(worker_available(ledger, 1, now, "w"));
  release_worker_slot(ledger, "w");
  // The slot is already free, so this must leave 0. The count is unsigned, and one step below zero
  // would wrap to a huge number and block the worker.
  release_worker_slot(ledger, "w");
  release_worker_slot(ledger, "nobody");
  EXPECT_EQ(ledger.in_flight["w"], 0u);
  // Asked with contains(), since indexing would create the very entry that must not be there.
  EXPECT_FALSE(ledger.in_flight.contains("nobody"));
}

}  // namespace
}  // namespace ostrel::test
