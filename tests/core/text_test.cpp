#include "core/text.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE4\xBD", "\xEF\xBF\xBD"},           // truncated 3-byte sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form: each byte invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(ParseU32, AcceptsOnlyPlainDecimals) {
  struct Case { const char* in; std::optional<std::uint32_t> out; } cases[] = {
      {"42", 42u}, {"+7", 7u}, {"0", 0u}, {"4294967295", 4294967295u},
      {"4294967296", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"12a", std::nullopt}, {" 1", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32(c.in), c.out) << c.in;
}

TEST(SplitLines, DropsCarriageReturnBeforeLineFeed) {
  auto lines = split_lines("a\r\n b \nlast");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], " b ");
  EXPECT_EQ(lines[2], "last");
  EXPECT_EQ(split_lines("one\n").size(), 1u);
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  12\t\r"), "12");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim("   "), "");
}

TEST(DebugList, QuotesAndEscapes) {
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"a", "say \"hi\"\\\n"}), R"(["a", "say \"hi\"\\\n"])");
}

TEST(OsErrorText, NamesTheNumber) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace ostrel::core
