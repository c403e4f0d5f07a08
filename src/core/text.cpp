/*
 * Reads UTF-8 byte by byte and builds trimming, cutting, charset decoding, number parsing and
 * debug-style quoting around it. lead_of holds the table of well-formed sequences; valid_sequence
 * and invalid_prefix apply it, and the lossy decoder and the white-space functions step through
 * text with their help. The cutting functions look just at whether a byte is a continuation byte,
 * so they also accept text that is not valid UTF-8. Every string_view returned points into the
 * caller's buffer, which must outlive it.
 */
#include "core/text.h"

#include <iconv.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace ostrel::core {

namespace {

// What a lead byte starts: the sequence's length and the range its second byte must be
// in; length 0 for a byte that cannot lead a multi-byte sequence.
struct Lead {
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

// C0 and C1 could only spell ASCII in two bytes and F5 upward would pass U+10FFFF, so they end at
// length 0 together with continuation bytes. ASCII ends there too, which is why valid_sequence
// handles it before asking.
Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2};
  // A second byte below A0 would make an overlong form: E0 80 AF would spell '/' in three bytes.
  if (c == 0xE0) return {3, 0xA0};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3};
  // ED followed by A0 to BF would encode the surrogates U+D800 to U+DFFF, which UTF-8 does not
  // allow.
  if (c == 0xED) return {3, 0x80, 0x9F};
  // Below 90 the four bytes would be an overlong form of a character under U+10000. The upper
  // bound given for F4 keeps the value within U+10FFFF.
  if (c == 0xF0) return {4, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  const auto [n, lo, hi] = lead_of(c);
  if (n == 0) return 0;
  // The second byte's range depends on the lead; later bytes take the whole of 80 to BF. The size
  // test comes first, so a sequence cut short by the end of the text gives 0 without a read past
  // it.
  if (i + 1 >= s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Length of the maximal prefix of an invalid sequence (replaced by one U+FFFD).
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto [n, lo, hi] = lead_of(b(i));
  if (n == 0) return 1;
  // The result is at least 1, so a loop that adds it moves on. E2 82 41 gives 2 and the 41 is then
  // read as 'A'; E0 80 gives 1, since 80 is out of range after E0, and the 80 becomes a second
  // U+FFFD.
  std::size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}

// Decodes the (valid) character starting at i; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  std::size_t n = valid_sequence(s, i);
  // An invalid byte counts as one character, so callers advance over any input. U+FFFD is not
  // white space, hence trimming keeps invalid bytes.
  if (n == 0) {
    out = 0xFFFD;
    return 1;
  }
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The masks drop the marker bits, and each byte after the lead adds six bits: E2 82 AC leaves 2,
  // 02 and 2C, which join to U+20AC.
  if (n == 1)
    out = b(i);
  else if (n == 2)
    out = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
  else if (n == 3)
    out = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  else
    out = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  return n;
}

template <typename U>
std::optional<U> parse_unsigned(std::string_view s) {
  // One plus sign is dropped, so "+7" gives 7; "++7" fails in the loop and "+" alone fails the
  // empty test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    U digit = static_cast<U>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. For uint32 and a
    // value of 429496729, digit 5 gives the limit 429496729 and passes; digit 6 gives 429496728
    // and is refused.
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_unicode_space(char32_t c) {
  // The zero-width space U+200B and the byte order mark U+FEFF are not in the set, so trim leaves
  // them in place.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    i += decode_at(s, i, c);
    if (is_unicode_space(c)) return true;
  }
  return false;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so it moves back to the lead byte: "a€" cut at 3 bytes gives "a".
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(s[end])) --end;
  return s.substr(0, end);
}

std::string_view utf8_tail(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Moves forward, so the tail gets shorter instead of passing the limit: the last 2 bytes of "€a"
  // begin inside the euro sign and give "a".
  std::size_t start = s.size() - max_bytes;
  while (start < s.size() && is_continuation(s[start])) ++start;
  return s.substr(start);
}

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(c); }));
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(s[i])) continue;
    // The cut falls on the byte that starts the next character, so the last one kept has all its
    // continuation bytes.
    if (seen == count) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string_view last_chars(std::string_view s, std::size_t count) {
  std::size_t start = s.size();
  for (std::size_t seen = 0; seen < count && start > 0; ++seen) {
    // Steps back at least one byte, then on to the start of a character. Reaching the start of the
    // text ends both loops, so a count beyond the length gives the whole text.
    do {
      --start;
    } while (start > 0 && is_continuation(s[start]));
  }
  return s.substr(start);
}

std::string cut_chars(std::string_view s, std::size_t count) {
  std::string_view head = first_chars(s, count);
  // first_chars returns a prefix, so equal sizes mean nothing was cut. The ellipsis is not part of
  // `count`: a cut result is one character longer.
  return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = valid_sequence(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

std::string charset_of(std::string_view content_type) {
  std::size_t at = content_type.find(';');
  while (at != std::string_view::npos) {
    std::string_view rest = content_type.substr(at + 1);
    std::size_t end = rest.find(';');
    std::string_view param = trim(rest.substr(0, end));
    // Moves on before any test, so the `continue` below cannot meet the same parameter again.
    // `end` is counted from at + 1, hence the sum; without a further semicolon `at` becomes npos
    // and the loop ends.
    at = end == std::string_view::npos ? end : at + 1 + end;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || ascii_lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    // The size test keeps a lone quote from being taken for both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return ascii_lower(trim(value));
  }
  return {};
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name = ascii_lower(trim(charset));
  if (name.empty() || name == "utf-8" || name == "utf8") return utf8_lossy(bytes);
  if (name == "latin-1") name = "iso-8859-1";  // a common spelling iconv does not take
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());  // iconv does not write through it
  std::size_t in_left = bytes.size();
  char buffer[4096];
  auto drain = [&](char* end) { out.append(buffer, static_cast<std::size_t>(end - buffer)); };
  // iconv advances `in` and lowers `in_left` by what it consumed, even when it stops early, so
  // each round resumes where the last one ended.
  while (in_left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    std::size_t done = ::iconv(cd, &in, &in_left, &next, &room);
    drain(next);
    // E2BIG means the output buffer was full. Its content is already in `out`, so the next round
    // goes on with the buffer emptied.
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut short at the end): one byte that does not decode.
    out.append("\xEF\xBF\xBD");
    // iconv stops in front of the bad byte, so without this step the loop would meet it forever.
    // The reset that follows returns the descriptor to its initial shift state.
    ++in;
    --in_left;
    (void)::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* next = buffer;
  std::size_t room = sizeof buffer;
  (void)::iconv(cd, nullptr, nullptr, &next, &room);  // a stateful charset's closing shift
  drain(next);
  ::iconv_close(cd);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, start, c);
    if (!is_unicode_space(c)) break;
    start += n;
  }
  std::size_t end = start;
  // Marks the end of the last character that is not white space. Walking forward from `start`
  // decodes whole characters, and inner spaces are kept once a later character moves the mark.
  // Text of white space alone gives an empty view.
  std::size_t last_keep = start;
  while (end < s.size()) {
    char32_t c;
    std::size_t n = decode_at(s, end, c);
    end += n;
    if (!is_unicode_space(c)) last_keep = end;
  }
  return s.substr(start, last_keep - start);
}

std::string_view trim_end_whitespace(std::string_view s) {
  std::size_t at = 0;
  std::size_t last_keep = 0;
  while (at < s.size()) {
    char32_t c;
    at += decode_at(s, at, c);
    if (!is_unicode_space(c)) last_keep = at;
  }
  return s.substr(0, last_keep);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) { return parse_unsigned<std::uint64_t>(s); }

std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  // After a '-' no second sign: parse_unsigned would take a '+'.
  if (negative && s.starts_with('+')) return std::nullopt;
  auto magnitude = parse_unsigned<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // -(kMax + 1) cannot be negated as an int64, so subtract from zero in the unsigned type.
  return static_cast<std::int64_t>(std::uint64_t{0} - *magnitude);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  // Nothing left after a '\n' adds no line: "a\n" gives one line, "a\n\nb" three and empty text
  // none.
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    std::string_view line = nl == std::string_view::npos ? s : s.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // This variant may return a fixed string and leave `buf` untouched, so the text must be read
  // through `msg`.
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);  // GNU variant
  return fmt::format("{} (os error {})", msg, errnum);
}

std::string os_error_text(const std::error_code& ec) {
  // The values of these two categories are errno numbers here; a number from another category
  // would pick an unrelated text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes must match first, because std::equal reads as many characters from `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F)
          out += fmt::format("\\u{{{:x}}}", u);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_debug(items[i]);
  }
  out += ']';
  return out;
}

std::string debug_option_of(const std::optional<std::string>& shown) {
  return shown ? fmt::format("Some({})", *shown) : std::string("None");
}

std::string debug_option(std::optional<long long> value) {
  return debug_option_of(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

std::string debug_option_quoted(const std::optional<std::string>& text) {
  return debug_option_of(text ? std::optional<std::string>(quote_debug(*text)) : std::nullopt);
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace ostrel::core
