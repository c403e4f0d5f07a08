// The client of the daemon's HTTP API against a loopback server that answers with a
// given status and keeps what it was sent.
#include "brindlex/brindlex.h"
#include "brindlex/supervision/runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_http_server.h"

namespace ostrel::brindlex {
namespace {

// A loopback server that answers every request with `status` and an empty JSON body.
test::FakeHttpServer answering(int status) {
  return test::FakeHttpServer([status](const test::SeenRequest&) {
    return test::FakeAnswer{status, "X", {{"Content-Type", "application/json"}}, "{}"};
  });
}

TEST(GatewayApi, SendsThePathWithTheTokenAndTypesTheStatus) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case& c : {Case{200, true}, Case{204, true}, Case{401, false}, Case{404, false}, Case{500, false}}) {
    auto server = answering(c.status);
    const GatewayApi api(GatewayEndpoint{static_cast<std::uint16_t>(server.port()), "bq_token"});
    auto answer = api.get("/api/sessions/" + GatewayApi::segment("a b/.."));
    ASSERT_EQ(server.count(), 1u);
    const test::SeenRequest request = server.requests().front();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/sessions/a%20b%2F..");
    EXPECT_EQ(request.one("Authorization"), "Bearer bq_token");
    ASSERT_EQ(answer.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(answer.error().kind, GatewayApiError::Kind::Status);
      EXPECT_EQ(answer.error().status, c.status);
      EXPECT_EQ(answer.error().text(), "HTTP " + std::to_string(c.status));
    }
  }
}

TEST(GatewayApi, SendAnswersAnyStatusAndPostsJson) {
  auto server = answering(503);
  const GatewayApi api(GatewayEndpoint{static_cast<std::uint16_t>(server.port()), std::nullopt});
  auto answer = api.send("POST", "/api/canvas/c1", std::string(R"({"content":"x"})"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 503);
  ASSERT_EQ(server.count(), 1u);
  const test::SeenRequest request = server.requests().front();
  EXPECT_EQ(request.one("Content-Type"), "application/json");
  EXPECT_FALSE(request.has("Authorization")) << "no token, no header";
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
    auto server = answering(200);
    closed = static_cast<std::uint16_t>(server.port());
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
