#pragma once
// Nesting checks on JSON text before it is parsed. nlohmann's parser itself is iterative,
// but copying, comparing, dumping or destroying a deeply nested value recurses, so a
// hostile document must be refused before it becomes a value.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace standin {

inline constexpr std::size_t kMaxJsonDepth = 128;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not
// count); stops counting once past `limit`, so the scan is linear and cheap.
std::size_t json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses one JSON value from outside the process. The error is a short text:
// "nested deeper than 128 levels" or "not JSON".
std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text,
                                                              std::size_t max_depth = kMaxJsonDepth);

}  // namespace standin
