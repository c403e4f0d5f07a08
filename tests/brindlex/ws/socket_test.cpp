// The chat socket against the stand-in daemon: every way the handshake can fail, one
// echo turn end to end, ping answering and liveness, the reader's end states, the drain
// after the reader stopped and the bounded queue.
#include "brindlex/supervision_fixture.h"
#include "brindlex/ws/ws.h"
#include "core/runtime.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback socket: listening without ever answering, or closed again (refused).
class RawListener {
 public:
  explicit RawListener(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (listen)
      ::listen(fd_, 8);
    else
      close();
  }
  ~RawListener() { close(); }
  std::uint16_t port() const { return port_; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ChatSocketTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
    port = ready->port;
    token = bx::gateway_token().value_or("");
    ASSERT_THAT(token, StartsWith("bq_"));
  }

  bx::WsConnectArgs args(std::optional<std::string> session = std::nullopt) {
    bx::WsConnectArgs a;
    a.endpoint = bx::ws_chat_url(port);
    a.token = token;
    a.agent = "ostrel";
    a.session_id = std::move(session);
    return a;
  }

  static std::expected<bx::WsChatSession, bx::WsError> connect(bx::WsConnectArgs a) {
    return core::runtime().block_on(bx::ws_connect_session(std::move(a)));
  }
  static bx::WsChatSession open(bx::WsConnectArgs a) {
    auto s = connect(std::move(a));
    if (!s) ADD_FAILURE() << bx::fmt_ws_error(s.error());
    return s ? std::move(*s) : bx::WsChatSession{};
  }
  static void send(bx::WsChatSession& s, const std::string& text) {
    auto sent = core::runtime().block_on(bx::ws_send_message(s, text));
    ASSERT_TRUE(sent) << bx::fmt_ws_error(sent.error());
  }
  // The next frame, or null after `limit` (the reader keeps its queue).
  static std::optional<Json> next(bx::WsChatSession& s, std::chrono::milliseconds limit = 5s) {
    auto fut = std::make_shared<std::promise<std::optional<Json>>>();
    auto result = fut->get_future();
    core::runtime().spawn(
        [](bx::WsChatSession* sp, std::shared_ptr<std::promise<std::optional<Json>>> p) -> core::Task<void> {
          p->set_value(co_await bx::ws_next_frame(*sp));
        }(&s, fut));
    if (result.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "no frame within " << limit.count() << "ms";
      return std::nullopt;
    }
    return result.get();
  }
  // Frames up to and including the turn's end.
  static std::vector<Json> until_end(bx::WsChatSession& s) {
    std::vector<Json> frames;
    while (auto f = next(s)) {
      frames.push_back(*f);
      if (bx::is_turn_end(bx::frame_type(*f).value_or(""))) break;
    }
    return frames;
  }
  static std::string chunks(const std::vector<Json>& frames) {
    std::string text;
    for (const auto& f : frames) {
      if (bx::frame_type(f) == "chunk") text += bx::frame_text(f, "content").value_or("");
    }
    return text;
  }
  static void close(bx::WsChatSession& s) { core::runtime().block_on(bx::ws_close_session(std::move(s))); }

  std::uint16_t port = 0;
  std::string token;
};

TEST_F(ChatSocketTest, HandshakeFailuresHaveTheirTexts) {
  RawListener silent(true);
  RawListener refused(false);
  struct Case {
    const char* name;
    Json scenario;
    std::function<void(bx::WsConnectArgs&)> adjust;
    std::string expected;  // exact, or a regex when it starts with "re:"
  };
  const std::string unauthorized = R"({"error":"unauthorized","message":"missing or invalid gateway token"})";
  // Only the wait that is meant to run out is short: on a loaded machine the frame before it
  // may well take longer than 300 ms to come.
  const auto short_start_wait = [](bx::WsConnectArgs& a) { a.timeouts.session_start_wait = 300ms; };
  const auto short_connected_wait = [](bx::WsConnectArgs& a) { a.timeouts.connected_wait = 300ms; };
  const std::vector<Case> cases = {
      {"refused with a body", {{"ws.refuse", "503:busy now"}}, nullptr, "handshake rejected: HTTP 503 — busy now"},
      {"refused without a body", {{"ws.refuse", "403:"}}, nullptr, "handshake rejected: HTTP 403 — "},
      {"daemon says 401", {{"ws.auth", "401"}}, nullptr, "handshake rejected: HTTP 401 — " + unauthorized},
      {"wrong token",
       {},
       [](bx::WsConnectArgs& a) { a.token = "bq_" + std::string(64, '0'); },
       "handshake rejected: HTTP 401 — " + unauthorized},
      {"no token", {}, [](bx::WsConnectArgs& a) { a.token.reset(); }, "handshake rejected: HTTP 401 — " + unauthorized},
      {"unknown agent",
       {},
       [](bx::WsConnectArgs& a) { a.agent = "nobody"; },
       R"(handshake rejected: HTTP 400 — {"error":"bad_request","message":"unknown agent 'nobody'"})"},
      {"tcp closed at the upgrade", {{"ws.refuse-tcp", "true"}}, nullptr, "re:connect failed: .+"},
      {"no session_start",
       {{"ws.handshake", "no-session-start"}},
       short_start_wait,
       "protocol error: timeout waiting for session_start（300ms，含总预算限制）"},
      {"connected first",
       {{"ws.handshake", "connected-first"}},
       nullptr,
       R"(protocol error: expected session_start first, got Some("connected"))"},
      {"array first",
       {{"ws.handshake", "array-first"}},
       nullptr,
       "protocol error: expected session_start first, got None"},
      {"ping first",
       {{"ws.handshake", "ping-first"}},
       nullptr,
       R"(protocol error: session_start expected text frame, got Ping("stand-in"))"},
      {"binary first",
       {{"ws.handshake", "binary-first"}},
       nullptr,
       "protocol error: session_start expected text frame, got Binary(8 bytes)"},
      {"numeric session id",
       {{"ws.handshake", "numeric-session-id"}},
       nullptr,
       "protocol error: session_start missing session_id"},
      {"no connected",
       {{"ws.handshake", "no-connected"}},
       short_connected_wait,
       "protocol error: timeout waiting for connected（300ms，含总预算限制）"},
      {"closed after session_start",
       {{"ws.handshake", "close-after-session-start"}},
       nullptr,
       R"(protocol error: connected expected text frame, got Close(code 1000, "stand-in close after session_start"))"},
      {"budget used up before opening",
       {},
       [](bx::WsConnectArgs& a) { a.timeouts.total_budget = 0ms; },
       "protocol error: 总预算已耗尽，放弃等待 connect"},
      {"upgrade never answered",
       {},
       [&](bx::WsConnectArgs& a) {
         a.endpoint = bx::ws_chat_url(silent.port());
         a.timeouts.total_budget = 300ms;
       },
       "re:connect failed: 握手超时：(300|[12]?[0-9]?[0-9])ms 内没连上"},  // what is left of the 300 ms
      {"nothing listening",
       {},
       [&](bx::WsConnectArgs& a) { a.endpoint = bx::ws_chat_url(refused.port()); },
       "connect failed: Connection refused"},
      {"not a ws url",
       {},
       [](bx::WsConnectArgs& a) { a.endpoint = "http://127.0.0.1:1/ws/chat"; },
       "connect failed: bad url: unsupported scheme http"},
      {"not a url",
       {},
       [](bx::WsConnectArgs& a) { a.endpoint = "/ws/chat"; },
       "connect failed: bad url: relative URL without a base"},
      {"not loopback",
       {},
       [](bx::WsConnectArgs& a) { a.endpoint = "ws://192.0.2.7:8080/ws/chat"; },
       "connect failed: bad url: host 192.0.2.7 is not a loopback address"},
      {"control byte in the token",
       {},
       [](bx::WsConnectArgs& a) { a.token = "bq_a\nb"; },
       "connect failed: bad auth header: invalid header value (byte 0x0A)"},
  };
  for (const auto& c : cases) {
    set_standin_scenario(c.scenario);
    auto a = args();
    if (c.adjust) c.adjust(a);
    auto result = connect(std::move(a));
    ASSERT_FALSE(result) << c.name;
    std::string text = bx::fmt_ws_error(result.error());
    if (c.expected.starts_with("re:")) {
      EXPECT_TRUE(std::regex_match(text, std::regex(c.expected.substr(3)))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.expected) << c.name;
    }
  }
}

TEST_F(ChatSocketTest, AWaitIsCutToWhatIsLeftOfTheBudget) {
  set_standin_scenario({{"ws.handshake", "connected-delay:4000"}});
  auto a = args();
  // The connected wait of 5 s must end within these; they leave a loaded machine room for
  // the upgrade and the session_start before it.
  a.timeouts.total_budget = 2500ms;
  auto result = connect(std::move(a));
  ASSERT_FALSE(result);
  std::smatch m;
  std::string text = bx::fmt_ws_error(result.error());
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex("protocol error: timeout waiting for connected（(\\d+)ms，含总预算限制）")))
      << text;
  EXPECT_LT(std::stoi(m[1].str()), 2500);
}

TEST_F(ChatSocketTest, OneEchoTurnEndToEnd) {
  std::atomic<int> connect_sent{0};
  auto a = args("echo 1/ü");
  a.on_connect_sent = [&] { connect_sent++; };
  auto s = open(std::move(a));
  ASSERT_TRUE(s.writer);
  EXPECT_EQ(connect_sent.load(), 1);
  EXPECT_EQ(s.client_session_id, "echo 1/ü");
  EXPECT_EQ(s.endpoint, bx::ws_chat_url(port));
  EXPECT_FALSE(s.server_session_id.empty());
  EXPECT_FALSE(s.resumed);
  EXPECT_EQ(s.message_count, 0u);

  const std::string text = "hello there, this is a longer echo turn 你好";
  send(s, text);
  auto frames = until_end(s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(bx::frame_type(frames.back()), "done");
  EXPECT_EQ(bx::frame_text(frames.back(), "full_response"), text);
  EXPECT_EQ(chunks(frames), text);  // pieces in arrival order
  EXPECT_GT(frames.size(), 2u);
  EXPECT_EQ(s.reader_end->get().kind, bx::WsReaderEnd::Kind::Running);
  EXPECT_GT(s.liveness->last_frame_ms.load(), 0u);
  std::string server_id = s.server_session_id;
  close(s);

  // The same client session id resumes the daemon's session.
  auto again = open(args("echo 1/ü"));
  EXPECT_TRUE(again.resumed);
  EXPECT_EQ(again.server_session_id, server_id);
  EXPECT_GT(again.message_count, 0u);
  close(again);

  // Without an id one is made up: a lower-case UUID v4.
  auto fresh = open(args());
  EXPECT_TRUE(std::regex_match(fresh.client_session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << fresh.client_session_id;
  close(fresh);
}

TEST_F(ChatSocketTest, TheTokenMayTravelAsASubprotocol) {
  auto a = args();
  a.token_in_subprotocol = true;
  auto s = open(std::move(a));
  ASSERT_TRUE(s.writer);
  send(s, "via subprotocol");
  EXPECT_EQ(chunks(until_end(s)), "via subprotocol");
  close(s);
}

TEST_F(ChatSocketTest, LongTurnsTravelWhole) {
  set_standin_scenario({{"agent.chunk-size", 100000}});
  auto s = open(args());
  std::string text;
  for (int i = 0; text.size() < 20000; ++i) text += fmt::format("line {} 这是一行\n", i);
  send(s, text);
  auto frames = until_end(s);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(bx::frame_text(frames.back(), "full_response"), text);
  EXPECT_EQ(chunks(frames), text);
  close(s);
}

TEST_F(ChatSocketTest, PingsAreAnsweredAndCounted) {
  set_standin_scenario({{"ws.after-handshake", "ping"}});
  auto s = open(args());
  ASSERT_TRUE(s.writer);
  ASSERT_TRUE(eventually([&] { return s.liveness->pings_received.load() == 1; }));
  EXPECT_GT(s.liveness->last_frame_ms.load(), 0u);

  // A ping in the middle of a turn; the turn goes on and both pongs count as written.
  send(s, "::chunk before\n::ping mid-turn\n::chunk after");
  auto frames = until_end(s);
  EXPECT_EQ(chunks(frames), "beforeafter");
  EXPECT_EQ(s.liveness->pings_received.load(), 2u);
  EXPECT_EQ(s.liveness->pongs_sent.load(), 2u);

  // Our own ping (an agent link's heartbeat) is answered by the daemon.
  auto pinged = core::runtime().block_on(bx::ws_send_ping(s, "bq-heartbeat"));
  ASSERT_TRUE(pinged) << bx::fmt_ws_error(pinged.error());
  EXPECT_TRUE(eventually([&] { return s.liveness->pongs_received.load() == 1; }));
  EXPECT_EQ(s.reader_end->get().kind, bx::WsReaderEnd::Kind::Running);
  close(s);
}

TEST_F(ChatSocketTest, OddFramesAfterTheHandshakeAreDroppedAndTheSocketStays) {
  struct Case {
    const char* after;
    const char* warning;
    bool touches_last_frame;
  };
  for (const Case& c : {Case{"nonjson", "brindlex ws: 非 JSON 文本帧被丢弃", true},
                        Case{"binary", "brindlex ws: 收到二进制帧，协议未定义，丢弃", false}}) {
    captured_log().clear();
    set_standin_scenario({{"ws.after-handshake", c.after}});
    auto s = open(args());
    ASSERT_TRUE(s.writer) << c.after;
    EXPECT_TRUE(eventually([&] { return captured_log().has(c.warning); })) << c.after;
    EXPECT_EQ(s.liveness->last_frame_ms.load() > 0, c.touches_last_frame) << c.after;
    send(s, "still here");
    EXPECT_EQ(chunks(until_end(s)), "still here") << c.after;
    close(s);
  }
}

// A frame nested far past 128 levels is refused before anything copies it level by
// level (which would run out of stack); the socket reads on.
TEST_F(ChatSocketTest, AFrameNestedTooDeepIsDroppedAndTheSocketStays) {
  captured_log().clear();
  auto s = open(args());
  ASSERT_TRUE(s.writer);
  // Well formed, so only the depth bound refuses it.
  send(s, "::nonjson " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "\n::chunk after");
  EXPECT_EQ(chunks(until_end(s)), "after");
  EXPECT_TRUE(captured_log().has("brindlex ws: 非 JSON 文本帧被丢弃: nesting deeper than 128 levels"));
  close(s);
}

TEST_F(ChatSocketTest, TheReaderRecordsWhyItStopped) {
  using K = bx::WsReaderEnd::Kind;
  struct Case {
    const char* name;
    Json scenario;
    std::string message;  // empty: nothing sent
    bool close_ourselves;
    K kind;
  };
  const std::vector<Case> cases = {
      {"server closes after a while", {{"ws.close-after-ms", 200}}, "", false, K::PeerClosed},
      {"server closes mid turn", {}, "::chunk a\n::close", false, K::PeerClosed},
      {"we close", {}, "", true, K::PeerClosed},
      {"connection reset", {}, "::chunk a\n::drop", false, K::Failed},
  };
  for (const auto& c : cases) {
    set_standin_scenario(c.scenario);
    auto s = open(args());
    ASSERT_TRUE(s.writer) << c.name;
    auto end = s.reader_end;
    if (!c.message.empty()) send(s, c.message);
    if (c.close_ourselves) {
      auto copy = s.writer;
      bx::WsChatSession closing;
      closing.writer = copy;
      close(closing);
    }
    ASSERT_TRUE(eventually([&] { return end->stopped(); })) << c.name;
    EXPECT_EQ(end->get().kind, c.kind) << c.name << ": " << end->get().text;
    if (c.kind == K::Failed) {
      EXPECT_FALSE(end->get().text.empty());
    }
    // Whatever was queued is still delivered, then the queue says it is done.
    while (auto f = next(s)) EXPECT_EQ(bx::frame_type(*f), "chunk") << c.name;
    EXPECT_FALSE(next(s));
    // Sending after the end fails or succeeds as the socket allows; it never hangs.
    (void)core::runtime().block_on(bx::ws_send_message(s, "late"));
  }
}

TEST_F(ChatSocketTest, QueuedFramesAreDeliveredAfterTheReaderStopped) {
  auto s = open(args());
  send(s, "::chunk one\n::chunk two\n::chunk three\n::close");
  ASSERT_TRUE(eventually([&] { return s.reader_end->stopped(); }));
  std::vector<std::string> got;
  while (auto f = next(s)) got.push_back(bx::frame_text(*f, "content").value_or("?"));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ChatSocketTest, DroppingTheReceiverEndsTheReaderAtTheNextFrame) {
  auto s = open(args());
  auto end = s.reader_end;
  {
    auto taken = bx::take_frame_receiver(s);
  }
  EXPECT_FALSE(next(s));  // the session's own receiver is now a closed one
  EXPECT_EQ(end->get().kind, bx::WsReaderEnd::Kind::Running);
  send(s, "anyone there?");
  ASSERT_TRUE(eventually([&] { return end->stopped(); }));
  EXPECT_EQ(end->get().kind, bx::WsReaderEnd::Kind::ConsumerGone);
  close(s);
}

TEST_F(ChatSocketTest, AFullQueueStopsTheReaderUntilAValueIsTaken) {
  auto s = open(args());
  auto frames = take_frame_receiver(s);
  // The pings come behind the chunks, so a reader that keeps reading with a full queue
  // would count them; a timed ping could come before the queue fills on a slow machine.
  send(s, "::stream 300 0 x\n::ping a\n::ping b");
  // 256 frames fill the queue; behind them the reader reads nothing, pings included.
  // (A window in which nothing may happen, not a wait for something.)
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(s.liveness->pings_received.load(), 0u);
  EXPECT_EQ(s.reader_end->get().kind, bx::WsReaderEnd::Kind::Running);

  std::vector<std::string> got;
  while (got.size() < 300) {
    auto fut = std::async(std::launch::async, [&] { return core::runtime().block_on(frames.next()); });
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    auto f = fut.get();
    ASSERT_TRUE(f);
    if (bx::frame_type(*f) == "chunk") got.push_back(bx::frame_text(*f, "content").value_or(""));
  }
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], fmt::format("x #{}\n", i + 1));
  EXPECT_TRUE(eventually([&] { return s.liveness->pings_received.load() == 2; }));
  close(s);
}

}  // namespace
}  // namespace ostrel::test
