// The page's credential commands over the real keyring of the test run's private
// session, and the index that the desktop and a second ostrel-cred-mcp write at once.
#include "app/page_call.h"
#include "core/json.h"
#include "cred_mcp/child.h"
#include "credentials/commands.h"
#include "credentials/credentials.h"
#include "credentials/test_keyring.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

namespace ostrel::credentials {
namespace {

namespace fs = std::filesystem;
using test::outcome_reply;
using test::reply_text;
using test::test_root;
using test::unique_host;

// Every save goes through set(), or is added to written_ by hand, so that TearDown can remove it
// from the keyring, which outlives the test.
class CredentialCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_KEYRING();
    set_configured_data_dir(data_);
  }
  void TearDown() override {
    for (const auto& [host, user] : written_) (void)delete_credential(host, user);
    set_configured_data_dir(std::nullopt);
  }
  // The pair is recorded before the save, so a save that fails halfway is cleaned up too.
  // Recording a pair twice does no harm, as deleting a missing entry is not an error.
  shell::Reply set(const std::string& host, const std::string& user, const std::string& secret) {
    written_.emplace_back(host, user);
    return outcome_reply(cmd_credential_set(host, user, secret));
  }

  fs::path data_ = test_root() / "data";
  std::vector<std::pair<std::string, std::string>> written_;
};

TEST_F(CredentialCommands, SetGetDeleteAndListOverTheKeyring) {
  std::string suffix = unique_host("list");
  // Plain byte order would give A, B, a. The list is expected as A, a, B: letter case is ignored
  // first and only breaks the tie between the two equal names. Saving in the order B, a, A rules
  // out insertion order.
  std::string upper = "B" + suffix, lower = "a" + suffix, first = "A" + suffix;
  // Emptied so that the log check further down covers this test's own saves.
  test::CapturedLog::instance().clear();
  for (const auto& host : {upper, lower, first}) {
    auto r = set(host, "alice", "secret-value-" + host);
    ASSERT_TRUE(r.ok) << reply_text(r);
    EXPECT_EQ(r.value, nullptr);
  }
  auto list = outcome_reply(cmd_credential_list());
  ASSERT_TRUE(list.ok) << reply_text(list);
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0]["host"], first);
  EXPECT_EQ(list.value[1]["host"], lower);
  EXPECT_EQ(list.value[2]["host"], upper);
  // Key order is checked on the text, and only up to saved_at_ms, whose value comes from the
  // clock.
  EXPECT_THAT(*list.ordered_text,
              ::testing::StartsWith(fmt::format(R"([{{"host":"{}","username":"alice","saved_at_ms":)", first)));

  auto got = outcome_reply(cmd_credential_get(first, "alice"));
  ASSERT_TRUE(got.ok) << reply_text(got);
  EXPECT_THAT(*got.ordered_text,
              ::testing::StartsWith(fmt::format(R"({{"host":"{}","username":"alice","hasSecret":true,)", first)));
  EXPECT_FALSE(got.value.contains("secret")) << "the page learns only that a secret is kept";
  // The search is case-sensitive, so hasSecret with its capital S does not match, while a secret
  // key or a saved "secret-value-" would.
  EXPECT_THAT(*got.ordered_text, ::testing::Not(::testing::HasSubstr("secr")));
  EXPECT_THAT(*got.ordered_text, ::testing::Not(::testing::HasSubstr("…")));
  EXPECT_EQ(outcome_reply(cmd_credential_get(first, "nobody")).value, nullptr);

  // The refused save leaves the earlier entry in place: the first delete below still finds it and
  // returns true, the second returns false.
  EXPECT_EQ(reply_text(set(first, "alice", "")), fmt::format("secret is empty for host {}", first));
  EXPECT_EQ(reply_text(outcome_reply(cmd_credential_get("a..b", "alice"))), "invalid host: empty label (..)");

  EXPECT_EQ(outcome_reply(cmd_credential_delete(first, "alice")).value, true);
  EXPECT_EQ(outcome_reply(cmd_credential_delete(first, "alice")).value, false);
  EXPECT_EQ(outcome_reply(cmd_credential_list()).value.size(), 2u);
  EXPECT_THAT(test::CapturedLog::instance().all(), ::testing::Not(::testing::HasSubstr("secret-value-")));

  // Two entries remain in the index, but without a data folder the list is empty and not an error.
  set_configured_data_dir(std::nullopt);
  EXPECT_EQ(outcome_reply(cmd_credential_list()).value, core::Json::array());
}

// Both programs add to one index file. If one read it and the other saved before the first wrote
// it back, an entry would vanish and the total would fall short of 200.
TEST_F(CredentialCommands, TheTwoProgramsSavingAtOnceLoseNoIndexEntry) {
  constexpr int kEach = 100;
  std::string base = unique_host("race");
  std::string input;
  for (int i = 0; i < kEach; ++i) {
    // Hosts begin with s or d and carry the loop number, so no save replaces another and the total
    // is exact.
    std::string host = fmt::format("s{}-{}", i, base);
    written_.emplace_back(host, "server");
    // Each message is one line: the compact form holds no raw line break, so the added "\n" marks
    // its end.
    input +=
        core::to_compact(core::Json{
            {"id", i},
            {"method", "tools/call"},
            {"params",
             {{"name", "credential_set"}, {"arguments", {{"host", host}, {"username", "server"}, {"secret", "s"}}}}}}) +
        "\n";
  }
  // run_program hands back the finished program's status, so it gets its own thread to let the
  // saves below overlap with it.
  std::thread server([&] {
    auto r = test::run_program(
        {test::cred_mcp_binary(), "--data-dir", data_.string(), "--requests-dir", (test_root() / "requests").string()},
        input);
    EXPECT_EQ(r.status, 0) << r.err;
  });
  // Failures here must not return early: leaving before join() would destroy a running thread
  // object, which ends the whole process. Hence EXPECT and not ASSERT.
  for (int i = 0; i < kEach; ++i) {
    auto r = set(fmt::format("d{}-{}", i, base), "desktop", "d");
    EXPECT_TRUE(r.ok) << reply_text(r);
  }
  server.join();
  auto entries = load_credential_index(data_);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), 2u * kEach);
}

}  // namespace
}  // namespace ostrel::credentials
