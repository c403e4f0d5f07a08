/*
 * Runs the text helpers against small tables of inputs and results: checking and repairing UTF-8,
 * decoding other charsets, strict number parsing, splitting, trimming, cutting by bytes or by
 * characters, and debug output. The tests share no state and can run in any order. Input that is
 * malformed or in another charset is written as byte escapes, so that its exact bytes are fixed.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::core {
namespace {

// Each result must also pass is_valid_utf8, so a repair may not leave a broken sequence behind.
// The literals are split after \xFF because a hex escape takes in all the hex digits that follow,
// and b is one.
TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xBD", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form: each byte invalid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
  // The loop only ever expects true, so this line catches a check that accepts everything.
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

TEST(Charset, ReadFromContentTypeAndDecodedToUtf8) {
  // The expected charset is in lower case, without quotes or surrounding spaces, and empty when
  // none is named. The xcharset row guards against finding the name inside a longer parameter
  // name.
  struct Named {
    const char* content_type;
    const char* charset;
  } named[] = {
      {"application/json; charset=GBK", "gbk"},
      {"text/html;charset=\"ISO-8859-1\"", "iso-8859-1"},
      {"text/plain; format=flowed; Charset = Shift_JIS ; x=1", "shift_jis"},
      {"text/plain; xcharset=gbk", ""},
      {"application/json", ""},
      {"", ""},
  };
  for (const auto& n : named) EXPECT_EQ(charset_of(n.content_type), n.charset) << n.content_type;

  // Charset names match in either case. An empty or unknown name means that the bytes are read as
  // UTF-8, with bad ones replaced, so there is always some text to return.
  struct Case {
    std::string bytes;
    const char* charset;
    std::string text;
  } cases[] = {
      {"\xbb\xad\xb2\xbc", "gbk", "画布"},
      {"\xbb\xad\xb2\xbc", "GB18030", "画布"},
      {"caf\xe9", "iso-8859-1", "café"},
      {"caf\xe9", "latin-1", "café"},
      {"\x93\xfa\x96\x7b", "shift_jis", "日本"},
      // A byte GBK has no character for, a lead byte cut short at the end.
      {"a\xff"
       "b\xbb",
       "gbk", "a\uFFFDb\uFFFD"},
      {"\xe7\x94\xbb\xff", "utf-8", "画\uFFFD"},
      {"\xe7\x94\xbb", "", "画"},
      {"\xe7\x94\xbb\xff", "no-such-charset", "画\uFFFD"},
      {"", "gbk", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, c.charset), c.text) << c.charset;
  // Longer than one conversion buffer.
  std::string many;
  // Makes 10,000 bytes of GBK, which become 15,000 bytes of UTF-8. A two-byte character cut at the
  // edge of a buffer and not carried over would break the comparison.
  for (int i = 0; i < 5000; ++i) many += "\xbb\xad";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "画";
  EXPECT_EQ(decode_to_utf8(many, "gbk"), want);
}

TEST(ParseU32, AcceptsOnlyPlainDecimals) {
  // 4294967295 is the largest 32-bit value; one more must give nullopt and not wrap round to 0. A
  // single leading plus is allowed, and the rest must be digits to the very end.
  struct Case {
    const char* in;
    std::optional<std::uint32_t> out;
  } cases[] = {
      {"42", 42u},
      {"+7", 7u},
      {"0", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32(c.in), c.out) << c.in;
}

TEST(ParseI64, TakesOneSignAndTheWholeRange) {
  // The lowest value has a magnitude one above INT64_MAX, so it cannot be read as a positive
  // number and then negated. The magnitude of -18446744073709551616 is 2 to the power of 64, which
  // would wrap to 0 in an unsigned 64-bit integer and pass for a valid zero.
  struct Case {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"-18446744073709551616", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"-+1", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.in), c.out) << c.in;
}

TEST(SplitLines, DropsCarriageReturnBeforeLineFeed) {
  auto lines = split_lines("a\r\n b \nlast");
  // Must stop the test on a mismatch, as the lines below index into the result.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], " b ");
  EXPECT_EQ(lines[2], "last");
  // A final line feed ends the last line and does not open an empty one.
  EXPECT_EQ(split_lines("one\n").size(), 1u);
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Trim, RemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  12\t\r"), "12");
  // These spaces take three and two bytes, so trimming has to remove whole characters and not
  // single bytes.
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim("   "), "");
}

TEST(DebugList, QuotesAndEscapes) {
  EXPECT_EQ(debug_list({}), "[]");
  // The expected text is a raw string: its last \n is a backslash and an n, the escaped form of
  // the real line feed in the input.
  EXPECT_EQ(debug_list({"a", "say \"hi\"\\\n"}), R"(["a", "say \"hi\"\\\n"])");
}

// "你" and "好" are three bytes each, "é" two, "😀" four.
TEST(Utf8Cut, ByteLimitsNeverSplitACharacter) {
  // The limit counts bytes, and a character that does not fit is left out whole, so a result can
  // be shorter than the limit. "a你好" has seven bytes: at limit 6 the prefix is "a你" with four,
  // while the tail "你好" uses all six.
  struct Case {
    std::string in;
    std::size_t limit;
    std::string prefix, tail;
  } cases[] = {
      {"", 0, "", ""},          {"", 5, "", ""},           {"abc", 0, "", ""},          {"abc", 2, "ab", "bc"},
      {"abc", 3, "abc", "abc"}, {"abc", 9, "abc", "abc"},  {"a你好", 1, "a", ""},       {"a你好", 2, "a", ""},
      {"a你好", 3, "a", "好"},  {"a你好", 4, "a你", "好"}, {"a你好", 6, "a你", "你好"}, {"a你好", 7, "a你好", "a你好"},
      {"é😀", 5, "é", "😀"},    {"é😀", 1, "", ""},        {"😀", 3, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.in, c.limit), c.prefix) << c.in << " / " << c.limit;
    EXPECT_EQ(utf8_tail(c.in, c.limit), c.tail) << c.in << " / " << c.limit;
    EXPECT_TRUE(is_valid_utf8(utf8_prefix(c.in, c.limit)));
    EXPECT_TRUE(is_valid_utf8(utf8_tail(c.in, c.limit)));
  }
}

TEST(Utf8Cut, CharacterCountsCountCodePoints) {
  // The count is in code points. The ellipsis is added only when something was cut and does not
  // count towards the limit: "abcdef" at 3 gives "abc…", "abc" at 3 stays as it is, and "abc" at 0
  // leaves the ellipsis alone.
  struct Case {
    std::string in;
    std::size_t count;
    std::string first, last, cut;
  } cases[] = {
      {"", 0, "", "", ""},
      {"", 3, "", "", ""},
      {"abc", 0, "", "", "…"},
      {"abcdef", 3, "abc", "def", "abc…"},
      {"abc", 3, "abc", "abc", "abc"},
      {"配对失败了", 2, "配对", "败了", "配对…"},
      {"a😀b", 2, "a😀", "😀b", "a😀…"},
      {"😀", 1, "😀", "😀", "😀"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.in, c.count), c.first) << c.in << " / " << c.count;
    EXPECT_EQ(last_chars(c.in, c.count), c.last) << c.in << " / " << c.count;
    EXPECT_EQ(cut_chars(c.in, c.count), c.cut) << c.in << " / " << c.count;
  }
  EXPECT_EQ(char_count(""), 0u);
  // Three characters for "bq_", four Chinese ones and the x make 8, though they take 16 bytes.
  EXPECT_EQ(char_count("bq_配对令牌x"), 8u);
  EXPECT_EQ(char_count("😀é"), 2u);
}

TEST(UnicodeSpace, MatchesWhatTrimRemoves) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  // Near misses such as the zero-width space U+200B, which lack the Unicode White_Space property
  // despite their names or looks.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u00AD', U'\u2060'}) {
    EXPECT_FALSE(is_unicode_space(c)) << static_cast<std::uint32_t>(c);
  }
  // U+200A and U+200B differ only in their last byte, 8A against 8B, and only the first is a
  // space. In "\xE2\xE3\x80\x80" a stray lead byte comes before a whole ideographic space, which
  // must still be found. "\xFF\xC2" ends in the first byte of a no-break space, which does not
  // count as one.
  struct Case {
    std::string text;
    bool spaced;
  } cases[] = {
      {"", false},
      {"sk-abc", false},
      {"sk abc", true},
      {"sk-abc\n", true},
      {"\xE3\x80\x80sk", true},
      {"sk\xE2\x80\x8A", true},
      {"sk\xE2\x80\x8B", false},
      {"sk\xC2\xA0", true},
      {"配对", false},
      {"\xE2\xE3\x80\x80", true},
      {"\xFF\xC2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_unicode_space(c.text), c.spaced) << c.text;
}

TEST(DebugOption, SomeOrNone) {
  EXPECT_EQ(debug_option(std::nullopt), "None");
  // Zero is a value and must not be shown as None; the same holds for the empty string below.
  EXPECT_EQ(debug_option(0), "Some(0)");
  EXPECT_EQ(debug_option(-15), "Some(-15)");
  EXPECT_EQ(debug_option(std::optional<int>(7)), "Some(7)");
  EXPECT_EQ(debug_option_quoted(std::nullopt), "None");
  EXPECT_EQ(debug_option_quoted(std::string("")), "Some(\"\")");
  EXPECT_EQ(debug_option_quoted(std::string("a \"b\"\n")), R"(Some("a \"b\"\n"))");
  // The text goes in as it stands: it already has its quotes, and debug_option_quoted would escape
  // them.
  EXPECT_EQ(debug_option_of(std::string("\"chat\"")), "Some(\"chat\")");
  EXPECT_EQ(debug_option_of(std::nullopt), "None");
}

TEST(DisplayPath, ShowsBytesAsText) {
  EXPECT_EQ(display_path("/home/用户/a b"), "/home/用户/a b");
  EXPECT_EQ(display_path(""), "");
  // A POSIX path may hold any byte but zero, so a name that is not valid UTF-8 is shown with a
  // replacement character.
  EXPECT_EQ(display_path(std::filesystem::path("/tmp/x\xFFy")), "/tmp/x\xEF\xBF\xBDy");
}

// Error 2 is ENOENT on Linux, and the words before the bracket are the C library's own message for
// it.
TEST(OsErrorText, NamesTheNumber) { EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)"); }

}  // namespace
}  // namespace ostrel::core
