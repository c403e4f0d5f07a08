#pragma once
// A strict JSON reader for files and messages exchanged with other programs: exactly one
// value with only white space after it, at most kMaxJsonDepth levels deep, and records
// read field by field with messages of a fixed wording, e.g. "missing field `host` at
// line 1 column 20".
#include "core/json.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct JsonError {
  std::string message;  // e.g. "trailing characters", "duplicate field `host`"
  std::size_t line = 1;
  std::size_t column = 0;  // bytes since the start of the line, up to the fault
  // The message with every value of the input it quotes shown as `***` ("invalid type:
  // integer `***`, expected a string"); empty when the message quotes none.
  std::string message_without_values;
  // "<message> at line <line> column <column>"
  std::string text() const;
  // The same, for input that may hold a secret: says what is wrong, never what it holds.
  std::string text_without_values() const;
};

// Any JSON value. A key given twice in one object keeps its last value.
std::expected<Json, JsonError> parse_strict_json(std::string_view text);

// The first key that one object of `text` gives twice, in text order, with the keys that
// lead to that object from the top (an array adds none); none for text without such a key
// (or that is not JSON). For readers whose records refuse duplicates after a parse that
// kept the last value.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};
std::optional<RepeatedKey> first_duplicate_key(std::string_view text);

// U32 and F64 take what their Rust counterparts take: an integer in range (a float such as
// 1080.0 is not a u32), and any number, read as a double. Record is a nested record of
// `shape`; List a JSON array whose elements are `element` (of `shape` for records).
enum class FieldKind { String, U64, Bool, OptionalString, OptionalBool, U32, F64, Record, List };

struct RecordShape;

struct RecordField {
  std::string_view key;
  FieldKind kind;
  // When not empty, a String field must hold one of these values.
  std::span<const std::string_view> variants = {};
  const RecordShape* shape = nullptr;     // Record, and List of Record
  FieldKind element = FieldKind::String;  // List: what its elements are
  bool nullable = false;                  // may be absent or null (an Option)
  bool defaulted = false;                 // may be absent, but not null (a defaulted member)
  // Other keys that name this same member; giving two of them is "duplicate field `key`".
  std::span<const std::string_view> aliases = {};
};

struct RecordShape {
  std::string_view name;  // shown as "struct <name>" in type errors
  std::span<const RecordField> fields;
  // Also read the field values written as an array in field order.
  bool accept_sequence = false;
};

// The values of a record's fields in declared order; an absent optional field is null.
// A nested record's value is an object of all its fields by key (absent ones null), a
// list's an array; F64 values are doubles, U32 values unsigned.
using RecordValues = std::vector<Json>;

// One record: every non-optional field required, a known field given twice refused,
// other keys skipped whatever their values.
std::expected<RecordValues, JsonError> parse_record(std::string_view text, const RecordShape& shape);
// A JSON array of such records.
std::expected<std::vector<RecordValues>, JsonError> parse_record_list(std::string_view text, const RecordShape& shape);
// The same reading for a value already parsed (an IPC argument, whose repeated keys are
// already gone): the same checks and messages; the position is within the value's compact
// text, so callers show the message alone.
std::expected<RecordValues, JsonError> read_record(const Json& value, const RecordShape& shape);

}  // namespace ostrel::core
