// A credential request from the real ostrel-cred-mcp to the desktop's watcher and back,
// over a real requests folder and the real keyring of the test run's private session.
#include "core/json.h"
#include "core/text.h"
#include "cred_mcp/child.h"
#include "credentials/desktop_side.h"
#include "credentials/requests.h"
#include "credentials/test_keyring.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// One message per line: compact JSON holds no raw line break, so the "\n" ends the message and two
// calls can be joined into one input, as the first test does.
std::string call(int id, const std::string& name, const Json& arguments) {
  return core::to_compact(
             Json{{"id", id}, {"method", "tools/call"}, {"params", Json{{"name", name}, {"arguments", arguments}}}}) +
         "\n";
}

// Unwraps twice, because the reply's result.content[0].text is itself JSON text. A line that does
// not parse comes back as a string showing it; an inner text that does not parse becomes a null
// value, which no expected status or secret equals.
Json answer_of(const std::string& line) {
  auto message = core::parse_json(line);
  if (!message) return Json("unparsable: " + line);
  return core::parse_json((*message)["result"]["content"][0]["text"].get<std::string>()).value_or(Json());
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_KEYRING();
    ASSERT_TRUE(ensure_cred_requests_dir(requests_));
    // The configured folder must be the one argv() hands to the tool, or the two processes would
    // look at different indexes.
    set_configured_data_dir(data_);
    test::CapturedLog::instance().clear();
  }
  void TearDown() override {
    // Runs before the data folder is cleared, so that the deletion can still reach the index.
    // Results are ignored: a pair noted in advance may never have been stored.
    for (const auto& [host, user] : written_) (void)delete_credential(host, user);
    set_configured_data_dir(std::nullopt);
  }
  std::vector<std::string> argv() {
    return {test::cred_mcp_binary(), "--data-dir", data_.string(), "--requests-dir", requests_.string()};
  }

  fs::path data_ = test::test_root() / "data";
  fs::path requests_ = test::test_root() / "config" / "data" / "cred-requests";
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(Exchange, ARememberedAnswerReachesTheToolAndTheKeyring) {
  std::string lower = test::unique_host("site");
  std::string host = "E" + lower;  // "Example.org" and "example.org": one prompt
  written_.emplace_back(host, "alice");
  const std::string secret = "typed \"by\" the user";
  Desktop desktop(requests_);
  test::RunResult first, second;
  // run_program returns when the tool ends, and the tool waits for an answer given by this thread,
  // so each run needs a thread of its own.
  std::thread a([&] {
    first = test::run_program(
        argv(),
        call(1, "credential_request", {{"host", host}, {"kind", "site"}, {"reason", "登录"}, {"timeout_ms", 60000}}) +
            call(2, "credential_get", {{"host", host}, {"username", "alice"}}));
  });
  // Waiting for the prompt before starting the second tool fixes which request comes first, and
  // with it the "E" spelling that the prompt shows.
  auto raised = desktop.event(1);
  ASSERT_EQ(raised.first, "cred:request");
  EXPECT_EQ(raised.second["host"], host);
  EXPECT_EQ(raised.second["reason"], "登录");
  std::thread b([&] {
    second = test::run_program(argv(), call(1, "credential_request", {{"host", "e" + lower}, {"timeout_ms", 60000}}));
  });
  // The answer must wait until both ids are pending; a request arriving after it would not be part
  // of the answered prompt.
  ASSERT_TRUE(desktop.pending(2)) << "the second request joins the prompt";
  ASSERT_TRUE(desktop.answer(CredAnswer{raised.second["id"].get<std::string>(), "ok", secret, "alice", true}));
  a.join();
  b.join();
  EXPECT_EQ(desktop.events(), 1u) << "one prompt for both";

  // The second line belongs to credential_get. It finds the secret because the request before it
  // was answered with remember set to true.
  auto lines = core::split_lines(first.out);
  ASSERT_EQ(lines.size(), 2u) << first.out << first.err;
  Json result = answer_of(std::string(lines[0]));
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["secret"], secret);
  EXPECT_EQ(answer_of(std::string(lines[1]))["secret"], secret) << "remembered in the keyring";
  EXPECT_EQ(answer_of(std::string(core::split_lines(second.out).at(0)))["secret"], secret);
  auto stored = read_stored_credential(host, "alice");
  // Two levels: the read succeeded, and it found an item.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->secret, secret);

  EXPECT_EQ(first.err.find(secret), std::string::npos);
  EXPECT_EQ(second.err.find(secret), std::string::npos);
  EXPECT_EQ(test::CapturedLog::instance().all().find(secret), std::string::npos);
}

TEST_F(Exchange, AnUnansweredRequestEndsWithTheToolsTimeOut) {
  Desktop desktop(requests_);
  // Nobody answers, so the tool ends by itself after 1500 ms and can run on this thread.
  auto out = test::run_program(
      argv(), call(1, "credential_request", {{"host", test::unique_host("quiet")}, {"timeout_ms", 1500}}));
  Json result = answer_of(std::string(core::split_lines(out.out).at(0)));
  EXPECT_EQ(result["status"], "timeout") << out.out;
  // The first event was the prompt; the second closes it on the page.
  auto closed = desktop.event(2);
  EXPECT_EQ(closed.first, "cred:request:timeout");
  desktop.stop();
  EXPECT_EQ(desktop.events(), 2u);
  EXPECT_TRUE(fs::is_empty(requests_)) << "no answer file is left";
}

}  // namespace
}  // namespace ostrel::credentials
