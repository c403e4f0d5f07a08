/*
 * Masks secrets in a text in a single pass from left to right. The input is first decoded into
 * characters that remember their byte offsets, so the rules compare whole characters while
 * unchanged text is copied byte for byte. At each position run tries four rules in a fixed order;
 * one that matches writes its own output and returns the index to go on from, otherwise the
 * character is copied.
 */
#include "core/redact.h"

#include "core/text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace ostrel::core {

namespace {

// One decoded character and where its bytes start in the input. Unchanged characters
// are copied as their original bytes, so an invalid byte passes through untouched.
struct Char {
  char32_t c;
  std::size_t at;
};

std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size() + 1);
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = b(i);
    // The lead byte gives the sequence length; 0 marks a stray continuation byte or a value from
    // 0xF8 up, neither of which can start a character.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (b(i + k) & 0xC0) == 0x80;
    // A bad or cut-off sequence uses up one byte only, so decoding picks up again at the next
    // valid lead byte.
    if (!ok) {
      out.push_back({0xFFFD, i});
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte; each further byte adds six. For E9 85 8D: 0x9, then
    // 0x245, then 0x914D, the first character of the Chinese marker.
    char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) v = (v << 6) | (b(i + k) & 0x3F);
    out.push_back({v, i});
    i += n;
  }
  out.push_back({0, s.size()});  // sentinel: the end offset
  return out;
}

bool is_terminator(char32_t c) {
  switch (c) {
    case U'"':
    case U'&':
    case U'\'':
    case U')':
    case U',':
    case U';':
    case U'<':
    case U'>':
    case U']':
    case U'}':
    case 0x3002:
    case 0xFF0C: return true;
    default: return false;
  }
}

// Decides where a masked value ends: at whitespace or at punctuation that usually closes a value,
// so quotes, brackets and commas around it survive.
bool is_token(char32_t c) { return !is_unicode_space(c) && !is_terminator(c); }

bool is_word(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' || c == U'_';
}

bool is_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }
bool is_separator(char32_t c) { return c == U':' || c == U'=' || c == 0xFF1A || c == 0xFF1D; }
bool is_pad(char32_t c) { return c == U' ' || c == U'"' || c == U'\''; }
// Folds ASCII letters only, and matches folds just the input, so every marker must be written in
// lower case.
char32_t fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// In the order they are tried; the first that matches at a position is the only one tried.
constexpr std::array<std::u32string_view, 13> kMarkers = {
    U"authorization", U"api_key",      U"api-key",     U"api key", U"apikey",   U"token",  U"access_token",
    U"refresh_token", U"pairing_code", U"pairingcode", U"secret",  U"password", U"配对码",
};

class Redactor {
 public:
  // n_ leaves out the sentinel. Rules may test characters below n_ only, but copy may take n_ as
  // its end.
  explicit Redactor(std::string_view text) : text_(text), cs_(decode(text)), n_(cs_.size() - 1) {
    out_.reserve(text.size());
  }

  std::string run() {
    std::size_t i = 0;
    while (i < n_) {
      // The bearer rule goes first, so "Bearer sk-abcdef" becomes "Bearer ***" and the key rule
      // never sees the token. Each rule returns an index past i, which keeps the loop moving.
      if (auto next = bare_bearer(i)) {
        i = *next;
        continue;
      }
      if (auto next = api_key(i)) {
        i = *next;
        continue;
      }
      if (auto next = gateway_token(i)) {
        i = *next;
        continue;
      }
      if (auto next = credential_field(i)) {
        i = *next;
        continue;
      }
      copy(i, i + 1);
      ++i;
    }
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kStop = static_cast<std::size_t>(-1);

  void copy(std::size_t from, std::size_t to) { out_.append(text_.substr(cs_[from].at, cs_[to].at - cs_[from].at)); }

  bool matches(std::size_t i, std::u32string_view word) const {
    if (i + word.size() > n_) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (fold(cs_[i + k].c) != word[k]) return false;
    }
    return true;
  }
  // The character before must not be a word character; '-' and '_' count as such, so the "token"
  // inside "access_token" does not start a field of its own.
  bool at_boundary(std::size_t i) const { return i == 0 || !is_word(cs_[i - 1].c); }
  std::size_t token_end(std::size_t j) const {
    while (j < n_ && is_token(cs_[j].c)) ++j;
    return j;
  }
  std::size_t whitespace_end(std::size_t j) const {
    while (j < n_ && is_unicode_space(cs_[j].c)) ++j;
    return j;
  }
  bool bearer_then_space(std::size_t i) const {
    return matches(i, U"bearer") && i + 6 < n_ && is_unicode_space(cs_[i + 6].c);
  }

  // "Bearer" + whitespace at i: writes the word and one space, masks the token run.
  // Returns where to go on, or kStop when the input ends inside the whitespace.
  std::size_t mask_after_bearer(std::size_t i) {
    copy(i, i + 6);
    out_ += ' ';
    // The whole whitespace run is skipped after one space was written: "Bearer", three spaces and
    // "abc" come out as "Bearer ***".
    std::size_t j = whitespace_end(i + 6);
    if (j == n_) return kStop;
    return mask_token(j);
  }
  std::size_t mask_token(std::size_t j) {
    std::size_t k = token_end(j);
    // An empty run writes no stars, so a closing quote right after the separator is left for the
    // main loop to copy.
    if (k > j) out_ += "***";
    return k;
  }
  std::size_t resume(std::size_t next) const { return next == kStop ? n_ : next; }

  std::optional<std::size_t> bare_bearer(std::size_t i) {
    if (!bearer_then_space(i) || !at_boundary(i)) return std::nullopt;
    return resume(mask_after_bearer(i));
  }

  // No boundary test before "sk": the rule fires inside a longer word too.
  std::optional<std::size_t> api_key(std::size_t i) {
    if (i + 3 >= n_ || fold(cs_[i].c) != U's' || fold(cs_[i + 1].c) != U'k' || cs_[i + 2].c != U'-')
      return std::nullopt;
    std::size_t end = token_end(i + 3);
    // At least six token characters must follow: "sk-abcde" stays as it is, "sk-abcdef" becomes
    // "sk-***".
    if (end - (i + 3) < 6) return std::nullopt;
    out_ += "sk-***";
    return end;
  }

  std::optional<std::size_t> gateway_token(std::size_t i) {
    if (i + 3 >= n_ || fold(cs_[i].c) != U'b' || fold(cs_[i + 1].c) != U'q' || cs_[i + 2].c != U'_')
      return std::nullopt;
    std::size_t end = i + 3;
    while (end < n_ && is_hex(cs_[end].c)) ++end;
    // Counts hex digits alone, and a run shorter than 32 is left to the later rule and plain
    // copying.
    if (end - (i + 3) < 32) return std::nullopt;
    out_ += "bq_***";
    return end;
  }

  std::optional<std::size_t> credential_field(std::size_t i) {
    std::u32string_view marker;
    for (auto m : kMarkers) {
      if (matches(i, m)) {
        marker = m;
        break;
      }
    }
    if (marker.empty() || !at_boundary(i)) return std::nullopt;
    std::size_t sep = i + marker.size();
    while (sep < n_ && is_pad(cs_[sep].c)) ++sep;
    // Without a separator the word is ordinary prose, so "token expired" is left unchanged.
    if (sep >= n_ || !is_separator(cs_[sep].c)) return std::nullopt;

    std::size_t j = sep + 1;
    while (j < n_ && is_pad(cs_[j].c)) ++j;
    // Copies the name, separator and opening quote as they were: api_key="abc" gives
    // api_key="***", the closing quote following from the main loop.
    copy(i, j);
    if (j == n_) return n_;
    // In "authorization: Bearer abc" masking a single token here would hide the word "Bearer" and
    // leave "abc" readable, so the scheme word is stepped over first.
    if (bearer_then_space(j)) return resume(mask_after_bearer(j));
    return mask_token(j);
  }

  std::string_view text_;
  std::vector<Char> cs_;
  // Must stay declared after cs_, since its initialiser reads the size of cs_.
  std::size_t n_;
  std::string out_;
};

}  // namespace

std::string redact_secrets(std::string_view text) {
  if (text.empty()) return {};
  return Redactor(text).run();
}

}  // namespace ostrel::core
