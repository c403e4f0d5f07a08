#include "shell/invoke.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::shell {
namespace {

Invocation make(Json args, bool bytes = false, std::vector<Reply>* replies = nullptr) {
  return Invocation(
      "install_update", std::move(args), "main",
      [replies](Reply r) {
        if (replies) replies->push_back(std::move(r));
      },
      bytes);
}

TEST(Invocation, ArgumentErrorsUseTheShellTexts) {
  auto inv = make({{"downloadUrl", 5}, {"flag", nullptr}});
  EXPECT_EQ(inv.required<std::string>("password").error(), "command install_update missing required key password");
  EXPECT_EQ(inv.required<std::string>("downloadUrl").error(),
            "invalid args `downloadUrl` for command `install_update`: invalid type: integer `5`, expected a string");
  // Null is a value of the wrong type for a required argument, and absent for an optional one.
  EXPECT_EQ(inv.required<std::string>("flag").error(),
            "invalid args `flag` for command `install_update`: invalid type: null, expected a string");
  EXPECT_EQ(inv.optional<std::string>("flag").value(), std::nullopt);
  EXPECT_EQ(inv.optional<std::string>("absent").value(), std::nullopt);

  auto raw = make(nullptr, true);
  EXPECT_EQ(raw.required<std::string>("downloadUrl").error(),
            "command install_update expected a value for key downloadUrl but the IPC call used a bytes payload");
}

TEST(Invocation, ConvertsTheArgumentTypes) {
  auto inv = make({{"s", "x"}, {"b", true}, {"n", 42}, {"neg", -1}, {"big", 5000000000ull}, {"list", {"a", "b"}}});
  EXPECT_EQ(inv.required<std::string>("s").value(), "x");
  EXPECT_TRUE(inv.required<bool>("b").value());
  EXPECT_EQ(inv.required<std::uint32_t>("n").value(), 42u);
  EXPECT_EQ(inv.required<std::int64_t>("neg").value(), -1);
  EXPECT_FALSE(inv.required<std::uint32_t>("neg").has_value());
  EXPECT_FALSE(inv.required<std::uint32_t>("big").has_value());
  EXPECT_EQ(inv.required<std::uint64_t>("big").value(), 5000000000ull);
  EXPECT_EQ(inv.required<std::vector<std::string>>("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(inv.required<bool>("s").has_value());
}

// Members of a record argument: absent, null, the right type and another type, required
// and optional, with serde's texts.
TEST(RecordMembers, RequiredAndOptionalMembers) {
  const Json record = {{"name", "a"}, {"none", nullptr}, {"count", 5}};
  struct Case {
    const char* key;
    std::string required;  // the value, or the error
    std::string optional;  // "(none)" for nullopt, else the value or the error
  };
  const Case cases[] = {
      {"name", "a", "a"},
      {"absent", "missing field `absent`", "(none)"},
      {"none", "invalid type: null, expected a string", "(none)"},
      {"count", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto req = required_member<std::string>(record, c.key);
    EXPECT_EQ(req ? *req : req.error(), c.required);
    auto opt = optional_member<std::string>(record, c.key);
    EXPECT_EQ(opt ? opt->value_or("(none)") : opt.error(), c.optional);
  }
  EXPECT_EQ(optional_member<std::uint32_t>(record, "count").value(), std::optional<std::uint32_t>(5));
  EXPECT_EQ(ArgReader<std::optional<std::vector<std::string>>>::read(Json::array({"x", 1})).error(),
            "invalid type: integer `1`, expected a string");
}

TEST(Invocation, AnswersOnlyOnce) {
  std::vector<Reply> replies;
  auto inv = make(Json::object(), false, &replies);
  Invocation copy = inv;
  inv.resolve("first");
  copy.reject("second");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].ok);
  EXPECT_EQ(replies[0].value, "first");
  EXPECT_TRUE(copy.answered());
}

// A message the page's script cannot write (a key twice in one object) is refused before
// any command runs: inside an argument as that argument's error, elsewhere as malformed.
TEST(PageMessage, AKeyGivenTwiceIsRefused) {
  const auto message = [](std::string_view command, std::string_view args) {
    return fmt::format(R"({{"k":"key","c":"{}","a":{},"b":false}})", command, args);
  };
  const std::string patch = R"("patch":{"level":"full","allowedTools":[],"deniedAll":false,"excludedTools":[])";
  struct Case {
    std::string command, args;
    std::optional<std::string> refusal;
  } cases[] = {
      {"risk_profile_save", R"({"alias":"ostrel",)" + patch + "}}", std::nullopt},
      {"risk_profile_save", R"({"alias":"ostrel",)" + patch + R"(,"level":"readonly"}})",
       "invalid args `patch` for command `risk_profile_save`: duplicate field `level`"},
      // The same key in two objects, or in two elements of a list, is no repeat.
      {"c", R"({"one":{"id":1},"two":{"id":2},"list":[{"id":1},{"id":2}]})", std::nullopt},
      {"c", R"({"list":[{"id":1,"id":2}]})", "invalid args `list` for command `c`: duplicate field `id`"},
      {"c", R"({"deep":{"in":{"id":1,"id":2}}})", "invalid args `deep` for command `c`: duplicate field `id`"},
      {"c", R"({"alias":"a","alias":"b"})", "invalid args for command `c`: argument `alias` given twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repeated_key_refusal(c.command, message(c.command, c.args)), c.refusal) << c.args;
  }
  EXPECT_EQ(repeated_key_refusal("c", R"({"k":"key","c":"c","c":"d","a":{}})"), "malformed page message");
}

// Every raw message the window may get, as the shell reads it before any command runs: what
// the page script sends is read whole; anything else is refused with the page's text, and a
// message without the launch key or from another page is marked for the log.
TEST(PageMessage, RawMessagesAreReadOrRefused) {
  using namespace std::string_literals;
  const std::string malformed(kMalformedPageMessage);
  const std::string foreign(kNotTheOwnPage);
  struct Case {
    const char* what;
    bool is_string;
    std::string text;
    bool own_page;
    // The refusal, or the command, arguments and byte flag read.
    std::optional<std::string> refusal;
    bool logged = false;
    std::string command = {};
    Json args = nullptr;
    bool bytes = false;
  };
  const Case cases[] = {
      {"the page script's call",
       true,
       R"({"k":"K","c":"ticket_list","a":{"state":"open"},"b":false})",
       true,
       std::nullopt,
       false,
       "ticket_list",
       {{"state", "open"}}},
      {"a byte body", true, R"({"k":"K","c":"voice_put","a":"AAEC","b":true})", true, std::nullopt, false, "voice_put",
       "AAEC", true},
      {"no arguments, no flag", true, R"({"k":"K","c":"get_app_version"})", true, std::nullopt, false,
       "get_app_version", Json::object()},
      // A value of another kind, whatever its text would be.
      {"no string", false, R"({"k":"K","c":"ticket_list","a":{}})", true, malformed},
      {"empty", true, "", true, malformed},
      {"no JSON", true, "ticket_list", true, malformed},
      {"a list", true, R"([{"k":"K","c":"ticket_list"}])", true, malformed},
      {"a string", true, R"("ticket_list")", true, malformed},
      {"a NUL after the object", true, R"({"k":"K","c":"ticket_list","a":{}})"s + '\0' + "junk", true, malformed},
      {"a NUL inside", true, R"({"k":"K","c":"ticket_list","a":{"state":")"s + '\0' + R"("}})", true, malformed},
      {"no key", true, R"({"c":"ticket_list","a":{}})", true, foreign, true},
      {"another key", true, R"({"k":"L","c":"ticket_list","a":{}})", true, foreign, true},
      {"a key of another type", true, R"({"k":1,"c":"ticket_list","a":{}})", true, foreign, true},
      {"the key from another page", true, R"({"k":"K","c":"ticket_list","a":{}})", false, foreign, true},
      {"no command", true, R"({"k":"K","a":{}})", true, malformed},
      {"a command of another type", true, R"({"k":"K","c":["ticket_list"],"a":{}})", true, malformed},
      {"a byte flag of another type", true, R"({"k":"K","c":"ticket_list","a":{},"b":"yes"})", true, malformed},
      {"the command twice", true, R"({"k":"K","c":"ticket_list","c":"quit_app","a":{}})", true, malformed},
      {"a field twice in an argument", true,
       R"({"k":"K","c":"risk_profile_save","a":{"alias":"o","patch":{"level":"full","level":"readonly"}},"b":false})",
       true, "invalid args `patch` for command `risk_profile_save`: duplicate field `level`"},
      {"an argument twice", true, R"({"k":"K","c":"c","a":{"alias":"a","alias":"b"}})", true,
       "invalid args for command `c`: argument `alias` given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_page_message(c.is_string, c.text, "K", c.own_page);
    if (c.refusal) {
      ASSERT_FALSE(read.has_value()) << read->command;
      EXPECT_EQ(read.error().text, *c.refusal);
      EXPECT_EQ(read.error().foreign, c.logged);
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->command, c.command);
    EXPECT_EQ(read->args, c.args);
    EXPECT_EQ(read->bytes, c.bytes);
  }
}

}  // namespace
}  // namespace ostrel::shell
