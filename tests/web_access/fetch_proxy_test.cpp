// The page's fetch proxy against loopback servers: what goes out, what comes back,
// and the failure texts before the head and while reading the body.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "app/page_call.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "support/keepalive_server.h"
#include "support/scoped_env.h"
#include "web_access/commands.h"
#include "web_access/fetch_proxy.h"
#include "web_access/web_rules.h"

namespace ostrel::test {
namespace {

using web_access::PindleHttpRequest;

// The origin of the request's address, as the fetch scope compares it.
std::optional<web_access::UrlOrigin> origin_of_request(const shell::Json& req) {
  // A request is an object with a `url` key or an array with the address second. Anything else has
  // no origin here, but still goes on to the command, which has to refuse it itself.
  const shell::Json* url = nullptr;
  if (req.is_object() && req.contains("url")) url = &req["url"];
  if (req.is_array() && req.size() > 1) url = &req[1];
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return web_access::url_origin(url->get<std::string>());
}

// Through the command's row with the shared client, the request's loopback server
// standing in for the companion service (PINDLE_API); with a client of the test's own,
// straight into the entry, whose scope is the request's own origin.
shell::Reply fetch(const shell::Json& req, std::optional<web_access::FetchClient> client = std::nullopt) {
  auto origin = origin_of_request(req);
  if (!client) {
    // Declared outside the `if` so that the variable stays set until the call has returned.
    // Without an origin the environment is left as it is.
    std::optional<ScopedEnv> companion;
    if (origin) companion.emplace("PINDLE_API", fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port));
    return page_call("pindle_fetch", {{"req", req}});
  }
  // This path skips the command's row, so the request is parsed here and a parse error becomes the
  // same kind of failed reply.
  auto request = web_access::parse_pindle_request(req);
  if (!request) return shell::Reply::failure(request.error());
  // The origin is captured by value. When there is none, every address is refused, which is how a
  // request such as "bareword" fails.
  client->url_allowed = [origin](std::string_view url) { return origin && web_access::url_origin(url) == origin; };
  return outcome_reply(web_access::pindle_fetch_with(*client, std::move(*request)));
}

// Header pairs as arrays: a braced list of two texts would read as an object member.
shell::Json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  shell::Json out = shell::Json::array();
  for (const auto& [n, v] : list) out.push_back(shell::Json::array({n, v}));
  return out;
}

shell::Json get(const std::string& url) { return {{"method", "GET"}, {"url", url}, {"headers", shell::Json::array()}}; }

TEST(FetchProxy, AnswersAnyStatusWithTheWholeResponse) {
  FakeHttpServer server([](const SeenRequest&) {
    // The phrase "Whatever" is deliberately not the standard one for 404, so the check below can
    // tell which of the two the proxy passes on.
    auto a = answer(404, "Whatever", "nope");
    a.headers = {{"X-Multi", "one"}, {"X-Multi", "two"}};
    return a;
  });
  auto reply = fetch(get(server.url("/missing")));
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  ASSERT_TRUE(reply.ordered_text);
  auto answer = core::OrderedJson::parse(*reply.ordered_text);
  std::vector<std::string> keys;
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  // Key order is part of the answer, which is why the reply is parsed with the order-keeping JSON
  // type.
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "status_text", "headers", "url", "body"}));
  EXPECT_EQ(answer["status"], 404);
  EXPECT_EQ(answer["status_text"], "Not Found") << "the standard phrase, not the server's";
  // The body comes back as an array of byte values, not as text: "nope" is 110, 111, 112, 101.
  EXPECT_EQ(answer["body"], core::OrderedJson::parse("[110,111,112,101]"));
  EXPECT_EQ(answer["url"], server.url("/missing"));
  std::vector<std::string> multi;
  for (const auto& pair : answer["headers"]) {
    std::string name = pair[0];
    EXPECT_EQ(name, core::ascii_lower(name)) << "names in lower case";
    if (name == "x-multi") multi.push_back(pair[1]);
  }
  // A repeated header stays as two entries in the server's order, neither joined nor reduced to
  // the last one.
  EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
}

TEST(FetchProxy, BodyAndContentLengthByMethod) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
    // All Content-Length values the server saw. An empty list means the header was not sent at
    // all, which differs from a sent "0".
    std::vector<std::string> length;
    std::string sent;
  };
  // POST and PUT without a body must announce length 0, while GET and DELETE send no length. The
  // last body is built with an explicit size because it holds a zero byte, which would otherwise
  // end it after "hi".
  const std::vector<Case> cases = {
      {"POST", std::nullopt, {"0"}, ""},
      {"PUT", std::nullopt, {"0"}, ""},
      {"GET", std::nullopt, {}, ""},
      {"DELETE", std::nullopt, {}, ""},
      {"POST", std::string("hi\x00\xff", 4), {"4"}, std::string("hi\x00\xff", 4)},
  };
  for (const Case& c : cases) {
    shell::Json req = {{"method", c.method}, {"url", server.url("/x")}, {"headers", shell::Json::array()}};
    if (c.body) {
      shell::Json bytes = shell::Json::array();
      // Read as unsigned so that the byte 0xff becomes 255. As a signed char it would be -1, which
      // the command refuses as a body byte.
      for (unsigned char b : *c.body) bytes.push_back(b);
      req["body"] = bytes;
    }
    auto reply = fetch(req);
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.all("content-length"), c.length) << c.method;
    EXPECT_EQ(seen.body, c.sent);
  }
}

TEST(FetchProxy, HeadersGoOutInOrderWithRepeatsAndOneUserAgent) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  shell::Json req = {
      {"method", "GET"}, {"url", server.url("/")}, {"headers", pairs({{"X-Trace", "1"}, {"X-Trace", "2"}})}};
  ASSERT_TRUE(fetch(req).ok);
  auto seen = server.requests().back();
  EXPECT_EQ(seen.all("x-trace"), (std::vector<std::string>{"1", "2"}));
  // Comparing the whole list also proves that there is just one. This is the client's own value,
  // used when the page names none.
  EXPECT_EQ(seen.all("user-agent"), std::vector<std::string>{"pindle/2.0.3"});

  // The page's value must replace the default, not go out beside it.
  req["headers"] = pairs({{"User-Agent", "page/1"}});
  ASSERT_TRUE(fetch(req).ok);
  EXPECT_EQ(server.requests().back().all("user-agent"), std::vector<std::string>{"page/1"});
}

TEST(FetchProxy, NonPlainHeaderValuesComeBackEmpty) {
  FakeHttpServer server([](const SeenRequest&) {
    auto a = answer(200, "OK");
    // One value has a byte outside ASCII, the other a tab. The first comes back as an empty text
    // with its name kept, the second unchanged.
    a.headers = {{"X-Odd", "caf\xe9"}, {"X-Tab", "a\tb"}};
    return a;
  });
  auto reply = fetch(get(server.url("/")));
  ASSERT_TRUE(reply.ok);
  auto answer = core::OrderedJson::parse(*reply.ordered_text);
  std::map<std::string, std::string> headers;
  for (const auto& pair : answer["headers"]) headers[pair[0]] = pair[1];
  EXPECT_EQ(headers.at("x-odd"), "");
  EXPECT_EQ(headers.at("x-tab"), "a\tb");
}

TEST(FetchProxy, RedirectsAreFollowedOnlyWithinTheScope) {
  FakeHttpServer other([](const SeenRequest&) { return answer(200, "OK", "there"); });
  // Listens on a port of its own, which is enough to make it another origin although the host is
  // the same.
  FakeHttpServer server([&](const SeenRequest& r) {
    auto a = answer(302, "Found");
    // "/a" leads to "/b" on the same server by a relative address, and "/b" answers 200. Any other
    // target, such as "/away", is sent to the other server.
    a.headers = {{"Location", r.target == "/a" ? "/b" : other.url("/c?token=t1")}};
    if (r.target == "/b") a = answer(200, "OK", "here");
    return a;
  });
  auto reply = fetch(get(server.url("/a")));
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  // The address reported is that of the last hop, not the one asked for.
  EXPECT_EQ(core::OrderedJson::parse(*reply.ordered_text)["url"], server.url("/b"));

  // Another origin is outside the page's scope: the hop is refused, not made.
  CapturedLog::instance().clear();
  shell::Json req = {
      {"method", "GET"}, {"url", server.url("/away")}, {"headers", pairs({{"Authorization", "Bearer page-token"}})}};
  reply = fetch(req);
  EXPECT_FALSE(reply.ok);
  // The page is told the full refused address with its query, while the log must not hold the
  // token. The count of 0 below shows that the Authorization header never left for the other
  // server.
  EXPECT_EQ(reply_text(reply), "Request failed: url not allowed on the configured scope: " + other.url("/c?token=t1"));
  EXPECT_EQ(other.count(), 0u);
  EXPECT_EQ(CapturedLog::instance().count("t1"), 0u) << "logged addresses lose their query";
}

TEST(FetchProxy, AddressesOutsideTheScopeReachNoHost) {
  FakeHttpServer companion([](const SeenRequest&) { return answer(200, "OK", "companion"); });
  FakeHttpServer stranger([](const SeenRequest&) { return answer(200, "OK", "stranger"); });
  ScopedEnv env("PINDLE_API", companion.origin() + "/api");
  const std::vector<std::string> refused = {
      stranger.url("/x"),                           // another loopback service
      "http://127.0.0.1:1/x",                       // any other port
      "http://pindle.quennet.com/x",                // the companion host without TLS
      "https://pindle.quennet.com.evil.example/x",  // a look-alike host
      "https://a.b.aliyuncs.com/x",                 // two labels below the storage domain
      "https://user@evil.example/x",
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    // Called directly, because the `fetch` helper would set PINDLE_API to each address's own
    // origin and so let it into the scope.
    auto reply = page_call("pindle_fetch", {{"req", get(url)}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply_text(reply), "Request failed: url not allowed on the configured scope: " + url);
  }
  EXPECT_EQ(stranger.count(), 0u);
  // The variable names the path "/api", yet "/files/x" passes: the scope compares origins, not
  // paths. It also shows that the refusals above do not come from a command that refuses
  // everything.
  auto ok = page_call("pindle_fetch", {{"req", get(companion.url("/files/x"))}});
  EXPECT_TRUE(ok.ok) << reply_text(ok);
}

TEST(FetchProxy, TheBuiltInScopeIsHttpsOnTheDeploymentHosts) {
  // With the variable unset, the scope falls back to the built-in hosts.
  ScopedEnv env("PINDLE_API", std::nullopt);
  // Storage hosts need exactly one label before the domain, so `bucket` passes and the bare domain
  // does not. Another port or scheme is refused even on a listed host.
  const std::vector<std::pair<std::string, bool>> scope = {
      {"https://pindle.quennet.com/anything", true},
      {"https://ostrelai-packages.oss-cn-hangzhou.aliyuncs.com/pkg.deb", true},
      {"https://bucket.aliyuncs.com/obj", true},
      {"https://aliyuncs.com/obj", false},
      {"https://bucket.aliyuncs.com:8443/obj", false},
      {"ftp://pindle.quennet.com/x", false},
  };
  for (const auto& [url, allowed] : scope) EXPECT_EQ(web_access::fetch_url_allowed(url), allowed) << url;
}

TEST(FetchProxy, FailureTexts) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK", std::string(5000, 'x')); });
  FakeHttpServer stalling([](const SeenRequest&) {
    auto a = answer(200, "OK", "never sent");
    // The head arrives and the body never does, so the timeout strikes while the body is read and
    // not while the request is made.
    a.mode = FakeAnswer::Mode::HeadThenStall;
    return a;
  });
  FakeHttpServer loop([](const SeenRequest&) {
    auto a = answer(302, "Found");
    // Each answer points back to the same server, so the chain has no end of its own and the
    // client has to give up.
    a.headers = {{"Location", "/again"}};
    return a;
  });
  // Small limits make the failures quick: a stalled body ends after 500 ms, and the 5000-byte body
  // is over the 1000-byte limit.
  web_access::FetchClient quick;
  quick.timeout = std::chrono::milliseconds(500);
  quick.max_body = 1000;
  struct Case {
    shell::Json req;
    std::string prefix;
  };
  // The prefix tells the stage that failed: the method check, the request up to its head, or the
  // reading of the body.
  const std::vector<Case> cases = {
      {{{"method", "GET X"}, {"url", server.url("/")}, {"headers", shell::Json::array()}},
       "Invalid method: invalid HTTP method"},
      {{{"method", ""}, {"url", server.url("/")}, {"headers", shell::Json::array()}},
       "Invalid method: invalid HTTP method"},
      {get("bareword"), "Request failed: "},
      {get("file:///etc/passwd"), "Request failed: "},
      {get(loop.url("/start")), "Request failed: "},
      {{{"method", "GET"}, {"url", server.url("/")}, {"headers", pairs({{"X-Evil", "a\r\nInjected: 1"}})}},
       "Request failed: "},
      {get(stalling.url("/")), "Failed to read response body: "},
      {get(server.url("/big")), "Failed to read response body: "},
  };
  for (const Case& c : cases) {
    // The helper takes the client by value, so the scope it sets for one case does not stay in
    // `quick` for the next.
    auto reply = fetch(c.req, quick);
    EXPECT_FALSE(reply.ok) << c.req.dump();
    EXPECT_TRUE(reply_text(reply).starts_with(c.prefix)) << c.req.dump() << " -> " << reply_text(reply);
  }
  // Four of the cases name this server. The two bad methods and the header with a line break must
  // fail before anything is sent, which leaves "/big".
  EXPECT_EQ(server.count(), 1u) << "only the long body was asked for: bad methods and headers never go out";
}

TEST(FetchProxy, ArgumentShapes) {
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK", "ok"); });
  // The array form lists method, address and headers in that order.
  auto array_form = fetch(shell::Json::array({"get", server.url("/p"), shell::Json::array()}));
  ASSERT_TRUE(array_form.ok) << reply_text(array_form);
  EXPECT_EQ(server.requests().back().method, "get") << "methods are sent unchanged";

  // Wrong shapes of each part: a missing key, a method that is no text, header entries that are no
  // pair of texts, body bytes outside 0 to 255, a body given as text, an array that is too short,
  // and a bare text.
  const std::vector<shell::Json> bad = {
      {{"method", "GET"}, {"headers", shell::Json::array()}},
      {{"method", "GET"}, {"url", server.url("/")}},
      {{"method", 1}, {"url", server.url("/")}, {"headers", shell::Json::array()}},
      {{"method", "GET"},
       {"url", server.url("/")},
       {"headers", shell::Json::array({shell::Json::array({"a", "b", "c"})})}},
      {{"method", "GET"}, {"url", server.url("/")}, {"headers", shell::Json::array({shell::Json::array({"a", 1})})}},
      {{"method", "POST"}, {"url", server.url("/")}, {"headers", shell::Json::array()}, {"body", {1, 256}}},
      {{"method", "POST"}, {"url", server.url("/")}, {"headers", shell::Json::array()}, {"body", {-1}}},
      {{"method", "POST"}, {"url", server.url("/")}, {"headers", shell::Json::array()}, {"body", "text"}},
      shell::Json::array({"GET"}),
      "GET",
  };
  // The array form above has already reached the server, so the final check compares with this
  // count and not with 0.
  auto before = server.count();
  for (const auto& req : bad) {
    auto reply = fetch(req);
    EXPECT_FALSE(reply.ok) << req.dump();
    EXPECT_TRUE(reply_text(reply).starts_with("invalid args `req` for command `pindle_fetch`: ")) << reply_text(reply);
  }
  // Leaving out `req` altogether is reported with a text of its own, unlike a `req` of the wrong
  // shape.
  auto missing = page_call("pindle_fetch");
  EXPECT_EQ(reply_text(missing), "command pindle_fetch missing required key req");
  EXPECT_EQ(server.count(), before);
}

TEST(FetchProxy, LogsTheCompletedCall) {
  CapturedLog::instance().clear();
  FakeHttpServer server([](const SeenRequest&) { return answer(201, "Created", "abc"); });
  ASSERT_TRUE(fetch(get(server.url("/made"))).ok);
  auto lines = CapturedLog::instance().take("ostrelai_lib::gateway::fetch");
  // One call writes exactly one line under this target. Its fields are compared as text, and the
  // body appears only by its length, 3 for "abc".
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "pindle_fetch completed");
  EXPECT_EQ(lines[0].fields.at("method"), "GET");
  EXPECT_EQ(lines[0].fields.at("url"), server.url("/made"));
  EXPECT_EQ(lines[0].fields.at("status"), "201");
  EXPECT_EQ(lines[0].fields.at("body_len"), "3");
}

TEST(FetchProxy, TheSharedClientKeepsItsSettings) {
  const auto& a = web_access::shared_fetch_client();
  // The same address twice means one object for all callers. The two tests below need this, since
  // connections can be reused only within one pool.
  EXPECT_EQ(&a, &web_access::shared_fetch_client());
  EXPECT_EQ(a.user_agent, "pindle/2.0.3");
  EXPECT_EQ(a.timeout, std::chrono::seconds(30));
  EXPECT_EQ(a.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(a.max_redirects, 10);
  ASSERT_TRUE(a.pool);
  // These values decide how long an idle connection may be reused and how many are kept for a
  // host, which the connection counts below depend on.
  const core::HttpPoolSettings& pool = a.pool->settings();
  EXPECT_EQ(pool.keepalive, std::chrono::seconds(60));
  EXPECT_TRUE(pool.no_delay);
  EXPECT_EQ(pool.max_idle_per_host, 10u);
  EXPECT_EQ(pool.idle_lifetime, std::chrono::seconds(90));
}

TEST(FetchProxy, CallsInARowShareOneConnection) {
  KeepAliveServer server([](const std::string& target) { return KeepAliveAnswer{200, {}, "page " + target}; });
  for (int i = 0; i < 5; ++i) {
    auto reply = fetch(get(server.url(fmt::format("/{}", i))));
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    // The body is an array of bytes, so its size is the length of the page: "page /0" gives 7.
    EXPECT_EQ(core::OrderedJson::parse(*reply.ordered_text)["body"].size(), fmt::format("page /{}", i).size());
  }
  EXPECT_EQ(server.served(), 5u);
  // Reuse has to survive separate commands, so the connection must belong to the shared client's
  // pool and not to a single call.
  EXPECT_EQ(server.accepted(), 1u) << "five calls to one host in a row open one connection";
}

// Run alone (as the suite runs each test) the first wave holds the process's first calls.
// The server answers only once all of a wave are in flight, so each has a connection of
// its own; the second wave finds all of them idle in the one client's pool.
TEST(FetchProxy, FirstCallsAtOnceBuildOneClient) {
  constexpr int width = 4;
  std::barrier<> in_flight(width);
  // Each request waits here until four have arrived, so calls made one after another would never
  // get an answer. The barrier resets itself and serves the second wave too.
  KeepAliveServer server([&](const std::string&) {
    in_flight.arrive_and_wait();
    return KeepAliveAnswer{};
  });
  // Set once, before any thread starts. The `fetch` helper would change the environment from
  // several threads at once, so the callers use `page_call` directly.
  ScopedEnv companion("PINDLE_API", server.origin());
  std::barrier<> start(width);
  std::vector<const web_access::FetchClient*> clients(width);
  auto wave = [&] {
    std::vector<shell::Reply> replies(width);
    std::vector<std::thread> callers;
    for (int i = 0; i < width; ++i) {
      // `i` is captured by value because the loop goes on changing it. Each thread writes only its
      // own slot, and the slots are read after the joins, so no lock is needed.
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[i] = page_call("pindle_fetch", {{"req", get(server.url("/"))}});
        clients[i] = &web_access::shared_fetch_client();
      });
    }
    for (auto& t : callers) t.join();
    for (const auto& r : replies) EXPECT_TRUE(r.ok) << reply_text(r);
  };
  wave();
  wave();
  // Two waves of four make 8 requests, but only 4 connections, since the second wave has to reuse
  // those the first one left idle.
  EXPECT_EQ(server.served(), 2u * width);
  EXPECT_EQ(server.accepted(), std::size_t{width});
  for (const auto* c : clients) EXPECT_EQ(c, clients.front());
}

}  // namespace
}  // namespace ostrel::test
