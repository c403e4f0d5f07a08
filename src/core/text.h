#pragma once
// Small text helpers shared by every area.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::core {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The charset parameter of a Content-Type value ("text/html; charset=GBK" gives "gbk"),
// lower-cased and unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);
// Decodes bytes in `charset` (an IANA name iconv knows: gbk, iso-8859-1, shift_jis …) to
// UTF-8, each byte that does not decode becoming U+FFFD. UTF-8 when the charset is empty,
// names UTF-8 or is unknown here.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset);

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view s);
// Trims Unicode white space at the end only.
std::string_view trim_end_whitespace(std::string_view s);
// The characters `trim` removes: Unicode's White_Space property.
bool is_unicode_space(char32_t c);
// Whether any character of `s` is one of them (invalid bytes are not).
bool has_unicode_space(std::string_view s);

// Cuts that never split a UTF-8 character. Byte forms: the longest prefix / suffix of
// at most `max_bytes` bytes. Character forms count code points (continuation bytes
// are not counted, so invalid bytes count one each).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);
std::string_view utf8_tail(std::string_view s, std::size_t max_bytes);
std::size_t char_count(std::string_view s);
std::string_view first_chars(std::string_view s, std::size_t count);
std::string_view last_chars(std::string_view s, std::size_t count);
// The first `count` characters followed by "…" when anything was cut.
std::string cut_chars(std::string_view s, std::size_t count);

// Unsigned decimal with one optional leading '+'; nothing else, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::uint64_t> parse_u64(std::string_view s);
// Signed decimal with one optional leading '+' or '-'; nothing else, the whole range of
// int64 and no overflow.
std::optional<std::int64_t> parse_i64(std::string_view s);

// ASCII letters only: header names, schemes and host names compare this way, whatever
// the locale says about other bytes.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Splits at '\n'; a '\r' before it is dropped; a final line without '\n' counts.
std::vector<std::string_view> split_lines(std::string_view s);

// The operating system's description of an error with its number, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same for an error code: errno texts for system errors, the category's own text
// otherwise (a file that is not a regular one).
std::string os_error_text(const std::error_code& ec);

// Debug-style quoting: "text" with \" \\ and control characters escaped.
std::string quote_debug(std::string_view s);
// `["a", "b"]` with each element quoted as above.
std::string debug_list(const std::vector<std::string>& items);

// The optional forms log and error texts use: "Some(<shown>)" or "None".
std::string debug_option_of(const std::optional<std::string>& shown);
// Some(1) / None.
std::string debug_option(std::optional<long long> value);
// Some("text") / None, quoted as quote_debug does.
std::string debug_option_quoted(const std::optional<std::string>& text);

// How a path reads in answers and logs: its bytes as UTF-8, invalid ones replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace ostrel::core
