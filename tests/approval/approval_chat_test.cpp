// The chat side of tool safety end to end: turns of the stand-in daemon on agent
// `ostrel`'s agent link, their frames fed to the approval queue and the tool-event tracker as
// the page feeds them, and the user's answers going back over the chat socket.
#include "agent_link/agent_link_fixture.h"

#include <gmock/gmock.h>

namespace ostrel::test {
namespace {

using ::testing::ElementsAre;

class ToolSafetyChat : public AgentLinkTest {
 protected:
  std::string extra_config() const override {
    return "\n[agents.second]\nchannels = [\"cli\"]\nrisk_profile = \"second\"\nmodel_provider = \"minimax.ostrel\"\n"
           "\n[risk_profiles.second]\nlevel = \"full\"\n"
           "\n[peer_groups.hub_second]\nchannel = \"cli\"\nagents = [\"ostrel\", \"second\"]\n";
  }
  // The server session id of the agent's new connection.
  std::string connect(const std::string& agent) {
    auto reply = page_call("bq_connect", Json{{"agent", agent}});
    EXPECT_TRUE(reply.ok) << reply.value;
    return reply.value.value("serverSessionId", "");
  }
  void send(const std::string& content) {
    auto reply = page_call("bq_send", Json{{"agent", "ostrel"}, {"content", content}});
    ASSERT_TRUE(reply.ok) << reply.value;
  }
  static bool frame_seen(const std::string& type) {
    return recorder().wait_for([&](const auto& events) {
      for (const auto& e : events) {
        if (e.name == "bq:frame" && e.payload.value("type", "") == type) return true;
      }
      return false;
    });
  }
  // Every frame the page got so far, fed to `command` for `session`; its last answer.
  static shell::Reply feed(const std::string& command, const std::string& session) {
    shell::Reply last;
    for (const auto& e : recorder().events()) {
      if (e.name == "bq:frame") last = page_call(command, Json{{"sessionId", session}, {"frame", e.payload}});
    }
    return last;
  }
  static std::vector<Json> answers_received() {
    std::vector<Json> out;
    for (const Json& r : recorded("ws-in")) {
      if (r["frame"].value("type", "") == "approval_response") out.push_back(r["frame"]);
    }
    return out;
  }
  static shell::Reply answer(const std::string& agent, const std::string& session, const std::string& request,
                             const std::string& decision = "approve") {
    return page_call("approval_answer",
                     Json{{"agent", agent}, {"sessionId", session}, {"requestId", request}, {"decision", decision}});
  }
};

TEST_F(ToolSafetyChat, AnApprovalIsShownAnsweredOnceAndOnlyByItsOwnAgent) {
  start();
  const std::string session = connect("ostrel");
  ASSERT_FALSE(session.empty());
  connect("second");
  recorder().clear();
  send("::approval shell command: ls -la timeout=30");
  ASSERT_TRUE(frame_seen("approval_request"));

  auto view = feed("approval_ingest", session);
  ASSERT_TRUE(view.ok) << view.value;
  ASSERT_TRUE(view.value["visible"].is_object()) << view.value;
  EXPECT_EQ(view.value["visible"]["argsSummary"], "command=ls -la");
  EXPECT_EQ(view.value["visible"]["tool"], "shell");
  EXPECT_EQ(view.value["visible"]["timeoutSecs"], 30);
  EXPECT_EQ(view.value["buttons"].size(), 3u);
  const std::string request = view.value["visible"]["requestId"];

  struct Refusal {
    std::string agent;
    std::string decision;
    std::string kind;
    std::string message;
  };
  const Refusal refusals[] = {
      // A live connection of another agent serves another session: it never gets the answer.
      {"second", "approve", "send-failed", "审批回复没有发出去：会话不属于 agent「second」"},
      {"ghost", "approve", "send-failed", "审批回复没有发出去：连接已断开，这条审批回复没有发出去。"},
      {"ostrel", "Approve", "invalid-decision", "审批决定无效（Approve）：只能是 允许一次 / 总是允许 / 拒绝。"},
  };
  for (const auto& r : refusals) {
    auto refused = answer(r.agent, session, request, r.decision);
    ASSERT_FALSE(refused.ok) << r.agent;
    EXPECT_EQ(*refused.ordered_text, core::OrderedJson({{"kind", r.kind}, {"message", r.message}}).dump());
  }
  EXPECT_EQ(page_call("approval_view", Json{{"sessionId", session}}).value["pending"], 1);
  EXPECT_EQ(answer("ostrel", session, "apr_missing").value["kind"], "unknown-request");

  auto approved = answer("ostrel", session, request);
  ASSERT_TRUE(approved.ok) << approved.value;
  EXPECT_EQ(approved.value, nullptr);
  ASSERT_TRUE(frame_seen("done"));
  auto second = answer("ostrel", session, request);
  EXPECT_EQ(*second.ordered_text,
            core::OrderedJson({{"kind", "already-answered"}, {"message", "这次审批已经答复过了（" + request + "）。"}})
                .dump());
  EXPECT_THAT(answers_received(),
              ElementsAre(Json{{"decision", "approve"}, {"request_id", request}, {"type", "approval_response"}}));

  view = page_call("approval_view", Json{{"sessionId", session}});
  EXPECT_EQ(view.value["visible"], nullptr);
  EXPECT_EQ(view.value["sent"], 1);
  EXPECT_EQ(view.value["prompts"][0]["state"], "answered");
}

TEST_F(ToolSafetyChat, AnExpiredOrInvalidApprovalIsNotSent) {
  start();
  const std::string session = connect("ostrel");
  recorder().clear();
  send("::approval shell command: rm x timeout=0\n::approval file_write path: /tmp/y timeout=30");
  ASSERT_TRUE(frame_seen("approval_request"));
  auto view = feed("approval_ingest", session);
  const std::string first = view.value["visible"]["requestId"];
  EXPECT_EQ(page_call("approval_sweep", Json{{"sessionId", session}}).value, 1);
  EXPECT_EQ(answer("ostrel", session, first).value["kind"], "not-pending");
  EXPECT_TRUE(answers_received().empty());
}

TEST_F(ToolSafetyChat, ToolAndAskTurnsBecomeRecordsAndBubbles) {
  start();
  const std::string session = connect("ostrel");
  recorder().clear();
  std::string long_arg;
  for (int i = 0; i < 199; ++i) long_arg += "汉";
  send(
      "::tool file_read {\"path\":\"/tmp/x\",\"approved\":true}\n"
      "::tool-call id=c77 file_write {\"k\":\"" +
      long_arg +
      "\"}\n"
      "::ask 选哪个？ | 甲 | 乙");
  ASSERT_TRUE(frame_seen("done"));

  auto records = feed("tool_events_ingest", session);
  ASSERT_TRUE(records.ok) << records.value;
  ASSERT_EQ(records.value.size(), 3u) << records.value;
  std::vector<std::string> seen;
  for (const Json& r : records.value) {
    seen.push_back(r["name"].get<std::string>() + " " + r["status"].get<std::string>() + " " +
                   (r["pending"].get<bool>() ? "pending" : "ended"));
  }
  EXPECT_THAT(seen, ElementsAre("file_read ok ended", "file_write unknown pending", "ask_user degraded ended"));
  EXPECT_EQ(records.value[0]["argsSummary"], "path=/tmp/x");
  EXPECT_EQ(records.value[0]["output"], "ok");
  const std::string summary = records.value[1]["argsSummary"];
  EXPECT_EQ(summary, "k=" + long_arg.substr(0, 198 * 3) + "…");
  EXPECT_EQ(records.value[1]["truncated"], true);

  for (const auto& e : recorder().events()) {
    if (e.name != "bq:frame" || e.payload.value("name", "") != "ask_user" || e.payload.value("type", "") != "tool_call")
      continue;
    auto bubble = page_call("ask_user_bubble", Json{{"frame", e.payload}});
    EXPECT_EQ(*bubble.ordered_text,
              R"({"role":"assistant","content":"选哪个？","choices":["甲","乙"],"degraded":true,"canType":true})");
  }
  // The approval queue saw the same frames and took none of them.
  EXPECT_EQ(feed("approval_ingest", session).value["prompts"].size(), 0u);
}

}  // namespace
}  // namespace ostrel::test
