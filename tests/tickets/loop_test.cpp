// The ticket loop on a real tickets.db: the requeue at start, the run time-out from
// config.toml, one live loop, the heartbeat, the new-ticket probe and the back-off.
#include "support/eventually.h"
#include "support/temp_home.h"
#include "tickets/runtime.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace ostrel::test {
namespace {

using namespace tickets;
using core::Json;
namespace asio = core::asio;

// Exercises the ticket loop from outside: a ToolServer writes tickets to the database, and the
// heartbeat file, the ticket hook and the loop's stats show what came of them. The time-out and
// requeue tests call their functions directly, while those on the Loop fixture start a live loop
// whose collaborators are lambdas. Where a test must hold a cycle or a run at a known point, a
// channel that nobody sends on keeps it waiting. The loop works beside the test's thread, so
// results are polled with eventually and shared state is locked or atomic.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that is missing, cut short or not an object gives an empty object. A poll for "ticks"
// then reads 0 and tries again instead of failing.
Json heartbeat() {
  std::ifstream in(core::data_root() / "superagent" / "loop.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = core::parse_json(text);
  return j && j->is_object() ? *j : Json::object();
}

TEST(RunTimeout, FromTheDaemonsConfiguration) {
  fs::path dir = core::data_root() / "config";
  struct Case {
    const char* toml;
    std::int64_t seconds;
  };
  // The rows fit the message time-out times the tool iterations, with at most four iterations
  // counted and a floor of 300 seconds. So 100 × 2 = 200 is raised to 300, and 600 × 10 is held to
  // 600 × 4 = 2400. Iterations that are absent or zero count as four. A time-out that is zero or
  // absent, or a file that does not parse, gives 7200.
  const Case cases[] = {
      {"[channels]\nmessage_timeout_secs = 100\n[runtime_profiles.default]\nmax_tool_iterations = 2\n", 300},
      {"[channels]\nmessage_timeout_secs = 600\n", 2400},
      {"[channels]\nmessage_timeout_secs = 600\n[runtime_profiles.default]\nmax_tool_iterations = 10\n", 2400},
      {"[channels]\nmessage_timeout_secs = 600\n[runtime_profiles.default]\nmax_tool_iterations = 0\n", 2400},
      {"[channels]\nmessage_timeout_secs = 600\n[runtime_profiles.default]\nmax_tool_iterations = 1\n", 600},
      {"[channels]\nmessage_timeout_secs = 0\n", 7200},
      {"[channels]\n", 7200},
      {"not toml [[[", 7200},
  };
  for (const auto& c : cases) {
    write_file(dir / "config.toml", c.toml);
    EXPECT_EQ(derive_run_timeout(dir).count(), c.seconds) << c.toml;
  }
}

// The interrupted attempt is handed back, so attempt 3 becomes 2 and the next claim can use number
// 3 again. An attempt of 0 stays 0 instead of turning negative.
TEST(Requeue, TicketsLeftRunningGoBackWithTheirAttempt) {
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "three", .state = "running", .attempt = 3, .started_at = "2026-01-01T00:00:00.000Z"});
  tool.insert({.id = "zero", .state = "running", .attempt = 0});
  tool.insert({.id = "queued"});
  // One run belongs to the interrupted attempt and one to an earlier attempt that had already
  // failed; the requeue has to tell them apart.
  tool.exec(
      "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at)"
      " VALUES ('three', 3, 'w', 'ticket_three_a3', 'running', 'x'), ('three', 2, 'w', 'ticket_three_a2', 'failed', 'x')");
  auto store = *Store::open(core::data_root());
  // Counts "three" and "zero"; the ticket that was already queued is not touched.
  EXPECT_EQ(*requeue_running_tickets(store), 2u);
  auto three = **load_ticket(store, "three");
  EXPECT_EQ(three.state, "queued");
  EXPECT_EQ(three.attempt, 2);
  EXPECT_FALSE(three.started_at);
  EXPECT_EQ(three.last_error, "进程重启前未完成");
  EXPECT_EQ(three.last_error_code, "disconnected");
  EXPECT_EQ((**load_ticket(store, "zero")).attempt, 0);
  auto runs = *list_ticket_runs(store, "three");
  // The row of attempt 3 is gone, which frees its number, while the failed attempt 2 stays as
  // history.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].attempt, 2);
  auto events = *list_ticket_events(store, "three");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].actor, "dispatcher");
  EXPECT_EQ(events[0].detail, (Json{{"code", "disconnected"}, {"error", "进程重启前未完成"}, {"recovered", true}}));
  EXPECT_TRUE(list_ticket_events(store, "queued")->empty());
}

// The hook appends under the mutex while the test reads, so get returns a copy that stays valid
// after the lock is released. Hooks hold this through a shared_ptr because they remain installed
// until TearDown, after the test body's locals are gone.
struct Announced {
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return items;
  }
};

class Loop : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves the test early, so no loop carries over into the next test.
  // The loop stops before the hook is removed, so the hook stays in place for as long as the loop
  // can announce.
  void TearDown() override {
    stop_ticket_loop();
    install_ticket_hook(nullptr);
  }
  LoopStartOptions options(std::chrono::milliseconds tick = std::chrono::milliseconds(20)) {
    LoopStartOptions o;
    o.data_root = core::data_root();
    o.heartbeat_path = core::data_root() / "superagent" / "loop.json";
    o.tick = tick;
    o.store = std::make_shared<Store>(std::move(*Store::open(core::data_root())));
    // Fails at once, so a claimed ticket needs no real worker; a test that cares about the run
    // puts in its own port.
    o.collaborators.run_port = [](Ticket, std::string) -> core::Task<RunOutcome> {
      co_return RunFailed{"no", "disconnected"};
    };
    return o;
  }
};

TEST_F(Loop, OneLiveLoopItsHeartbeatAndTheProbe) {
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "before"});
  auto announced = std::make_shared<Announced>();
  install_ticket_hook([announced](const std::string& id, const std::string& state) {
    std::lock_guard lock(announced->mutex);
    announced->items.push_back(id + "=" + state);
  });
  auto first = start_ticket_loop(options());
  ASSERT_TRUE(first) << first.error();
  auto second = start_ticket_loop(options());
  ASSERT_TRUE(second);
  // A second start while a loop is live hands back that same loop, not a new one.
  EXPECT_EQ(first->get(), second->get());

  // Two cycles, so that a probe after the first has also had its chance to announce "before"
  // wrongly.
  ASSERT_TRUE(eventually([] { return heartbeat().value("ticks", 0) >= 2; }, std::chrono::seconds(20)));
  Json beat = heartbeat();
  EXPECT_EQ(beat["pid"], ::getpid());
  EXPECT_EQ(beat["running"], true);
  EXPECT_TRUE(beat["last_error"].is_null());
  EXPECT_TRUE(announced->get().empty());  // the first probe only remembers

  tool.insert({.id = "later"});
  ASSERT_TRUE(eventually([&] { return !announced->get().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(announced->get(), (std::vector<std::string>{"later=queued"}));

  stop_ticket_loop();
  EXPECT_TRUE((*first)->done.load());
  auto fresh = start_ticket_loop(options());
  ASSERT_TRUE(fresh);
  // The stopped loop is still held by first, so its address cannot be reused and differing
  // pointers do mean a new loop.
  EXPECT_NE(fresh->get(), first->get());
}

// A ticket the tool server writes is announced on its write, not at the next cycle (an
// hour away here).
TEST_F(Loop, AToolServersTicketIsAnnouncedWithoutWaitingForTheNextCycle) {
  ToolServer tool = ToolServer::at_home();
  auto announced = std::make_shared<Announced>();
  install_ticket_hook([announced](const std::string& id, const std::string& state) {
    std::lock_guard lock(announced->mutex);
    announced->items.push_back(id + "=" + state);
  });
  ASSERT_TRUE(start_ticket_loop(options(std::chrono::hours(1))));
  // Waits for the first cycle, whose probe takes the tickets it finds as known. A ticket inserted
  // earlier could be remembered there and never announced.
  ASSERT_TRUE(eventually([] { return heartbeat().value("ticks", 0) >= 1; }, std::chrono::seconds(20)));
  for (const char* id : {"first", "second"}) {
    tool.insert({.id = id, .state = "ready"});
    // Waits for one announcement before writing the next ticket, so the expected order does not
    // depend on how close together the writes fall.
    ASSERT_TRUE(eventually([&] { return announced->get().size() == (std::string_view(id) == "first" ? 1u : 2u); },
                           std::chrono::seconds(20)))
        << id;
  }
  EXPECT_EQ(announced->get(), (std::vector<std::string>{"first=ready", "second=ready"}));
  // Still one cycle, so both announcements came from outside the hourly tick.
  EXPECT_EQ(heartbeat().value("ticks", 0), 1);
}

// A cycle that waits (here on the requester's session for the ticket it just claimed)
// does not hold back the announcement of a ticket written meanwhile.
TEST_F(Loop, ATicketWrittenDuringAWaitingCycleIsAnnouncedBeforeTheCycleEnds) {
  write_file(core::data_root() / "config" / "config.toml",
             "[agents.w1]\nrisk_profile = \"open\"\n[agents.ostrel]\nrisk_profile = \"open\"\n"
             "[risk_profiles.open]\nlevel = \"full\"\nblock_high_risk_commands = false\n");
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "claimed"});
  auto announced = std::make_shared<Announced>();
  install_ticket_hook([announced](const std::string& id, const std::string& state) {
    std::lock_guard lock(announced->mutex);
    announced->items.push_back(id + "=" + state);
  });
  using Answer = core::Channel<int>;
  auto answer = std::make_shared<Answer>(core::runtime().executor(), 1);
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto o = options(std::chrono::hours(1));
  // Holds the cycle inside the lookup until the channel is closed. The redirected error code makes
  // the close end the wait without an exception, and the lookup then answers that there is no
  // session.
  o.collaborators.session_lookup = [answer, asked](std::string) -> core::Task<std::optional<std::string>> {
    asked->store(true);
    boost::system::error_code ec;
    co_await answer->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  };
  ASSERT_TRUE(start_ticket_loop(std::move(o)));
  // The second ticket is written only once the cycle is known to be waiting; otherwise the cycle
  // itself might pick it up.
  ASSERT_TRUE(eventually([&] { return asked->load(); }, std::chrono::seconds(20)));
  tool.insert({.id = "meanwhile", .state = "ready"});
  // The result is kept, not asserted here, because a return at this point would skip the close
  // below and leave the cycle waiting when TearDown stops the loop.
  bool seen = eventually([&] { return ::testing::Value(announced->get(), ::testing::Contains("meanwhile=ready")); },
                         std::chrono::seconds(20));
  EXPECT_EQ(heartbeat().value("ticks", 0), 0);  // the first cycle is still waiting
  answer->close();
  EXPECT_TRUE(seen) << ::testing::PrintToString(announced->get());
}

// Private like every other file of the data root.
TEST_F(Loop, TheHeartbeatIsPrivate) {
  ToolServer tool = ToolServer::at_home();
  ASSERT_TRUE(start_ticket_loop(options()));
  ASSERT_TRUE(eventually([] { return heartbeat().value("ticks", 0) >= 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(file_mode(core::data_root() / "superagent" / "loop.json"), 0600u);
}

// The short tick brings the failures quickly, and the long pause makes the stop at the end
// meaningful, since it has to cut a 60-second wait short.
TEST_F(Loop, RepeatedFailuresBackOff) {
  auto o = options(std::chrono::milliseconds(5));
  o.backoff = std::chrono::seconds(60);
  ToolServer tool = ToolServer::at_home();
  auto handle = start_ticket_loop(std::move(o));
  ASSERT_TRUE(handle);
  auto& stats = *(*handle)->stats;
  // The loop's start opens a connection of its own, which would make the table again; the
  // table goes once a cycle has run.
  ASSERT_TRUE(eventually([&] { return stats.ticks.load() > 0; }, std::chrono::seconds(20)));
  // Without its table every cycle fails; the fifth in a row starts the long pause.
  tool.exec("ALTER TABLE tickets RENAME TO tickets_gone");
  // The loop writes this string from its own side, so it is read under the lock; no error yet
  // reads as an empty string.
  auto last_error = [&] {
    std::lock_guard lock(stats.error_mutex);
    return stats.last_error.value_or("");
  };
  ASSERT_TRUE(eventually([&] { return last_error() == "连续失败，退避"; }, std::chrono::seconds(20))) << last_error();
  EXPECT_GE(stats.failed_rounds.load(), 5u);
  auto stopped_at = std::chrono::steady_clock::now();
  stop_ticket_loop();
  // Far below the 60-second pause, so the stop must have woken the loop and not waited the pause
  // out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  // Gives the table its name back for whatever opens this database next.
  tool.exec("ALTER TABLE tickets_gone RENAME TO tickets");
}

// A run that waits on the process-wide runtime, as a chat socket read does: the stop
// ends it on the loop's runtime before that runtime goes, and an answer that comes
// later finds nothing freed.
TEST_F(Loop, AStopEndsEveryRunBeforeItsRuntimeGoes) {
  write_file(core::data_root() / "config" / "config.toml",
             "[agents.w1]\nrisk_profile = \"open\"\n[agents.ostrel]\nrisk_profile = \"open\"\n"
             "[risk_profiles.open]\nlevel = \"full\"\nblock_high_risk_commands = false\n");
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "long"});
  using Socket = core::Channel<int>;
  // The channel lives on the process-wide runtime and not on the loop's, so it outlasts the stop
  // and can still complete afterwards.
  auto socket = std::make_shared<Socket>(core::runtime().executor(), 1);
  struct Trace {
    std::atomic<bool> started{false}, unwound{false};
  };
  auto trace = std::make_shared<Trace>();
  auto o = options();
  o.collaborators.run_port = [socket, trace](Ticket, std::string) -> core::Task<RunOutcome> {
    // Its destructor runs when the coroutine's frame goes, by return, exception or destruction, so
    // the flag shows that the run was ended and not just abandoned.
    struct Unwind {
      Trace& t;
      ~Unwind() { t.unwound.store(true); }
    } unwind{*trace};
    trace->started.store(true);
    // With no error code redirected, a cancelled or closed wait throws, so the answer below is
    // reached only if a value arrives.
    co_await socket->async_receive(asio::use_awaitable);
    co_return RunFailed{"answered", "disconnected"};
  };
  auto handle = start_ticket_loop(std::move(o));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(eventually([&] { return trace->started.load(); }, std::chrono::seconds(20)));
  // Kept beyond the stop so that the context can be examined once the loop is done.
  auto context = (*handle)->context;
  stop_ticket_loop();
  EXPECT_TRUE((*handle)->done.load());
  EXPECT_TRUE(trace->unwound.load());
  {
    std::lock_guard lock(context->running_mutex);
    EXPECT_TRUE(context->running.empty());
  }
  EXPECT_FALSE(context->run_runtime);
  // The answer that arrives after the stop.
  socket->close();
  // An empty task sent through the same runtime gives the completion queued by the close a chance
  // to run before the test ends.
  core::runtime().block_on([]() -> core::Task<void> { co_return; }());
  auto store = *Store::open(core::data_root());
  EXPECT_EQ((**load_ticket(store, "long")).state, "running");  // requeued at the next start
}

}  // namespace
}  // namespace ostrel::test
