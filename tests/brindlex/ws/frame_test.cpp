// The chat frames as the native side reads and writes them, and the two page events.
#include "brindlex/ws/frame.h"
#include "brindlex/ws/ws.h"
#include "core/json.h"

#include <gtest/gtest.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using core::Json;

// The readers do not throw or convert on a wrong type; they return an empty optional. This keeps a
// real 0 or `false` distinct from an absent member, as the second case shows.
TEST(ChatFrameRead, MembersOfTheWrongTypeCountAsAbsent) {
  struct Case {
    const char* frame;
    std::optional<std::string> type;
    std::optional<std::uint64_t> count;
    std::optional<bool> flag;
  };
  // `-3`, `2.5` and `"4"` are not counts, and neither `1` nor `"yes"` is a flag. The type keeps
  // its case, so `Chunk` is not turned into `chunk`. The last two frames are not objects, so they
  // have no members to read.
  const Case cases[] = {
      {R"({"type":"chunk","n":3,"f":true})", "chunk", 3, true},
      {R"({"type":"Chunk","n":0,"f":false})", "Chunk", 0, false},
      {R"({"type":5,"n":-3,"f":"yes"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"type":null,"n":2.5,"f":1})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"n":"4"})", std::nullopt, std::nullopt, std::nullopt},
      {R"(["chunk"])", std::nullopt, std::nullopt, std::nullopt},
      {R"("chunk")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Json frame = Json::parse(c.frame);
    EXPECT_EQ(bx::frame_type(frame), c.type) << c.frame;
    EXPECT_EQ(bx::frame_count(frame, "n"), c.count) << c.frame;
    EXPECT_EQ(bx::frame_flag(frame, "f"), c.flag) << c.frame;
  }
  // The largest 64-bit unsigned value, 2^64 - 1. Reading it through a signed integer or a double
  // would change it.
  EXPECT_EQ(bx::frame_count(Json::parse(R"({"n":18446744073709551615})"), "n"), 18446744073709551615ull);
}

// The session id is the one member that must be there; without it the whole read fails.
TEST(ChatFrameRead, SessionStartNeedsAStringIdAndDefaultsTheRest) {
  auto full = bx::read_session_start(
      Json::parse(R"({"type":"session_start","session_id":"s1","resumed":true,"message_count":7})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->session_id, "s1");
  EXPECT_TRUE(full->resumed);
  EXPECT_EQ(full->message_count, 7u);

  // A bad `resumed` falls back to false and a bad `message_count` to 0. These frames carry no
  // `type` and are still read, so checking the type is left to the caller.
  for (const char* odd :
       {R"({"session_id":"s","resumed":"yes","message_count":-3})", R"({"session_id":"s","message_count":2.5})"}) {
    auto read = bx::read_session_start(Json::parse(odd));
    ASSERT_TRUE(read) << odd;
    EXPECT_FALSE(read->resumed) << odd;
    EXPECT_EQ(read->message_count, 0u) << odd;
  }
  // A numeric id is refused, not turned into the string "42".
  EXPECT_FALSE(bx::read_session_start(Json::parse(R"({"type":"session_start","session_id":42})")));
  EXPECT_FALSE(bx::read_session_start(Json::parse(R"({"type":"session_start"})")));
}

// Reading an approval request does not fail as a whole; members that do not fit are left empty one
// by one.
TEST(ChatFrameRead, ApprovalRequestsAndTurnEnds) {
  auto req = bx::read_approval_request(Json::parse(
      R"({"type":"approval_request","request_id":"apr_1","tool":"shell","arguments_summary":"command: ls","timeout_secs":30})"));
  EXPECT_EQ(req.request_id, "apr_1");
  EXPECT_EQ(req.tool, "shell");
  EXPECT_EQ(req.arguments_summary, "command: ls");
  EXPECT_EQ(req.timeout_secs, 30u);
  // The answer has to repeat the request id, so callers must check that it is present before they
  // answer. A timeout of -1 is dropped, not wrapped to a huge unsigned number.
  auto unanswerable =
      bx::read_approval_request(Json::parse(R"({"type":"approval_request","request_id":7,"timeout_secs":-1})"));
  EXPECT_FALSE(unanswerable.request_id);
  EXPECT_FALSE(unanswerable.timeout_secs);

  for (const char* end : {"done", "error", "aborted"}) EXPECT_TRUE(bx::is_turn_end(end)) << end;
  // The match is exact, so `Done` does not end a turn. The empty string is what a caller may pass
  // for a frame without a type, and it must not end the turn either.
  for (const char* other : {"chunk", "Done", "tool_result", "approval_request", ""})
    EXPECT_FALSE(bx::is_turn_end(other)) << other;
}

// Whole strings are compared, so key order and spacing are part of what is checked.
TEST(ChatFrameWrite, ClientFramesAreCompactWithKeysInAscendingOrder) {
  EXPECT_EQ(core::to_compact(bx::connect_frame("c-1")),
            R"({"capabilities":["text"],"session_id":"c-1","type":"connect"})");
  EXPECT_EQ(core::to_compact(bx::message_frame("你好 \"x\"\n")), R"({"content":"你好 \"x\"\n","type":"message"})");
  auto answer = bx::approval_response_frame("apr_9", "approve");
  ASSERT_TRUE(answer);
  EXPECT_EQ(core::to_compact(*answer), R"({"decision":"approve","request_id":"apr_9","type":"approval_response"})");
}

// The decision is matched exactly, without trimming or case folding: `deny ` with its trailing
// space gives no frame at all.
TEST(ChatFrameWrite, OnlyTheThreeDecisionsAreEverSent) {
  for (const char* ok : {"approve", "always", "deny"}) {
    auto frame = bx::approval_response_frame("apr_ 1/x", ok);
    ASSERT_TRUE(frame) << ok;
    EXPECT_EQ((*frame)["request_id"], "apr_ 1/x");  // repeated unchanged
    EXPECT_EQ((*frame)["decision"], ok);
  }
  for (const char* bad : {"Approve", "allow", "", "deny "})
    EXPECT_FALSE(bx::approval_response_frame("apr_1", bad)) << bad;
}

// An object gets the agent as a member, replacing one it already had, so a frame cannot name
// another agent. Any other value goes under `frame`, and that includes null, which is wrapped and
// not dropped.
TEST(PageEvents, FramePayloadSetsTheAgentOrWrapsTheValue) {
  struct Case {
    const char* frame;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"type":"chunk","content":"hi"})", R"({"agent":"ostrel","content":"hi","type":"chunk"})"},
      {R"({"type":"chunk","agent":"someone-else"})", R"({"agent":"ostrel","type":"chunk"})"},
      {R"({})", R"({"agent":"ostrel"})"},
      {R"("just text")", R"({"agent":"ostrel","frame":"just text"})"},
      {R"([1,{"type":"x"}])", R"({"agent":"ostrel","frame":[1,{"type":"x"}]})"},
      {R"(null)", R"({"agent":"ostrel","frame":null})"},
      {R"(12)", R"({"agent":"ostrel","frame":12})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::to_compact(bx::bq_frame_payload("ostrel", Json::parse(c.frame))), c.payload) << c.frame;
}

// The two counts differ so that swapped arguments would show.
TEST(PageEvents, HeartbeatUsesPluralCounterNames) {
  EXPECT_EQ(core::to_compact(bx::bq_heartbeat_payload("a1", 3, 2)), R"({"agent":"a1","pings":3,"pongs":2})");
}

// The first parameter is joined with `?`, or with `&` when the endpoint already has a query. A
// missing agent is left out, but an empty session id still gives `session_id=`.
TEST(ChatSocketUrl, QueryIsAddedAndEncoded) {
  struct Case {
    std::string endpoint;
    std::optional<std::string> agent;
    std::string session;
    std::string url;
  };
  // Letters, digits and `-._~` pass unchanged; other bytes are percent-encoded one by one. A space
  // becomes %20, not `+`, and ü is two bytes in UTF-8, hence %C3%BC. Encoding `&`, `=` and `#`
  // stops an agent name from adding parameters or cutting the query short.
  const Case cases[] = {
      {"ws://127.0.0.1:1/ws/chat", "ostrel", "abc", "ws://127.0.0.1:1/ws/chat?agent=ostrel&session_id=abc"},
      {"ws://127.0.0.1:1/ws/chat", std::nullopt, "abc", "ws://127.0.0.1:1/ws/chat?session_id=abc"},
      {"ws://127.0.0.1:1/ws/chat?v=2", "a", "s", "ws://127.0.0.1:1/ws/chat?v=2&agent=a&session_id=s"},
      {"ws://127.0.0.1:1/ws/chat?v=2", std::nullopt, "", "ws://127.0.0.1:1/ws/chat?v=2&session_id="},
      {"ws://h/x", "a b/c", "x y/zü-._~AZ09", "ws://h/x?agent=a%20b%2Fc&session_id=x%20y%2Fz%C3%BC-._~AZ09"},
      {"ws://h/x", "&=?#%", "s", "ws://h/x?agent=%26%3D%3F%23%25&session_id=s"},
  };
  for (const auto& c : cases) EXPECT_EQ(bx::ws_session_url(c.endpoint, c.agent, c.session), c.url) << c.endpoint;
  EXPECT_EQ(bx::ws_chat_url(42617), "ws://127.0.0.1:42617/ws/chat");
}

// The status number appears just for a rejected handshake; the other kinds carry 0 and do not
// print it.
TEST(ChatSocketErrors, DisplayForms) {
  using K = bx::WsError::Kind;
  EXPECT_EQ(bx::fmt_ws_error({K::HandshakeRejected, 401, "nope"}), "handshake rejected: HTTP 401 — nope");
  // An empty body leaves the dash and its trailing space in place, so the text has the same shape
  // with or without a body.
  EXPECT_EQ(bx::fmt_ws_error({K::HandshakeRejected, 503, ""}), "handshake rejected: HTTP 503 — ");
  EXPECT_EQ(bx::fmt_ws_error({K::ConnectFailed, 0, "x"}), "connect failed: x");
  EXPECT_EQ(bx::fmt_ws_error({K::Protocol, 0, "x"}), "protocol error: x");
  EXPECT_EQ(bx::fmt_ws_error({K::SendFailed, 0, "x"}), "send failed: x");
  EXPECT_EQ(bx::fmt_ws_error({K::ConnectionClosed, 0, ""}), "connection closed");
}

}  // namespace
}  // namespace ostrel::test
