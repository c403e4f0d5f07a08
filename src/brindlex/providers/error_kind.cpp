/*
 * Maps a provider's error text, with an optional HTTP status, to a kind and a hint for the user.
 * classify_model_error first cleans and lowercases the text, then looks for a status in it if the
 * caller gave none. The status decides where it can, and word lists decide the rest. of_kind turns
 * the chosen kind into the returned record. All tables are constant, so calls do not affect one
 * another.
 */
#include "brindlex/providers/error_kind.h"

#include "core/json_record.h"

#include <array>
#include <cctype>

namespace ostrel::brindlex {

namespace {

struct KindRow {
  std::string_view kind;
  std::string_view hint;
};
// The kind strings are the lookup keys for of_kind, so a kind named in classify_model_error needs
// a row here; without one the result turns into unknown.
constexpr KindRow kKinds[] = {
    {"billing", "这把 Key 的余额用完了，充值后重试"},
    {"auth", "密钥无效、过期，或没有这个模型的权限"},
    {"model", "这个模型不存在或当前账号用不了"},
    {"rate_limit", "请求太频繁，稍后再试"},
    {"request", "请求参数不完整"},
    {"network", "连不上服务器：检查网络或代理"},
    {"unknown", "模型调用失败"},
};

// Entries in the word lists must be lowercase, because they are searched for in text that has
// already been lowercased.
constexpr std::array<std::string_view, 3> kModelWords = {"unknown model", "model not found", "model_not_found"};
constexpr std::array<std::string_view, 3> kRequestWords = {"invalid params", "missing required parameter", "2013"};
constexpr std::array<std::string_view, 5> kBillingWords = {"insufficient_balance", "insufficient balance", "1008",
                                                           "insufficient_quota", "out of credits"};
constexpr std::array<std::string_view, 13> kNetworkWords = {"dns",           "connection refused",
                                                            "connect error", "failed to connect",
                                                            "unreachable",   "network",
                                                            "timed out",     "timeout",
                                                            "tls",           "certificate",
                                                            "连接",          "连不上",
                                                            "网络"};
// The quotes are part of each key, so "status" does not match inside "status_code". Earlier keys
// take precedence over later ones wherever they stand in the text.
constexpr std::array<std::string_view, 3> kStatusKeys = {"\"http_code\"", "\"http_status\"", "\"status\""};

// The cast is required: bytes of UTF-8 text can be negative as char, and passing such a value to
// isxdigit is undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Callers pass one to four digits, so n stays at or below 9999 and cannot overflow. 429 is
// returned, while 200 and 1008 give nullopt and let the caller search on.
std::optional<std::uint16_t> in_error_range(std::string_view digits) {
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  if (n < 400 || n > 599) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// `"key" : 429` or `"key": "429"`, the first occurrence that passes every test.
std::optional<std::uint16_t> status_from_keys(std::string_view text) {
  for (std::string_view key : kStatusKeys) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + key.size())) {
      std::size_t i = at + key.size();
      while (i < text.size() && is_ws(text[i])) ++i;
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      while (i < text.size() && is_ws(text[i])) ++i;
      bool quoted = i < text.size() && text[i] == '"';
      if (quoted) ++i;
      std::size_t start = i;
      while (i < text.size() && is_digit(text[i]) && i - start < 5) ++i;
      std::size_t len = i - start;
      // The digit scan stops at five, so a length of five means the number is too long: 42900 is
      // rejected rather than read as 4290.
      if (len < 1 || len > 4) continue;
      if (quoted) {
        // An opening quote needs its closing one right after the digits. Unquoted digits must not
        // run into a letter, so 429abc is passed over.
        if (i >= text.size() || text[i] != '"') continue;
      } else if (i < text.size() && is_alnum(text[i])) {
        continue;
      }
      if (auto status = in_error_range(text.substr(start, len))) return status;
    }
  }
  return std::nullopt;
}

// Accepts only digits that fill the parentheses: (429) counts, (429 retry) does not. A pair that
// fails is skipped and the search goes on at the next opening one.
std::optional<std::uint16_t> status_from_parentheses(std::string_view text) {
  for (std::size_t at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
    std::size_t i = at + 1;
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i]) && i - start < 5) ++i;
    std::size_t len = i - start;
    if (len < 1 || len > 4 || i >= text.size() || text[i] != ')') continue;
    if (auto status = in_error_range(text.substr(start, len))) return status;
  }
  return std::nullopt;
}

ModelErrorClass of_kind(std::string_view kind, std::optional<std::uint16_t> status) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return {std::string(row.kind), std::string(row.hint), status};
  }
  return {"unknown", "模型调用失败", status};
}

constexpr core::JsonRecord kModelErrorClassJson{
    core::Field{"kind", &ModelErrorClass::kind},
    core::Field{"hint", &ModelErrorClass::hint},
    core::Field{"status", &ModelErrorClass::status},
};

}  // namespace

std::string strip_long_hex_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_hex(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t start = i;
    while (i < text.size() && is_hex(text[i])) ++i;
    // A space is put in place of the run so that the text on either side does not join into a new
    // word. Shorter runs are copied back unchanged, since ordinary codes such as 429 are
    // hexadecimal digits as well.
    if (i - start >= 16)
      out += ' ';
    else
      out.append(text.substr(start, i - start));
  }
  return out;
}

ModelErrorClass classify_model_error(std::string_view message, std::optional<std::uint16_t> status) {
  std::string prepared = strip_long_hex_runs(message);
  for (char& c : prepared) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A status from the caller is kept as it is. A labelled value is tried before a bare number in
  // parentheses, which is the weaker sign.
  if (!status) status = status_from_keys(prepared);
  if (!status) status = status_from_parentheses(prepared);

  if (status == 402) return of_kind("billing", status);
  if (status == 401 || status == 403) return of_kind("auth", status);
  if (status == 429) return of_kind("rate_limit", status);
  // A 400 says little by itself, so the words decide between model and request. If neither list
  // matches, control falls to the general lists: a 400 with "insufficient balance" ends as
  // billing.
  if (status == 400) {
    if (contains_any(prepared, kModelWords)) return of_kind("model", status);
    if (contains_any(prepared, kRequestWords)) return of_kind("request", status);
  }
  // Reached by statuses not settled above and by texts without one. A 503 mentioning a timeout
  // becomes network and keeps 503 in the result; billing words win when both lists match.
  if (contains_any(prepared, kBillingWords)) return of_kind("billing", status);
  if (contains_any(prepared, kNetworkWords)) return of_kind("network", status);
  return of_kind("unknown", status);
}

core::OrderedJson model_error_class_json(const ModelErrorClass& c) { return kModelErrorClassJson.of(c); }

}  // namespace ostrel::brindlex
