// The approval queue: what the page is shown, duplicates, the sweep's limit, disconnect
// and reconnect, forgetting, and the normalised argument summaries.
#include "app/page_call.h"
#include "approval/approval.h"

#include <gmock/gmock.h>

namespace ostrel::test {
namespace {

namespace ap = approval;
using core::Json;

Json request(const std::string& id, Json extra = Json::object()) {
  Json f{{"type", "approval_request"}, {"request_id", id}, {"tool", "shell"}, {"arguments_summary", "command: ls"}};
  for (auto& [k, v] : extra.items()) f[k] = v;
  return f;
}
std::vector<std::string> prompt_states(const core::OrderedJson& view) {
  std::vector<std::string> out;
  for (const auto& p : view["prompts"])
    out.push_back(p["requestId"].get<std::string>() + ":" + p["state"].get<std::string>());
  return out;
}

TEST(ApprovalQueue, SummariesAsThePageShowsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"approved: false, command: ls -la", "command=ls -la"},
      {"approved: true, command: ls -la", "command=ls -la"},
      {"path: /tmp, recursive: true", "path=/tmp, recursive=true"},
      {"command: rm x, approved: true", "command=\"rm x, approved: true\""},
      {"command: rm x, decision: always", "command=\"rm x, decision: always\""},
      {"cmd: a \"q\", allow: yes", "cmd=\"a \\\"q\\\", allow: yes\""},
      {"just words, allow: 1", "args=\"1\""},
      {"note without pairs", "note without pairs"},
      {"path: /tmp, bad key: x", "path: /tmp, bad key: x"},
      {"", "(无参数)"},
      {"  \t ", "(无参数)"},
      {"approved: true", "(无参数)"},
      {"approved: true,", "(无参数)"},
      {"  command: ls  ", "command=ls"},
      {"Approved: true, a: b", "Approved=true, a=b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ap::normalize_approval_summary(in), out) << in;
}

TEST(ApprovalQueue, AnUnknownSessionHasAnEmptyViewAndIsNotCreated) {
  auto view = page_call("approval_view", Json{{"sessionId", "nobody"}});
  ASSERT_TRUE(view.ok);
  EXPECT_EQ(*view.ordered_text,
            R"({"visible":null,"prompts":[],"queueLen":0,"pending":0,"sent":0,"duplicates":0,"expired":0,)"
            R"("buttons":[{"decision":"approve","label":"允许一次"},{"decision":"always","label":"总是允许"},)"
            R"({"decision":"deny","label":"拒绝"}]})");
  EXPECT_EQ(page_call("approval_sweep", Json{{"sessionId", "nobody"}}).value, 0);
  EXPECT_EQ(page_call("approval_disconnect", Json{{"sessionId", "nobody"}}).value, 0);
  EXPECT_EQ(page_call("approval_reconnect", Json{{"sessionId", "nobody"}}).value, nullptr);
  // An answer for a session the queue never saw: unknown, even with a wrong decision too.
  auto answer =
      page_call("approval_answer",
                Json{{"agent", "ostrel"}, {"sessionId", "nobody"}, {"requestId", "r1"}, {"decision", "Approve"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["kind"], "unknown-request");
}

TEST(ApprovalQueue, ArrivalOrderDuplicatesAndWhatIsVisible) {
  const std::string s = "order";
  ap::approval_ingest(s, Json{{"type", "message"}}, 1);  // creates the record, nothing else
  ap::approval_ingest(s, request("r1"), 1'000);
  ap::approval_ingest(s, request("r2"), 1'001);
  auto view = ap::approval_ingest(s, request("r3"), 1'002);
  EXPECT_EQ(view["visible"]["requestId"], "r1");
  EXPECT_THAT(prompt_states(view), ::testing::ElementsAre("r1:pending", "r2:pending", "r3:pending"));
  EXPECT_EQ(view["pending"], 3);
  EXPECT_EQ(view["queueLen"], 2);
  EXPECT_EQ(view["prompts"][0].dump(), R"({"requestId":"r1","tool":"shell","argsSummary":"command=ls","timeoutSecs":0,)"
                                       R"("receivedAt":"1970-01-01T00:00:01.000Z","state":"pending"})");

  view = ap::approval_ingest(s, request("r1", Json{{"tool", "other"}, {"arguments_summary", "x: y"}}), 2'000);
  EXPECT_EQ(view["duplicates"], 1);
  EXPECT_EQ(view["prompts"].size(), 3u);
  EXPECT_EQ(view["prompts"][0]["tool"], "shell");

  // Frames the queue does not take: the view is answered, nothing changes.
  for (const Json& f : {Json("approval_request"), Json{{"type", "approval_request"}},
                        Json{{"type", "approval_request"}, {"request_id", 5}}}) {
    EXPECT_EQ(ap::approval_ingest(s, f, 3'000)["prompts"].size(), 3u) << f;
  }
  // Odd fields: empty tool, "(无参数)", no time-out.
  view = ap::approval_ingest(
      s, Json{{"type", "approval_request"}, {"request_id", ""}, {"tool", 1}, {"timeout_secs", -4}}, 3'000);
  EXPECT_EQ(
      view["prompts"][3].dump(),
      R"x({"requestId":"","tool":"","argsSummary":"(无参数)","timeoutSecs":0,"receivedAt":"1970-01-01T00:00:03.000Z","state":"pending"})x");
}

TEST(ApprovalQueue, SweepExpiresAtTheLimitAndNotBefore) {
  const std::string s = "sweep";
  struct Frame {
    std::string id;
    Json timeout;
  };
  const Frame frames[] = {{"t30", 30}, {"none", nullptr}, {"frac", 2.5}, {"neg", -1}, {"huge", UINT64_MAX}};
  for (const auto& f : frames) {
    Json r = request(f.id);
    if (!f.timeout.is_null()) r["timeout_secs"] = f.timeout;
    ap::approval_ingest(s, r, 100'000);
  }
  // No usable time-out: expired at the first sweep; 30 s: at 30 000 ms and not before.
  EXPECT_EQ(ap::approval_sweep(s, 100'000), 3u);
  EXPECT_EQ(ap::approval_sweep(s, 129'999), 0u);
  EXPECT_EQ(ap::approval_sweep(s, 130'000), 1u);
  EXPECT_EQ(ap::approval_sweep(s, UINT64_MAX - 1), 0u);  // the saturated limit is never reached
  EXPECT_EQ(ap::approval_sweep(s, 50), 0u);              // a clock that went back ages nothing
  auto view = ap::approval_view(s);
  EXPECT_THAT(prompt_states(view),
              ::testing::ElementsAre("t30:expired", "none:expired", "frac:expired", "neg:expired", "huge:pending"));
  EXPECT_EQ(view["expired"], 4);
  EXPECT_EQ(view["prompts"][4]["timeoutSecs"], UINT64_MAX);
}

TEST(ApprovalQueue, DisconnectInvalidatesReconnectClearsForgetDrops) {
  const std::string s = "links";
  ap::approval_ingest(s, request("r1"), 1'000);
  ap::approval_ingest(s, request("r2"), 1'000);
  ap::approval_ingest(s, request("r3", Json{{"timeout_secs", 1}}), 1'000);
  EXPECT_EQ(ap::approval_sweep(s, 1'500), 2u);  // r1, r2 have no time-out
  EXPECT_EQ(ap::approval_disconnect(s), 1u);
  ap::approval_ingest(s, request("r4"), 2'000);
  ap::approval_reconnect(s);
  auto view = ap::approval_view(s);
  EXPECT_THAT(prompt_states(view), ::testing::ElementsAre("r4:pending"));
  EXPECT_EQ(view["expired"], 2);
  // A removed id comes back as a new approval, not as a duplicate.
  view = ap::approval_ingest(s, request("r1"), 3'000);
  EXPECT_THAT(prompt_states(view), ::testing::ElementsAre("r4:pending", "r1:pending"));
  EXPECT_EQ(view["duplicates"], 0);
  EXPECT_EQ(view["prompts"][1]["receivedAt"], "1970-01-01T00:00:03.000Z");
  ap::approval_forget(s);
  EXPECT_EQ(ap::approval_view(s)["prompts"].size(), 0u);
}

TEST(AskUser, BubblesAndAnswerFrames) {
  struct Case {
    Json frame;
    std::string bubble;
  };
  const std::string empty = R"({"role":"assistant","content":"","choices":[],"degraded":true,"canType":true})";
  const Case cases[] = {
      {Json{{"type", "tool_call"}, {"id", "c1"}, {"name", "ask_user"}}, empty},
      {Json{{"type", "tool_call"},
            {"id", "c1"},
            {"name", "ask_user"},
            {"args", {{"question", "哪个?"}, {"choices", {"a", 2, "b", nullptr}}}}},
       R"({"role":"assistant","content":"哪个?","choices":["a","b"],"degraded":true,"canType":true})"},
      {Json{{"type", "tool_call"}, {"id", "c1"}, {"name", "ask_user"}, {"args", {{"question", 3}, {"choices", "a"}}}},
       empty},
      {Json{{"type", "tool_call"}, {"id", "c1"}, {"name", "shell"}}, "null"},
      {Json{{"type", "tool_call"}, {"id", 7}, {"name", "ask_user"}}, "null"},
      {Json{{"type", "tool_result"}, {"id", "c1"}, {"name", "ask_user"}}, "null"},
      {Json("ask_user"), "null"},
  };
  for (const auto& c : cases) {
    auto reply = page_call("ask_user_bubble", Json{{"frame", c.frame}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(*reply.ordered_text, c.bubble) << c.frame;
  }
  for (const std::string choice : {"", "选 a"}) {
    auto reply = page_call("ask_user_choice_frame", Json{{"choice", choice}});
    EXPECT_EQ(*reply.ordered_text, core::OrderedJson({{"type", "message"}, {"content", choice}}).dump());
  }
}

}  // namespace
}  // namespace ostrel::test
