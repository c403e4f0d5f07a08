#include "credentials/commands.h"
#include "credentials/credentials.h"
#include "credentials/keyring.h"
#include "credentials/test_keyring.h"

#include <gtest/gtest.h>

namespace ostrel::credentials {
namespace {

shell::Json answer_of(const shell::Outcome& outcome) {
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().value.dump());
  return outcome ? outcome->value : shell::Json();
}

TEST(SigninSecret, SetGetClearAndAbsentIsNull) {
  REQUIRE_PRIVATE_KEYRING();
  std::string account = test::unique_host("signin");
  EXPECT_TRUE(answer_of(cmd_signin_secret_get(account)).is_null());

  answer_of(cmd_signin_secret_set(account, "pw-1 密码"));
  EXPECT_EQ(answer_of(cmd_signin_secret_get(account)), "pw-1 密码");
  answer_of(cmd_signin_secret_set(account, "pw-2"));
  EXPECT_EQ(answer_of(cmd_signin_secret_get(account)), "pw-2") << "a second set replaces the item";

  // Its own service: the agents' credential store never sees the password.
  auto other = KeyringEntry(std::string(kKeyringService), account).read();
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);

  answer_of(cmd_signin_secret_clear(account));
  EXPECT_TRUE(answer_of(cmd_signin_secret_get(account)).is_null());
  answer_of(cmd_signin_secret_clear(account));  // clearing nothing is no failure
}

TEST(SigninSecret, RefusesAnEmptyOrInvalidAccount) {
  for (std::string account : {std::string(), std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_FALSE(cmd_signin_secret_get(account).has_value());
    EXPECT_FALSE(cmd_signin_secret_set(account, "x").has_value());
    EXPECT_FALSE(cmd_signin_secret_clear(account).has_value());
  }
}

}  // namespace
}  // namespace ostrel::credentials
