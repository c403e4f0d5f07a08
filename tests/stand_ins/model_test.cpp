// The scripted model stand-in: rules matched to requests, answers with and without
// streaming, errors, and the record of what came in.
#include "stand_ins/harness.h"

#include <gmock/gmock.h>

#include <thread>

namespace standin {
namespace {

using ::testing::HasSubstr;

// Collects what one streamed answer adds up to. `finish` stays empty until a chunk names a reason,
// and `done` turns true only on the closing [DONE] event, which is how a stream that broke off is
// told from a complete one.
struct Streamed {
  std::string content;
  std::string reasoning;
  std::map<int, Json> calls;  // index → {"id","name","arguments"}
  std::optional<std::string> finish;
  bool done = false;
};

// Reads an SSE body the way a client assembles it.
Streamed read_events(const std::string& body) {
  Streamed s;
  std::size_t at = 0;
  while (at < body.size()) {
    // A blank line ends each event. For "data: a\n\ndata: b" the first pass finds 7 and moves on
    // to 9; the second finds no separator, takes the rest and sets `at` to the size, 16, so an
    // unterminated last event is still read and the loop ends.
    std::size_t end = body.find("\n\n", at);
    std::string event = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? body.size() : end + 2;
    if (!event.starts_with("data: ")) continue;
    std::string data = event.substr(6);
    // Has to come before the parse: [DONE] is not JSON and would make Json::parse throw.
    if (data == "[DONE]") {
      s.done = true;
      continue;
    }
    Json chunk = Json::parse(data);
    const Json& choice = chunk["choices"][0];
    const Json& delta = choice["delta"];
    // `content` may be absent or null, for instance in a chunk that carries only tool calls; both
    // add nothing.
    if (delta.contains("content") && delta["content"].is_string()) s.content += delta["content"].get<std::string>();
    if (delta.contains("reasoning_content")) s.reasoning += delta["reasoning_content"].get<std::string>();
    if (delta.contains("tool_calls")) {
      for (const Json& c : delta["tool_calls"]) {
        // Pieces of one call share an index. The first piece creates a null entry, which must
        // become three empty strings before the append below can read `arguments` as text.
        Json& call = s.calls[c["index"].get<int>()];
        if (call.is_null()) call = {{"id", ""}, {"name", ""}, {"arguments", ""}};
        if (c.contains("id")) call["id"] = c["id"];
        if (c.contains("function") && c["function"].contains("name")) call["name"] = c["function"]["name"];
        if (c.contains("function") && c["function"].contains("arguments")) {
          // Id and name replace what was there, but argument text arrives in fragments and is
          // joined. It may not be valid JSON until the last one, so it is kept as a string here.
          call["arguments"] = call["arguments"].get<std::string>() + c["function"]["arguments"].get<std::string>();
        }
      }
    }
    // Read without a contains() check, so each chunk must carry the key; a null value means the
    // answer goes on.
    if (choice["finish_reason"].is_string()) s.finish = choice["finish_reason"].get<std::string>();
  }
  return s;
}

// Returns only once the whole reply is in, streamed or not, so a test that must act while an
// answer is under way has to call it from another thread.
HttpReply ask(ModelStandin& m, const Json& body, const std::map<std::string, std::string>& headers = {}) {
  auto h = headers;
  h["Content-Type"] = "application/json";
  return http(m.port(), "POST", "/v1/chat/completions", h, body.dump(), 10s);
}

// Json::array keeps `messages` a list even with a single message, where bare nested braces could
// be read differently.
Json user_turn(const std::string& text, bool stream) {
  return {{"model", "m1"}, {"stream", stream}, {"messages", Json::array({{{"role", "user"}, {"content", text}}})}};
}

TEST(ModelStandinTest, ListsItsModelsAndAnswersUnscriptedRequestsByNamingThem) {
  ModelStandin m({"--model", "qwen-a", "--model", "qwen-b"});
  ASSERT_NE(m.port(), 0);
  Json models = http(m.port(), "GET", "/v1/models").json();
  ASSERT_EQ(models["data"].size(), 2u);
  EXPECT_EQ(models["data"][1]["id"], "qwen-b");
  EXPECT_EQ(http(m.port(), "GET", "/models").status, 200);
  auto r = ask(m, user_turn("你好", false), {{"Authorization", "Bearer sk-test"}});
  ASSERT_EQ(r.status, 200);
  // With no rules set, the answer is a fixed prefix plus the user's text, here also checked for
  // non-ASCII characters.
  EXPECT_EQ(r.json()["choices"][0]["message"]["content"], "model stand-in: 你好");
  Json seen = m.requests();
  // The two GETs are recorded as well, in order of arrival, so the chat request is at index 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["path"], "/v1/models");
  EXPECT_EQ(seen[1]["path"], "/models");
  EXPECT_EQ(seen[2]["authorization"], "Bearer sk-test");
  EXPECT_EQ(seen[2]["body"]["messages"][0]["content"], "你好");
  EXPECT_TRUE(seen[2]["rule"].is_null());
}

TEST(ModelStandinTest, TheSameScriptAnswersAlikeStreamedAndWhole) {
  ModelStandin m;
  // Without `times` the rule serves both requests below. The second call has no id and gives
  // `arguments_raw`, deliberately broken JSON that must come through unchanged.
  m.rules(Json::array(
      {{{"when", {{"last_user", "ls"}}},
        {"answer",
         {{"deltas", {"Let me ", "look. ", "好"}},
          {"reasoning", {"thinking…"}},
          {"tool_calls", Json::array({{{"id", "c1"}, {"name", "shell"}, {"arguments", {{"command", "ls -l ~"}}}},
                                      {{"name", "file_read"}, {"arguments_raw", "{\"path\": \"a"}}})}}}}}));
  auto whole = ask(m, user_turn("please ls", false));
  ASSERT_EQ(whole.status, 200);
  Json message = whole.json()["choices"][0]["message"];
  EXPECT_EQ(message["content"], "Let me look. 好");
  EXPECT_EQ(message["reasoning_content"], "thinking…");
  EXPECT_EQ(whole.json()["choices"][0]["finish_reason"], "tool_calls");
  ASSERT_EQ(message["tool_calls"].size(), 2u);
  // Compared as parsed JSON so spacing does not matter; the broken arguments below can only be
  // compared as text.
  EXPECT_EQ(Json::parse(message["tool_calls"][0]["function"]["arguments"].get<std::string>()),
            Json({{"command", "ls -l ~"}}));
  EXPECT_EQ(message["tool_calls"][1]["function"]["arguments"], "{\"path\": \"a");

  auto streamed = ask(m, user_turn("please ls", true));
  ASSERT_EQ(streamed.status, 200);
  Streamed s = read_events(streamed.body);
  EXPECT_TRUE(s.done);
  EXPECT_EQ(s.content, "Let me look. 好");
  EXPECT_EQ(s.reasoning, "thinking…");
  EXPECT_EQ(s.finish, "tool_calls");
  // Checked before indexing, because operator[] on the map would quietly add an empty call for a
  // missing index.
  ASSERT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.calls[0]["id"], "c1");
  EXPECT_EQ(s.calls[0]["name"], "shell");
  EXPECT_EQ(Json::parse(s.calls[0]["arguments"].get<std::string>()), Json({{"command", "ls -l ~"}}));
  EXPECT_EQ(s.calls[1]["arguments"], "{\"path\": \"a");
}

TEST(ModelStandinTest, RulesMatchInOrderAndAreUsedUp) {
  ModelStandin m;
  // Order carries meaning here: a denied tool result fits the first two rules, and "go" with the
  // shell offered fits the third and fourth. The earlier one must win.
  m.rules(Json::array({
      {{"when", {{"last_role", "tool"}, {"last_tool", "denied"}}}, {"answer", {{"content", "you said no"}}}},
      {{"when", {{"last_role", "tool"}}}, {"answer", {{"content", "done with the tool"}}}},
      {{"when", {{"last_user", "go"}, {"tool_offered", "shell"}}}, {"times", 1}, {"answer", {{"content", "first go"}}}},
      {{"when", {{"last_user", "go"}}}, {"answer", {{"content", "later go"}}}},
      {{"when", {{"no_such_condition", true}}}, {"answer", {{"content", "never"}}}},
  }));
  Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "shell"}, {"parameters", Json::object()}}}}});
  auto content_of = [&](Json body) {
    return ask(m, body).json()["choices"][0]["message"]["content"].get<std::string>();
  };
  Json go = user_turn("go", false);
  EXPECT_EQ(content_of(go), "later go");  // no tools offered: the third rule does not fit
  go["tools"] = tools;
  // Offering the shell makes the third rule fit, but its `times` of 1 is then spent, so the
  // identical request that follows falls through to the fourth.
  EXPECT_EQ(content_of(go), "first go");
  EXPECT_EQ(content_of(go), "later go");
  Json after_tool = go;
  after_tool["messages"].push_back(
      {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "Error: the user denied this tool call"}});
  // The last user message is still "go", yet the tool rules come first and match on the last role.
  EXPECT_EQ(content_of(after_tool), "you said no");
  after_tool["messages"].back()["content"] = "total 0";
  EXPECT_EQ(content_of(after_tool), "done with the tool");
  // Only the rule with the unknown condition is left to fit this text; getting the default answer
  // shows that such a condition never matches.
  EXPECT_EQ(content_of(user_turn("never", false)), "model stand-in: never");
}

TEST(ModelStandinTest, ScriptedFailures) {
  ModelStandin m;
  m.rules(Json::array({
      {{"when", {{"last_user", "500"}}}, {"answer", {{"status", 500}, {"message", "model crashed"}}}},
      {{"when", {{"last_user", "raw"}}}, {"answer", {{"status", 503}, {"body", "busy, try later"}}}},
      {{"when", {{"last_user", "nostream"}}},
       {"times", 1},
       {"answer", {{"refuse_stream", true}, {"content", "whole only"}}}},
      {{"when", {{"last_user", "cut"}}}, {"answer", {{"deltas", {"a", "b", "c"}}, {"cut_after", 2}}}},
  }));
  // A scripted status applies even though a stream was asked for, and `message` comes wrapped in
  // an error object, while `body` below is sent as it stands.
  auto failed = ask(m, user_turn("500", true));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"]["message"], "model crashed");
  auto raw = ask(m, user_turn("raw", false));
  EXPECT_EQ(raw.status, 503);
  EXPECT_EQ(raw.body, "busy, try later");
  // A refused stream leaves the rule for the request without streaming.
  EXPECT_EQ(ask(m, user_turn("nostream", true)).status, 400);
  // Had the refusal spent the rule's single use, this would get the default answer instead.
  auto whole = ask(m, user_turn("nostream", false));
  EXPECT_EQ(whole.json()["choices"][0]["message"]["content"], "whole only");
  auto cut = ask(m, user_turn("cut", true));
  EXPECT_FALSE(read_events(cut.body).done);
  Json seen = m.requests();
  // Index 2 is the refused request, after "500" and "raw".
  EXPECT_EQ(seen[2]["refused_stream"], true);
  EXPECT_EQ(http(m.port(), "POST", "/v1/chat/completions", {}, "{not json").status, 400);
  // A body that does not parse is still recorded, as text under `body_text`.
  EXPECT_EQ(m.requests().back()["body_text"], "{not json");
  // A rule without an `answer` is turned down when it is set.
  EXPECT_EQ(http(m.port(), "POST", "/__control/rules", {}, R"({"rules":[{"when":{}}]})").status, 400);
}

TEST(ModelStandinTest, AGateHoldsTheLastDeltaUntilReleased) {
  ModelStandin m;
  m.rules(Json::array({{{"answer", {{"deltas", {"first ", "last"}}, {"gate_before_last", "g1"}}}}}));
  HttpReply answer;
  // ask() blocks until the stream ends, so calling it on this thread would never reach the
  // release.
  std::thread asker([&] { answer = ask(m, user_turn("hi", true)); });
  // The request is in (recorded) and held; only the release lets it finish.
  while (m.requests().empty()) std::this_thread::yield();
  m.release("g1");
  // `answer` is written by the other thread and may be read only after the join.
  asker.join();
  EXPECT_EQ(read_events(answer.body).content, "first last");
}

}  // namespace
}  // namespace standin
