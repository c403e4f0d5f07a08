// The client of the daemon's HTTP API against a loopback listener that answers one
// request with a given status and keeps what it was sent.
#include "brindlex/gateway_api.h"
#include "brindlex/runtime.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace ostrel::brindlex {
namespace {

// Answers the first request on a loopback port with `status` and an empty JSON body.
class OneAnswer {
 public:
  explicit OneAnswer(int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this, status] {
      int client = ::accept(fd_, nullptr, nullptr);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
      received_.set_value(request);
    });
  }
  ~OneAnswer() {
    server_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string request() { return received_.get_future().get(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread server_;
  std::promise<std::string> received_;
};

TEST(GatewayApi, SendsThePathWithTheTokenAndTypesTheStatus) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case& c : {Case{200, true}, Case{204, true}, Case{401, false}, Case{404, false}, Case{500, false}}) {
    OneAnswer server(c.status);
    const GatewayApi api(GatewayEndpoint{server.port(), "bq_token"});
    auto answer = api.get("/api/sessions/" + GatewayApi::segment("a b/.."));
    const std::string request = server.request();
    EXPECT_EQ(request.rfind("GET /api/sessions/a%20b%2F.. HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Authorization: Bearer bq_token\r\n"), std::string::npos) << request;
    ASSERT_EQ(answer.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(answer.error().kind, GatewayApiError::Kind::Status);
      EXPECT_EQ(answer.error().status, c.status);
      EXPECT_EQ(answer.error().text(), "HTTP " + std::to_string(c.status));
    }
  }
}

TEST(GatewayApi, SendAnswersAnyStatusAndPostsJson) {
  OneAnswer server(503);
  const GatewayApi api(GatewayEndpoint{server.port(), std::nullopt});
  auto answer = api.send("POST", "/api/canvas/c1", std::string(R"({"content":"x"})"));
  const std::string request = server.request();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 503);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_EQ(request.find("Authorization:"), std::string::npos) << "no token, no header: " << request;
}

TEST(GatewayApi, FollowsTheDaemonAndKnowsWhenNothingRuns) {
  reset_runtime_slots();
  const GatewayApi live(Daemon::process());
  auto down = live.get("/health");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, GatewayApiError::Kind::NotRunning);
  EXPECT_FALSE(live.snapshot());

  // A port nobody listens on: bound and closed again.
  std::uint16_t closed = 0;
  {
    OneAnswer server(200);
    closed = server.port();
    (void)GatewayApi(GatewayEndpoint{closed, std::nullopt}).get("/");
    (void)server.request();
  }
  set_runtime_port(closed);
  set_gateway_token("bq_live");
  ASSERT_TRUE(live.endpoint());
  EXPECT_EQ(live.endpoint()->token, "bq_live");
  auto refused = live.get("/health");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, GatewayApiError::Kind::Transport);
  reset_runtime_slots();
}

}  // namespace
}  // namespace ostrel::brindlex
