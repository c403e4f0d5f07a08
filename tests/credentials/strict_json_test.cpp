/*
 * Checks the strict JSON reader on plain values, on single records and on lists of records, mostly
 * by comparing whole error texts with their line and column. The record tests share one shape,
 * whose field order fixes both the index of each result value and the order of the array form.
 * Plain parsing and record reading differ on purpose in places: a repeated key is accepted by the
 * first and refused by the second.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace ostrel::core {
namespace {

// One refused input and the exact error text it must give, so a changed word or a column off by
// one fails the test.
struct Fault {
  std::string input;
  std::string text;
};

TEST(StrictJson, NamesTheFirstFaultWithItsPosition) {
  // Columns count from 1 and name the offending character: in "[1 2]" the 2 stands at column 4.
  // When the input ends too soon, the column is that of the last character read, which makes it 0
  // for empty input.
  const Fault cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1.5x", "trailing characters at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\n\n  }", "expected value at line 3 column 3"},
      // The lexer underneath would skip a byte-order mark; exchanged files must not have one.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict_json(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error().text(), c.text) << c.input;
  }
}

TEST(StrictJson, AcceptsOneValueWithWhiteSpaceAround) {
  auto parsed = parse_strict_json(" \t{\"b\" : [1, -2, 1.5, true, null, \"\xE4\xB8\xAD\"], \"a\": {}}\r\n ");
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The dump shows the keys sorted, a before b although b was read first, and the outer and inner
  // white space gone.
  EXPECT_EQ(parsed->dump(), "{\"a\":{},\"b\":[1,-2,1.5,true,null,\"\xE4\xB8\xAD\"]}");
}

TEST(StrictJson, RepeatedKeyOfAPlainValueKeepsTheLast) {
  auto parsed = parse_strict_json(R"({"a":1,"a":2})");
  ASSERT_TRUE(parsed);
  // Contrast with the record reader below, where a second "name" is an error.
  EXPECT_EQ((*parsed)["a"], 2);
}

TEST(StrictJson, AllowsNestingTo128Levels) {
  std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_strict_json(deepest));
  // The object takes one level, so the 128th bracket opens level 129. It follows the five
  // characters of the key part, hence column 5 + 128 = 133.
  std::string too_deep = "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}";
  auto parsed = parse_strict_json(too_deep);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "recursion limit exceeded at line 1 column 133");
}

constexpr std::array<std::string_view, 2> kColours = {"red", "blue"};
// The order here is a contract for the tests: name is read back as index 0 and flag as index 4,
// and the array form lists its values in the same order.
constexpr std::array kFields = {
    RecordField{"name", FieldKind::String},
    RecordField{"size", FieldKind::U64},
    RecordField{"colour", FieldKind::String, kColours},
    RecordField{"note", FieldKind::OptionalString},
    RecordField{"flag", FieldKind::OptionalBool},
};
constexpr RecordShape kShape{"Thing", kFields, true};

TEST(StrictJsonRecord, ReadsFieldsInAnyOrderAndSkipsOthers) {
  // The skipped "x" holds a nested "name" with a number in it; it must neither fill the real name
  // nor raise a type error.
  auto r = parse_record(R"({"x":{"deep":[1,{"name":5}]},"colour":"blue","size":7,"name":"n","note":null})", kShape);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0], "n");
  EXPECT_EQ((*r)[1], 7);
  EXPECT_EQ((*r)[2], "blue");
  // An optional field reads as null both when it is written as null (note) and when it is absent
  // (flag).
  EXPECT_TRUE((*r)[3].is_null());
  EXPECT_TRUE((*r)[4].is_null());
}

TEST(StrictJsonRecord, RefusesWhatItsWriterNeverWrites) {
  // A wrong scalar is reported at its last character, a map at its opening brace: null in the name
  // field ends at column 12, while {} is refused at column 9. A type fault is met before the check
  // for missing fields, so {"name":5} does not complain about size.
  const Fault cases[] = {
      {R"({"name":"n","size":1})", "missing field `colour` at line 1 column 21"},
      {R"({"name":"n","name":"m"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"name":"n","size":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 21"},
      {R"({"name":"n","size":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"name":"n","size":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 22"},
      {R"({"name":"n","size":1,"colour":"RED"})",
       "unknown variant `RED`, expected one of `red`, `blue` at line 1 column 35"},
      {R"({"name":"n","size":1,"colour":"red","flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 48"},
      {"12345", "invalid type: integer `12345`, expected struct Thing at line 1 column 5"},
      {"\"text\"", "invalid type: string \"text\", expected struct Thing at line 1 column 6"},
      {R"(["n",1])", "invalid length 2, expected struct Thing with 5 elements at line 1 column 7"},
      {R"({"name":"n","size":1,"colour":"red"} {})", "trailing characters at line 1 column 38"},
  };
  for (const auto& c : cases) {
    auto r = parse_record(c.input, kShape);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.text) << c.input;
  }
}

TEST(StrictJsonRecord, ReadsTheFieldsAsAnArrayWhenAllowed) {
  auto r = parse_record(R"(["n",2,"red",null,true])", kShape);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[4], true);
  // The same text is refused once the copied shape no longer accepts sequences, so the flag alone
  // decides.
  RecordShape objects_only = kShape;
  objects_only.accept_sequence = false;
  EXPECT_FALSE(parse_record(R"(["n",2,"red",null,true])", objects_only));
}

TEST(StrictJsonRecord, ListsRecordsInOrder) {
  auto list =
      parse_record_list(R"([{"name":"a","size":1,"colour":"red"},{"name":"b","size":2,"colour":"blue"}])", kShape);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1][0], "b");
  auto not_a_list = parse_record_list("{}", kShape);
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error().text(), "invalid type: map, expected a sequence at line 1 column 1");
  auto bad_element = parse_record_list("[5]", kShape);
  ASSERT_FALSE(bad_element);
  // The column counts from the start of the whole list, not of the element: the 5 is at 2.
  EXPECT_EQ(bad_element.error().text(), "invalid type: integer `5`, expected struct Thing at line 1 column 2");
}

}  // namespace
}  // namespace ostrel::core
