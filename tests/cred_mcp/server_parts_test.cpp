/*
 * Checks three small helpers on fixed inputs: looking up a command-line option, writing a log line
 * to stderr and masking a secret in text.
 */
#include "cred_mcp/answerer.h"
#include "mcp_server.h"

#include <gtest/gtest.h>

namespace ostrel::cred_mcp {
namespace {

using test::StderrCapture;

TEST(OptionValue, FirstMatchDecides) {
  struct Case {
    Args args;
    std::optional<std::string> value;
  };
  // An option in last place has no value and gives nullopt, while "--data-dir=" gives an empty
  // string.
  const Case cases[] = {
      {{"--data-dir", "/x"}, "/x"},
      {{"--data-dir=/x"}, "/x"},
      {{"--data-dir="}, ""},
      {{"--data-dir", "--get"}, "--get"},
      {{"--data-dir"}, std::nullopt},
      {{"--data-dirx", "/y"}, std::nullopt},
      {{"--data-dir=/a", "--data-dir", "/b"}, "/a"},
      {{"-v", "--data-dir", "/b", "--data-dir=/c"}, "/b"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(option_value(c.args, "--data-dir"), c.value);
}

TEST(LogStderr, OneLineWithTheSecretHiddenEverywhere) {
  StderrCapture err;
  log_stderr("start", std::nullopt, "", std::nullopt);
  // The secret is masked in the event and host too; \r and \n become a space each, hence the two
  // spaces.
  log_stderr("touch pw failed", "pw.example.org", "line one\r\nline two pw", "pw");
  log_stderr("ev", "h", "detail", "");
  EXPECT_EQ(err.text(),
            "cred_mcp: start detail=\n"
            "cred_mcp: touch *** failed host=***.example.org detail=line one  line two ***\n"
            "cred_mcp: ev host=h detail=detail\n");
}

TEST(MaskSecret, ReplacesOccurrencesWithoutOverlap) {
  // After the match at 0 the search goes on at 3, so the one at 2 is skipped and the next is at 4.
  EXPECT_EQ(mask_secret("abababa", "aba"), "***b***");
  EXPECT_EQ(mask_secret("text", ""), "text");
}

}  // namespace
}  // namespace ostrel::cred_mcp
