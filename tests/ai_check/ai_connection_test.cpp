// The AI endpoint connection test against a loopback stand-in of a provider: which
// address and headers go out, and how each outcome becomes the page's message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_check/ai_check.h"
#include "ai_check/commands.h"
#include "app/page_call.h"
#include "core/log.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"

namespace ostrel::test {
namespace {

using ai_check::AiConnectionRequest;
using ai_check::AiTestOptions;

// Swaps only the origin: the path sent is still the one worked out from the provider's table row
// or the base URL, so a test can read it off the loopback server.
AiTestOptions at(const FakeHttpServer& server) {
  AiTestOptions o;
  o.origin_override = server.origin();
  return o;
}

// The provider picks the header style while auth_header is unset: x-api-key with a version header
// for anthropic, a Bearer key for the others. A set value wins over the provider in both
// directions.
TEST(AiConnection, TableRowsChoosePathAndHeaders) {
  struct Case {
    std::string provider;
    std::optional<bool> auth_header;
    std::string path;
    bool anthropic;
  };
  // The last two rows turn the style round and leave the path as it was: anthropic with false
  // sends Bearer yet still asks for /models, openai with true sends x-api-key to /v1/models.
  const std::vector<Case> cases = {
      {"openai", std::nullopt, "/v1/models", false},
      {"qwen", std::nullopt, "/compatible-mode/v1/models", false},
      {"zhipu", std::nullopt, "/api/paas/v4/models", false},
      {"minimax", std::nullopt, "/v1/models", false},
      {"deepseek", std::nullopt, "/v1/models", false},
      {"moonshot", std::nullopt, "/v1/models", false},
      {"anthropic", std::nullopt, "/models", true},
      {"anthropic", false, "/models", false},
      {"openai", true, "/v1/models", true},
  };
  for (const Case& c : cases) {
    // A new server for each row, so the single request counted below can only be this row's.
    FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK", "{}"); });
    auto result = ai_check::test_ai_connection({c.provider, "sk-key", std::nullopt, c.auth_header}, at(server));
    ASSERT_TRUE(result) << c.provider << ": " << result.error();
    EXPECT_EQ(*result, "连接成功");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u) << c.provider;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.path) << c.provider;
    EXPECT_TRUE(seen[0].body.empty());
    if (c.anthropic) {
      // all() is compared as a whole list, so a key header sent twice would fail here as well as a
      // wrong one.
      EXPECT_EQ(seen[0].all("x-api-key"), std::vector<std::string>{"sk-key"}) << c.provider;
      EXPECT_EQ(seen[0].one("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(seen[0].has("authorization")) << c.provider;
    } else {
      EXPECT_EQ(seen[0].all("authorization"), std::vector<std::string>{"Bearer sk-key"}) << c.provider;
      EXPECT_FALSE(seen[0].has("x-api-key")) << c.provider;
      EXPECT_FALSE(seen[0].has("anthropic-version"));
    }
  }
}

// The tests that go through at() replace the table's origin, so a root with the wrong scheme would
// pass there unnoticed. Here the table is read directly and nothing is sent.
TEST(AiConnection, PublishedRootsAreHttps) {
  for (const char* p : {"qwen", "zhipu", "openai", "minimax", "deepseek", "moonshot", "anthropic"}) {
    EXPECT_TRUE(ai_check::ai_provider_root(p).origin.starts_with("https://")) << p;
  }
  // An empty origin is the answer for an unknown name. Neither case nor surrounding blanks are
  // evened out first.
  EXPECT_TRUE(ai_check::ai_provider_root("OpenAI").origin.empty()) << "names are compared exactly";
  EXPECT_TRUE(ai_check::ai_provider_root(" openai").origin.empty());
}

TEST(AiConnection, BaseUrlReplacesTheTableAndLosesTrailingSlashes) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  struct Case {
    std::string provider;
    std::optional<std::string> base;
    std::string path;
  };
  // All trailing slashes go before /models is joined on: /v1/// gives /v1/models, and a bare /
  // gives /models, not //models. With a base URL the provider's name need not be in the table.
  const std::vector<Case> cases = {
      {"my-gateway", server.url("/v1///"), "/v1/models"},
      {"openai", server.url("/custom"), "/custom/models"},
      {"openai", std::string(), "/v1/models"},  // empty falls back to the table
      {"elsewhere", server.url("/"), "/models"},
  };
  for (const Case& c : cases) {
    // One server serves all the rows, so the count is taken before the call; exactly one more
    // request afterwards makes back() this row's.
    auto before = server.count();
    auto result = ai_check::test_ai_connection({c.provider, "k", c.base, std::nullopt}, at(server));
    ASSERT_TRUE(result) << result.error();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.path);
    EXPECT_EQ(seen.back().one("authorization"), "Bearer k");
  }
}

TEST(AiConnection, NoRootSendsNothing) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  // An absent base URL and an empty one must end alike for a provider without a table row. The
  // origin override handed in below does not stand in for the missing root.
  for (const std::optional<std::string>& base : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto result = ai_check::test_ai_connection({"unknown", "k", base, std::nullopt}, at(server));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "请提供 API 地址");
  }
  EXPECT_EQ(server.count(), 0u);
}

TEST(AiConnection, StatusesBecomeMessages) {
  const std::string long_body(300, 'a');
  // 149 ASCII bytes then a three-byte character: the cut keeps whole characters.
  const std::string split_body = std::string(149, 'b') + "错误";
  struct Case {
    int status;
    std::string reason;
    std::string body;
    bool ok;
    std::string text;
  };
  // For 401 and 403 the body is left out of the message, whatever it says. Other failures quote up
  // to 150 bytes: of 300 only 150 remain, and in split_body byte 150 would be the first third of a
  // character, so 149 remain. The 302 names no Location, so it is reported like any other status.
  const std::vector<Case> cases = {
      {200, "OK", "{}", true, "连接成功"},
      {204, "No Content", "", true, "连接成功"},
      {401, "Unauthorized", "fine actually", false, "API Key 无效，请检查后重试"},
      {403, "Forbidden", "", false, "API Key 无效，请检查后重试"},
      {404, "Not Found", "nope", false, "服务器返回错误 (404): nope"},
      {500, "Internal Server Error", long_body, false, "服务器返回错误 (500): " + std::string(150, 'a')},
      {429, "Too Many Requests", split_body, false, "服务器返回错误 (429): " + std::string(149, 'b')},
      {302, "Found", "moved", false, "服务器返回错误 (302): moved"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const SeenRequest&) { return answer(c.status, c.reason, c.body); });
    // No override is needed, since the base URL already points at the loopback server.
    auto result = ai_check::test_ai_connection({"x", "k", server.url("/v1"), std::nullopt});
    EXPECT_EQ(result.has_value(), c.ok) << c.status;
    EXPECT_EQ(result ? *result : result.error(), c.text) << c.status;
  }
}

TEST(AiConnection, OtherStatusIsLoggedWithItsReason) {
  // The captured log is one shared instance, and the table of statuses above also provokes a 404
  // with the body nope; a line left from there could satisfy the checks below.
  CapturedLog::instance().clear();
  FakeHttpServer server([](const SeenRequest&) { return answer(404, "Not Found", "nope"); });
  (void)ai_check::test_ai_connection({"x", "sk-secret-value", server.url("/v1"), std::nullopt});
  EXPECT_TRUE(CapturedLog::instance().has("test_ai_connection: 404 Not Found - nope"));
  EXPECT_TRUE(CapturedLog::instance().has("test_ai_connection: GET " + server.url("/v1/models")));
  EXPECT_FALSE(CapturedLog::instance().has("sk-secret-value")) << "the key is never logged";
}

TEST(AiConnection, AHugeErrorBodyIsCutShortNotHeld) {
  // 4 << 20 is 4,194,304 bytes, far beyond the 150 the message quotes. Breaking off such a body
  // must still yield the status error, not a failed connection.
  FakeHttpServer server(
      [](const SeenRequest&) { return answer(500, "Internal Server Error", std::string(4 << 20, 'z')); });
  auto result = ai_check::test_ai_connection({"x", "k", server.url("/v1"), std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "服务器返回错误 (500): " + std::string(150, 'z'));
}

TEST(AiConnection, TransportFailures) {
  CapturedLog::instance().clear();
  {
    // Takes the request and never answers, so only the client's own timeout can end the call; 400
    // ms keeps the wait short.
    FakeHttpServer silent([](const SeenRequest&) {
      FakeAnswer a;
      a.mode = FakeAnswer::Mode::Silent;
      return a;
    });
    AiTestOptions quick;
    quick.timeout = std::chrono::milliseconds(400);
    auto result = ai_check::test_ai_connection({"x", "k", silent.url("/v1"), std::nullopt}, quick);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "连接超时，请检查网络或 API 地址");
  }
  std::string closed_url;
  {
    // Lives just long enough to supply a port. After the block nothing listens there, so the
    // connection is refused; the address is kept outside because it must outlast the server.
    FakeHttpServer gone([](const SeenRequest&) { return answer(200, "OK"); });
    closed_url = gone.url("/v1");
  }
  auto refused = ai_check::test_ai_connection({"x", "k", closed_url, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法连接服务器，请检查 API 地址");

  // One line for the timeout and one for the refusal, both at Error level with the same prefix.
  // The exact count relies on the clear at the top.
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Error, "test_ai_connection: request failed: "), 2u);
}

TEST(AiConnection, ABaseUrlWithAQueryAFragmentOrALoginIsNoApiAddress) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK", "{}"); });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Joined blindly, /admin?leak= would become /admin?leak=/models, with the listing's path
  // swallowed by the query. A bare ? or # is refused too, so the mark itself counts, not what
  // follows it; likewise a login with only a user or only a password.
  const std::vector<std::string> refused = {
      server.url("/admin?leak="),
      server.url("/v1?x=1"),
      server.url("?"),
      server.url("/v1#"),
      server.url("/v1/#/x"),
      "http://user:pw@" + host + "/v1",
      "http://user@" + host + "/v1",
      "http://:pw@" + host + "/v1",
      "ftp://" + host + "/v1",
      host + "/v1",
      "not a url",
  };
  for (const std::string& base : refused) {
    // No override here: most of these addresses name the running server, which would answer 200,
    // so a check that let one through would show up as a success and in the count.
    auto result = ai_check::test_ai_connection({"openai", "sk-key", base, std::nullopt});
    ASSERT_FALSE(result) << base;
    EXPECT_EQ(result.error(),
              "API 地址无效：只能是 http:// 或 https:// 开头的服务器地址和路径，不能带 ?、# 或用户名密码")
        << base;
  }
  EXPECT_EQ(server.count(), 0u) << "nothing was sent";

  // The listing is joined to the path, and a loopback name is as good as its address.
  struct Case {
    std::string base;
    std::string target;
  };
  // An empty path is fine and gives /models. An encoded %3F is part of the path, not the start of
  // a query, and must go out still encoded.
  const std::vector<Case> joined = {
      {server.url(""), "/models"},
      {server.url("/v1"), "/v1/models"},
      {"http://localhost:" + std::to_string(server.port()) + "/api/v4//", "/api/v4/models"},
      {server.url("/a%3Fb"), "/a%3Fb/models"},
  };
  for (const Case& c : joined) {
    auto result = ai_check::test_ai_connection({"x", "k", c.base, std::nullopt});
    ASSERT_TRUE(result) << c.base << ": " << result.error();
    EXPECT_EQ(server.requests().back().target, c.target) << c.base;
  }
}

TEST(AiConnection, KeyWithALineBreakIsRefusedBeforeSending) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  // Put into a header as it is, the break would end the key's line and turn the rest into a header
  // of its own. The zero count shows that the request is stopped before it leaves.
  auto result = ai_check::test_ai_connection({"x", "k\r\nX-Injected: 1", server.url("/v1"), std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("连接失败: "));
  EXPECT_EQ(server.count(), 0u);
}

TEST(AiConnectionCommand, ReadsArgumentsAndAnswers) {
  FakeHttpServer server([](const SeenRequest&) { return answer(401, "Unauthorized"); });
  struct Case {
    shell::Json args;
    bool ok;
    std::string text;
  };
  // An empty apiKey counts as given and gets as far as the server's 401, while a missing one is an
  // argument error. A null baseUrl or authHeader is the same as none, but a string for the boolean
  // is refused.
  const std::vector<Case> cases = {
      {{{"provider", "x"}, {"apiKey", ""}, {"baseUrl", server.url("/v1")}}, false, "API Key 无效，请检查后重试"},
      {{{"provider", "x"}, {"apiKey", "k"}, {"baseUrl", nullptr}, {"authHeader", nullptr}}, false, "请提供 API 地址"},
      {{{"provider", "x"}}, false, "command test_ai_connection missing required key apiKey"},
      {{{"provider", "x"}, {"apiKey", "k"}, {"authHeader", "yes"}},
       false,
       "invalid args `authHeader` for command `test_ai_connection`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    auto reply = page_call("test_ai_connection", c.args);
    EXPECT_EQ(reply.ok, c.ok) << c.args.dump();
    EXPECT_EQ(reply_text(reply), c.text) << c.args.dump();
  }
  // Only the first row names the server's address, so request 0 is the one with the empty key.
  EXPECT_EQ(server.requests().at(0).one("authorization"), "Bearer ") << "an empty key is still sent";
}

TEST(AiConnection, RedirectsStayOnTheOriginAndLoggedAddressesLoseTheirSecrets) {
  // Declared before the server whose handler refers to it, so it is destroyed after it. Its
  // different port makes it another origin.
  FakeHttpServer elsewhere([](const SeenRequest&) { return answer(200, "OK", "{}"); });
  FakeHttpServer server([&](const SeenRequest& r) {
    auto a = answer(301, "Moved Permanently");
    // The base /v1 asks for /v1/models and is moved once to /v2/models, which answers. The base
    // /away asks for /away/models, falls to the last branch and is sent to the other server.
    if (r.target == "/v1/models")
      a.headers = {{"Location", "/v2/models"}};
    else if (r.target == "/v2/models")
      a = answer(200, "OK", "{}");
    else
      a.headers = {{"Location", elsewhere.url("/models?key=sk-two")}};
    return a;
  });
  // Within the origin the move is followed, with the key.
  auto moved = ai_check::test_ai_connection({"x", "sk-one", server.url("/v1"), std::nullopt});
  EXPECT_EQ(moved.value_or(moved.error()), "连接成功");
  EXPECT_EQ(server.requests().back().one("authorization"), "Bearer sk-one");

  // To another origin neither header style carries the key there, nor does the log keep
  // the query of where it was sent.
  for (bool anthropic : {false, true}) {
    CapturedLog::instance().clear();
    auto away = ai_check::test_ai_connection({"x", "sk-two", server.url("/away"), anthropic});
    EXPECT_FALSE(away.has_value());
    // The key also stands in the Location's query, so this catches a redirect target logged in
    // full as well as a logged header.
    EXPECT_EQ(CapturedLog::instance().count("sk-two"), 0u) << CapturedLog::instance().all();
  }
  EXPECT_EQ(elsewhere.count(), 0u);
}

}  // namespace
}  // namespace ostrel::test
