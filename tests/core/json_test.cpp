// The depth bound every reader of outside bytes shares, and error texts that never
// quote the input's values.
#include "core/json.h"
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ostrel::core {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// `levels` objects, each holding the next under "k".
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

TEST(JsonDepth, EveryReaderAllows128LevelsAndRefuses129) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"scalar", "5", true},
      {"128 arrays", nested(128), true},
      {"129 arrays", nested(129), false},
      {"128 objects", nested_objects(128), true},
      {"129 objects", nested_objects(129), false},
      {"mixed, 129", "{\"a\":" + nested(128) + "}", false},
      {"siblings do not add up", "[" + nested(127) + "," + nested(127) + "]", true},
      {"brackets inside a string", "[\"" + std::string(500, '[') + std::string(500, '{') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(500, '[') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"," + nested(128) + "]", false},
      {"a key with brackets", "{\"[[[[{{{{\":" + nested(127) + "}", true},
      {"a million levels", nested(1'000'000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_depth_within(c.text), c.accepted);
    EXPECT_EQ(parse_json(c.text).has_value(), c.accepted);
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), c.accepted);
    auto described = parse_json_described(c.text);
    EXPECT_EQ(described.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(described.error(), kJsonTooDeep);
    }
    auto strict = parse_strict_json(c.text);
    EXPECT_EQ(strict.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(strict.error().message, "recursion limit exceeded");
    }
  }
}

TEST(JsonDepth, OtherFaultsKeepTheParsersOwnDescription) {
  auto described = parse_json_described("{\"a\":");
  ASSERT_FALSE(described);
  EXPECT_NE(described.error(), kJsonTooDeep);
  EXPECT_NE(described.error().find("parse error"), std::string::npos) << described.error();
  // Stray closers are the parser's to report, not a way around the count.
  EXPECT_FALSE(parse_json("]]]]" + nested(129)));
  EXPECT_FALSE(parse_json("\"open" + nested(129)));
}

TEST(StrictJsonErrors, TheValueFreeTextNamesTheFaultWithoutTheValue) {
  static constexpr std::array kFields = {
      RecordField{"name", FieldKind::String},
      RecordField{"size", FieldKind::U64},
  };
  const RecordShape shape{"Thing", kFields};
  struct Case {
    std::string text;
    std::string hidden;  // text_without_values()
  };
  const Case cases[] = {
      {"90817263", "invalid type: integer `***`, expected struct Thing at line 1 column 8"},
      {"-90817263", "invalid type: integer `***`, expected struct Thing at line 1 column 9"},
      {"9.0817263e7", "invalid type: floating point `***`, expected struct Thing at line 1 column 11"},
      {"\"hunter2\"", "invalid type: string ***, expected struct Thing at line 1 column 9"},
      {"true", "invalid type: boolean `***`, expected struct Thing at line 1 column 4"},
      {R"({"name":90817263,"size":1})", "invalid type: integer `***`, expected a string at line 1 column 16"},
      {R"({"name":"n","size":"hunter2"})", "invalid type: string ***, expected u64 at line 1 column 28"},
      {R"({"name":"n","size":-90817263})", "invalid value: integer `***`, expected u64 at line 1 column 28"},
      // Messages that quote nothing of the input stay as they are.
      {"[1]", "invalid type: sequence, expected struct Thing at line 1 column 1"},
      {R"({"name":"hunter2")", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_record(c.text, shape);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text_without_values(), c.hidden);
    for (std::string_view secret : {"90817263", "hunter2", "9.08"}) {
      EXPECT_EQ(parsed.error().text_without_values().find(secret), std::string::npos);
    }
  }
  // The ordinary text still quotes the value, for files that hold no secret.
  EXPECT_EQ(parse_record("5", shape).error().text(), "invalid type: integer `5`, expected struct Thing at line 1 column 1");
}

TEST(StrictJsonErrors, AnUnknownVariantIsHiddenToo) {
  static constexpr std::array<std::string_view, 2> kColours = {"red", "blue"};
  static constexpr std::array kFields = {RecordField{"colour", FieldKind::String, kColours}};
  const RecordShape shape{"Paint", kFields};
  auto parsed = parse_record(R"({"colour":"hunter2"})", shape);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "unknown variant `hunter2`, expected one of `red`, `blue` at line 1 column 19");
  EXPECT_EQ(parsed.error().text_without_values(), "unknown variant `***`, expected one of `red`, `blue` at line 1 column 19");
}

}  // namespace
}  // namespace ostrel::core
