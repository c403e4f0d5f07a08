// The stand-ins' shared loopback server on its own: what it answers by itself, and the
// nesting check every stand-in runs on outside JSON.
#include "common/json_depth.h"
#include "common/loopback_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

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
}

// A server on its own thread with a handler that throws on /boom, takes /raw over and
// hands /raw-boom to a take-over that throws.
class ServerFixture : public ::testing::Test {
 protected:
  asio::io_context io;
  std::vector<std::string> logged;
  std::unique_ptr<LoopbackServer> server;
  std::thread runner;

  void SetUp() override {
    ServerOptions o;
    o.log = [this](std::string_view line) { logged.emplace_back(line); };
    server = std::make_unique<LoopbackServer>(io, o, [](Request& req, const tcp::endpoint&) -> Task<Reply> {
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
      co_return Reply::answer(json_response(200, {{"status", "ok"}}));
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

}  // namespace
}  // namespace standin
