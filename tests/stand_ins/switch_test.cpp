// Scenario switches of the stand-in that bend the socket, the turn queue, the canvas
// store and the start-up health, each against a real daemon on loopback.
#include "stand_ins/harness.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace standin {
namespace {

using ::testing::ElementsAre;

class SwitchTest : public LiveDaemonTest {
 protected:
  // Waits until the session has no turn running; its state afterwards.
  Json wait_idle(const std::string& session, std::chrono::milliseconds limit = 15s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json state;
    while (std::chrono::steady_clock::now() < deadline) {
      state = api("GET", "/api/sessions/" + session + "/state").json();
      if (state.is_object() && state.value("state", "") == "idle") break;
      std::this_thread::sleep_for(50ms);
    }
    return state;
  }
};

TEST_F(SwitchTest, CloseAfterMsClosesEverySocketButKeepsTheRunningTurn) {
  start("", "ws.close-after-ms=300");
  auto c = chat("closing");
  c->message("before\n::sleep 3000\nafter");
  auto first = c->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "chunk");
  // The close comes while the turn sleeps, with no terminal frame before it.
  EXPECT_EQ(c->next(5s), std::nullopt);
  EXPECT_TRUE(c->closed());
  EXPECT_EQ(c->close_code(), 1000);
  EXPECT_EQ(api("GET", "/api/sessions/closing/state").json()["state"], "running");

  // The turn runs to its end without a socket and its reply is stored.
  EXPECT_EQ(wait_idle("closing")["state"], "idle");
  Json messages = api("GET", "/api/sessions/closing/messages").json()["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"], "before\nafter");

  // A reconnect resumes the session and is closed the same way, idle or not.
  auto again = chat("closing");
  EXPECT_EQ(again->session_start()["resumed"], true);
  EXPECT_EQ(again->session_start()["message_count"], 2);
  EXPECT_EQ(again->next(5s), std::nullopt);
  EXPECT_EQ(again->close_code(), 1000);
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
}

TEST_F(SwitchTest, AfterHandshakeSendsOneOddFrameAfterConnected) {
  struct Case {
    std::string mode;
    std::optional<ChatClient::RawFrame> odd;  // nullopt: no odd data frame (none, or a ping)
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt},
      {"binary", ChatClient::RawFrame{false, "stand-in binary frame"}},
      {"nonjson", ChatClient::RawFrame{true, "stand-in: this frame is not JSON"}},
      {"ping", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.mode);
    // A daemon per value, so no rewrite of the scenario file has to race a connect.
    dir = ostrel::test::test_root() / ("config-" + std::to_string(i));
    port = free_port();
    start("", "ws.after-handshake=" + k.mode);
    auto c = chat("odd");
    c->message("hello");
    auto frame = c->next_raw();
    ASSERT_TRUE(frame) << daemon->log();
    if (k.odd) {
      EXPECT_EQ(frame->text, k.odd->text);
      EXPECT_EQ(frame->data, k.odd->data);
      frame = c->next_raw();
      ASSERT_TRUE(frame);
    }
    // Whatever came first, the echo follows as usual.
    EXPECT_EQ(Json::parse(frame->data, nullptr, false).value("type", ""), "chunk");
    // A ping is answered inside the read, so it has come by the time the first chunk has.
    if (k.mode == "ping")
      EXPECT_THAT(c->pings(), ElementsAre("stand-in"));
    else
      EXPECT_TRUE(c->pings().empty());
    auto end = c->until_end();
    EXPECT_EQ(end.back()["type"], "done");
    EXPECT_EQ(end.back()["full_response"], "hello");
    EXPECT_FALSE(c->closed());
  }
}

TEST_F(SwitchTest, BusyRejectRefusesASecondMessageAndFinishesTheFirst) {
  start("", "agent.busy=reject");
  auto c = chat("busy");
  c->message("::sleep 1500\nfirst");
  c->message("second");
  // The refusal comes at once, ahead of anything from the sleeping turn.
  auto refused = c->next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["type"], "error");
  EXPECT_EQ((*refused)["code"], "SESSION_BUSY");
  EXPECT_FALSE((*refused).value("message", "").empty());
  EXPECT_EQ(api("GET", "/api/sessions/busy/state").json()["state"], "running");

  auto one = c->until_end();
  EXPECT_EQ(one.back()["type"], "done");
  EXPECT_EQ(one.back()["full_response"], "first");
  EXPECT_EQ(chunks_text(one), "first");
  // The refused message was neither stored nor run later.
  Json messages = api("GET", "/api/sessions/busy/messages").json()["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["content"], "first");

  // Once idle, the session takes messages again.
  c->message("third");
  auto three = c->until_end();
  EXPECT_EQ(three.back()["type"], "done");
  EXPECT_EQ(three.back()["full_response"], "third");
  EXPECT_EQ(api("GET", "/api/sessions/busy/state").json()["message_count"], 4);
}

TEST_F(SwitchTest, CanvasPersistDecidesWhetherCanvasesSurviveARestart) {
  struct Case {
    std::string scenario;
    bool survives;
  };
  const std::vector<Case> cases = {{"", false}, {"canvas.persist=false", false}, {"canvas.persist=true", true}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.scenario.empty() ? "default" : k.scenario);
    dir = ostrel::test::test_root() / ("config-" + std::to_string(i));
    port = free_port();
    start("", k.scenario);
    auto c = chat("canvas");
    c->message("::canvas board html <p>one</p>");
    EXPECT_EQ(c->until_end().back()["type"], "done");
    c->close();
    EXPECT_EQ(api("POST", "/api/canvas/board", R"({"content":"<svg/>","content_type":"svg"})").json()["frame_id"],
              "f_2");
    EXPECT_EQ(api("POST", "/api/canvas/gone", R"({"content":"x"})").status, 200);
    EXPECT_EQ(api("DELETE", "/api/canvas/gone").status, 200);
    Json current = api("GET", "/api/canvas/board").json();
    Json history = api("GET", "/api/canvas/board/history").json();
    ASSERT_EQ(history["frames"].size(), 2u);
    Json count = api("GET", "/api/sessions/canvas/state").json()["message_count"];

    restart();
    if (HasFatalFailure()) return;
    if (k.survives) {
      EXPECT_EQ(api("GET", "/api/canvas").json()["canvases"], Json::array({"board"}));
      EXPECT_EQ(api("GET", "/api/canvas/board").json(), current);
      EXPECT_EQ(api("GET", "/api/canvas/board/history").json(), history);
      EXPECT_EQ(api("GET", "/api/canvas/gone").status, 404);
      // Frame ids go on from where they were.
      EXPECT_EQ(api("POST", "/api/canvas/board", R"({"content":"two"})").json()["frame_id"], "f_3");
    } else {
      EXPECT_EQ(api("GET", "/api/canvas").json()["canvases"], Json::array());
      EXPECT_EQ(api("GET", "/api/canvas/board").status, 404);
      EXPECT_EQ(api("GET", "/api/canvas/board/history").status, 404);
      EXPECT_EQ(api("POST", "/api/canvas/board", R"({"content":"two"})").json()["frame_id"], "f_1");
    }
    // Sessions persist either way; only canvases depend on the switch.
    EXPECT_EQ(api("GET", "/api/sessions/canvas/state").json()["message_count"], count);
    EXPECT_GE(count.get<int>(), 1);
  }
}

TEST_F(SwitchTest, HealthDelayAnswers503UntilTheDelayHasPassed) {
  write_config(dir);
  Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.health-delay-ms=4000"}});
  // The first answer on the port, however early, is not ready yet.
  HttpReply first;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && d.alive()) {
    first = http(port, "GET", "/health", {}, "", 500ms);
    if (first.status != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(first.status, 0) << d.log();
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.json()["status"], "starting");
  // Then ready, and it stays ready.
  ASSERT_TRUE(d.wait_healthy(20s)) << d.log();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http(port, "GET", "/health").status, 200);
  EXPECT_FALSE(d.pair().empty());
}

}  // namespace
}  // namespace standin
