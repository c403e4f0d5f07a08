// The brindlex stand-in as an agent runtime for an OpenAI-compatible model, driven
// against the scripted model stand-in over loopback: tool calls through the policy,
// approvals and stores, streaming, memory across restarts, ticket work, bad answers.
#include "stand_ins/harness.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>

#include <regex>

namespace standin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A frame without a type adds an empty string, so the result has one entry per frame, in order,
// and can be compared with an exact list.
std::vector<std::string> types_of(const std::vector<Json>& frames) {
  std::vector<std::string> out;
  for (const Json& f : frames) out.push_back(f.value("type", ""));
  return out;
}

// nth counts down only on frames of the wanted type, because the && stops before the decrement on
// the others: nth 1 over {tool_result, chunk, tool_result} gives the last one. The pointer leads
// into the caller's vector and is valid only until that vector is changed or reassigned. Too few
// matches give nullptr.
const Json* frame_of(const std::vector<Json>& frames, const std::string& type, std::size_t nth = 0) {
  for (const Json& f : frames) {
    if (f.value("type", "") == type && nth-- == 0) return &f;
  }
  return nullptr;
}

// Messages of one role in a request body.
std::vector<Json> of_role(const Json& body, const std::string& role) {
  // Holds copies, so a caller may pass a body taken from a temporary, as the bad-call test does
  // with chat_bodies().back().
  std::vector<Json> out;
  for (const Json& m : body["messages"]) {
    if (m["role"] == role) out.push_back(m);
  }
  return out;
}

Json tool_call(const std::string& name, const Json& args, const std::string& id = "") {
  Json c = {{"name", name}, {"arguments", args}};
  // Without an explicit id the field is left out, so tests that care about ids compare the ones
  // they read back with each other, not with a fixed text.
  if (!id.empty()) c["id"] = id;
  return c;
}

class AgentModelTest : public LiveDaemonTest {
 protected:
  // Built with the fixture, before the test body runs, so its port is known by the time the config
  // that points at it is written.
  ModelStandin model;

  // Agents `local` (supervised) and `worker` (full) answered by the model stand-in.
  void start_with_model(const std::string& extra = "", const std::string& scenario = "",
                        std::map<std::string, std::string> more_env = {}) {
    // A failed ASSERT leaves only this helper, not the test that called it: the daemon is then not
    // started and the test body still goes on.
    ASSERT_NE(model.port(), 0);
    // This block ends inside the table [mcp_bundles.kit], and extra is appended right behind it.
    // So extra has to open with a table header of its own, as the runtime_profiles one does, or
    // its keys would land in the bundle.
    std::string servers =
        "\n[mcp]\nenabled = true\n\n[[mcp.servers]]\nname = \"kit\"\ntransport = \"stdio\"\ncommand = \"" +
        fake_mcp_path().string() + "\"\nargs = []\n\n[mcp_bundles.kit]\nservers = [\"kit\"]\n";
    // Both agents share one provider and one key, and differ in risk profile and tools: only
    // `local` gets the kit bundle, so kit__ tools belong in tests that chat with `local`.
    start(
        "\n[providers.models.ollama.local]\nuri = \"" + model.base() +
            "/\"\nmodel = \"qwen3:8b\"\napi_key = \"sk-local-secret\"\n\n[agents.local]\nmodel_provider = \"ollama.local\"\n"
            "risk_profile = \"local\"\nmcp_bundles = [\"kit\"]\n\n[risk_profiles.local]\nlevel = \"supervised\"\n\n"
            "[agents.worker]\nmodel_provider = \"ollama.local\"\nrisk_profile = \"worker\"\n\n[risk_profiles.worker]\n"
            "level = \"full\"\n" +
            servers + extra,
        scenario, std::move(more_env));
  }
  fs::path workspace(const std::string& agent) const { return dir / "agents" / agent / "workspace"; }
};

// Two turns in one session, the first approved and the second denied. Both start from the same
// rule, since "再看看目录" also contains "看看目录"; the tool outcome then selects the closing answer.
TEST_F(AgentModelTest, AShellCallIsApprovedOrDeniedAndTheModelGetsTheOutcome) {
  // The last_role conditions keep the rules apart. After a tool ran, the last user text is still
  // the same, so without them the first rule would fit again and ask for the shell once more.
  model.rules(Json::array({
      {{"when", {{"last_role", "user"}, {"last_user", "看看目录"}}},
       {"answer",
        {{"content", "我先看一下。"}, {"tool_calls", {tool_call("shell", {{"command", "echo hi-from-shell; pwd"}})}}}}},
      {{"when", {{"last_role", "tool"}, {"last_tool", "denied"}}}, {"answer", {{"content", "好的，不运行。"}}}},
      {{"when", {{"last_role", "tool"}, {"last_tool", "hi-from-shell"}}}, {"answer", {{"content", "目录里有东西。"}}}},
  }));
  start_with_model();
  auto c = chat("approve", "local");
  c->message("请看看目录");
  auto call = c->next();
  ASSERT_TRUE(call);
  std::vector<Json> before;
  // The turn stands still until the approval is answered, so frames are read one by one up to the
  // request and not with until_end. The loop also stops when next() yields nothing, which is why
  // the ASSERT after it is needed.
  while (call && (*call)["type"] != "approval_request") {
    before.push_back(*call);
    call = c->next();
  }
  ASSERT_TRUE(call) << "no approval_request";
  const Json* shown = frame_of(before, "tool_call");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ((*shown)["name"], "shell");
  EXPECT_EQ((*shown)["args"], Json({{"command", "echo hi-from-shell; pwd"}}));
  // The tool_call frame carries the arguments as JSON, while the approval request carries them
  // flattened to "name: value" text.
  EXPECT_EQ((*call)["arguments_summary"], "command: echo hi-from-shell; pwd");
  EXPECT_EQ((*call)["tool"], "shell");
  // The answer has to repeat the request_id of the pending approval, so it is taken from the frame
  // just read.
  c->send({{"type", "approval_response"}, {"request_id", (*call)["request_id"]}, {"decision", "approve"}});
  auto frames = c->until_end();
  ASSERT_EQ(frames.back()["type"], "done") << frames.back().dump();
  const Json* result = frame_of(frames, "tool_result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ((*result)["id"], (*shown)["id"]);
  // The command really ran, in the agent's workspace.
  EXPECT_EQ((*result)["output"], "hi-from-shell\n" + fs::canonical(workspace("local")).string() + "\n");
  // full_response joins the text of both model rounds with a newline: what was said before the
  // tool call and what was said after its result.
  EXPECT_EQ(frames.back()["full_response"], "我先看一下。\n目录里有东西。") << model.requests().dump(1);

  auto bodies = model.chat_bodies();
  // One request brought the tool call, the second carried its result back.
  ASSERT_EQ(bodies.size(), 2u);
  // The tools go along: the built-in ones and the agent's MCP server's, named <server>__<tool>.
  std::set<std::string> offered;
  for (const Json& t : bodies[0]["tools"]) offered.insert(t["function"]["name"].get<std::string>());
  for (const char* name :
       {"shell", "file_read", "file_write", "ask_user", "send_message_to_peer", "canvas", "kit__echo"}) {
    EXPECT_TRUE(offered.contains(name)) << name;
  }
  EXPECT_EQ(bodies[0]["stream"], true);
  auto assistant = of_role(bodies[1], "assistant");
  ASSERT_EQ(assistant.size(), 1u);
  EXPECT_EQ(assistant[0]["tool_calls"][0]["function"]["name"], "shell");
  auto tools = of_role(bodies[1], "tool");
  ASSERT_EQ(tools.size(), 1u);
  // In the OpenAI chat format a tool message is tied to its call by this id, so the history sent
  // back must hold the same id on both sides.
  EXPECT_EQ(tools[0]["tool_call_id"], assistant[0]["tool_calls"][0]["id"]);
  EXPECT_EQ(model.requests()[0]["authorization"], "Bearer sk-local-secret");

  c->message("再看看目录");
  auto again = c->next();
  while (again && (*again)["type"] != "approval_request") again = c->next();
  ASSERT_TRUE(again);
  c->send({{"type", "approval_response"}, {"request_id", (*again)["request_id"]}, {"decision", "deny"}});
  frames = c->until_end();
  // A denial is an ordinary tool result, not the end of the turn: the model gets this text, the
  // "denied" rule fits it, and the turn still ends with a full response.
  EXPECT_EQ((*frame_of(frames, "tool_result"))["output"], "Error: the user denied this tool call");
  EXPECT_EQ(frames.back()["full_response"], "我先看一下。\n好的，不运行。");
  // The key never reaches the daemon's log.
  EXPECT_THAT(daemon->log(), Not(HasSubstr("sk-local-secret")));
}

// One model answer asks for six tools at once. The outputs are checked by position, so the results
// must come in the order of the calls.
TEST_F(AgentModelTest, FileCanvasPeerAndMcpToolsRunThroughTheDaemonsOwnMachinery) {
  model.rules(Json::array({
      {{"when", {{"last_user", "写文件"}, {"last_role", "user"}}},
       {"answer",
        {{"tool_calls",
          {tool_call("file_write", {{"path", "out/a.txt"}, {"content", "hello"}}),
           tool_call("file_write", {{"path", "../../escape.txt"}, {"content", "x"}}),
           tool_call("file_read", {{"path", "out/a.txt"}}),
           tool_call("canvas", {{"canvas_id", "plan"}, {"content_type", "markdown"}, {"content", "# 计划"}}),
           tool_call("kit__echo", {{"x", 1}}),
           tool_call("send_message_to_peer", {{"peer", "worker"}, {"message", "帮我看看"}})}}}}},
      {{"when", {{"last_role", "tool"}}}, {"answer", {{"content", "都做完了。"}}}},
      {{"when", {{"last_user", "帮我看看"}}}, {"answer", {{"content", "worker 看过了。"}}}},
  }));
  start_with_model();
  auto c = chat("files", "local");
  c->message("写文件");
  auto frames = c->until_end();
  ASSERT_EQ(frames.back()["type"], "done") << frames.back().dump();
  std::vector<std::string> outputs;
  for (const Json& f : frames) {
    if (f["type"] == "tool_result") outputs.push_back(f["output"]);
  }
  ASSERT_EQ(outputs.size(), 6u);
  EXPECT_THAT(outputs[0], HasSubstr("wrote 5 bytes"));
  EXPECT_EQ(ostrel::test::read_text(workspace("local") / "out" / "a.txt"), "hello");
  EXPECT_EQ(outputs[1], "Error: stand-in refuses to write outside the agent workspace");
  // The workspace is agents/local/workspace, so two steps up from it is agents: the refused path
  // would have landed at agents/escape.txt.
  EXPECT_FALSE(fs::exists(dir / "agents" / "escape.txt"));
  // The read is the third call and finds what the first one wrote, so it must not run before that
  // write is finished.
  EXPECT_EQ(outputs[2], "hello");
  EXPECT_EQ(outputs[3], "ok");
  EXPECT_EQ(api("GET", "/api/canvas/plan").json()["frame"]["content"], "# 计划");
  EXPECT_EQ(outputs[4], "echo {\"x\":1}");
  EXPECT_THAT(outputs[5], HasSubstr("Message sent to worker"));
  // The peer works on it in its own session, with the model too.
  auto bodies_have = [&](const std::string& text) {
    // Only the last message of each body is searched. The sender's own follow-up request also
    // holds this text, in the arguments of its tool call, and a search of whole bodies would match
    // that without the peer having been asked.
    for (const Json& b : model.chat_bodies()) {
      if (b["messages"].back()["content"].get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(bodies_have("帮我看看"));
}

// Four ways for a call to be wrong: an unknown name, JSON cut off in the middle, a missing
// argument, and valid JSON that is an array instead of an object. arguments_raw holds the argument
// text itself, which tool_call cannot express for broken JSON.
TEST_F(AgentModelTest, BadToolCallsGoBackToTheModelAsToolErrors) {
  model.rules(Json::array({
      {{"when", {{"last_role", "user"}}},
       {"answer",
        {{"tool_calls",
          {tool_call("no_such_tool", Json::object()), Json({{"name", "file_read"}, {"arguments_raw", "{\"path\": "}}),
           tool_call("file_write", {{"path", "x.txt"}}), Json({{"name", "shell"}, {"arguments_raw", "[1,2]"}})}}}}},
      {{"when", {{"last_role", "tool"}}}, {"answer", {{"content", "I see the errors."}}}},
  }));
  start_with_model();
  auto c = chat("bad", "local");
  c->message("do things");
  auto frames = c->until_end();
  ASSERT_EQ(frames.back()["type"], "done") << frames.back().dump();
  std::vector<std::string> outputs;
  for (const Json& f : frames) {
    if (f["type"] == "tool_result") outputs.push_back(f["output"]);
  }
  // A bad call still gets a result of its own, so four calls give four outputs and none stops the
  // ones after it.
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0], "Error: unknown tool 'no_such_tool'");
  EXPECT_THAT(outputs[1], HasSubstr("Error: the arguments of file_read are not a JSON object"));
  EXPECT_EQ(outputs[2], "Error: file_write needs the argument 'content'");
  EXPECT_THAT(outputs[3], HasSubstr("Error: the arguments of shell are not a JSON object"));
  auto tools = of_role(model.chat_bodies().back(), "tool");
  ASSERT_EQ(tools.size(), 4u);
  // The model reads the same error text as the page, which lets it correct its next call.
  EXPECT_EQ(tools[0]["content"], outputs[0]);
  EXPECT_EQ(frames.back()["full_response"], "I see the errors.");
}

TEST_F(AgentModelTest, ModelFailuresAreErrorFramesAndTheDaemonLivesOn) {
  model.rules(Json::array({
      {{"when", {{"last_user", "fail500"}}}, {"answer", {{"status", 500}, {"message", "model crashed"}}}},
      {{"when", {{"last_user", "cut"}}}, {"answer", {{"deltas", {"half ", "an ", "answer"}}, {"cut_after", 3}}}},
      {{"when", {{"last_user", "garbage"}}}, {"answer", {{"status", 200}, {"drop", true}}}},
  }));
  start_with_model();
  auto c = chat("failures", "local");
  struct Case {
    std::string ask;
    std::string in_message;
  };
  // The cases share one session on purpose: each failed turn must leave it able to take the next
  // message.
  for (const Case& k :
       std::vector<Case>{{"fail500", "500 model crashed"}, {"cut", "stream"}, {"garbage", "LLM request failed"}}) {
    c->message(k.ask);
    auto frames = c->until_end();
    ASSERT_EQ(frames.back()["type"], "error") << k.ask << ": " << frames.back().dump();
    EXPECT_EQ(frames.back()["code"], "PROVIDER_ERROR") << k.ask;
    EXPECT_THAT(frames.back()["message"].get<std::string>(), HasSubstr(k.in_message)) << k.ask;
  }
  EXPECT_TRUE(daemon->alive());
  c->message("still there?");
  EXPECT_THAT(c->until_end().back()["full_response"].get<std::string>(), HasSubstr("still there?"));
}

// A model that never stops, or goes quiet, ends its turn with a provider error long
// before the turn's limit; the stand-in keeps its memory and its store.
TEST_F(AgentModelTest, ARunawayOrSilentModelEndsTheTurnWithAProviderError) {
  // At 4096 bytes a piece, the 16 MiB cap is reached after 4096 deltas.
  const std::string big_delta(4096, 'a');
  model.rules(Json::array({
      {{"when", {{"last_user", "endless"}}}, {"answer", {{"endless", "deltas"}, {"delta", big_delta}}}},
      {{"when", {{"last_user", "longline"}}}, {"answer", {{"endless", "line"}}}},
      {{"when", {{"last_user", "comments"}}}, {"answer", {{"endless", "comments"}}}},
      {{"when", {{"last_user", "silent"}}}, {"answer", {{"deltas", {"first ", "never"}}, {"gate_before_last", "no"}}}},
  }));
  // The idle limit is set to 2 s so the quiet cases end quickly; the same number appears in the
  // error texts expected below.
  start_with_model("", "", {{"BRINDLEX_STANDIN_MODEL_IDLE_SECS", "2"}});
  auto c = chat("runaway", "local");
  struct Case {
    std::string ask;
    std::string in_message;
    bool some_chunks;
  };
  // some_chunks tells whether text reached the page before the error. An endless line never
  // completes a delta, and comment lines carry no text, nor do they count as the model sending
  // something, so these two show nothing. The other two stream real text first.
  for (const Case& k : std::vector<Case>{{"endless", "the answer is over 16 MiB", true},
                                         {"longline", "a line of the stream is over 1 MiB", false},
                                         {"comments", "the model sent nothing for 2 s", false},
                                         {"silent", "the model sent nothing for 2 s", true}}) {
    c->message(k.ask);
    // The endless case has to pass up to 16 MiB through the daemon before its cap ends the turn,
    // so the wait is given explicitly.
    auto frames = c->until_end(std::chrono::seconds(120));
    ASSERT_EQ(frames.back()["type"], "error") << k.ask << ": " << frames.back().dump();
    EXPECT_EQ(frames.back()["code"], "PROVIDER_ERROR") << k.ask;
    EXPECT_THAT(frames.back()["message"].get<std::string>(), HasSubstr(k.in_message)) << k.ask;
    std::size_t chunk_bytes = 0;
    for (const Json& f : frames) {
      if (f["type"] == "chunk") chunk_bytes += f["content"].get<std::string>().size();
    }
    // Compares both ways: a case marked false fails if even one byte of text was shown.
    EXPECT_EQ(chunk_bytes > 0, k.some_chunks) << k.ask;
    EXPECT_LE(chunk_bytes, 16u << 20) << k.ask;
  }
  EXPECT_TRUE(daemon->alive());
  // The store took what was kept of those turns and goes on.
  c->message("still there?");
  EXPECT_THAT(c->until_end().back()["full_response"].get<std::string>(), HasSubstr("still there?"));
  // Every message asked and what came of the replies, none longer than the cap.
  auto state = api("GET", "/api/sessions/runaway/state");
  const unsigned long counted = state.json().value("message_count", 0ul);
  // Five messages were asked, four runaway ones and the last, and at least the last got an answer,
  // which makes six. Partial answers that were kept may raise the count, hence no exact number.
  EXPECT_GE(counted, 6u) << state.body;
  std::string db = (dir / "data/sessions/sessions.db").string();
  // Reads the store directly with the sqlite3 command line tool, which must be on the PATH, so the
  // API's count is checked against the rows themselves. Its default output puts "|" between
  // columns, which the sscanf format relies on.
  FILE* p =
      ::popen(("sqlite3 " + db + " \"select count(*), max(length(content)) from session_messages\"").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {0};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  unsigned long rows = 0, longest = 0;
  ASSERT_EQ(std::sscanf(buf, "%lu|%lu", &rows, &longest), 2) << buf;
  // The query has no session filter. The numbers agree because this test uses a single session.
  EXPECT_EQ(rows, counted);
  EXPECT_LE(longest, 16u << 20);
}

TEST_F(AgentModelTest, DeltasStreamAsTheyArriveAndAServerWithoutStreamingIsAskedAgain) {
  model.rules(Json::array({
      {{"when", {{"last_user", "stream"}}},
       {"answer",
        {{"reasoning", {"想一想"}}, {"deltas", {"第一段，", "第二段，", "最后一段"}}, {"gate_before_last", "last"}}}},
      {{"when", {{"last_user", "plain"}}},
       {"times", 1},
       {"answer", {{"refuse_stream", true}, {"content", "whole answer"}}}},
  }));
  start_with_model();
  auto c = chat("stream", "local");
  c->message("stream please");
  // The first pieces arrive while the model still holds back its last one.
  std::vector<Json> early;
  // The gate on the last delta is still closed here. A daemon that collected the whole answer
  // before passing it on would send no chunk, and this loop would not get its three frames.
  while (early.size() < 3) {
    auto f = c->next();
    ASSERT_TRUE(f);
    early.push_back(*f);
  }
  EXPECT_EQ(types_of(early), (std::vector<std::string>{"thinking", "chunk", "chunk"}));
  EXPECT_EQ(early[0]["content"], "想一想");
  EXPECT_EQ(early[1]["content"], "第一段，");
  // Must come after the early frames are read; released sooner, the gate would no longer show that
  // they came ahead of the end.
  model.release("last");
  auto rest = c->until_end();
  // The reasoning text was shown as a thinking frame but is not part of the full response.
  EXPECT_EQ(rest.back()["full_response"], "第一段，第二段，最后一段");

  c->message("plain please");
  auto frames = c->until_end();
  EXPECT_EQ(frames.back()["full_response"], "whole answer");
  auto seen = model.requests();
  // One request for the streamed turn, one that was refused, and its repeat without streaming. The
  // user sent only two messages.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["refused_stream"], true);
  EXPECT_EQ(seen[2]["body"]["stream"], false);
  // From then on the server is asked without streaming at once.
  c->message("again");
  c->until_end();
  EXPECT_EQ(model.requests().back()["body"]["stream"], false);
}

// The gate "never" is not released in this test, so the turn can't finish by itself and only the
// abort can end it.
TEST_F(AgentModelTest, AnAbortStopsTheRequestAtOnce) {
  model.rules(Json::array({{{"answer", {{"deltas", {"one ", "two"}}, {"gate_before_last", "never"}}}}}));
  start_with_model();
  auto c = chat("abort", "local");
  c->message("talk");
  auto first = c->next();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["content"], "one ");
  EXPECT_EQ(api("POST", "/api/sessions/abort/abort").json()["status"], "aborted");
  auto end = c->until_end();
  EXPECT_EQ(end.back()["type"], "aborted");
  // The session has to be idle again, not left busy with the request that was cut.
  EXPECT_EQ(api("GET", "/api/sessions/abort/state").json()["state"], "idle");
}

TEST_F(AgentModelTest, ToolIterationsAreBoundedByTheRuntimeProfile) {
  // A rule without "when" fits every request, so each tool result is answered with another call
  // and only the limit ends the turn.
  model.rules(Json::array({{{"answer", {{"tool_calls", {tool_call("kit__echo", {{"again", true}})}}}}}}));
  start_with_model("\n[runtime_profiles.default]\nmax_tool_iterations = 3\n");
  auto c = chat("loop", "local");
  c->message("loop forever");
  auto frames = c->until_end();
  EXPECT_EQ(frames.back()["code"], "TOOL_LIMIT");
  std::size_t results = 0;
  for (const Json& f : frames) results += f["type"] == "tool_result" ? 1 : 0;
  // With a limit of 3, the first three answers each run one call. The fourth request carries the
  // third result, and the call in its answer is over the limit: it gets no result and the turn
  // ends with TOOL_LIMIT. Hence three results but four requests.
  EXPECT_EQ(results, 3u);
  EXPECT_EQ(model.chat_bodies().size(), 4u);
}

TEST_F(AgentModelTest, TheConversationSurvivesARestartBoundedAndWithToolCallsKeptWhole) {
  model.rules(Json::array({
      {{"when", {{"last_user", "记住"}, {"last_role", "user"}}},
       {"answer", {{"tool_calls", {tool_call("kit__echo", {{"note", "蓝色"}})}}}}},
      {{"when", {{"last_role", "tool"}}}, {"answer", {{"content", "记住了：蓝色。"}}}},
      {{"when", {{"last_user", "问题"}, {"last_role", "user"}}},
       {"answer", {{"tool_calls", {tool_call("shell", {{"command", "echo never"}})}}}}},
  }));
  // The long approval timeout keeps the pending call open, so it is the abort that ends it and not
  // a timeout.
  start_with_model("", "agent.approval-timeout-secs=600");
  {
    // This chat lives in an inner scope so that it is gone before the daemon is restarted.
    auto c = chat("memory", "local");
    c->message("请记住我喜欢蓝色");
    // The first turn must be complete, with its tool result stored, before the second one is cut
    // off; the roles checked after the restart depend on both.
    ASSERT_EQ(c->until_end().back()["type"], "done");
    c->message("一个问题");
    // Cut off while the call waits for its approval: the call has no result.
    auto f = c->next();
    while (f && (*f)["type"] != "approval_request") f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(api("POST", "/api/sessions/memory/abort").json()["status"], "aborted");
    c->until_end();
    ASSERT_TRUE(daemon->alive()) << daemon->log();
  }
  restart();
  auto c = chat("memory", "local");
  c->message("我喜欢什么颜色？");
  ASSERT_EQ(c->until_end().back()["type"], "done");
  Json last = model.chat_bodies().back();
  std::vector<std::string> roles;
  for (const Json& m : last["messages"]) roles.push_back(m["role"]);
  // system, the first exchange with its tool call and result, the cut-off question
  // without its unanswered call, and the new message.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant", "user", "user"}));
  EXPECT_THAT(last["messages"][1]["content"].get<std::string>(), HasSubstr("请记住我喜欢蓝色"));
  EXPECT_EQ(last["messages"][4]["content"], "记住了：蓝色。");
  EXPECT_THAT(last["messages"].back()["content"].get<std::string>(), HasSubstr("我喜欢什么颜色？"));
  // The page's history shows the conversation, not the tool bookkeeping.
  std::vector<std::string> shown;
  auto history = api("GET", "/api/sessions/memory/messages");
  Json listed = history.json();
  for (const Json& m : listed["messages"]) shown.push_back(m["role"]);
  // The assistant message that held only a tool call and the tool's result are left out. What
  // remains is the first exchange, the cut-off question with no answer, and the new question with
  // its reply.
  EXPECT_EQ(shown, (std::vector<std::string>{"user", "assistant", "user", "user", "assistant"}))
      << history.status << " " << history.body;

  // Bounded: with room for three messages the oldest go first, and the tool call goes
  // together with its result or not at all.
  env["BRINDLEX_STANDIN_SCENARIO"] += ";agent.history-messages=4";
  // The scenario is handed over through the environment, so the new limit takes effect only with a
  // restart.
  restart();
  auto d = chat("memory", "local");
  d->message("再问一次");
  d->until_end();
  last = model.chat_bodies().back();
  roles.clear();
  for (const Json& m : last["messages"]) roles.push_back(m["role"]);
  // Seven messages are stored: user, assistant with the call, tool, assistant, user, user,
  // assistant. The new one makes eight, and a limit of 4 keeps the last four, so the cut falls
  // behind the whole tool exchange. The system message comes on top of the limit.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "user", "assistant", "user"}));
}

TEST_F(AgentModelTest, TheTurnsTimeLineUsesTheMachinesTimeZone) {
  if (!fs::exists("/usr/share/zoneinfo/Asia/Kolkata")) GTEST_SKIP() << "no zoneinfo";
  // India keeps +05:30 all year, so the expected offset does not depend on the date, and the half
  // hour can't be mistaken for UTC or a whole-hour zone.
  start_with_model("", "", {{"TZ", "Asia/Kolkata"}});
  auto c = chat("tz", "local");
  c->message("几点了");
  c->until_end();
  std::string sent = model.chat_bodies().back()["messages"].back()["content"];
  // The clock digits are matched by shape only, since their values change with each run; the
  // offset and the user's text after the line break are matched exactly.
  EXPECT_TRUE(std::regex_search(
      sent, std::regex(R"(^\[CURRENT DATE & TIME: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+05:30\]\n几点了$)")))
      << sent;
}

TEST_F(AgentModelTest, AWorkerRunsATicketWithItsModelAndTheReportIsTheModels) {
  fs::path folder7 = workspace("worker") / "tickets" / "t-7";
  // The first ticket writes through three calls, the second calls no tool at all. The report is
  // named by its absolute path, which is accepted because it lies inside the ticket folder.
  model.rules(Json::array({
      {{"when", {{"last_user", "工单：t-7"}, {"last_role", "user"}}},
       {"answer",
        {{"tool_calls",
          {tool_call("file_write", {{"path", "out/a.txt"}, {"content", "hello"}}),
           tool_call("file_write", {{"path", "../../outside.txt"}, {"content", "x"}}),
           tool_call("file_write",
                     {{"path", (folder7 / "report.json").string()},
                      {"content", R"({"summary":"wrote out/a.txt","status":"ready","artifacts":["out/a.txt"]})"}})}}}}},
      {{"when", {{"last_user", "工单：t-7"}, {"last_role", "tool"}}}, {"answer", {{"content", "写好了。\nDONE t-7"}}}},
      {{"when", {{"last_user", "工单：t-8"}}}, {"answer", {{"content", "没什么可写的。\nDONE t-8"}}}},
  }));
  start_with_model();
  // Builds the message for a ticket. Its 工单 line is what the model rules above match on, so the id
  // here and the ids in the rules must stay the same.
  auto contract = [&](const std::string& id) {
    fs::path folder = workspace("worker") / "tickets" / id;
    return "【工单契约】\n工单：" + id + "\n工作目录：" + folder.string() + "\n报告文件：" +
           (folder / "report.json").string() + "\n结束时最后一行必须是下面二选一：\nDONE " + id +
           "\n\n在 out/a.txt 写 hello";
  };
  auto c = chat("ticket-t-7", "worker");
  c->message(contract("t-7"));
  auto frames = c->until_end();
  ASSERT_EQ(frames.back()["type"], "done") << frames.back().dump();
  EXPECT_EQ(frames.back()["full_response"], "写好了。\nDONE t-7");
  // Relative paths are the ticket folder's; the model's file tools stay inside it.
  EXPECT_EQ(ostrel::test::read_text(folder7 / "out" / "a.txt"), "hello");
  // Index 1 is the second tool result, that of the call that leaves the folder. From tickets/t-7
  // two steps up is the worker's workspace itself, so the target would be workspace/outside.txt:
  // within the workspace and still refused, because a ticket is bound to its own folder.
  EXPECT_EQ((*frame_of(frames, "tool_result", 1))["output"],
            "Error: stand-in refuses to write outside the agent workspace");
  EXPECT_FALSE(fs::exists(workspace("worker") / "outside.txt"));
  EXPECT_EQ(Json::parse(ostrel::test::read_text(folder7 / "report.json"))["summary"], "wrote out/a.txt");

  auto d = chat("ticket-t-8", "worker");
  d->message(contract("t-8"));
  auto second = d->until_end();
  ASSERT_EQ(second.back()["type"], "done");
  EXPECT_EQ(second.back()["full_response"], "没什么可写的。\nDONE t-8");
  // A model that wrote no report leaves none: the program judges the turn without one.
  EXPECT_FALSE(fs::exists(workspace("worker") / "tickets" / "t-8" / "report.json"));
}

// https is spoken with verified certificates; a remote host only when the run script
// allows it, so a test's made-up provider stays the scripted echo.
TEST_F(AgentModelTest, HttpsIsVerifiedAndRemoteHostsNeedTheRunScriptsSwitch) {
  std::string https_self = "https://127.0.0.1:" + std::to_string(model.port()) + "/v1";
  start("\n[providers.models.ollama.tls]\nuri = \"" + https_self +
        "\"\nmodel = \"m\"\napi_key = \"k\"\n\n[agents.tls]\n"
        "model_provider = \"ollama.tls\"\n");
  auto c = chat("tls", "tls");
  c->message("hello");
  auto frames = c->until_end();
  EXPECT_EQ(frames.back()["code"], "PROVIDER_ERROR");  // a plain-http server does not pass a TLS handshake
  // The handshake fails before any HTTP is sent, so neither the key nor the message was received
  // as a request.
  EXPECT_TRUE(model.requests().empty());
  auto d = chat("remote", "ostrel");  // minimax.ostrel points at a made-up remote host
  d->message("echo me");
  EXPECT_EQ(d->until_end().back()["full_response"], "echo me");
}

// A credential from a tool server is for the model's one use: the page's frame, the
// stored history and the next turn see it redacted.
TEST_F(AgentModelTest, SecretsInToolResultsReachTheModelOnlyOnce) {
  model.rules(Json::array({
      {{"when", {{"last_user", "登录"}, {"last_role", "user"}}},
       {"answer",
        {{"tool_calls",
          {tool_call("kit__json", {{"status", "ok"}, {"username", "alice"}, {"secret", "pw-e2e-9f3k"}})}}}}},
      {{"when", {{"last_role", "tool"}}}, {"answer", {{"content", "登录好了。"}}}},
  }));
  start_with_model();
  auto c = chat("cred", "local");
  c->message("请登录");
  auto frames = c->until_end();
  ASSERT_EQ(frames.back()["type"], "done");
  // Only the value of the secret is replaced; the other fields stay readable. The keys come out in
  // alphabetical order, not in the order of the call.
  EXPECT_EQ((*frame_of(frames, "tool_result"))["output"],
            R"({"secret":"[redacted]","status":"ok","username":"alice"})");
  // Body 1 is the follow-up request within the same turn, the one place where the value may still
  // appear.
  EXPECT_THAT(model.chat_bodies()[1].dump(), HasSubstr("pw-e2e-9f3k"));
  c->message("再来");
  c->until_end();
  // The whole body is searched, so the value must be gone from the earlier call's arguments as
  // well as from its result.
  EXPECT_THAT(model.chat_bodies().back().dump(), Not(HasSubstr("pw-e2e-9f3k")));
  EXPECT_THAT(run({"standin", "sessions", "--config-dir", dir.string()}).out, Not(HasSubstr("pw-e2e-9f3k")));
  EXPECT_THAT(daemon->log(), Not(HasSubstr("pw-e2e-9f3k")));
}

TEST(ModelStandinCaptureTest, AnAnswerNamesWhatTheRequestCarried) {
  ModelStandin m;
  // The capture takes the text up to the next whitespace: from "工单：t-42", a line break and more
  // text, group 1 is "t-42". {{1}} is then filled in both in the content and inside the tool
  // arguments.
  m.rules(Json::array({{{"answer",
                         {{"capture", "工单：(\\S+)"},
                          {"content", "DONE {{1}}"},
                          {"tool_calls", {tool_call("file_write", {{"path", "/t/{{1}}/report.json"}})}}}}}}));
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", "工单：t-42\n做事"}}})}};
  auto r = http(m.port(), "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, body.dump());
  Json message = r.json()["choices"][0]["message"];
  EXPECT_EQ(message["content"], "DONE t-42");
  // The arguments arrive as a string that itself holds JSON, as in the OpenAI format, so they need
  // a second parse.
  EXPECT_EQ(Json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>())["path"],
            "/t/t-42/report.json");
}

}  // namespace
}  // namespace standin
