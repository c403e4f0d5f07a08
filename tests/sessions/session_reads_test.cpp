// Session state and message reads against the live brindlex stand-in: the request the
// daemon receives, how each answer is read, the error kinds with their texts and codes,
// and the daemon endpoint taken from the runtime slots.
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision_fixture.h"
#include "brindlex/ws/ws.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/url.h"
#include "sessions/session_seed.h"
#include "sessions/sessions.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using sessions::SessionOpError;
using sessions::SessionRunState;
using Kind = SessionOpError::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::expected<SessionRunState, SessionOpError> state_of(const std::string& id, const brindlex::GatewayEndpoint& at) {
  return core::runtime().block_on(sessions::fetch_session_state(id, at));
}

std::expected<sessions::SessionMessages, SessionOpError> messages_of(const std::string& id,
                                                                     const brindlex::GatewayEndpoint& at) {
  return core::runtime().block_on(sessions::fetch_session_messages(id, at));
}

// The first n Unicode scalar values of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return text.substr(0, i);
  }
  return text;
}

TEST(CleanUserContent, DropsTheDatePreambleAndTheBlankLinesAfterIt) {
  const std::string pre = "[CURRENT DATE & TIME: 2025-01-01 08:00]";
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {pre + "\r\n\n  \nHello", "Hello"},
           {pre + "\nHello", "Hello"},
           {pre + " Hello", pre + " Hello"},
           {pre + "\n", ""},
           {pre, pre},
           {pre + "\n\n", ""},
           {pre + "\n   ", "   "},
           {pre + "\n\t \r\nline one\n\nline two", "line one\n\nline two"},
           {pre + "\n" + pre + "\n\nHello", "Hello"},
           {pre + "\nHello\n" + pre + "\nagain", "Hello\n" + pre + "\nagain"},
           {"[CURRENT DATE & TIME: no close\nHello", "[CURRENT DATE & TIME: no close\nHello"},
           {"[CURRENT DATE & TIME: ]\nx", "x"},
           {"[CURRENT DATE & TIME:x]\nHello", "[CURRENT DATE & TIME:x]\nHello"},
           {"Hello " + pre + "\n", "Hello " + pre + "\n"},
           {pre + "\r\nHi", "Hi"},
           {pre + "\rHi", pre + "\rHi"},
           {pre + "\n\xe3\x80\x80\nHi", "Hi"},  // an ideographic space is white space too
           {"", ""},
       }) {
    EXPECT_EQ(sessions::clean_user_content(c.in), c.out) << c.in;
  }
}

TEST(SessionOpErrorTexts, DisplayFormAndCodePerKind) {
  struct Case {
    SessionOpError error;
    std::string display;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{
           {SessionOpError::gateway_down(), "AI 运行时还没启动，暂时读不到会话列表。请先等它启动完成。",
            "gateway-down"},
           {SessionOpError::unauthorized(), "读取会话列表被拒绝（登录凭据无效）。请重新配对 AI 运行时。",
            "unauthorized"},
           {SessionOpError::http(404, "gone"), "读取会话列表失败：HTTP 404：gone", "http-404"},
           {SessionOpError::http(503, ""), "读取会话列表失败：HTTP 503：", "http-503"},
           {SessionOpError::bad_response("x"), "会话列表格式看不懂：x", "bad-response"},
           {SessionOpError::delete_verify_failed("y"), "删除没有生效：y。请刷新会话列表确认。", "delete-verify-failed"},
           {SessionOpError::reset_failed("z"), "重置会话失败：z", "reset-failed"},
       }) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(sessions::session_op_error_code(c.error), c.code);
  }
  EXPECT_EQ(sessions::session_run_state_text(SessionRunState::Idle), "idle");
  EXPECT_EQ(sessions::session_run_state_text(SessionRunState::Running), "running");
  EXPECT_EQ(sessions::session_run_state_text(SessionRunState::NotFound), "notFound");
}

TEST(GatewayEndpointSlots, NeedsBothThePortAndAToken) {
  brindlex::reset_runtime_slots();
  struct Case {
    std::uint16_t port;
    std::optional<std::string> token;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, false},
                                         {0, "bq_abc", false},
                                         {4100, std::nullopt, false},
                                         {4100, "", false},
                                         {4100, "bq_abc", true}}) {
    brindlex::set_runtime_port(c.port);
    brindlex::set_gateway_token(c.token);
    auto endpoint = sessions::gateway_endpoint(brindlex::Daemon::process());
    ASSERT_EQ(endpoint.has_value(), c.ok) << c.port;
    if (c.ok) {
      EXPECT_EQ(endpoint->port, 4100);
      EXPECT_EQ(endpoint->token, "bq_abc");
    } else {
      EXPECT_EQ(endpoint.error().kind, Kind::GatewayDown);
    }
  }
  brindlex::reset_runtime_slots();
}

// A loopback port nothing listens on.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The stand-in started and paired by the program, with a record of the HTTP requests it
// answered: the program hands the daemon only a few environment variables, so the record
// file is named by a wrapper the program is pointed at.
class SessionReads : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    record_standin_requests(record_path());
  }

  void start() {
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
  }
  static brindlex::GatewayEndpoint endpoint() { return {bx::runtime_port(), bx::gateway_token().value_or("")}; }

  static fs::path record_path() { return test_root() / "standin-record.jsonl"; }
  // The targets of the HTTP requests the daemon answered, in order.
  static std::vector<std::string> http_paths() {
    std::vector<std::string> out;
    for (const auto& r : recorded_requests(record_path())) out.push_back(r.path);
    return out;
  }

  // The raw body of a GET with the daemon's token.
  static std::string get_body(const std::string& target) {
    core::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(bx::runtime_port()) + target;
    request.bearer_token = bx::gateway_token();
    auto r = core::http_send(request);
    return r ? r->body : std::string();
  }

  // A /ws/chat connection of the agent "ostrel" through the handshake.
  static bx::WsChatSession open_chat(const std::string& session_id) {
    bx::WsConnectArgs args;
    args.endpoint = bx::ws_chat_url(bx::runtime_port());
    args.token = bx::gateway_token();
    args.agent = "ostrel";
    args.session_id = session_id;
    auto chat = core::runtime().block_on(bx::ws_connect_session(std::move(args)));
    if (!chat) ADD_FAILURE() << bx::fmt_ws_error(chat.error());
    return chat ? std::move(*chat) : bx::WsChatSession{};
  }
  static void send(bx::WsChatSession& chat, const std::string& content) {
    auto sent = core::runtime().block_on(bx::ws_send_message(chat, content));
    ASSERT_TRUE(sent) << bx::fmt_ws_error(sent.error());
  }
  // Frames up to and including the turn's done (or error).
  static std::vector<core::Json> until_done(bx::WsChatSession& chat) {
    std::vector<core::Json> frames;
    while (auto frame = core::runtime().block_on(bx::ws_next_frame(chat))) {
      frames.push_back(*frame);
      if (bx::is_turn_end(bx::frame_type(*frame).value_or(""))) break;
    }
    return frames;
  }
  static void close(bx::WsChatSession& chat) { core::runtime().block_on(bx::ws_close_session(std::move(chat))); }
};

TEST_F(SessionReads, StateOfSeededUnknownAndOddlyNamedSessions) {
  seed_standin_sessions({{"s-main--bot--42", {}}, {"a b/d", {}}, {"..", {}}, {"会话", {}}});
  start();
  struct Case {
    std::string id;
    SessionRunState state;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {"s-main--bot--42", SessionRunState::Idle, "/api/sessions/s-main--bot--42/state"},
           {"a b/d", SessionRunState::Idle, "/api/sessions/a%20b%2Fd/state"},
           {"..", SessionRunState::Idle, "/api/sessions/%2E%2E/state"},
           {".", SessionRunState::NotFound, "/api/sessions/%2E/state"},
           {"会话", SessionRunState::Idle, "/api/sessions/%E4%BC%9A%E8%AF%9D/state"},
           {"nobody", SessionRunState::NotFound, "/api/sessions/nobody/state"},
       }) {
    auto state = state_of(c.id, endpoint());
    ASSERT_TRUE(state) << c.id << ": " << state.error().display();
    EXPECT_EQ(*state, c.state) << c.id;
    EXPECT_EQ(http_paths().back(), c.path);
  }
}

TEST_F(SessionReads, AnEmptyIdIsRefusedWithoutARequest) {
  start();
  std::size_t before = http_paths().size();
  auto state = state_of("", endpoint());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, Kind::BadResponse);
  auto messages = messages_of("", endpoint());
  ASSERT_FALSE(messages);
  EXPECT_EQ(messages.error().kind, Kind::BadResponse);
  EXPECT_EQ(http_paths().size(), before);
}

TEST_F(SessionReads, RunningWhileARealTurnIsInProgress) {
  start();
  auto chat = open_chat("s-long");
  send(chat, "::sleep 3000");
  bool running = false;
  for (auto until = std::chrono::steady_clock::now() + 3s; !running && std::chrono::steady_clock::now() < until;) {
    auto state = state_of("s-long", endpoint());
    ASSERT_TRUE(state) << state.error().display();
    running = *state == SessionRunState::Running;
    if (!running) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(running);
  until_done(chat);
  close(chat);
  auto after = state_of("s-long", endpoint());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, SessionRunState::Idle);
}

TEST_F(SessionReads, StateAnswerShapes) {
  seed_standin_sessions({{"s1", {}}});
  start();
  struct Case {
    std::string body;
    SessionRunState state;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"state":"running","turn_id":"x"})", SessionRunState::Running},
           {R"({"state":"Running"})", SessionRunState::Idle},
           {R"({"state":"idle"})", SessionRunState::Idle},
           {R"({"state":5})", SessionRunState::Idle},
           {R"({"turn_id":"x"})", SessionRunState::Idle},
           {R"(["running"])", SessionRunState::Idle},
           {R"("running")", SessionRunState::Idle},
       }) {
    set_standin_scenario({{"http.body", "/api/sessions/s1/state=" + c.body}});
    auto state = state_of("s1", endpoint());
    ASSERT_TRUE(state) << c.body << ": " << state.error().display();
    EXPECT_EQ(*state, c.state) << c.body;
  }
}

TEST_F(SessionReads, AnswersThatAreNotJsonAreBadResponses) {
  seed_standin_sessions({{"s1", {}}});
  start();
  const std::string long_text = "x" + std::string(299, 'y');
  for (const std::string& body :
       {std::string("not json"), std::string(" "), long_text, std::string(R"({"state":"running"} x)")}) {
    set_standin_scenario({{"http.body", "/api/sessions/s1/=" + body}});
    for (const bool state_read : {true, false}) {
      auto error = state_read ? state_of("s1", endpoint()).error() : messages_of("s1", endpoint()).error();
      EXPECT_EQ(error.kind, Kind::BadResponse) << body;
      // The parser's message, a full-width colon, then at most 200 characters of the body.
      EXPECT_THAT(error.text, HasSubstr(" at line 1 column ")) << body;
      EXPECT_TRUE(error.text.ends_with("：" + body.substr(0, 200))) << error.text;
      EXPECT_EQ(sessions::session_op_error_code(error), "bad-response");
    }
  }
}

TEST_F(SessionReads, StatusEvaluationPerRead) {
  seed_standin_sessions({{"s1", {}}});
  start();
  struct Case {
    unsigned status;
    std::optional<SessionRunState> state;  // else the error kind below
    Kind state_error;
    Kind messages_error;
  };
  for (const Case& c : std::vector<Case>{
           {401, std::nullopt, Kind::Unauthorized, Kind::Unauthorized},
           {404, SessionRunState::NotFound, {}, Kind::Http},
           {403, std::nullopt, Kind::Http, Kind::Http},
           {500, std::nullopt, Kind::Http, Kind::Http},
           {302, std::nullopt, Kind::Http, Kind::Http},
       }) {
    set_standin_scenario({{"http.status", "/api/sessions/s1/=" + std::to_string(c.status)}});
    auto state = state_of("s1", endpoint());
    if (c.state) {
      ASSERT_TRUE(state) << c.status;
      EXPECT_EQ(*state, *c.state);
    } else {
      ASSERT_FALSE(state) << c.status;
      EXPECT_EQ(state.error().kind, c.state_error) << c.status;
    }
    auto messages = messages_of("s1", endpoint());
    ASSERT_FALSE(messages) << c.status;
    EXPECT_EQ(messages.error().kind, c.messages_error) << c.status;
    if (c.messages_error == Kind::Http) {
      EXPECT_EQ(messages.error().status, c.status);
      EXPECT_EQ(messages.error().text, R"({"error":"stand-in"})");
      EXPECT_EQ(sessions::session_op_error_code(messages.error()), "http-" + std::to_string(c.status));
    }
  }
}

TEST_F(SessionReads, ARejectedTokenIsUnauthorized) {
  seed_standin_sessions({{"s1", {}}});
  start();
  brindlex::GatewayEndpoint wrong{bx::runtime_port(), "bq_" + std::string(64, '0')};
  EXPECT_EQ(state_of("s1", wrong).error().kind, Kind::Unauthorized);
  EXPECT_EQ(messages_of("s1", wrong).error().kind, Kind::Unauthorized);
  brindlex::GatewayEndpoint empty{bx::runtime_port(), ""};
  EXPECT_EQ(state_of("s1", empty).error().kind, Kind::Unauthorized);
}

TEST_F(SessionReads, MissingMessagesCarryTheFirst200CharactersOfTheBody) {
  start();
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "会";
  for (const std::string& id : {std::string("gone"), std::string(300, 'q'), chinese}) {
    auto messages = messages_of(id, endpoint());
    ASSERT_FALSE(messages);
    ASSERT_EQ(messages.error().kind, Kind::Http);
    EXPECT_EQ(messages.error().status, 404);
    std::string body = get_body("/api/sessions/" + core::encode_path_segment(id) + "/messages");
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(messages.error().text, first_chars(body, 200));
    EXPECT_THAT(messages.error().display(), StartsWith("读取会话列表失败：HTTP 404：{"));
  }
  // 600 bytes of Chinese in the body are 200 characters, not cut at 200 bytes.
  auto error = messages_of(chinese, endpoint()).error();
  EXPECT_GT(error.text.size(), 400u);
  EXPECT_TRUE(core::is_valid_utf8(error.text));
}

TEST_F(SessionReads, StoredMessagesOfASeededSession) {
  const std::string pre = "[CURRENT DATE & TIME: 2025-01-01 08:00]";
  seed_standin_sessions({{"s-chat",
                          {{"user", pre + "\r\n\n  \nHello", "2026-01-01T00:00:01Z"},
                           {"assistant", pre + "\nHello", "2026-01-01T00:00:02Z"},
                           {"user", pre + " Hello", ""},
                           {"user", pre + "\n", "2026-01-01T00:00:03Z"},
                           {"tool", "会话 ok", "t"}}}});
  start();
  auto read = messages_of("s-chat", endpoint());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->session_id, "s-chat");
  EXPECT_TRUE(read->session_persistence);
  ASSERT_EQ(read->messages.size(), 5u);
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& m : read->messages) got.emplace_back(m.role, m.content, m.created_at);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                     {"user", "Hello", "2026-01-01T00:00:01Z"},
                     {"assistant", pre + "\nHello", "2026-01-01T00:00:02Z"},
                     {"user", pre + " Hello", ""},
                     {"user", "", "2026-01-01T00:00:03Z"},
                     {"tool", "会话 ok", "t"},
                 }));
  EXPECT_EQ(http_paths().back(), "/api/sessions/s-chat/messages");
}

TEST_F(SessionReads, MessagesOfARealTurnComeBackWithoutTheDaemonsPreamble) {
  start();
  {
    auto chat = open_chat("s-echo");
    send(chat, "hello there\nsecond line");
    auto frames = until_done(chat);
    close(chat);
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().value("type", ""), "done");
  }
  // The daemon keeps the preamble in its store; the read removes it.
  auto raw = core::parse_json(get_body("/api/sessions/s-echo/messages"));
  ASSERT_TRUE(raw);
  EXPECT_THAT((*raw)["messages"][0]["content"].get<std::string>(), StartsWith("[CURRENT DATE & TIME: "));
  auto read = messages_of("s-echo", endpoint());
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].role, "user");
  EXPECT_EQ(read->messages[0].content, "hello there\nsecond line");
  EXPECT_FALSE(read->messages[0].created_at.empty());
  EXPECT_EQ(read->messages[1].role, "assistant");
  EXPECT_EQ(read->messages[1].content, "hello there\nsecond line");
}

TEST_F(SessionReads, MessageAnswerShapes) {
  seed_standin_sessions({{"s1", {}}});
  start();
  using Row = std::pair<std::string, std::string>;
  struct Case {
    std::string body;
    std::string session_id;
    bool persistent;
    std::vector<Row> messages;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"messages":[{"role":"user","content":"hi"}]})", "s1", false, {{"user", "hi"}}},
           {R"({"session_id":"other","session_persistence":true,"messages":[]})", "other", true, {}},
           {R"({"session_id":5,"session_persistence":"true"})", "s1", false, {}},
           {R"({"messages":[{"content":"x"},{"role":"assistant","content":5},7,"s",{"role":3},{"role":"system"}]})",
            "s1",
            false,
            {{"assistant", ""}, {"system", ""}}},
           {R"({"messages":{"role":"user"}})", "s1", false, {}},
           {R"([{"role":"user","content":"hi"}])", "s1", false, {}},
           {"null", "s1", false, {}},
       }) {
    set_standin_scenario({{"http.body", "/api/sessions/s1/messages=" + c.body}});
    auto read = messages_of("s1", endpoint());
    ASSERT_TRUE(read) << c.body << ": " << read.error().display();
    EXPECT_EQ(read->session_id, c.session_id) << c.body;
    EXPECT_EQ(read->session_persistence, c.persistent) << c.body;
    std::vector<Row> got;
    for (const auto& m : read->messages) got.emplace_back(m.role, m.content);
    EXPECT_EQ(got, c.messages) << c.body;
  }
}

// The daemon's answer is read in the charset its Content-Type names: these bodies hold
// {"messages":[{"role":"user","content":…}]} in GBK and in Latin-1, neither valid UTF-8.
TEST_F(SessionReads, MessagesAreReadInTheCharsetTheAnswerNames) {
  seed_standin_sessions({{"s1", {}}});
  start();
  struct Case {
    std::string charset;
    std::string hex;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {"gbk",
            "7b226d65737361676573223a5b7b22726f6c65223a2275736572222c22636f6e74656e74223a22bbe1bbb0c4dac8dd227d5d7d",
            "会话内容"},
           {"ISO-8859-1",
            "7b226d65737361676573223a5b7b22726f6c65223a2275736572222c22636f6e74656e74223a22636166e92064e96ae0227d5d7d",
            "café déjà"},
       }) {
    set_standin_scenario({{"http.body-hex", "/api/sessions/s1/messages=" + c.hex},
                          {"http.charset", "/api/sessions/s1/messages=" + c.charset}});
    auto read = messages_of("s1", endpoint());
    ASSERT_TRUE(read) << c.charset << ": " << read.error().display();
    ASSERT_EQ(read->messages.size(), 1u) << c.charset;
    EXPECT_EQ(read->messages[0].content, c.content) << c.charset;
  }
}

TEST_F(SessionReads, ConcurrentReadsShareNothing) {
  seed_standin_sessions({{"s1", {{"user", "a", ""}}}, {"s2", {}}});
  start();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] {
      bool ok = i % 2 == 0 ? state_of(i % 4 == 0 ? "s1" : "s2", endpoint()).value_or(SessionRunState::NotFound) ==
                                 SessionRunState::Idle
                           : messages_of("s1", endpoint()).has_value();
      if (ok) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

TEST_F(SessionReads, NoAnswerIsGatewayDown) {
  // Nothing listens on the port yet.
  brindlex::GatewayEndpoint nowhere{unused_port(), "bq_x"};
  EXPECT_EQ(state_of("s1", nowhere).error().kind, Kind::GatewayDown);
  EXPECT_EQ(sessions::session_op_error_code(messages_of("s1", nowhere).error()), "gateway-down");

  seed_standin_sessions({{"s1", {}}});
  start();
  // The connection is closed without an answer.
  set_standin_scenario({{"http.refuse", "true"}});
  EXPECT_EQ(state_of("s1", endpoint()).error().kind, Kind::GatewayDown);
  EXPECT_EQ(messages_of("s1", endpoint()).error().kind, Kind::GatewayDown);
}

TEST_F(SessionReads, AnAnswerLaterThanTheLimitIsGatewayDown) {
  seed_standin_sessions({{"s1", {}}});
  start();
  set_standin_scenario({{"http.delay", "/api/sessions/s1/state=9500"}});
  auto state = state_of("s1", endpoint());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, Kind::GatewayDown);
}

}  // namespace
}  // namespace ostrel::test
