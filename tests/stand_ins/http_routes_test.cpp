// What every stand-in's HTTP server answers alike: HEAD on a GET route as the GET without
// its body, and a Host header with white space in it refused.
#include "stand_ins/harness.h"
#include "stand_ins/raw_connection.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace standin {
namespace {

// The value of a header of the first answer in `answer`, compared without case.
std::optional<std::string> header_of(const std::string& answer, const std::string& name) {
  // With no blank line in the answer this is npos, so the loop below runs on to the last line
  // instead of stopping at the end of the header.
  std::size_t end = answer.find("\r\n\r\n");
  // Starting at the first line break skips the status line. An answer without header fields has
  // `at == end` here, and the loop never runs.
  std::size_t at = answer.find("\r\n");
  while (at != std::string::npos && at < end) {
    std::size_t next = answer.find("\r\n", at + 2);
    // In "HTTP/1.1 200 OK\r\nHost: x\r\n\r\n", `at` is 15 and `next` is 24, so the line is the 7
    // characters from 17, "Host: x". `next` then equals `end`, which ends the loop.
    std::string line = answer.substr(at + 2, next - at - 2);
    std::size_t colon = line.find(':');
    // The length check comes first: it rejects names that merely begin alike and keeps std::equal
    // from reading past the end of `line`.
    if (colon != std::string::npos && colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      // Cut at the first colon, so a value with colons of its own stays whole.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    at = next;
  }
  return std::nullopt;
}

// Opens a new connection for each request. The requests in this file send "Connection: close", so
// the server ends the connection after one answer. A failed connect is only an EXPECT, because
// ASSERT cannot be used in a function that returns a value.
std::string ask(unsigned short port, const std::string& request) {
  RawConnection c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  return c.read_all();
}

class HttpRoutesTest : public LiveDaemonTest {};

TEST_F(HttpRoutesTest, HeadAnswersAsGetWithoutABodyAndAHostWithASpaceIsRefused) {
  fs::path root = ostrel::test::test_root();
  AnnouncingServer model({model_standin_path().string(), "--port", "0"});
  AnnouncingServer pindle({pindle_standin_path().string(), "--state-dir", (root / "pindle").string()});
  AnnouncingServer provider({provider_standin_path().string(), "--state-dir", (root / "provider").string()});
  AnnouncingServer companion({companion_standin_path().string(), "--port-file", (root / "companion.port").string(),
                              "--record", (root / "companion.jsonl").string()});
  // The four servers above already run once constructed; the daemon rows below need this call
  // before their first request.
  start();
  struct Case {
    const char* name;
    unsigned short port;
    std::string path;
    // HEAD must get the same status, refusals included.
    int status;  // what the GET gets
  };
  const Case cases[] = {
      {"model: its models", model.port(), "/v1/models", 200},
      {"model: the requests it recorded", model.port(), "/__control/requests", 200},
      {"companion: an open route", pindle.port(), "/api/auth/invite/validate?code=nope", 200},
      {"companion: a signed-in route", pindle.port(), "/api/users/search?q=a", 401},
      {"companion: no such route", pindle.port(), "/api/nothing-here", 404},
      {"provider: a picture", provider.port(), "/files/16x16-ff0000.png", 200},
      {"companion messages: no GET route", companion.port(), "/api/system/messages", 404},
      {"daemon: health", port, "/health", 200},
      {"daemon: its status", port, "/api/status", 200},
      {"daemon: sessions without a token", port, "/api/sessions", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 is the port an AnnouncingServer holds until it has learnt one.
    ASSERT_NE(c.port, 0);
    std::string get = ask(c.port, "GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    std::string head = ask(c.port, "HEAD " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(get), c.status) << get.substr(0, 300);
    EXPECT_EQ(status_of(head), c.status) << head.substr(0, 300);
    // An empty GET body would make the HEAD comparison below prove nothing.
    EXPECT_FALSE(body_of(get).empty());
    EXPECT_EQ(body_of(head), "");
    EXPECT_EQ(header_of(head, "Content-Type"), header_of(get, "Content-Type"));
    // HEAD must announce the length of the body it leaves out; a missing header is nullopt and
    // fails too.
    EXPECT_EQ(header_of(head, "Content-Length"), std::to_string(body_of(get).size()));

    for (const char* host : {"127.0.0.1 evil", "127.0.0.1\tevil", "a b:80"}) {
      std::string refused =
          ask(c.port, "GET " + c.path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
      // 400 is expected on the 401 and 404 rows as well, so the Host check has to win over sign-in
      // and routing.
      EXPECT_EQ(status_of(refused), 400) << host << ": " << refused.substr(0, 300);
    }
  }
}

}  // namespace
}  // namespace standin
