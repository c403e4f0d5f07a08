#pragma once
// Reading a member of a parsed value, and the {"kind", "message"} error shape the page reads.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// The member `key` of an object; null when absent or when `object` is no object.
const Json* json_member(const Json& object, std::string_view key);
// The member `key` of an object, or `fallback` when absent or when `object` is no object.
Json member_or(const Json& object, std::string_view key, Json fallback);
// A whole number as a signed 64-bit value, or as an unsigned one when it is not negative;
// nullopt for any other value (fractions, texts, and numbers past the type's range).
std::optional<std::int64_t> json_int64(const Json& value);
std::optional<std::uint64_t> json_uint64(const Json& value);
// The member `key` of an object read so; nullopt when absent too.
std::optional<std::int64_t> get_int64(const Json& object, std::string_view key);
std::optional<std::uint64_t> get_uint64(const Json& object, std::string_view key);
// The member `key` of an object when it is a boolean; nullopt otherwise.
std::optional<bool> get_bool(const Json& object, std::string_view key);
// The member `key` when it is a text with at least one character; nullopt otherwise.
std::optional<std::string> nonempty_string(const Json& object, std::string_view key);

// An error as the page reads one: {"kind", "message"} in that order.
OrderedJson kind_message_json(std::string_view kind, std::string_view message);

}  // namespace ostrel::core
