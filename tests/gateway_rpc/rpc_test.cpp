// The daemon's RPC client: not-connected answers of the commands, and with a queue
// attached by the test (standing in for a connector) the request frames, ids, waits,
// time-outs and the pending table.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/page_call.h"
#include "core/json.h"
#include "gateway_rpc/commands.h"
#include "gateway_rpc/rpc.h"
#include "support/captured_log.h"

namespace ostrel::test {
namespace {

using core::Json;
using gateway_rpc::FrameQueue;
using gateway_rpc::FrameSender;
using gateway_rpc::GatewayClient;
using namespace std::chrono_literals;

// regex_match must cover the whole string, so extra text around an id fails. The third group has
// to start with the version digit 4 and the fourth with 8, 9, a or b; upper-case hex is refused.
bool is_uuid_v4(const std::string& s) {
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(s, shape);
}

TEST(GatewayRpcCommands, WithoutAConnectionEveryCommandGivesItsNotConnectedAnswer) {
  CapturedLog::instance().clear();
  auto rpc = page_call("gateway_rpc", {{"method", "m"}, {"params", {{"a", 1}}}});
  EXPECT_FALSE(rpc.ok);
  EXPECT_EQ(rpc.value, "not connected");
  auto wecom = page_call("get_wecom_status");
  EXPECT_FALSE(wecom.ok);
  EXPECT_EQ(wecom.value, "Gateway not connected");
  // A refused call must not leave a waiter behind in the pending table.
  EXPECT_EQ(gateway_rpc::gateway_client(shell::Invocation("gateway_rpc", {}, "main", {}))->pending_count(), 0u);
  EXPECT_FALSE(CapturedLog::instance().has("gateway_rpc_wait"));
  // The second pass shows that disconnecting with nothing connected succeeds again with the same
  // answer.
  for (int i = 0; i < 2; ++i) {
    auto d = page_call("disconnect_gateway");
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.value, "disconnected");
  }
}

TEST(GatewayRpcCommands, ArgumentsAreCheckedFirst) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"params", 1}}, "command gateway_rpc missing required key method"},
      {{{"method", "m"}}, "command gateway_rpc missing required key params"},
      {{{"method", 1}, {"params", 1}},
       "invalid args `method` for command `gateway_rpc`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = page_call("gateway_rpc", c.args);
    EXPECT_EQ(r.value, c.error);
  }
}

class AttachedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::instance().clear();
    // Sixteen places are more than any test here fills, so a send on this fixture does not block
    // for room.
    queue_ = std::make_shared<FrameQueue>(16);
    // The fixture keeps the queue but no sender of its own. The client therefore owns the last
    // sender handle, which is what lets detach() close the queue.
    client_.attach(std::make_shared<FrameSender>(queue_));
  }
  Json next_frame() {
    auto text = queue_->pop_for(5s);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing frame is
    // recorded as a failure and a null Json is returned instead of dereferencing an empty result.
    EXPECT_TRUE(text) << "no frame";
    return text ? Json::parse(*text) : Json();
  }

  GatewayClient client_;
  std::shared_ptr<FrameQueue> queue_;
};

TEST_F(AttachedClient, SendQueuesOneRequestFrameWithSortedKeysAndAFreshId) {
  auto first = client_.send("agents.list", Json{{"z", 1}, {"a", nullptr}});
  ASSERT_TRUE(first) << first.error();
  auto text = queue_->pop_for(1s);
  ASSERT_TRUE(text);
  const std::string id = (*first)["id"];
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  // Comparing the raw text pins the key order: params were given as z, a and must be written as a,
  // z. The id is random, so it is spliced in from the answer.
  EXPECT_EQ(*text, R"({"id":")" + id + R"(","method":"agents.list","params":{"a":null,"z":1},"type":"req"})");
  EXPECT_EQ(first->dump(), R"({"id":")" + id + R"(","sent":true})");
  auto second = client_.send("agents.list", 5);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["id"], id);
  // send() does not wait for an answer, so neither request may have registered a pending entry.
  EXPECT_EQ(client_.pending_count(), 0u);
}

TEST_F(AttachedClient, AWaitGetsOnlyTheAnswerWithItsOwnId) {
  std::expected<Json, std::string> a, b;
  // call() blocks until its answer is delivered, so each caller gets a thread and the test thread
  // plays the gateway.
  std::thread ta([&] { a = client_.call("x", 1, 5s); });
  std::thread tb([&] { b = client_.call("y", 2, 5s); });
  // Either thread may queue its frame first. The answers below echo each frame's own method as
  // payload, so the final checks hold for both orders.
  Json f1 = next_frame(), f2 = next_frame();
  EXPECT_NE(f1["id"], f2["id"]);
  EXPECT_FALSE(client_.deliver(Json{{"id", "someone-else"}, {"payload", 0}}));
  // Answers in the opposite order of the frames.
  EXPECT_TRUE(client_.deliver(Json{{"id", f2["id"]}, {"payload", f2["method"]}}));
  EXPECT_TRUE(client_.deliver(Json{{"id", f1["id"]}, {"payload", f1["method"]}}));
  // The threads write a and b, so both must be joined before the results are read.
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["payload"], "x");
  EXPECT_EQ((*b)["payload"], "y");
  EXPECT_EQ(client_.pending_count(), 0u);
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Info, "gateway_rpc_wait: got response for id="), 2u);
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Info,
                                          "gateway_rpc_wait: sent req id=" + f1["id"].get<std::string>() + " method="),
            1u);
}

TEST_F(AttachedClient, WecomStatusAnswersThePayloadMemberOrNull) {
  struct Case {
    Json answer_without_id;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{{"payload", {{"connected", true}}}}, {{"connected", true}}},
      {{{"payload", nullptr}}, nullptr},
      {{{"result", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer_without_id.dump());
    std::expected<Json, std::string> status;
    std::thread t([&] { status = gateway_rpc::wecom_status(client_); });
    Json frame = next_frame();
    EXPECT_EQ(frame["method"], "channels.status");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(frame["params"], (Json{{"channel", "wecom"}}));
    Json answer = c.answer_without_id;
    // The request id is drawn afresh for each call, so the prepared answer can be matched only
    // after copying the id from the captured frame.
    answer["id"] = frame["id"];
    EXPECT_TRUE(client_.deliver(answer));
    t.join();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.expected);
  }
}

TEST_F(AttachedClient, AnUnansweredWaitTimesOutAndForgetsItsEntry) {
  auto started = std::chrono::steady_clock::now();
  auto r = client_.call("slow", nullptr, 1s);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "RPC timeout after 1s");
  EXPECT_EQ(client_.pending_count(), 0u);
  // The request frame stays in the queue after the wait has expired, which gives the test a real
  // but outdated id to answer.
  Json frame = next_frame();
  EXPECT_FALSE(client_.deliver(Json{{"id", frame["id"]}}));  // too late: nobody waits
}

TEST_F(AttachedClient, AClosedQueueFailsTheSendAndLeavesNoEntry) {
  queue_->close();
  // send() reports the queue's reason as it is, while call() puts "Send failed: " in front. The
  // call must also take back the entry it made for its wait.
  EXPECT_EQ(client_.send("m", 1).error(), "channel closed");
  EXPECT_EQ(client_.call("m", 1, 1s).error(), "Send failed: channel closed");
  EXPECT_EQ(client_.pending_count(), 0u);
}

TEST_F(AttachedClient, DisconnectDropsTheLastHandleAndClosesTheQueue) {
  EXPECT_FALSE(queue_->closed());
  client_.detach();
  EXPECT_TRUE(queue_->closed());
  EXPECT_FALSE(queue_->pop_for(100ms));
  EXPECT_EQ(client_.send("m", 1).error(), "not connected");
  EXPECT_EQ(client_.call("m", 1, 1s).error(), "Gateway not connected");
}

TEST(FrameQueueTest, AFullQueueMakesTheSenderWaitForRoom) {
  // With one place, the first send fills the queue and the second has to block until a frame is
  // popped.
  auto queue = std::make_shared<FrameQueue>(1);
  GatewayClient client;
  client.attach(std::make_shared<FrameSender>(queue));
  ASSERT_TRUE(client.send("a", 1));
  std::atomic<bool> second_sent{false};
  std::thread t([&] {
    EXPECT_TRUE(client.send("b", 2));
    second_sent = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second_sent);
  // Popping "a" frees the place the blocked sender waits for; joining before this pop would hang
  // the test.
  EXPECT_EQ(Json::parse(*queue->pop_for(1s))["method"], "a");
  t.join();
  EXPECT_TRUE(second_sent);
  EXPECT_EQ(Json::parse(*queue->pop_for(1s))["method"], "b");
}

}  // namespace
}  // namespace ostrel::test
