#pragma once
// Small text helpers shared by every area.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);

// Unsigned decimal with one optional leading '+'; nothing else, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);

// ASCII letters only: header names, schemes and host names compare this way, whatever
// the locale says about other bytes.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Splits at '\n'; a '\r' before it is dropped; a final line without '\n' counts.
std::vector<std::string_view> split_lines(std::string_view s);

// The operating system's description of an error with its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// Debug-style quoting: "text" with \" \\ and control characters escaped.
std::string quote_debug(std::string_view s);
// `["a", "b"]` with each element quoted as above.
std::string debug_list(const std::vector<std::string>& items);

}  // namespace ostrel::core
