/*
 * Parses TOML texts from memory and from files and checks the values, key lists and errors that
 * come back. The lookup tests share one document, kDoc. The quoting test builds its documents with
 * toml_quote and toml_string_list, so writer and parser are held to each other. Nesting depth and
 * file size are tried on both sides of their limits, and failures are told apart by the error's
 * kind, line and message.
 */
#include "core/toml.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core {
namespace {

using test::test_root;

// The lookup tests depend on its shape: eight top-level names, a dotted key that opens the table
// history_pruning inside runtime_profiles.default, and a quoted table name that itself holds a
// dot. One more top-level key changes the count that ScalarTextAndTables expects.
constexpr std::string_view kDoc = R"(schema_version = 3
title = "a \"quoted\" 配置"  # a comment
ratio = 0.5
on = true
when = 2024-05-01T10:00:00Z
list = [1, 2]

[runtime_profiles.default]
max_tool_iterations = 200
history_pruning.max_tokens = 8192

[agents."with.dot"]
model_provider = "minimax.ostrel"
)";

TEST(Toml, TypedLookupsByPath) {
  auto doc = TomlTable::parse(kDoc);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->get_int("schema_version"), 3);
  EXPECT_EQ(doc->get_string("title"), "a \"quoted\" 配置");
  EXPECT_EQ(doc->get_double("ratio"), 0.5);
  EXPECT_EQ(doc->get_bool("on"), true);
  EXPECT_EQ(doc->get_int("runtime_profiles.default.max_tool_iterations"), 200);
  EXPECT_EQ(doc->get_int("runtime_profiles.default.history_pruning.max_tokens"), 8192);
  // Path parts given as a list are taken whole, so this form reaches a name with a dot in it.
  EXPECT_EQ(doc->get_string({"agents", "with.dot", "model_provider"}), "minimax.ostrel");
  // A dotted text splits at every dot.
  EXPECT_EQ(doc->get_string("agents.with.dot.model_provider"), std::nullopt);

  // Paths that lead nowhere for different reasons: through an integer as if it were a table, to an
  // absent key, through an absent table, and with nothing but empty parts.
  struct Miss {
    const char* path;
  } misses[] = {
      {"schema_version.x"}, {"missing"}, {"runtime_profiles.nothing.max_tool_iterations"}, {""}, {"."},
  };
  for (const auto& m : misses) EXPECT_EQ(doc->get_int(m.path), std::nullopt) << m.path;
  // The wrong type is no value, not a conversion.
  EXPECT_EQ(doc->get_string("schema_version"), std::nullopt);
  EXPECT_EQ(doc->get_int("title"), std::nullopt);
  // The integer 3 is not widened to 3.0.
  EXPECT_EQ(doc->get_double("schema_version"), std::nullopt);
  EXPECT_EQ(doc->get_bool("title"), std::nullopt);
}

TEST(Toml, ScalarTextAndTables) {
  auto doc = TomlTable::parse(kDoc);
  ASSERT_TRUE(doc);
  struct Case {
    const char* path;
    std::optional<std::string> text;
  } cases[] = {
      {"schema_version", "3"},
      {"title", "a \"quoted\" 配置"},
      {"ratio", "0.5"},
      {"on", "true"},
      {"when", "2024-05-01T10:00:00Z"},
      {"list", std::nullopt},
      {"runtime_profiles", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(doc->scalar_text(c.path), c.text) << c.path;

  EXPECT_TRUE(doc->is_table("runtime_profiles.default.history_pruning"));
  EXPECT_FALSE(doc->is_table("runtime_profiles.default.max_tool_iterations"));
  EXPECT_TRUE(doc->contains("list"));
  EXPECT_FALSE(doc->contains("lists"));
  // The names come back sorted, not as written: kDoc has max_tool_iterations first.
  EXPECT_EQ(doc->keys("runtime_profiles.default"),
            (std::vector<std::string>{"history_pruning", "max_tool_iterations"}));
  EXPECT_EQ(doc->keys({"agents"}), (std::vector<std::string>{"with.dot"}));
  EXPECT_TRUE(doc->keys("title").empty());
  EXPECT_EQ(doc->keys({}).size(), 8u);
}

// What the writer quotes reads back as the same text, whatever it holds.
TEST(Toml, QuotedTextsReadBackUnchanged) {
  // The explicit length 5 keeps the NUL and the x after it; from the bare literal the string would
  // end at "nul".
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "a \"b\" \\c",
                                          "tab\tcr\rlf\n",
                                          std::string("nul\0x", 5),
                                          "\x01\x1f\x7f",
                                          "配置 ünï",
                                          "[not] = \"a table\""};
  for (const auto& text : texts) {
    // The "b" after the text shows that the first array item ended at its own closing quote.
    auto doc = TomlTable::parse("v = " + toml_quote(text) + "\nlist = " + toml_string_list({text, "b"}) + "\n");
    ASSERT_TRUE(doc) << toml_quote(text) << ": " << doc.error().text();
    EXPECT_EQ(doc->get_string("v"), text) << toml_quote(text);
    EXPECT_EQ(doc->string_items("list"), (std::vector<std::string>{text, "b"}));
  }
  EXPECT_EQ(toml_quote("\x7f\x01"), R"("\u007F\u0001")");
  EXPECT_EQ(toml_string_list({}), "[]");
  EXPECT_EQ(toml_string_list({"a", "b"}), R"(["a", "b"])");
}

TEST(Toml, SyntaxErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    std::uint32_t line;
  } cases[] = {
      {"a = 1\n[open\n", 2},
      {"a = 1\na = 2\n", 2},
      {"x = \"unterminated\n", 1},
      {"[t]\nk = 1\n[t]\n", 3},
  };
  for (const auto& c : cases) {
    auto doc = TomlTable::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().kind, TomlError::Kind::Syntax);
    EXPECT_EQ(doc.error().line, c.line) << c.text;
    EXPECT_FALSE(doc.error().message.empty());
    EXPECT_NE(doc.error().text().find("(line " + std::to_string(c.line) + ", column "), std::string::npos)
        << doc.error().text();
  }
  auto empty = TomlTable::parse("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys({}).empty());
}

// Gives "a.a.a" for 3 parts. A key of n parts has 2n - 1 characters, with its dots at the even
// columns.
std::string dotted_key(std::size_t parts) {
  std::string key = "a";
  for (std::size_t i = 1; i < parts; ++i) key += ".a";
  return key;
}

// A dotted key or nested arrays past 128 levels are refused before toml++ sees them (it
// recurses per part); dots inside strings, comments and numbers do not count.
TEST(Toml, NestingIsBoundedAt128Levels) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // 300 dots pass the limit by far if one string or comment is scanned as a key. As a quoted key
  // they are a single part. The five quotes that end c are two of text and three that close the
  // string.
  const std::string dots_in_strings = std::string(300, '.');
  // An inline table takes up one level itself, so 127 parts inside it just reach 128 and 128 parts
  // go past.
  const Case cases[] = {
      {"key of 128 parts", dotted_key(128) + " = 1\n", true},
      {"key of 129 parts", dotted_key(129) + " = 1\n", false},
      {"header of 129 parts", "[" + dotted_key(129) + "]\nx = 1\n", false},
      {"key of 128 parts in an inline table", "t = {" + dotted_key(128) + " = 1}\n", false},
      {"key of 127 parts in an inline table", "t = {" + dotted_key(127) + " = 1}\n", true},
      {"128 arrays", "v = " + std::string(128, '[') + std::string(128, ']') + "\n", true},
      {"129 arrays", "v = " + std::string(129, '[') + std::string(129, ']') + "\n", false},
      {"a hundred thousand parts", dotted_key(100'000) + " = 1\n", false},
      {"dots in strings and comments",
       "a = \"" + dots_in_strings + "\"\nb = '" + dots_in_strings + "'\nc = \"\"\"\n" + dots_in_strings +
           "\"\"\"\"\"\nd = '''" + dots_in_strings + "'''\n# " + dots_in_strings + "\n\"" + dots_in_strings +
           "\" = 1\n",
       true},
      {"escaped quote keeps the string open", "a = \"\\\"" + dots_in_strings + "\"\n", true},
      {"floats and keys side by side", "x.y = [1.5, 2.5, 3.5]\nz = 1.0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = TomlTable::parse(c.text);
    // The error is read only when there is no value, because a row can fail either way: refused
    // when it should parse, or parsed when it should be refused.
    EXPECT_EQ(doc.has_value(), c.accepted) << (doc ? "" : doc.error().text());
    if (!c.accepted && !doc) {
      EXPECT_EQ(doc.error().message, "nesting deeper than 128 levels");
    }
  }
  auto deep = TomlTable::parse("ok = 1\n" + dotted_key(129) + " = 1\n");
  ASSERT_FALSE(deep);
  // 129 parts have 128 dots, at columns 2, 4 and so on up to 256. The error points at the last
  // one, which opens part 129.
  EXPECT_EQ(deep.error().text(), "nesting deeper than 128 levels (line 2, column 256)");
}

TEST(Toml, FilesMissingUnreadableOrTooLarge) {
  auto missing = parse_toml_file(test_root() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TomlError::Kind::Missing);

  std::filesystem::create_directories(test_root() / "folder.toml");
  auto folder = parse_toml_file(test_root() / "folder.toml");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, TomlError::Kind::Io);

  // The file has 107 bytes: 5 before the text, 100 of text, a quote and a line feed. A limit of 50
  // refuses it and 200 lets it through.
  test::write_text(test_root() / "big.toml", "k = \"" + std::string(100, 'x') + "\"\n");
  auto big = parse_toml_file(test_root() / "big.toml", 50);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, TomlError::Kind::Io);
  auto fits = parse_toml_file(test_root() / "big.toml", 200);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->get_string("k")->size(), 100u);

  test::write_text(test_root() / "bad.toml", "k = \n");
  auto bad = parse_toml_file(test_root() / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TomlError::Kind::Syntax);
}

}  // namespace
}  // namespace ostrel::core
