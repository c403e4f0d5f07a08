/*
 * Drives the HTTP client against loopback servers in the same process and checks both ends: what
 * the client returns and what the server received. TestServer turns each request into a Reply
 * through a handler, and can send raw bytes or fall silent to act as a broken peer. The pool tests
 * use KeepAliveServer instead and count its accepted connections, because reuse is visible only
 * there. Handlers run on server threads, so whatever they share with a test has to be constant or
 * synchronised, and has to outlive the server.
 */
#include "core/http.h"

#include "core/json.h"
#include "support/keepalive_server.h"
#include "support/temp_home.h"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <netinet/tcp.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ostrel::core;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;
using ostrel::test::KeepAliveAnswer;
using ostrel::test::KeepAliveServer;
using ostrel::test::read_text;
using ostrel::test::test_root;
using ostrel::test::write_text;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// What a handler wants sent. Raw text goes out without any framing, so it can promise more bytes
// than it carries. A hold_open above zero also ends the connection once the wait is over, even if
// the client asked to keep it.
struct Reply {
  Response response;
  std::string raw;                         // sent as is instead of `response` when set
  std::chrono::milliseconds hold_open{0};  // keep the connection silent this long afterwards
};

Reply reply(unsigned status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.response.result(status);
  r.response.version(11);
  for (auto& [name, value] : headers) r.response.set(name, value);
  r.response.body() = std::move(body);
  // Has to come after the body is set, because it works out Content-Length from it: 5 for "hello".
  r.response.prepare_payload();
  return r;
}

// A loopback HTTP/1.1 server on a port of its own; every request is recorded.
class TestServer {
 public:
  // Port 0 lets the kernel choose a free port. The acceptor is already listening when the
  // constructor body runs, so a client that connects before the thread reaches accept() simply
  // waits in the queue.
  explicit TestServer(std::function<Reply(const Request&)> handler)
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }

  // The order matters: set the flag, wake the held connections, unblock the acceptor, join it,
  // then join the connection threads.
  ~TestServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    try {
      asio::io_context io;
      tcp::socket wake(io);
      // accept() blocks without a time limit. This throwaway connection makes it return, after
      // which the loop sees the flag.
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (const std::exception&) {
    }
    thread_.join();
    // Only the accept thread appends to this vector, so it can be walked without the lock once
    // that thread has ended. A serve() thread blocked in a read ends when its client closes, so a
    // client that kept its connection open would hold up the destructor.
    for (auto& c : connections_) c.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Returns a copy taken under the lock, since connection threads may still be adding requests
  // while the test looks at them.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Taken only after accept() has returned; held across it, the lock would keep the destructor
      // from setting the flag. The flag is tested before the socket is used, so the wake-up
      // connection is not served.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      // The lambda is mutable because the socket is moved out of its capture into serve().
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    // Lives as long as the connection: a read may take in bytes of the next request, and they must
    // still be there on the next turn.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request gets a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // 64 MiB. Beast's default limit for a request body is 1 MiB, which would refuse the 2 MiB
      // POST of one of the tests.
      parser.body_limit(64 << 20);
      boost::system::error_code ec;
      bhttp::read(socket, buffer, parser, ec);
      if (ec) return;
      Request request = parser.release();
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so once a client has its answer the request is sure to
        // be in requests().
        requests_.push_back(request);
      }
      // Called without the lock, so handlers of different connections can run at the same time.
      Reply r = handler_(request);
      if (!r.raw.empty()) {
        asio::write(socket, asio::buffer(r.raw), ec);
      } else {
        r.response.keep_alive(request.keep_alive());
        bhttp::write(socket, r.response, ec);
      }
      if (ec) return;
      if (r.hold_open.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waits on the condition instead of sleeping, so a hold of 10 seconds ends as soon as the
        // server is destroyed.
        stop_.wait_for(lock, r.hold_open, [&] { return stopping_; });
        return;
      }
      if (!request.keep_alive()) return;
    }
  }

  std::function<Reply(const Request&)> handler_;
  // Declared before acceptor_, which is built from it; members are initialised in the order of
  // their declaration.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;
  // Guards stopping_, requests_ and the growth of connections_. It is mutable so that the const
  // requests() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<Request> requests_;
};

// The marker keeps a missing header apart from one sent with an empty value, which gives "".
std::string field(const Request& r, std::string_view name) {
  auto it = r.find(beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string("<absent>") : std::string(it->value());
}

// Sends and expects an answer of whatever status. A transport error is recorded as a test failure
// and an empty response is returned, so the test goes on and its later checks are likely to fail
// as well.
HttpResponse send_ok(const HttpRequest& request) {
  auto r = http_send(request);
  if (!r) ADD_FAILURE() << r.error().text();
  return r.value_or(HttpResponse{});
}

TEST(Http, StatusBodyAndHeadersBothWays) {
  TestServer server([](const Request& req) {
    if (req.target() == "/missing") return reply(404, "no such thing");
    return reply(201, "hello", {{"X-Reply", "yes"}, {"Set-Cookie", "a=1"}});
  });
  HttpRequest request{.url = server.url("/thing")};
  request.headers = {{"X-Ask", "please"}, {"X-Empty", ""}};
  HttpResponse r = send_ok(request);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
  // The server wrote "X-Reply": header lookup ignores case.
  EXPECT_EQ(r.header("x-reply"), "yes");
  EXPECT_EQ(r.header("content-length"), "5");
  EXPECT_EQ(r.header("x-absent"), std::nullopt);
  EXPECT_EQ(r.url, server.url("/thing"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method(), bhttp::verb::get);
  EXPECT_EQ(field(seen[0], "X-Ask"), "please");
  EXPECT_EQ(field(seen[0], "X-Empty"), "");
  EXPECT_EQ(field(seen[0], "Authorization"), "<absent>");

  // Any status is an answer, not a transport error.
  HttpResponse missing = send_ok({.url = server.url("/missing")});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such thing");
}

TEST(Http, JsonBodiesAndOtherMethodsCarryTheirBody) {
  TestServer server([](const Request& req) {
    return reply(200, std::string(req.method_string()) + " " + req.body(), {{"Content-Type", "application/json"}});
  });
  HttpRequest post{.method = "POST", .url = server.url("/api")};
  // Json sorts its keys, so alpha comes out first although zeta was given first.
  set_json_body(post, Json{{"zeta", 1}, {"alpha", "x"}});
  post.bearer_token = "tok-123";
  EXPECT_EQ(send_ok(post).body, R"(POST {"alpha":"x","zeta":1})");

  HttpRequest put{.method = "PUT", .url = server.url("/api")};
  // OrderedJson keeps the order of insertion, for bodies in which the order counts.
  OrderedJson ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  set_json_body(put, ordered);
  EXPECT_EQ(send_ok(put).body, R"(PUT {"zeta":1,"alpha":2})");

  EXPECT_EQ(send_ok({.method = "DELETE", .url = server.url("/api")}).body, "DELETE ");

  HttpRequest big{.method = "POST", .url = server.url("/api"), .body = std::string(2 << 20, 'b')};
  // 2 << 20 is 2 MiB; the 5 more bytes are "POST " in front of the echoed body.
  EXPECT_EQ(send_ok(big).body.size(), (2u << 20) + 5);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(field(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(field(seen[0], "Authorization"), "Bearer tok-123");
  // A client that sends "Expect: 100-continue" with a big body waits for an interim answer, which
  // this server does not give.
  EXPECT_EQ(field(seen[3], "Expect"), "<absent>");
}

TEST(Http, FormFieldsGoAsMultipartAndFollowA307) {
  TestServer server([](const Request& req) {
    // Under a 307 the method and the form have to be sent again; a 303 turns the same request into
    // a plain GET.
    if (req.target() == "/keep") return reply(307, "", {{"Location", "/form"}});
    if (req.target() == "/drop") return reply(303, "", {{"Location", "/form"}});
    return reply(200, std::string(req.method_string()) + "|" + field(req, "Content-Type") + "|" + req.body());
  });
  // The length is given because a plain C string would end at the NUL after RIFF. It counts the
  // ten bytes written out and the literal's closing NUL. The "\r\n--" inside looks like the start
  // of a boundary line and has to arrive unchanged.
  const std::string audio("RIFF\0\r\n--x", 11);
  HttpRequest request{.method = "POST", .url = server.url("/form")};
  request.form = {{.name = "model", .data = "asr-1.0"},
                  {.name = "file", .data = audio, .filename = "audio.wav", .content_type = "audio/wav"}};
  auto expect_form = [&](const std::string& answer) {
    const std::string head = "POST|multipart/form-data; boundary=";
    ASSERT_TRUE(answer.starts_with(head)) << answer;
    // The boundary is not known beforehand, so it is cut out of the echoed Content-Type, between
    // the fixed head and the next '|', and then used to build the whole expected body.
    const std::string b = answer.substr(head.size(), answer.find('|', head.size()) - head.size());
    EXPECT_GE(b.size(), 16u);
    EXPECT_EQ(answer.substr(head.size() + b.size() + 1),
              "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nasr-1.0\r\n--" + b +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                  "Content-Type: audio/wav\r\n\r\n" +
                  audio + "\r\n--" + b + "--\r\n");
  };
  expect_form(send_ok(request).body);
  request.url = server.url("/keep");
  request.follow_redirects = true;
  expect_form(send_ok(request).body);
  // A 303 turns the request into a GET without the form.
  request.url = server.url("/drop");
  // Both the body and the Content-Type that described it have to go.
  EXPECT_EQ(send_ok(request).body, "GET|<absent>|");
}

TEST(Http, HeadGivesStatusAndHeadersWithoutBody) {
  TestServer server([](const Request&) {
    Reply r = reply(200, "", {{"X-Size", "1000"}});
    // Set after reply(), which has just worked out the length from an empty body. An answer to
    // HEAD may state a length without sending a body, and a client that waited for those 1000
    // bytes would hang.
    r.response.content_length(1000);
    return r;
  });
  HttpResponse r = send_ok({.method = "HEAD", .url = server.url("/file")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(server.requests().at(0).method(), bhttp::verb::head);
}

TEST(Http, TransportFailuresHaveAKind) {
  // Listening but never accepting: the connection opens and no answer ever comes.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto silent_port = silent.local_endpoint().port();

  // The acceptor is gone at the end of the next block. What stays is a port number with nobody
  // listening, so connecting to it is refused.
  unsigned short closed_port = 0;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }

  TestServer stalling([](const Request&) {
    Reply r;
    // Promises 100000 bytes, sends ten and then keeps the connection open. Since the hold of 10
    // seconds is far longer than the stall limit of 1 second, the stall limit is what has to end
    // the exchange.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n0123456789";
    r.hold_open = 10s;
    return r;
  });

  struct Case {
    std::string name;
    HttpRequest request;
    HttpError::Kind kind;
    std::string message_part;
  };
  // The two line-break cases have to fail in the client: sent as they are, the text after the
  // break would arrive as a header line of its own.
  const Case cases[] = {
      {"total time-out",
       {.url = "http://127.0.0.1:" + std::to_string(silent_port) + "/", .timeout = 300ms},
       HttpError::Kind::Timeout,
       "timed out"},
      {"refused",
       {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"},
       HttpError::Kind::ConnectRefused,
       ""},
      {"stall", {.url = stalling.url("/slow"), .stall_limit = StallLimit{1000, 1s}}, HttpError::Kind::Timeout, "slow"},
      {"not http", {.url = "file:///etc/passwd"}, HttpError::Kind::Other, "unsupported"},
      {"line break in a header",
       {.url = stalling.url("/"), .headers = {{"X-A", "1\r\nX-Injected: 1"}}},
       HttpError::Kind::Other,
       "invalid header \"X-A\""},
      {"line break in the token",
       {.url = stalling.url("/"), .bearer_token = "t\nX-Injected: 1"},
       HttpError::Kind::Other,
       "invalid bearer token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http_send(c.request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
    // An empty message_part is found in any text, so the refused case checks the kind alone.
    EXPECT_NE(r.error().text().find(c.message_part), std::string::npos) << r.error().text();
  }
}

TEST(Http, RedirectToAnotherPortNeverCarriesCredentials) {
  TestServer other([](const Request& req) {
    // This server is built before the origin and cannot know its address, so the request carries
    // the way back in X-Back. That works only because ordinary headers survive the change of port.
    if (req.target() == "/bounce") return reply(302, "", {{"Location", std::string(req["X-Back"])}});
    return reply(200, "other:" + std::string(req.target()));
  });
  TestServer origin([&](const Request& req) {
    if (req.target() == "/away") return reply(302, "moved", {{"Location", other.url("/landing")}});
    if (req.target() == "/same") return reply(301, "", {{"Location", "/here"}});
    // Three hops: origin /round-trip, other /bounce, origin /final.
    if (req.target() == "/round-trip") return reply(307, "", {{"Location", other.url("/bounce")}});
    return reply(200, "origin:" + std::string(req.target()));
  });

  struct Case {
    std::string name;
    std::string path;
    bool bearer;
    std::string expected_body;
  };
  const Case cases[] = {
      {"custom header to another port", "/away", false, "other:/landing"},
      {"bearer to another port", "/away", true, "other:/landing"},
      {"back to the origin after leaving it", "/round-trip", true, "origin:/final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{.url = origin.url(c.path), .follow_redirects = true};
    // Cookie is given here as an ordinary header and still has to be dropped together with the
    // token.
    request.headers = {{"Cookie", "session=s"}, {"X-Back", origin.url("/final")}};
    if (c.bearer) {
      request.bearer_token = "secret-token";
    } else {
      // Authorization written by hand must be treated like bearer_token.
      request.headers.push_back({"Authorization", "Basic c2VjcmV0"});
    }
    HttpResponse r = send_ok(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected_body);
  }
  for (const Request& req : other.requests()) {
    SCOPED_TRACE(std::string(req.target()));
    EXPECT_EQ(field(req, "Authorization"), "<absent>");
    EXPECT_EQ(field(req, "Cookie"), "<absent>");
    EXPECT_EQ(field(req, "X-Back"), origin.url("/final"));  // other headers still travel
  }
  auto at_origin = origin.requests();
  // The four are /away twice, /round-trip and /final. The last one is back at the first origin,
  // yet it has no credentials: once dropped on the way they are not restored, since the other
  // server chose where the chain went.
  ASSERT_EQ(at_origin.size(), 4u);
  EXPECT_EQ(field(at_origin[0], "Authorization"), "Basic c2VjcmV0");
  EXPECT_EQ(field(at_origin[1], "Authorization"), "Bearer secret-token");
  EXPECT_EQ(at_origin[3].target(), "/final");
  EXPECT_EQ(field(at_origin[3], "Authorization"), "<absent>");
  EXPECT_EQ(field(at_origin[3], "Cookie"), "<absent>");

  // Within the same origin the credentials stay.
  HttpRequest same{.url = origin.url("/same"), .bearer_token = "secret-token", .follow_redirects = true};
  HttpResponse r = send_ok(same);
  EXPECT_EQ(r.body, "origin:/here");
  EXPECT_EQ(r.url, origin.url("/here"));
  EXPECT_EQ(field(origin.requests().back(), "Authorization"), "Bearer secret-token");
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndRewriteMethodsLikeBrowsers) {
  TestServer server([](const Request& req) {
    if (req.target() == "/see-other") return reply(303, "", {{"Location", "/result"}});
    if (req.target() == "/temporary") return reply(307, "", {{"Location", "/result"}});
    if (req.target() == "/loop") return reply(302, "", {{"Location", "/loop"}});
    return reply(200, std::string(req.method_string()) + ":" + req.body());
  });
  HttpResponse unfollowed = send_ok({.url = server.url("/see-other")});
  EXPECT_EQ(unfollowed.status, 303);
  EXPECT_EQ(unfollowed.header("Location"), "/result");

  HttpRequest post{.method = "POST", .url = server.url("/see-other"), .body = "data", .follow_redirects = true};
  // After a 303 the POST arrives as a GET with an empty body; after the 307 below, method and body
  // are kept.
  EXPECT_EQ(send_ok(post).body, "GET:");
  post.url = server.url("/temporary");
  EXPECT_EQ(send_ok(post).body, "POST:data");

  // Going over the limit is an error, not a success that hands back the last 302.
  auto looped = http_send({.url = server.url("/loop"), .follow_redirects = true, .max_redirects = 3});
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().kind, HttpError::Kind::Other);
}

std::string content_of(std::size_t size) {
  std::string s(size, '\0');
  // 7 and 26 share no factor, so the letters run a, h, o, v, c and so on, and repeat only after 26
  // bytes. A piece taken from a wrong offset therefore differs unless it is off by a multiple of
  // 26; offset 1000 leaves 12 over, so a resume from there cannot be mistaken for the start.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Serves `content` at /file with byte ranges, at /whole ignoring them.
Reply serve_file(const Request& req, const std::string& content) {
  if (req.target() == "/gone") return reply(404, "not here");
  // Answers 206 from byte 0 whatever range was asked for.
  if (req.target() == "/wrong-offset") {
    return reply(206, content, {{"Content-Range", fmt::format("bytes 0-{}/{}", content.size() - 1, content.size())}});
  }
  auto range = req.find(bhttp::field::range);
  if (req.target() != "/file" || range == req.end()) return reply(200, content);
  // last starts at the end of the content for open ranges: "bytes=1000-" fills only first, and
  // sscanf returns 1.
  unsigned long long first = 0, last = content.size() - 1;
  std::string spec(range->value());
  int n = std::sscanf(spec.c_str(), "bytes=%llu-%llu", &first, &last);
  if (n < 1 || first >= content.size()) {
    return reply(416, "", {{"Content-Range", "bytes */" + std::to_string(content.size())}});
  }
  last = std::min<unsigned long long>(last, content.size() - 1);
  // Both ends of a range are inclusive, hence the + 1: 10-19 is ten bytes.
  return reply(206, content.substr(first, last - first + 1),
               {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, content.size())}});
}

TEST(HttpDownload, StreamsRangesAndResumesIntoTheFile) {
  const std::string content = content_of(300'000);
  // The handler refers to content, which is declared first and so outlives the server's threads.
  TestServer server([&](const Request& req) { return serve_file(req, content); });
  const fs::path target = test_root() / "dl" / "file.bin";
  fs::create_directories(target.parent_path());

  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> before;  // file content before the download; none = absent
    DownloadMode mode;
    std::optional<ByteRange> range;
    long status;
    std::string after;
    bool resumed;
    std::string range_sent;
  };
  const std::string head = content.substr(0, 1000);
  // Two rows need care. The complete file asks for "bytes=300000-" and gets a 416, which counts as
  // a success that writes nothing. With /whole the server answers 200 with everything although the
  // rest was asked for, so the file has to be started again; appending would repeat its first 1000
  // bytes.
  const Case cases[] = {
      {"whole into a new file", "/file", std::nullopt, DownloadMode::Truncate, std::nullopt, 200, content, false,
       "<absent>"},
      {"whole over junk", "/file", "junk", DownloadMode::Truncate, std::nullopt, 200, content, false, "<absent>"},
      {"a byte range", "/file", std::nullopt, DownloadMode::Truncate, ByteRange{10, 19}, 206, content.substr(10, 10),
       false, "bytes=10-19"},
      {"resume after the first part", "/file", head, DownloadMode::Resume, std::nullopt, 206, content, true,
       "bytes=1000-"},
      {"resume of a missing file starts at zero", "/file", std::nullopt, DownloadMode::Resume, std::nullopt, 200,
       content, false, "<absent>"},
      {"resume where the server ignores ranges", "/whole", head, DownloadMode::Resume, std::nullopt, 200, content,
       false, "bytes=1000-"},
      {"resume of a complete file", "/file", content, DownloadMode::Resume, std::nullopt, 416, content, false,
       "bytes=300000-"},
      {"append", "/file", "prefix", DownloadMode::Append, ByteRange{0, 4}, 206, "prefix" + content.substr(0, 5), false,
       "bytes=0-4"},
      {"an error page leaves the file alone", "/gone", head, DownloadMode::Truncate, std::nullopt, 404, head, false,
       "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from its own file state, not from what the row before left.
    fs::remove(target);
    if (c.before) write_text(target, *c.before);
    const auto before_count = server.requests().size();
    HttpRequest request{.url = server.url(c.path), .range = c.range};
    std::uint64_t last_progress = 0;
    request.progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
      last_progress = received;
      return true;
    };
    auto d = http_download(request, target, c.mode);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(d->status, c.status);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 letters.
    EXPECT_TRUE(read_text(target) == c.after) << read_text(target).size();
    EXPECT_EQ(d->resumed, c.resumed);
    const bool wrote = c.status >= 200 && c.status < 300;
    // Counts what this transfer wrote, not the size of the file. The resume after 1000 bytes
    // writes 299000; the append ends at 11 bytes, of which "prefix" was 6, so 5. Outside 2xx
    // nothing is written.
    EXPECT_EQ(d->bytes_written,
              wrote ? c.after.size() - (c.resumed || c.mode == DownloadMode::Append ? c.before->size() : 0) : 0u);
    if (wrote) {
      // Progress counts the bytes of this transfer too, so a resume does not start at the size
      // already there.
      EXPECT_EQ(last_progress, d->bytes_written);
    }
    if (c.status == 404) {
      EXPECT_EQ(d->error_body, "not here");
    }
    // A download is a single request, without one to probe the server first.
    ASSERT_EQ(server.requests().size(), before_count + 1);
    EXPECT_EQ(field(server.requests().back(), "Range"), c.range_sent);
  }
  EXPECT_EQ(ostrel::test::file_mode(target), 0600u);
}

TEST(HttpDownload, ProgressCanAbortAndFileErrorsAreReported) {
  const std::string content = content_of(200'000);
  TestServer server([&](const Request& req) { return serve_file(req, content); });

  HttpRequest request{.url = server.url("/file")};
  // Lets a call with nothing received pass and stops at the first one that reports data.
  request.progress = [](std::uint64_t received, std::optional<std::uint64_t>) { return received == 0; };
  auto aborted = http_download(request, test_root() / "aborted.bin");
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error().kind, HttpError::Kind::Aborted);

  // A part from another offset than asked for would corrupt the file.
  const fs::path partial = test_root() / "partial.bin";
  write_text(partial, content.substr(0, 100));
  // The file holds 100 bytes, so the client asks from 100 on, and is told in Content-Range that
  // the part starts at 0. It has to notice before it writes, which is why the file is read again
  // below.
  auto wrong = http_download({.url = server.url("/wrong-offset")}, partial, DownloadMode::Resume);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().text().find("instead of 100"), std::string::npos) << wrong.error().text();
  EXPECT_EQ(read_text(partial), content.substr(0, 100));

  // Missing parent folders are not created: the caller has to make them, as the test above does
  // for its target.
  auto unwritable = http_download({.url = server.url("/file")}, test_root() / "no" / "dir" / "x.bin");
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind, HttpError::Kind::File);
  EXPECT_NE(unwritable.error().text().find("x.bin"), std::string::npos);
}

TEST(HttpStream, PiecesReachTheSinkInOrderAndOtherBodiesStayInMemory) {
  const std::string content = content_of(700'000);
  TestServer server([&](const Request& req) { return serve_file(req, content); });

  struct Seen {
    int heads = 0;
    long status = 0;
    std::string content_range;
    std::string bytes;
    int pieces = 0;
  };
  // The sink's callbacks keep a reference to the Seen they fill, which has to live until the
  // exchange is over.
  auto sink_into = [](Seen& seen) {
    return BodySink{.on_head =
                        [&seen](long status, const std::vector<HttpHeader>& headers) {
                          ++seen.heads;
                          seen.status = status;
                          for (const auto& h : headers) {
                            if (h.name == "Content-Range") seen.content_range = h.value;
                          }
                          return true;
                        },
                    .on_piece =
                        [&seen](std::string_view piece) {
                          ++seen.pieces;
                          seen.bytes.append(piece);
                          return true;
                        }};
  };

  struct Case {
    std::string name;
    HttpRequest request;
    long status;
    std::string streamed;
    std::string in_memory;
    int heads;
  };
  // Only a 2xx body goes to the sink. The 404 page comes back in r->body and on_head is not called
  // for it. HEAD succeeds, but it has no body to announce, so its head count is 0 as well.
  const Case cases[] = {
      {"whole body", {.url = server.url("/file")}, 200, content, "", 1},
      {"range", {.url = server.url("/file"), .range = ByteRange{5, 9}}, 206, content.substr(5, 5), "", 1},
      {"error page", {.url = server.url("/gone")}, 404, "", "not here", 0},
      {"head", {.method = "HEAD", .url = server.url("/file")}, 200, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    auto r = http_stream(c.request, sink_into(seen));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(seen.bytes == c.streamed) << seen.bytes.size();
    EXPECT_EQ(r->body, c.in_memory);
    EXPECT_EQ(seen.heads, c.heads);
    if (c.heads > 0) {
      EXPECT_EQ(seen.status, c.status);
    }
  }
  Seen ranged;
  // An open range: with 700000 bytes the answer is "bytes 100-699999/700000".
  ASSERT_TRUE(http_stream({.url = server.url("/file"), .range = ByteRange{100, std::nullopt}}, sink_into(ranged)));
  EXPECT_EQ(ranged.content_range, fmt::format("bytes 100-{}/{}", content.size() - 1, content.size()));
  EXPECT_GT(ranged.pieces, 1);  // streamed, not gathered first
}

TEST(HttpStream, TheSinkCanRefuseTheHeadOrStopMidway) {
  const std::string content = content_of(500'000);
  TestServer server([&](const Request& req) { return serve_file(req, content); });

  std::size_t got = 0;
  auto refused =
      http_stream({.url = server.url("/file")}, {.on_head = [](long, const std::vector<HttpHeader>&) { return false; },
                                                 .on_piece =
                                                     [&](std::string_view p) {
                                                       got += p.size();
                                                       return true;
                                                     }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Aborted);
  // The error still carries the status, so a caller that refuses the head can tell what the answer
  // was.
  EXPECT_EQ(refused.error().status, 200);
  EXPECT_EQ(got, 0u);

  std::size_t before_stop = 0;
  // on_head may be left out; the pieces then arrive without an announcement.
  auto stopped = http_stream({.url = server.url("/file")}, {.on_piece = [&](std::string_view p) {
                               before_stop += p.size();
                               // The count already includes the piece that is refused, so it may
                               // end well above 1000. The test only asks that it stays below the
                               // whole.
                               return before_stop < 1000;
                             }});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::Aborted);
  EXPECT_LT(before_stop, content.size());

  // An empty 2xx body is still announced, and the refusal counts.
  TestServer empty([](const Request&) { return reply(200, ""); });
  int heads = 0;
  ASSERT_TRUE(http_stream({.url = empty.url("/")}, {.on_head = [&](long, const std::vector<HttpHeader>&) {
                            ++heads;
                            return true;
                          }}));
  EXPECT_EQ(heads, 1);
  EXPECT_FALSE(
      http_stream({.url = empty.url("/")}, {.on_head = [](long, const std::vector<HttpHeader>&) { return false; }}));
}

// Pooled exchanges against servers that keep their connections open, counted by the
// connections each server accepted.
KeepAliveAnswer pool_answer(const std::string& target, const KeepAliveServer* next) {
  // Without a next server "/hop" falls through and is an ordinary page.
  if (target == "/hop" && next != nullptr) return {302, {{"Location", next->url("/there")}}, {}};
  if (target == "/near") return {302, {{"Location", "/there"}}, {}};
  // Bigger than the limit of 1024 that the test sets for this path, so the exchange fails while
  // the body is read.
  if (target == "/big") return {200, {}, std::string(4096, 'x')};
  return {200, {}, "ok " + target};
}

TEST(HttpPool, ReusesAConnectionPerOriginWhileItIsFresh) {
  struct Step {
    int server;  // 0 or 1
    std::string path;
    bool ok = true;
  };
  struct Case {
    std::string name;
    std::chrono::seconds lifetime;
    std::vector<Step> steps;
    std::size_t accepted0, accepted1;
  };
  // The counts follow from what the pool keeps. In the row with two hosts, "/hop" opens one
  // connection to each server and keeps neither; "/b" and "/a" then open a second one each, and
  // "/c" reuses that of "/b", so 2 and 2. In the last row "/big" reuses the connection of "/a" and
  // loses it, so "/c" opens the second.
  const std::vector<Case> cases = {
      {"five in a row to one host", 90s, {{0, "/1"}, {0, "/2"}, {0, "/3"}, {0, "/4"}, {0, "/5"}}, 1, 0},
      {"idle no time at all: never reused", 0s, {{0, "/1"}, {0, "/2"}, {0, "/3"}, {0, "/4"}, {0, "/5"}}, 5, 0},
      {"two hosts in turn", 90s, {{0, "/a"}, {1, "/b"}, {0, "/c"}, {1, "/d"}, {0, "/e"}}, 1, 1},
      {"a redirect on the same origin", 90s, {{0, "/near"}, {0, "/b"}, {0, "/near"}}, 1, 0},
      // Which of the two connections its handle kept is not known: neither is kept.
      {"a redirect to another host", 90s, {{0, "/hop"}, {1, "/b"}, {0, "/a"}, {1, "/c"}}, 2, 2},
      // The body over the limit fails the exchange; its connection is not kept.
      {"a failed exchange closes its connection", 90s, {{0, "/a"}, {0, "/big", false}, {0, "/c"}}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before first, whose handler redirects to it.
    KeepAliveServer second([](const std::string& t) { return pool_answer(t, nullptr); });
    KeepAliveServer first([&](const std::string& t) { return pool_answer(t, &second); });
    const KeepAliveServer* servers[] = {&first, &second};
    // Declared after the servers and so destroyed before them, which closes its idle connections
    // while both servers still exist.
    HttpPool pool({.idle_lifetime = c.lifetime});
    for (const Step& step : c.steps) {
      HttpRequest request{.url = servers[step.server]->url(step.path), .follow_redirects = true};
      if (step.path == "/big") request.max_body = 1024;
      auto r = pool.send(request);
      ASSERT_EQ(r.has_value(), step.ok) << step.path << ": " << (r ? r->body : r.error().text());
      const bool redirected = step.path == "/hop" || step.path == "/near";
      if (r) {
        // A redirected request ends at "/there", so its body names that path and not the one asked
        // for.
        EXPECT_EQ(r->body, "ok " + (redirected ? std::string("/there") : step.path));
      }
    }
    EXPECT_EQ(first.accepted(), c.accepted0);
    EXPECT_EQ(second.accepted(), c.accepted1);
  }

  // Without a pool every exchange opens a connection of its own.
  KeepAliveServer plain;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http_send({.url = plain.url("/")}));
  EXPECT_EQ(plain.accepted(), 3u);
}

// Each server holds its requests until `width` of them are in flight at once, so that
// every one of a wave has a connection of its own.
TEST(HttpPool, KeepsAtMostItsIdleCapPerHost) {
  constexpr int width = 4;
  // A barrier starts over after each full wave, so wave_a also serves the third one. It opens only
  // when all four requests have arrived; if one failed on the way, the others would wait for it.
  std::barrier<> wave_a(width), wave_b(width);
  KeepAliveServer a([&](const std::string&) {
    wave_a.arrive_and_wait();
    return KeepAliveAnswer{};
  });
  KeepAliveServer b([&](const std::string&) {
    wave_b.arrive_and_wait();
    return KeepAliveAnswer{};
  });
  HttpPool pool({.max_idle_per_host = 2});
  auto wave = [&](const KeepAliveServer& server) {
    std::vector<std::thread> threads;
    std::atomic<int> failed = 0;
    for (int i = 0; i < width; ++i) {
      threads.emplace_back([&] {
        if (!pool.send({.url = server.url("/")})) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
  };
  wave(a);
  wave(b);
  // The first wave opened four connections to a, and two of them were kept. This one takes those
  // two and opens two more, which makes six. A cap shared by all hosts would have let b's wave
  // push them out, and the count would be eight.
  wave(a);
  // Two of the first wave's four waited for the third; b's did not push them out.
  EXPECT_EQ(a.accepted(), 6u);
  EXPECT_EQ(b.accepted(), 4u);
}

struct SocketOptions {
  // -1 stands for an option that was not read: a failed getsockopt leaves it in place, and the
  // comparison with the expected values then fails.
  int keepalive = -1, idle = -1, interval = -1, no_delay = -1;
  bool operator==(const SocketOptions&) const = default;
};

// The options of this process's TCP socket from local `port` to `server_port`: a pooled connection as
// the client opened it. The socket is found by its inode (the kernel's table, the links of
// /proc/self/fd), so that no descriptor of the server's threads is touched.
std::optional<SocketOptions> client_socket_options(int port, int server_port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::string inode;
  // Both ends of the connection belong to this process and appear in the table. The server's row
  // has the two ports the other way round, so matching local against port picks the client's end.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    auto port_of = [](const std::string& address) {
      // Addresses are written as hexadecimal address and port: "0100007F:1F90" gives 8080.
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    // Closed connections of earlier cases may linger with the same port, under inode 0.
    if (port_of(local) == port && port_of(remote) == server_port && node != "0") inode = node;
  }
  if (inode.empty()) return std::nullopt;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The link of a socket reads "socket:[inode]". With the error code a descriptor that was
    // closed since the listing gives an empty path, which does not match, instead of an exception.
    if (fs::read_symlink(entry.path(), ec).string() != "socket:[" + inode + "]") continue;
    const int fd = std::stoi(entry.path().filename().string());
    SocketOptions o;
    auto get = [fd](int level, int name, int& out) {
      socklen_t size = sizeof out;
      ::getsockopt(fd, level, name, &out, &size);
    };
    get(SOL_SOCKET, SO_KEEPALIVE, o.keepalive);
    get(IPPROTO_TCP, TCP_KEEPIDLE, o.idle);
    get(IPPROTO_TCP, TCP_KEEPINTVL, o.interval);
    get(IPPROTO_TCP, TCP_NODELAY, o.no_delay);
    return o;
  }
  return std::nullopt;
}

TEST(HttpPool, ConnectionsAreOpenedWithItsTcpSettings) {
  // The one keepalive setting goes into two socket options, the idle time before the first probe
  // and the interval between probes: 17s is expected as 17 and 17. The second row differs from the
  // first in every value that can be set, so defaults cannot satisfy both.
  struct Case {
    HttpPoolSettings settings;
    SocketOptions seen;
  } cases[] = {
      {{.keepalive = 60s, .no_delay = true}, {1, 60, 60, 1}},
      {{.keepalive = 17s, .no_delay = false}, {1, 17, 17, 0}},
  };
  for (const Case& c : cases) {
    KeepAliveServer server;
    HttpPool pool(c.settings);
    ASSERT_TRUE(pool.send({.url = server.url("/")}));
    ASSERT_EQ(server.peer_ports().size(), 1u);
    // The peer port seen by the server is the client's local port. The pool has to be alive here,
    // since it is what keeps the idle connection open for inspection.
    auto seen = client_socket_options(server.peer_ports().front(), server.port());
    ASSERT_TRUE(seen) << "the idle connection is still open in the pool";
    EXPECT_EQ(*seen, c.seen) << c.settings.keepalive.count();
  }
}

TEST(HttpReason, StandardPhrasesOnly) {
  struct Case {
    long status;
    const char* reason;
    const char* line;
  } cases[] = {
      {200, "OK", "200 OK"},
      {404, "Not Found", "404 Not Found"},
      {418, "I'm a teapot", "418 I'm a teapot"},
      {429, "Too Many Requests", "429 Too Many Requests"},
      {503, "Service Unavailable", "503 Service Unavailable"},
      {299, "", "299"},
      {0, "", "0"},
      {-1, "", "-1"},
      {1000, "", "1000"},
  };
  // A status without a standard phrase gives an empty reason, and its line is the bare number
  // without a trailing space. That covers 299, which is a valid status, as well as 0, -1 and 1000,
  // which are not.
  for (const auto& c : cases) {
    EXPECT_EQ(http_reason(c.status), c.reason) << c.status;
    EXPECT_EQ(http_status_line(c.status), c.line) << c.status;
  }
}

}  // namespace
