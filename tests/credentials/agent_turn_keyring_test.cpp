// An agent's turn on the stand-in daemon asks the real ostrel-cred-mcp for a credential;
// the desktop's watcher raises the prompt and the user's answer reaches the tool, the
// keyring and a later read.
#include "cred_mcp/child.h"
#include "credentials/credentials.h"
#include "credentials/desktop_side.h"
#include "credentials/test_keyring.h"
#include "stand_ins/harness.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;

// Gives the daemon a configuration with the real credentials program as an MCP server. That
// program and the desktop side in this process work on the same data and requests folders, which
// is how they meet.
class AgentTurn : public standin::LiveDaemonTest {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_KEYRING();
    ASSERT_TRUE(ensure_cred_requests_dir(requests_));
    set_configured_data_dir(data_);
    // The entry the daemon's configuration gets for the credentials server.
    start(
        fmt::format("\n[mcp]\nenabled = true\n\n[[mcp.servers]]\nname = \"credentials\"\ntransport = \"stdio\"\n"
                    "command = \"{}\"\nargs = [\"--data-dir\", \"{}\", \"--requests-dir\", \"{}\"]\n",
                    test::cred_mcp_binary(), data_.string(), requests_.string()));
  }
  void TearDown() override {
    // The keyring is not part of the test's temporary folder, so its entries are deleted by name.
    // The result is ignored, as a test that stopped early may have stored nothing.
    for (const auto& [host, user] : written_) (void)delete_credential(host, user);
    set_configured_data_dir(std::nullopt);
  }
  // The output of the turn's one tool result.
  std::string tool_output(const std::vector<standin::Json>& frames) {
    // Takes the first tool result; the fallback text makes a turn without one readable in the
    // failure message.
    for (const auto& f : frames) {
      if (f.value("type", "") == "tool_result") return f.value("output", "");
    }
    return "<no tool result>";
  }

  fs::path data_ = test::test_root() / "data";
  fs::path requests_ = test::test_root() / "home" / ".ostrelai" / "config" / "data" / "cred-requests";
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(AgentTurn, ACredentialRequestIsAnsweredAndRemembered) {
  std::string host = "E" + test::unique_host("turn");
  // Noted before the exchange, so that TearDown cleans up even if an ASSERT ends the test midway.
  written_.emplace_back(host, "alice");
  const std::string secret = "turn-secret-2718";
  Desktop desktop(requests_);
  auto c = chat("cred");
  c->message(fmt::format(
      R"(::mcp credentials__credential_request {{"host":"{}","kind":"site","reason":"登录","timeout_ms":60000}})",
      host));
  auto raised = desktop.event(1);
  // After 60 s without an event the name is "none" and the payload null, so this must stop the
  // test before the payload is indexed.
  ASSERT_EQ(raised.first, "cred:request");
  EXPECT_EQ(raised.second["host"], host);
  EXPECT_EQ(raised.second["reason"], "登录");
  // The last field, true, asks for the credential to be remembered; the keyring read below depends
  // on it.
  ASSERT_TRUE(desktop.answer(CredAnswer{raised.second["id"].get<std::string>(), "ok", secret, "alice", true}));
  std::string result = tool_output(c->until_end(60s));
  EXPECT_NE(result.find(R"("status":"ok")"), std::string::npos) << result;
  auto stored = read_stored_credential(host, "alice");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->secret, secret);

  // A second chat reads the stored secret by host and username. The event count of 1 at the end
  // shows that the user was not prompted again.
  auto later = chat("cred-later");
  later->message(fmt::format(R"(::mcp credentials__credential_get {{"host":"{}","username":"alice"}})", host));
  EXPECT_NE(tool_output(later->until_end(30s)).find(secret), std::string::npos);

  EXPECT_EQ(daemon->log().find(secret), std::string::npos) << "the server's stderr goes to the daemon's log";
  EXPECT_EQ(test::CapturedLog::instance().all().find(secret), std::string::npos);
  EXPECT_EQ(desktop.events(), 1u);
}

}  // namespace
}  // namespace ostrel::credentials
