#pragma once
// JSON values: `Json` keeps keys in byte order (assembled values), `OrderedJson` keeps
// the declared order (records of fixed shape).
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Bytes from outside the process may nest at most this deep: copying, dumping and
// comparing a value recurse once per level, so a deeper document could exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Whether the arrays and objects of `text` nest at most `limit` levels deep. One pass
// without recursion; brackets inside strings do not count. Says nothing about validity.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);
// The deepest nesting of arrays and objects in `text`, counted the same way; the count
// stops once past `limit`, so the scan stays cheap on hostile text.
std::size_t json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// nlohmann's lexer takes a NUL byte for the end of its input and accepts the value before
// it, dropping the rest unseen. No JSON text holds one (a string may not, and it is not
// white space), so a parse that succeeded on text holding a NUL stopped there: the NUL
// and what follows are trailing characters. Every reader of outside text checks this.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Parses the whole of `text` without exceptions; nullopt for any malformed input, for
// anything but white space after the value (a NUL included), and for nesting deeper than
// kMaxJsonDepth.
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// The same, with what went wrong: the parser's own description, kJsonTooDeep, or
// kJsonTrailingNul.
inline constexpr std::string_view kJsonTooDeep = "nesting deeper than 128 levels";
inline constexpr std::string_view kJsonTrailingNul = "trailing characters after the value (a NUL byte)";
std::expected<Json, std::string> parse_json_described(std::string_view text);

// Reads an optional member of a given type; nullopt when absent or of another type.
std::optional<std::string> get_string(const Json& object, std::string_view key);

// A value that may be absent, as itself or as null; ordered unless the caller's object is not.
template <typename J = OrderedJson, typename T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace ostrel::core
