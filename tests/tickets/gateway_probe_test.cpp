// The wake checks' probes and the turn interruption against the stand-in daemon: an idle
// session, one whose turn is young, and a `::sleep` turn made old through the daemon's
// running list, interrupted and relayed once more.
#include "agent_link/agent_link_fixture.h"
#include "tickets/gateway_probe.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

using namespace tickets;

// Checks GatewaySessionProbe by direct calls and then through check_pending_wakes, with a relay
// that only counts what it is asked to resend. One test gives the probe no endpoint and looks at
// the errors; the other takes a single session from Gone through Idle to Running, then has the
// daemon list it as long silent. The phases share that session and build on one another, so their
// order is fixed. The daemon changes state in its own time, which is why several steps poll with
// eventually.
struct CountingRelay : OutcomeRelay {
  int sessions = 0;
  core::Task<std::expected<DirectDelivery, RelayFailure>> relay_direct(const Ticket&) override {
    co_return DirectDelivery::NoIdentity;
  }
  core::Task<std::expected<void, RelayFailure>> relay_to_session(const Ticket&) override {
    ++sessions;
    co_return std::expected<void, RelayFailure>{};
  }
  core::Task<std::expected<void, RelayFailure>> relay_to_session_after_dm(const Ticket& t) override {
    co_return co_await relay_to_session(t);
  }
};

// The endpoint is looked up when the provider is called, not when it is made, so the provider
// holds no address of its own.
EndpointProvider daemon_endpoint() {
  return [] { return brindlex::Daemon::process().endpoint(); };
}

// Blocks the calling thread until the coroutine has ended on the process-wide runtime, so it
// belongs in a test body and not inside a coroutine.
template <typename T>
T wait(core::Task<T> task) {
  return core::runtime().block_on(std::move(task));
}

TEST(GatewayProbeWithoutDaemon, EveryOperationSaysTheGatewayIsNotReady) {
  GatewaySessionProbe probe([] { return std::optional<brindlex::GatewayEndpoint>{}; });
  auto state = wait(probe.probe_session_state("s"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, "wake_no_gateway");
  EXPECT_EQ(state.error().message, "网关未就绪，本轮不判定");
  EXPECT_EQ(wait(probe.list_running_sessions()).error().code, "wake_no_gateway");
  // The abort reports a code of its own; that the gateway was absent shows only at the end of the
  // message.
  auto aborted = wait(probe.abort_zombie_session("s"));
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().code, "wake_abort_failed");
  EXPECT_EQ(aborted.error().message, "打断僵尸会话没成功：no_gateway");
  std::vector<std::string> none;
  EXPECT_TRUE(wait(abort_worker_turn(std::nullopt, none)).empty());
}

class GatewayProbe : public AgentLinkTest {};

TEST_F(GatewayProbe, VerdictsOnIdleYoungAndZombieSessions) {
  set_standin_scenario({{"sessions.id-prefix", "gw_"}});
  start();
  GatewaySessionProbe probe(daemon_endpoint());
  EXPECT_EQ(*wait(probe.probe_session_state("never-seen")), SessionActivity::Gone);

  // The slash in the id is deliberate: it makes the abort path checked at the end depend on
  // encoding.
  auto connected = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", "z/1"}});
  ASSERT_TRUE(connected.ok) << connected.value;
  std::string session = connected.value["serverSessionId"];
  EXPECT_EQ(*wait(probe.probe_session_state(session)), SessionActivity::Idle);

  ASSERT_TRUE(page_call("bq_send", Json{{"agent", "ostrel"}, {"content", "::sleep 70000"}}).ok);
  ASSERT_TRUE(eventually([&] {
    auto s = wait(probe.probe_session_state(session));
    return s && *s == SessionActivity::Running;
  }));
  auto young = wait(probe.list_running_sessions());
  ASSERT_TRUE(young) << young.error().message;
  ASSERT_TRUE(young->contains(session));

  // The wake check of a relayed ticket: young, so left alone.
  auto ctx = std::make_shared<DispatcherContext>();
  ctx->store = std::make_shared<Store>(open_store());
  ctx->profiles = std::make_shared<WorkerProfiles>(core::data_root() / "config");
  auto relay = std::make_shared<CountingRelay>();
  ctx->relay = relay;
  ctx->probe = std::make_shared<GatewaySessionProbe>(daemon_endpoint());
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "t", .state = "ready"});
  auto register_wake = [&] {
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    // The time lies one second back, so the entry is already due when the check runs. The map is
    // keyed by session, so registering again replaces an entry still there.
    ctx->relay_state.pending_wakes[session] =
        PendingWake{"t", session, "ostrel", Clock::now() - std::chrono::seconds(1), std::nullopt, 0};
  };
  register_wake();
  EXPECT_EQ(*wait(check_pending_wakes(ctx)), 0u);
  EXPECT_EQ(tool.count("SELECT count(*) FROM ticket_events"), 0);

  // The daemon's running list now shows the session silent since long ago: a zombie.
  set_standin_scenario(
      {{"sessions.id-prefix", "gw_"},
       {"http.body",
        fmt::format(
            R"(/api/sessions/running={{"sessions":[{{"session_id":"{}","last_activity":"2020-01-01T00:00:00Z"}}]}})",
            session)}});
  // Polls until the new scenario is in force. An age can be absent, so it is tested before it is
  // compared.
  ASSERT_TRUE(eventually([&] {
    auto listed = wait(probe.list_running_sessions());
    return listed && listed->contains(session) && listed->at(session) && *listed->at(session) > 61;
  }));
  register_wake();
  EXPECT_EQ(*wait(check_pending_wakes(ctx)), 1u);
  EXPECT_EQ(
      tool.text("SELECT group_concat(kind || detail, ';') FROM ticket_events"),
      fmt::format(R"(wake_aborted{{"requester":"ostrel","session":"{0}"}};wake_resent{{"session":"{0}"}})", session));
  EXPECT_EQ(relay->sessions, 1);
  // The abort went to the session's own path, its id encoded once.
  bool abort_seen = false;
  // Encoding twice would turn the slash into %252F and miss this path.
  for (const auto& p : http_paths()) abort_seen = abort_seen || p == "POST /api/sessions/gw_z%2F1/abort";
  EXPECT_TRUE(abort_seen);
  // With the fixed running list gone, Idle shows that the turn really ended.
  set_standin_scenario({{"sessions.id-prefix", "gw_"}});
  ASSERT_TRUE(eventually([&] {
    auto s = wait(probe.probe_session_state(session));
    return s && *s == SessionActivity::Idle;
  }));
}

}  // namespace
}  // namespace ostrel::test
