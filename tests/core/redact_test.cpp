/*
 * Runs redact_secrets over one table of inputs and compares the whole output string, so a row
 * fails both when a secret survives and when harmless text is altered. Two tests share the table:
 * the first feeds each input and expects the masked form, the second feeds the expected form back
 * and expects no change. The expected text of a new row must therefore itself pass through the
 * function unchanged.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ostrel::core::redact_secrets;

// The two texts are std::string because some rows are built by joining literals with k32; what is
// only printed when a row fails.
struct Case {
  const char* what;
  std::string input;
  std::string expected;
};

// Rows use it whole, one digit short through substr(1), and with eight more digits for a run of
// 40. It must stay above kCases, whose initialisation reads it: such variables are set up in the
// order in which they are defined.
const std::string k32 = "0123456789abcdef0123456789ABCDEF";

// Many rows sit on either side of a limit: sk- is masked with six characters after it and kept
// with five, bq_ is masked with 32 hex digits and kept with 31. These two markers come out in
// lower case, while bearer and the named keys keep their spelling. sk- needs no word boundary, so
// task-manager becomes task-***, but a letter, digit, hyphen or low line before bearer stops the
// match. In the last row the literal is split because b would otherwise be read as part of the hex
// escape.
const Case kCases[] = {
    {"empty text", "", ""},
    {"nothing secret", "plain text, nothing here", "plain text, nothing here"},

    {"query string value", "GET /v1?api_key=abc123&page=2", "GET /v1?api_key=***&page=2"},
    {"json password value", R"({"password":"hunter2","user":"bob"})", R"({"password":"***","user":"bob"})"},
    {"quoted key with pad before separator", R"("token" : "abc")", R"("token" : "***")"},

    {"authorization bearer", "Authorization: Bearer abc.def-123", "Authorization: Bearer ***"},
    {"authorization bearer, spaces collapse", "Authorization: Bearer    abc", "Authorization: Bearer ***"},
    {"authorization bearer, tab collapses", "Authorization: Bearer\tabc", "Authorization: Bearer ***"},
    {"authorization bearer at end", "Authorization: Bearer \n", "Authorization: Bearer "},
    {"authorization other scheme", "authorization=Basic abc", "authorization=*** abc"},

    {"bare bearer at start", "Bearer abc123", "Bearer ***"},
    {"bare bearer keeps its case", "BEARER abc", "BEARER ***"},
    {"bare bearer after a space", "sent Bearer abc now", "sent Bearer *** now"},
    {"bearer after a letter", "xBearer abc", "xBearer abc"},
    {"bearer after a digit", "1Bearer abc", "1Bearer abc"},
    {"bearer after a hyphen", "-Bearer abc", "-Bearer abc"},
    {"bearer after a low line", "_Bearer abc", "_Bearer abc"},
    {"bearer as last word", "use Bearer", "use Bearer"},
    {"bearer then only whitespace", "use Bearer  \n", "use Bearer "},
    {"bearer then a terminator", "Bearer ,x", "Bearer ,x"},
    {"bearer then ideographic space", "Bearer\u3000abc", "Bearer ***"},

    {"sk key", "key sk-abcdef", "key sk-***"},
    {"sk key upper case", "SK-ABCDEF", "sk-***"},
    {"sk key of five characters", "key sk-abcde", "key sk-abcde"},
    {"sk inside a word", "task-manager", "task-***"},
    {"full stop inside the run", "sk-abc.de end", "sk-*** end"},
    {"sk run ends at a terminator", "(sk-abcdefgh)", "(sk-***)"},

    {"bq token of 32 hex digits", "t=bq_" + k32, "t=bq_***"},
    {"bq token upper case", "BQ_" + k32, "bq_***"},
    {"bq token of 31 hex digits", "bq_" + k32.substr(1), "bq_" + k32.substr(1)},
    {"bq token of 40 hex digits then letters", "bq_" + k32 + "01234567xyz", "bq_***xyz"},

    {"token pad then colon", "token :abc", "token :***"},
    {"token without separator", "token abc", "token abc"},
    {"tokens is not a marker", "tokens=abc", "tokens=abc"},
    {"access_token", "access_token=abc", "access_token=***"},
    {"refresh_token", "refresh_token=abc", "refresh_token=***"},
    {"max_token fails the boundary", "max_token=4096", "max_token=4096"},
    {"client_secret fails the boundary", "client_secret=abc", "client_secret=abc"},
    {"secret_key has no separator", "secret_key=abc", "secret_key=abc"},
    {"secret with colon", "secret: abc", "secret: ***"},
    {"api key with a space", "api key: abc", "api key: ***"},
    {"apikey", "apikey=abc", "apikey=***"},
    {"full-width colon and comma", "API-KEY：abc，more", "API-KEY：***，more"},
    {"full-width equals sign", "token＝abc", "token＝***"},
    {"pairing code in Chinese", "配对码：123456", "配对码：***"},
    {"pairing code upper case with spaces", "PAIRING_CODE = 123456", "PAIRING_CODE = ***"},
    {"pairingcode", "pairingcode=123456", "pairingcode=***"},
    {"marker after a Chinese character", "密码password=x", "密码password=***"},
    {"quoted value after pad", "password= 'x'", "password= '***'"},
    {"value ends at a semicolon", "password=abc;next", "password=***;next"},
    {"value ends at an ideographic full stop", "token=abc。好", "token=***。好"},
    {"password at the very end", "password=", "password="},
    {"password then only pad and a comma", "password: ,", "password: ,"},
    {"two secrets in one line", "api_key=a1 and Bearer b2", "api_key=*** and Bearer ***"},

    {"invalid bytes pass through",
     "a\xff"
     "b sk-abcdefg",
     "a\xff"
     "b sk-***"},
};

TEST(RedactSecrets, MasksEveryShapeAndLeavesTheRest) {
  for (const auto& c : kCases) {
    EXPECT_EQ(redact_secrets(c.input), c.expected) << c.what << ": " << c.input;
  }
}

// Masked text still carries its markers, so the second pass meets them again: in api_key=*** the
// stars are a value and must give the same stars, and sk-*** must stay as it is.
TEST(RedactSecrets, IsStableWhenAppliedTwice) {
  // Lines are redacted once per field and again as a whole; the second pass must not
  // change what the first produced.
  for (const auto& c : kCases) {
    // Starts from the expected text, not from the result of a first call, so a masking fault above
    // does not show up here as well.
    EXPECT_EQ(redact_secrets(c.expected), c.expected) << c.what;
  }
}

}  // namespace
