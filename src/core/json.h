#pragma once
// JSON values: `Json` keeps keys in byte order (assembled values), `OrderedJson` keeps
// the declared order (records of fixed shape).
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Parses without exceptions; nullopt for any malformed input.
std::optional<Json> parse_json(std::string_view text);
std::optional<OrderedJson> parse_ordered_json(std::string_view text);

// Reads an optional member of a given type; nullopt when absent or of another type.
std::optional<std::string> get_string(const Json& object, std::string_view key);

}  // namespace ostrel::core
