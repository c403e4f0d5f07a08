// The credential commands as the page calls them: their rows' argument errors.
#include "app/page_call.h"
#include "core/json.h"

#include <gtest/gtest.h>

namespace ostrel::credentials {
namespace {

using test::reply_text;

TEST(CredentialPageCalls, ArgumentErrorsNeverShowTheValue) {
  // The secret is a number where text is expected. The message names the argument and the command
  // but not 4711.
  auto refused = test::page_call("credential_set", {{"host", "a.example"}, {"username", "u"}, {"secret", 4711}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(reply_text(refused),
            "invalid args `secret` for command `credential_set`: invalid type (the value is not shown)");
  // The whole payload is missing, which is reported by its key.
  auto missing = test::page_call("credential_answer", core::Json::object());
  EXPECT_EQ(reply_text(missing), "command credential_answer missing required key payload");
  auto bad = test::page_call("credential_answer", {{"payload", {{"id", "x"}, {"status", "ok"}, {"secret", 4711}}}});
  EXPECT_EQ(reply_text(bad), "invalid args `payload` for command `credential_answer`: invalid type for field `secret`");
  // This payload is well formed, so the refusal comes from looking up the id: no such request is
  // waiting, or it has expired.
  auto unknown = test::page_call("credential_answer", {{"payload", {{"id", "x"}, {"status", "cancelled"}}}});
  EXPECT_EQ(reply_text(unknown), "凭据请求不存在或已过期");
}

}  // namespace
}  // namespace ostrel::credentials
