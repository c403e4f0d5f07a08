#include "credentials/commands.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"
#include "credentials/test_keyring.h"

#include "app/page_call.h"

#include <gmock/gmock.h>

namespace ostrel::credentials {
namespace {

shell::Json answer_of(const shell::Outcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().value.dump());
  return outcome ? outcome->value : shell::Json();
}

// The page learns whether a password is kept, never the password: only the native sign-in
// reads it.
TEST(SigninSecret, SetKeptClearAndThePageNeverReadsIt) {
  REQUIRE_PRIVATE_KEYRING();
  std::string account = test::unique_host("signin");
  auto kept = [&] {
    auto k = cmd_signin_secret_kept(account);
    EXPECT_TRUE(k.has_value());
    return k.value_or(false);
  };
  EXPECT_FALSE(kept());
  EXPECT_FALSE(kept_signin_password(account).value_or("read failed").has_value());

  answer_of(cmd_signin_secret_set(account, "pw-1 密码"));
  EXPECT_TRUE(kept());
  EXPECT_EQ(kept_signin_password(account).value_or(std::nullopt), "pw-1 密码");
  answer_of(cmd_signin_secret_set(account, "pw-2"));
  EXPECT_EQ(kept_signin_password(account).value_or(std::nullopt), "pw-2") << "a second set replaces the item";

  // Through the command table: the password's command is gone, the answer is a yes.
  auto old = test::dispatch_page_call("signin_secret_get", shell::Json{{"account", account}}, std::chrono::seconds(30));
  EXPECT_TRUE(!old || !old->ok);
  if (old) {
    EXPECT_THAT(old->value.dump(), ::testing::Not(::testing::HasSubstr("pw-2")));
  }
  EXPECT_EQ(test::page_call("signin_secret_kept", shell::Json{{"account", account}}).value, true);

  // Its own service: the agents' credential store never sees the password.
  auto other = KeyringEntry(std::string(kKeyringService), account).read();
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);

  answer_of(cmd_signin_secret_clear(account));
  EXPECT_FALSE(kept());
  answer_of(cmd_signin_secret_clear(account));  // clearing nothing is no failure
}

TEST(SigninSecret, RefusesAnEmptyOrInvalidAccount) {
  for (std::string account : {std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_FALSE(cmd_signin_secret_kept(account).has_value());
    EXPECT_FALSE(kept_signin_password(account).has_value());
    EXPECT_FALSE(cmd_signin_secret_set(account, "x").has_value());
    EXPECT_FALSE(cmd_signin_secret_clear(account).has_value());
  }
}

}  // namespace
}  // namespace ostrel::credentials
