// The stand-ins' shared loopback server on its own: what it answers by itself, how it
// reads raw HTTP/1.1, its ready announcement, and the nesting check every stand-in runs on
// outside JSON.
#include "common/json_depth.h"
#include "common/loopback_server.h"
#include "core/fs.h"
#include "stand_ins/raw_connection.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

// Not the harness's client: its names would clash with the server's in one namespace.
namespace standin {
namespace {

using namespace std::chrono_literals;

struct Got {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

Got get(unsigned short port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(10s);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  Response res;
  http::read(stream, buffer, res, ec);
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body()};
}

TEST(JsonDepthTest, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const std::vector<Case> cases = {
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{"b":[]}]})", 4},
      {R"(["[[[[", "]]"])", 1},
      {R"(["\"[[[", {}])", 2},
      {R"(["\\", [[]]])", 3},
      {"]]][[", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(json_depth(c.text, 1000), c.depth) << c.text;
  EXPECT_EQ(json_depth(std::string(1'000'000, '['), kMaxJsonDepth), kMaxJsonDepth + 1) << "stops past the limit";

  EXPECT_TRUE(parse_outside_json(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse_outside_json(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 128 levels");
  EXPECT_EQ(parse_outside_json("{").error(), "not JSON");
  auto trailed = parse_outside_json(std::string("{}\0{\"more\":1}", 13));
  ASSERT_FALSE(trailed) << "read to the end, past a NUL";
  EXPECT_EQ(trailed.error(), "not JSON");
}

// A server on its own thread with a handler that throws on /boom, takes /raw over and
// hands /raw-boom to a take-over that throws; any other request is answered with what
// the handler saw of it, and noted.
class ServerFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  std::vector<std::string> logged;
  std::unique_ptr<LoopbackServer> server;
  std::thread runner;
  std::mutex mutex;
  std::vector<std::string> handled;  // "<method> <target> <body>"

  std::vector<std::string> take_handled() {
    std::lock_guard lock(mutex);
    return std::exchange(handled, {});
  }

  void SetUp() override {
    ServerOptions o;
    o.log = [this](std::string_view line) { logged.emplace_back(line); };
    server = std::make_unique<LoopbackServer>(io, o, [this](Request& req, const tcp::endpoint&) -> Task<Reply> {
      if (req.target() == "/boom") throw std::runtime_error("handler fault");
      if (req.target() == "/raw") {
        co_return Reply::upgrade([](beast::tcp_stream stream, Request) -> Task<void> {
          co_await answer_and_close(stream, text_response(299, "taken over"));
        });
      }
      if (req.target() == "/raw-boom") {
        co_return Reply::upgrade([](beast::tcp_stream, Request) -> Task<void> {
          throw std::runtime_error("take-over fault");
          co_return;
        });
      }
      std::string seen =
          fmt::format("{} {} {}", std::string(req.method_string()), std::string(req.target()), req.body());
      {
        std::lock_guard lock(mutex);
        handled.push_back(seen);
      }
      co_return Reply::answer(json_response(200, {{"status", "ok"}, {"seen", seen}}));
    });
    ASSERT_TRUE(server->listen());
    server->start();
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    asio::post(io, [this] { server->stop(); });
    io.stop();
    if (runner.joinable()) runner.join();
  }
};

TEST_F(ServerFixture, FaultsOfHandlersAndTakeOversNeverEndTheServer) {
  Got boom = get(server->port(), "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.json().value("error", ""), "internal_error");
  EXPECT_EQ(get(server->port(), "/ok").status, 200);
  Got raw = get(server->port(), "/raw");
  EXPECT_EQ(raw.status, 299);
  EXPECT_EQ(raw.body, "taken over");
  EXPECT_EQ(get(server->port(), "/raw-boom").status, 0) << "the connection is gone";
  EXPECT_EQ(get(server->port(), "/ok").status, 200) << "the server is not";
  EXPECT_EQ(server->bound_host(), "127.0.0.1");
}

// One answer as the raw bytes hold it; the answer to HEAD and 1xx answers have no body
// whatever their Content-Length says.
struct RawAnswer {
  int status = 0;
  std::size_t content_length = 0;
  std::string body;
};

std::vector<RawAnswer> split_answers(std::string bytes, const std::vector<bool>& to_head) {
  std::vector<RawAnswer> out;
  while (!bytes.empty()) {
    RawAnswer a;
    a.status = status_of(bytes);
    std::size_t end = bytes.find("\r\n\r\n");
    if (a.status == 0 || end == std::string::npos) {
      out.push_back({0, 0, bytes});  // not an answer: what was left over
      break;
    }
    std::string header = bytes.substr(0, end + 2);
    if (auto at = header.find("\r\nContent-Length: "); at != std::string::npos) {
      a.content_length = std::stoul(header.substr(at + 18));
    }
    std::size_t answers_so_far = static_cast<std::size_t>(
        std::count_if(out.begin(), out.end(), [](const RawAnswer& r) { return r.status >= 200; }));
    bool head = answers_so_far < to_head.size() && to_head[answers_so_far];
    std::size_t body = a.status < 200 || head ? 0 : std::min(a.content_length, bytes.size() - end - 4);
    a.body = bytes.substr(end + 4, body);
    bytes.erase(0, end + 4 + body);
    out.push_back(a);
  }
  return out;
}

TEST_F(ServerFixture, ReadsRawRequestsAsHttp11Says) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string body_after_interim;  // sent once an interim answer came; empty: none expected
    std::vector<bool> to_head;       // per final answer: is it the answer to a HEAD
    std::vector<int> statuses;       // every answer, interim ones included
    std::vector<std::string> handled;
  };
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      // A body the parser would not read must never become a request of its own.
      {"gzip coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, "", {}, {400}, {}},
      {"chunked, then identity",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       "",
       {},
       {400},
       {}},
      {"gzip, then chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello,
       "",
       {},
       {400},
       {}},
      {"two coding fields",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello,
       "",
       {},
       {400},
       {}},
      {"chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked_hello,
       "",
       {false},
       {200},
       {"POST /a hello"}},
      {"coding names ignore case",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked_hello,
       "",
       {false},
       {200},
       {"POST /a hello"}},
      // Host: exactly one in HTTP/1.1; an HTTP/1.0 request may go without.
      {"no Host", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "", {false}, {400}, {}},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\nConnection: close\r\n\r\n", "", {false}, {400}, {}},
      {"two Hosts in HTTP/1.0", "GET /a HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", "", {false}, {400}, {}},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", "", {false}, {200}, {"GET /a "}},
      // HEAD: the header alone, so the next answer on the connection starts right after it.
      {"HEAD, then GET",
       "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "",
       {true, false},
       {200, 200},
       {"HEAD /a ", "GET /b "}},
      {"HEAD refused", "HEAD /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "", {true}, {400}, {}},
      // Expect: the client sends its body only after the interim answer.
      {"expects 100-continue",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\nConnection: close\r\n\r\n",
       "hello",
       {false},
       {100, 200},
       {"POST /a hello"}},
      {"expects 100-continue, chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
       chunked_hello,
       {false},
       {100, 200},
       {"POST /a hello"}},
      {"expects 100-continue, body too large",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17000000\r\n\r\n",
       "",
       {false},
       {413},
       {}},
      {"expects 100-continue, no body",
       "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "",
       {false},
       {200},
       {"POST /a "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    std::string bytes;
    if (!c.body_after_interim.empty()) {
      bytes = conn.read_until("\r\n\r\n");
      conn.send(c.body_after_interim);
    }
    bytes += conn.read_all();
    std::vector<RawAnswer> answers = split_answers(bytes, c.to_head);
    std::vector<int> statuses;
    for (const RawAnswer& a : answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses) << bytes;
    EXPECT_EQ(take_handled(), c.handled);
    for (std::size_t i = 0, final_answer = 0; i < answers.size(); ++i) {
      if (answers[i].status < 200) {
        EXPECT_EQ(bytes.substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n")
            << "an interim answer has nothing but its status line";
        continue;
      }
      bool head = final_answer < c.to_head.size() && c.to_head[final_answer++];
      // To HEAD the length a GET would have had; to GET that many bytes of body.
      EXPECT_GT(answers[i].content_length, 0u) << i;
      if (!head) {
        EXPECT_EQ(answers[i].body.size(), answers[i].content_length) << i;
      }
    }
  }
  EXPECT_EQ(get(server->port(), "/ok").status, 200) << "the server goes on";
}

TEST(LoopbackServerTest, ListensOnLoopbackOnly) {
  asio::io_context io;
  for (const char* host : {"0.0.0.0", "192.168.1.1", "example.com", ""}) {
    ServerOptions o;
    o.host = host;
    LoopbackServer server(io, o, [](Request&, const tcp::endpoint&) -> Task<Reply> { co_return Reply::drop(); });
    auto bound = server.listen();
    ASSERT_FALSE(bound) << host;
    EXPECT_EQ(bound.error(), boost::system::errc::permission_denied) << host;
    EXPECT_FALSE(server.listening());
  }
}

TEST(LoopbackServerTest, AnnouncesReadyWithAWholePortFileOfTheModeAsked) {
  const std::filesystem::path dir = ostrel::test::test_root() / "announce";
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    std::optional<mode_t> mode;
    mode_t expected;
  };
  const Case cases[] = {
      {"plain", std::nullopt, ostrel::core::default_file_mode()},
      {"private", 0600, 0600},
      // A port file left by an earlier run is replaced, mode and all.
      {"private", 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string file = (dir / c.name).string();
    announce_ready("ready", file, 4242, c.mode);
    EXPECT_EQ(ostrel::test::read_text(file), "4242\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  }
}

}  // namespace
}  // namespace standin
