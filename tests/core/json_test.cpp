// The depth bound every reader of outside bytes shares, and error texts that never
// quote the input's values.
#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::core {
namespace {

// Writes all the openers and then as many closers, so nested(3) is "[[[]]]": balanced text whose
// depth equals `levels` and whose innermost array is empty. Zero levels give an empty string,
// which is not a JSON value.
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// `levels` objects, each holding the next under "k".
std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  // The innermost value is a scalar and adds no level of its own: nested_objects(2) is
  // {"k":{"k":1}}, two levels deep.
  text += "1";
  text += std::string(levels, '}');
  return text;
}

// Sends each text through five entry points and expects one verdict from them all. Whoever changes
// the bound or adds a reader has to keep them in step, or the same bytes would be accepted in one
// place and refused in another.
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
    // error() is read only after a refusal, because a successful result holds no error to look at.
    if (!c.accepted) {
      EXPECT_EQ(described.error(), kJsonTooDeep);
    }
    auto strict = parse_strict_json(c.text);
    EXPECT_EQ(strict.has_value(), c.accepted);
    if (!c.accepted) {
      // The strict reader words the same refusal in its own way, so its message is compared with a
      // literal and not with kJsonTooDeep.
      EXPECT_EQ(strict.error().message, "recursion limit exceeded");
    }
  }
}

// A text cut off after one level is far from the bound, so the refusal has to carry the parser's
// message and not the depth one. Callers can therefore tell a too deep text from a malformed one
// by comparing with kJsonTooDeep.
TEST(JsonDepth, OtherFaultsKeepTheParsersOwnDescription) {
  auto described = parse_json_described("{\"a\":");
  ASSERT_FALSE(described);
  EXPECT_NE(described.error(), kJsonTooDeep);
  EXPECT_NE(described.error().find("parse error"), std::string::npos) << described.error();
  // Stray closers are the parser's to report, not a way around the count.
  EXPECT_FALSE(parse_json("]]]]" + nested(129)));
  // This quote never closes, so the 258 brackets after it are string content and not levels. The
  // text has to be refused all the same, as an unterminated string.
  EXPECT_FALSE(parse_json("\"open" + nested(129)));
}

// Every reader reads the whole text: the lexer underneath stops at a NUL byte, so a value
// followed by one must not read as if the text ended there.
TEST(JsonReaders, ReadToTheEndPastANulByte) {
  using namespace std::string_literals;
  static constexpr std::array kFields = {RecordField{"a", FieldKind::U64}};
  // The one known field matches {"a":1}, so a refusal below comes from the bytes around or inside
  // that object and not from a shape mismatch.
  const RecordShape shape{"One", kFields};
  struct Case {
    std::string text;
    std::string strict;  // the strict readers' text; empty: read
  };
  const Case cases[] = {
      {"{\"a\":1}\0{\"b\":2}"s, "trailing characters at line 1 column 8"},
      {"{\"a\":1}\0"s, "trailing characters at line 1 column 8"},
      {"{\"a\":1} \n\0"s, "trailing characters at line 2 column 1"},
      {"{\"a\":1}\0 "s, "trailing characters at line 1 column 8"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\v", "trailing characters at line 1 column 8"},
      {"{\"a\":1}\xC2\xA0", "trailing characters at line 1 column 8"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"\0{\"a\":1}"s, "expected value at line 1 column 1"},
      {"{\"a\":\0 1}"s, "expected value at line 1 column 6"},
      {"{\"a\":1\0}"s, "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":1,\"b\":\"x\0y\"}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {" {\"a\":1} \t\r\n", ""},
  };
  for (const auto& c : cases) {
    // The texts hold NUL and other control bytes, and PrintToString escapes them so that a failure
    // message shows the whole text.
    SCOPED_TRACE(testing::PrintToString(c.text));
    bool read = c.strict.empty();
    auto strict = parse_strict_json(c.text);
    EXPECT_EQ(strict.has_value(), read);
    if (!strict) {
      EXPECT_EQ(strict.error().text(), c.strict);
    }
    auto record = parse_record(c.text, shape);
    EXPECT_EQ(record.has_value(), read);
    if (!record) {
      EXPECT_EQ(record.error().text(), c.strict);
    }
    // Wrapping the text in brackets moves the columns by one and puts the stray byte inside an
    // array, so the messages differ from those in the table. Only the outcome is compared.
    auto list = parse_record_list("[" + c.text + "]", shape);
    EXPECT_EQ(list.has_value(), read);
    EXPECT_EQ(parse_json(c.text).has_value(), read);
    EXPECT_EQ(parse_ordered_json(c.text).has_value(), read);
    EXPECT_EQ(parse_json_described(c.text).has_value(), read);
  }
  // What the lexer alone would have taken for the end is named as what it is.
  EXPECT_EQ(parse_json_described("{\"a\":1}\0{\"b\":2}"s).error(), kJsonTrailingNul);
}

TEST(JsonFields, AMemberIsFoundOnlyInAnObject) {
  struct Case {
    const char* name;
    Json value;
    const char* expected;  // the member's compact text, or null for none
  };
  // A member that holds null and a member that is absent are different results: the first gives a
  // pointer to a JSON null, which dumps as "null", the second a null pointer. An array or a string
  // that merely contains "k" has no member of that name, and asking is not an error.
  const std::array cases{
      Case{"present", Json{{"k", "v"}, {"other", 1}}, "\"v\""},
      Case{"null member is still a member", Json{{"k", nullptr}}, "null"},
      Case{"absent", Json{{"other", 1}}, nullptr},
      Case{"array", Json::array({"k"}), nullptr},
      Case{"string", Json("k"), nullptr},
      Case{"null", Json(nullptr), nullptr},
  };
  for (const auto& c : cases) {
    const Json* found = json_member(c.value, "k");
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      // Has to be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->dump(), c.expected) << c.name;
    }
  }
}

// Absent, empty, of another type and not an object at all come back alike as nullopt, so a caller
// can't tell them apart. A single space does count as text, because nothing is trimmed.
TEST(JsonFields, ANonEmptyTextIsATextWithSomethingInIt) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::string> expected;
  };
  const std::array cases{
      Case{"text", Json{{"k", "v"}}, "v"},
      Case{"white space counts", Json{{"k", " "}}, " "},
      Case{"empty text", Json{{"k", ""}}, std::nullopt},
      Case{"number", Json{{"k", 1}}, std::nullopt},
      Case{"absent", Json{{"other", "v"}}, std::nullopt},
      Case{"no object", Json::array({"k"}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nonempty_string(c.value, "k"), c.expected) << c.name;
}

TEST(JsonFields, OnlyABooleanIsAFlag) {
  EXPECT_EQ(get_bool(Json{{"k", true}}, "k"), true);
  // A false flag is an optional that holds false. An empty optional does not compare equal to
  // false, so this line fails if false is ever confused with absent.
  EXPECT_EQ(get_bool(Json{{"k", false}}, "k"), false);
  // Nothing is converted: neither 1 nor "true" passes for a boolean, and a null member or a value
  // that is no object also gives nullopt.
  for (const Json& other : {Json{{"k", 1}}, Json{{"k", "true"}}, Json{{"k", nullptr}}, Json::array({true})}) {
    EXPECT_EQ(get_bool(other, "k"), std::nullopt) << other.dump();
  }
}

TEST(JsonFields, AWholeNumberIsReadOnlyWhereItFits) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::int64_t> as_signed;
    std::optional<std::uint64_t> as_unsigned;
  };
  // The two columns split at the ends of the ranges. INT64_MAX fits both types, one more fits only
  // the unsigned one, and -1 fits only the signed one. The sum is done in uint64_t because
  // INT64_MAX + 1 would overflow as a signed number. Fractions, numeric text and booleans are not
  // converted, so 1.5 is never cut to 1.
  const std::array cases{
      Case{"small", Json(5), 5, 5},
      Case{"negative", Json(-1), -1, std::nullopt},
      Case{"largest signed", Json(INT64_MAX), INT64_MAX, std::uint64_t{INT64_MAX}},
      Case{"past signed", Json(std::uint64_t{INT64_MAX} + 1), std::nullopt, std::uint64_t{INT64_MAX} + 1},
      Case{"largest unsigned", Json(UINT64_MAX), std::nullopt, UINT64_MAX},
      Case{"fraction", Json(1.5), std::nullopt, std::nullopt},
      Case{"text", Json("5"), std::nullopt, std::nullopt},
      Case{"flag", Json(true), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_int64(c.value), c.as_signed) << c.name;
    EXPECT_EQ(json_uint64(c.value), c.as_unsigned) << c.name;
    // The same value placed under a key must give the same answer, which ties get_int64 and
    // get_uint64 to json_int64 and json_uint64 row by row.
    const Json holder{{"k", c.value}};
    EXPECT_EQ(get_int64(holder, "k"), c.as_signed) << c.name;
    EXPECT_EQ(get_uint64(holder, "k"), c.as_unsigned) << c.name;
  }
  // With no object or no such key the result is nullopt, the same as for a value that does not
  // fit.
  EXPECT_EQ(get_int64(Json::array({1}), "k"), std::nullopt);
  EXPECT_EQ(get_uint64(Json{{"other", 1}}, "k"), std::nullopt);
}

TEST(JsonFields, AnErrorKeepsKindBeforeMessage) {
  EXPECT_EQ(to_compact(kind_message_json("timeout", "等了 30 秒")), R"({"kind":"timeout","message":"等了 30 秒"})");
  // Empty parts are kept as empty strings, so both keys are present whatever the input.
  EXPECT_EQ(to_compact(kind_message_json("", "")), R"({"kind":"","message":""})");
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
  // The position is where the reader stood when it gave up, for a scalar its last byte: in
  // {"name":90817263 the value starts at column 9 and ends at 16. Numbers and booleans keep their
  // backquotes around the stars, strings lose their double quotes. A negative integer for a u64 is
  // an "invalid value", the right kind but out of range, while another kind is an "invalid type".
  // An array is refused at its opening bracket, before its contents are read.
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
    // The float can be printed in more than one form. "90817263" catches it written out in full,
    // and "9.08" catches the exponent form, even if its later digits were rounded.
    for (std::string_view secret : {"90817263", "hunter2", "9.08"}) {
      EXPECT_EQ(parsed.error().text_without_values().find(secret), std::string::npos);
    }
  }
  // The ordinary text still quotes the value, for files that hold no secret.
  EXPECT_EQ(parse_record("5", shape).error().text(),
            "invalid type: integer `5`, expected struct Thing at line 1 column 1");
}

TEST(StrictJsonErrors, AnUnknownVariantIsHiddenToo) {
  static constexpr std::array<std::string_view, 2> kColours = {"red", "blue"};
  // The third initializer lists the strings the field accepts. A string outside the list is
  // refused as an unknown variant, although its type is right.
  static constexpr std::array kFields = {RecordField{"colour", FieldKind::String, kColours}};
  const RecordShape shape{"Paint", kFields};
  auto parsed = parse_record(R"({"colour":"hunter2"})", shape);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text(), "unknown variant `hunter2`, expected one of `red`, `blue` at line 1 column 19");
  // Only the offending input is starred. The accepted names come from the shape, not from the
  // input, so they stay readable.
  EXPECT_EQ(parsed.error().text_without_values(),
            "unknown variant `***`, expected one of `red`, `blue` at line 1 column 19");
}

// Nested records, lists, u32 and f64, aliases, the positional form and parsed values, on
// one small shape: each row one fault (or none) and the reader's exact text.
TEST(StrictJsonRecords, NestedShapesTypesAndPositions) {
  // "desc" is a second spelling of "note". Both fill the same field, so giving both is a
  // duplicate, reported under the main key even when the alias came second.
  static constexpr std::array<std::string_view, 1> kAlias = {"desc"};
  static constexpr std::array kSizeFields = {
      RecordField{.key = "width", .kind = FieldKind::U32},
      RecordField{.key = "scale", .kind = FieldKind::F64, .nullable = true},
  };
  // The `true` goes with the positional form: [1080,null] is read as width and then scale, in
  // table order. The Thing shape above, built without it, refuses an array.
  static const RecordShape kSize{"Size", kSizeFields, true};
  static constexpr std::array kItemFields = {
      RecordField{.key = "note", .kind = FieldKind::OptionalString, .aliases = kAlias},
  };
  static const RecordShape kItem{"Item", kItemFields};
  // `defaulted` and `nullable` differ. "items" may be left out, but an explicit null is refused.
  // "tags" may be left out or be null, and reads as null either way. "tags" names no element kind,
  // and its elements are then read as strings.
  static const std::array kFields = {
      RecordField{.key = "name", .kind = FieldKind::String},
      RecordField{.key = "size", .kind = FieldKind::Record, .shape = &kSize},
      RecordField{
          .key = "items", .kind = FieldKind::List, .shape = &kItem, .element = FieldKind::Record, .defaulted = true},
      RecordField{.key = "tags", .kind = FieldKind::List, .nullable = true},
  };
  const RecordShape shape{"Card", kFields};
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // 4294967296 is 2^32, one past the largest u32. 1080.0 is refused for a u32 although it is
  // whole, because the written form decides, while an integer is accepted where an f64 is
  // expected. A duplicate is reported at the end of the second key, a missing field at the closing
  // brace, and a positional record of the wrong length at its closing bracket.
  const Case cases[] = {
      {R"({"name":"a","size":{"width":1080,"scale":2}})", ""},
      {R"({"name":"a","size":[1080,null],"tags":null})", ""},
      {R"({"name":"a","size":{"width":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"name":"a","size":{"width":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"name":"a","size":{"width":1080.0}})",
       "invalid type: floating point `1080.0`, expected u32 at line 1 column 34"},
      {R"({"name":"a","size":{"width":1,"scale":"x"}})",
       "invalid type: string \"x\", expected f64 at line 1 column 41"},
      {R"({"name":"a","name":"b","size":{"width":1}})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","size":{"width":1,"width":2}})", "duplicate field `width` at line 1 column 37"},
      {R"({"name":"a","size":{"width":1},"items":[{"note":"x","desc":"y"}]})",
       "duplicate field `note` at line 1 column 58"},
      {R"({"name":"a","size":{}})", "missing field `width` at line 1 column 21"},
      {R"({"name":"a"})", "missing field `size` at line 1 column 12"},
      {R"({"name":"a","size":"x"})", "invalid type: string \"x\", expected struct Size at line 1 column 22"},
      {R"({"name":"a","size":[1]})", "invalid length 1, expected struct Size with 2 elements at line 1 column 22"},
      {R"({"name":"a","size":{"width":1},"items":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 42"},
      {R"({"name":"a","size":{"width":1},"items":null})",
       "invalid type: null, expected a sequence at line 1 column 43"},
      {R"({"name":"a","size":{"width":1},"items":[3]})",
       "invalid type: integer `3`, expected struct Item at line 1 column 41"},
      {R"({"name":"a","size":{"width":1},"tags":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_record(c.text, shape);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
    // A parsed value reads the same, but for the duplicates its parse has already dropped.
    if (auto value = parse_json(c.text); value && c.error.find("duplicate") == std::string::npos) {
      // Duplicate rows are left out because parse_json has already reduced the two members to one,
      // so read_record has nothing to object to.
      auto again = read_record(*value, shape);
      EXPECT_EQ(again.has_value(), c.error.empty());
      if (!again) {
        EXPECT_EQ(again.error().message, c.error.substr(0, c.error.find(" at line ")));
      }
    }
  }
  // The result is indexed by position in the field table: 0 name, 1 size, 2 items, 3 tags.
  // Reordering kFields would move these indices.
  auto read = parse_record(R"({"name":"a","size":{"width":7,"scale":2},"items":[{"desc":"d"},{}]})", shape);
  ASSERT_TRUE(read);
  // The integer 2 was read as an f64 and so comes back as 2.0. Keys inside the record come out
  // sorted, not in table order.
  EXPECT_EQ((*read)[1].dump(), R"({"scale":2.0,"width":7})");
  // The alias is gone after reading: "desc" is stored under "note". The empty item still gets its
  // "note" key, holding null.
  EXPECT_EQ((*read)[2].dump(), R"([{"note":"d"},{"note":null}])");
  EXPECT_TRUE((*read)[3].is_null());
  // Depth: 128 levels of unknown members are read, 129 refused.
  std::string deep = R"({"name":"a","size":{"width":1},"x":)" + nested(127) + "}";
  // The outer object is a level itself, so 1 + 127 reaches the bound exactly. Skipping an unknown
  // member does not exempt its contents from the count.
  EXPECT_TRUE(parse_record(deep, shape));
  deep = R"({"name":"a","size":{"width":1},"x":)" + nested(128) + "}";
  auto too_deep = parse_record(deep, shape);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

struct Row {
  std::string name;
  std::optional<std::int64_t> size;
  Json extra;
  std::vector<std::string> tags;
};
// The first key starts with z and the last with a, so table order and sorted order can't be
// mistaken for each other. An entry takes its value from a member pointer or from a function of
// the row. Both branches of "doubled" are wrapped in OrderedJson because a conditional expression
// needs one common type.
constexpr JsonRecord kRowJson{
    Field{"zName", &Row::name},
    Field{"size", &Row::size},
    Field{"doubled", [](const Row& r) { return r.size ? OrderedJson(*r.size * 2) : OrderedJson("none"); }},
    Field{"extra", &Row::extra},
    Field{"aTags", &Row::tags},
};

TEST(JsonRecord, KeysFollowTheTableAndEmptyOptionalsAreNull) {
  struct Case {
    const char* name;
    Row row;
    const char* ordered;
    const char* sorted;
  };
  // `ordered` follows the table, `sorted` is the same row built as Json, whose keys sort by name.
  // "extra" comes out as b, y in both, since it is a Json member and lost its written order when
  // it was made. An empty row still has all five keys: the empty optional and the default Json
  // become null, the empty list [], and "doubled" takes its "none" branch.
  const Case cases[] = {
      {"every member",
       {"a", 21, Json{{"y", 1}, {"b", 2}}, {"t"}},
       R"({"zName":"a","size":21,"doubled":42,"extra":{"b":2,"y":1},"aTags":["t"]})",
       R"({"aTags":["t"],"doubled":42,"extra":{"b":2,"y":1},"size":21,"zName":"a"})"},
      {"empty",
       {},
       R"({"zName":"","size":null,"doubled":"none","extra":null,"aTags":[]})",
       R"({"aTags":[],"doubled":"none","extra":null,"size":null,"zName":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kRowJson.of(c.row).dump(), c.ordered);
    EXPECT_EQ(kRowJson.of<Json>(c.row).dump(), c.sorted);
  }
}

struct Leaf {
  std::string id;
  std::optional<bool> ok;
};
struct Tree {
  std::string title;
  std::vector<Leaf> leaves;
  std::optional<Leaf> top;
  std::map<std::string, Leaf> named;
};

}  // namespace

// The unnamed namespace is closed before this point because a template can be specialized only in
// a namespace that encloses it. Leaf's specialization stands before Tree's, since Tree's table
// refers to Leaf members and a specialization must be declared before a use that would instantiate
// the general template.
template <>
struct JsonShape<Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr JsonRecord table{Field{"id", &Leaf::id}, Field{"ok", &Leaf::ok}};
};
template <>
struct JsonShape<Tree> {
  // The name is what the generated interface is called. "count" has no member behind it, so its
  // type is taken from what the function returns, here a size_t, which is spelled as a number.
  static constexpr std::string_view name = "Tree";
  static constexpr JsonRecord table{Field{"zTitle", &Tree::title}, Field{"leaves", &Tree::leaves},
                                    Field{"top", &Tree::top}, Field{"named", &Tree::named},
                                    Field{"count", [](const Tree& t) { return t.leaves.size(); }}};
};
struct Clash {
  int n = 0;
};
template <>
struct JsonShape<Clash> {
  // Repeats the name that Leaf's shape uses, for a record with other members, to provoke the
  // collision tested below.
  static constexpr std::string_view name = "Leaf";
  static constexpr JsonRecord table{Field{"n", &Clash::n}};
};

namespace {

TEST(JsonShape, MemberTypesAreSpelledInTypeScript) {
  struct Case {
    const char* cpp;
    std::string (*ts)(TsInterfaces&);
    const char* expected;
  };
  // An array of optionals needs parentheses, because [] binds tighter than | in TypeScript:
  // "boolean | null[]" would mean a boolean or an array of nulls. The optional of a vector needs
  // none. Json members are "unknown", as their shape is not fixed by the C++ type, and a record is
  // spelled by its name alone.
  const Case cases[] = {
      {"std::string", &ts_type<std::string>, "string"},
      {"bool", &ts_type<bool>, "boolean"},
      {"std::int64_t", &ts_type<std::int64_t>, "number"},
      {"std::uint32_t", &ts_type<std::uint32_t>, "number"},
      {"double", &ts_type<double>, "number"},
      {"std::nullptr_t", &ts_type<std::nullptr_t>, "null"},
      {"core::Json", &ts_type<Json>, "unknown"},
      {"core::OrderedJson", &ts_type<OrderedJson>, "unknown"},
      {"optional<std::string>", &ts_type<std::optional<std::string>>, "string | null"},
      {"vector<std::int64_t>", &ts_type<std::vector<std::int64_t>>, "number[]"},
      {"vector<optional<bool>>", &ts_type<std::vector<std::optional<bool>>>, "(boolean | null)[]"},
      {"optional<vector<std::string>>", &ts_type<std::optional<std::vector<std::string>>>, "string[] | null"},
      {"map<string, double>", &ts_type<std::map<std::string, double>>, "Record<string, number>"},
      {"map<string, vector<Leaf>>", &ts_type<std::map<std::string, std::vector<Leaf>>>, "Record<string, Leaf[]>"},
      {"Leaf", &ts_type<Leaf>, "Leaf"},
      {"optional<Tree>", &ts_type<std::optional<Tree>>, "Tree | null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpp);
    // ts_type records the interfaces it meets in this object, so a fresh one per row keeps the
    // rows independent.
    TsInterfaces interfaces;
    EXPECT_EQ(c.ts(interfaces), c.expected);
  }
}

TEST(JsonShape, ARecordNamesItsInterfacesInTableOrder) {
  // Shared by both ts_type calls on purpose: the last check can throw only because Leaf is already
  // registered here by way of Tree.
  TsInterfaces interfaces;
  EXPECT_EQ(ts_type<std::vector<Tree>>(interfaces), "Tree[]");
  // Leaf is written before Tree, which refers to it, and only once although three of Tree's
  // members use it. The vector asked for adds no interface of its own.
  EXPECT_EQ(interfaces.text(),
            "export interface Leaf {\n"
            "  id: string;\n"
            "  ok: boolean | null;\n"
            "}\n"
            "export interface Tree {\n"
            "  zTitle: string;\n"
            "  leaves: Leaf[];\n"
            "  top: Leaf | null;\n"
            "  named: Record<string, Leaf>;\n"
            "  count: number;\n"
            "}\n");
  // Two records under one page name are refused, not merged.
  EXPECT_THROW(ts_type<Clash>(interfaces), std::logic_error);
}

TEST(JsonShape, NestedRecordsAreWrittenThroughTheirOwnTables) {
  // The values fill title, leaves, top and named in declaration order. Each of the three ways to
  // hold a Leaf is covered: in a list, in an optional and as a map value.
  Tree tree{"t", {{"a", true}, {"b", std::nullopt}}, Leaf{"c", false}, {{"k", {"d", std::nullopt}}}};
  EXPECT_EQ(JsonShape<Tree>::table.of(tree).dump(),
            R"({"zTitle":"t","leaves":[{"id":"a","ok":true},{"id":"b","ok":null}],"top":{"id":"c","ok":false},)"
            R"("named":{"k":{"id":"d","ok":null}},"count":2})");
  // An empty tree keeps all its keys, and the empty containers stay distinct: [] for the list, {}
  // for the map and null for the optional.
  EXPECT_EQ(JsonShape<Tree>::table.of(Tree{}).dump(), R"({"zTitle":"","leaves":[],"top":null,"named":{},"count":0})");
}

}  // namespace
}  // namespace ostrel::core
