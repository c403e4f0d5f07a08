/*
 * Turns untrusted request text into checked JSON and plain strings, tests the shape of ids, and
 * makes and verifies salted password hashes. Field readers return an empty string for a missing or
 * mistyped value, while parse_body throws HttpError 400. The functions keep no shared state;
 * hash_password and check_password are tied only by the stored string's format.
 */
#include "rules.h"

#include "common/json_depth.h"
#include "core/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <optional>

namespace pindle {

namespace {

// Written into each new hash, so changing it leaves existing hashes verifiable with their own
// count.
constexpr int kPbkdf2Rounds = 60'000;

std::string pbkdf2(const std::string& password, const std::string& salt, int rounds) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                    EVP_sha256(), sizeof out, out);
  return ostrel::core::hex_encode(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

std::optional<Json> parse_limited(std::string_view text) {
  auto v = standin::parse_outside_json(text, kMaxJsonDepth);
  if (!v) return std::nullopt;
  return std::move(*v);
}

Json parse_body(std::string_view body) {
  // A blank body counts as an empty object, so callers see missing fields rather than a parse
  // error.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto v = standin::parse_outside_json(body, kMaxJsonDepth);
  // Any error text other than exactly "not JSON" is reported as excessive nesting.
  if (!v) throw HttpError(400, v.error() == "not JSON" ? "请求体不是合法的 JSON" : "请求体嵌套超过 128 层");
  if (!v->is_object()) throw HttpError(400, "请求体必须是 JSON 对象");
  return std::move(*v);
}

std::string str(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Accepts ids sent as JSON integers: 123456 becomes "123456", while 1.5 falls through to empty.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return "";
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_user_id(std::string_view s) { return s.size() == 6 && all_digits(s); }
bool is_bot_id(std::string_view s) { return s.size() == 9 && all_digits(s); }
bool has_reserved_pair(std::string_view s) {
  // Matches at any position, so "195000" is caught but "909000" is not.
  return s.find("95") != std::string_view::npos || s.find("99") != std::string_view::npos;
}

std::string random_digits(std::size_t n) {
  std::string bytes = ostrel::core::random_bytes(n);
  std::string out;
  for (unsigned char b : bytes) out.push_back(static_cast<char>('0' + b % 10));
  return out;
}

std::string random_hex(std::size_t bytes) { return ostrel::core::hex_encode(ostrel::core::random_bytes(bytes)); }

std::string hash_password(const std::string& password) {
  // The salt is fed to PBKDF2 as its 32 hex characters, not as 16 decoded bytes; check_password
  // must do likewise.
  std::string salt = random_hex(16);
  return fmt::format("pbkdf2-sha256${}${}${}", kPbkdf2Rounds, salt, pbkdf2(password, salt, kPbkdf2Rounds));
}

bool check_password(const std::string& password, const std::string& stored) {
  // pbkdf2-sha256$<rounds>$<salt>$<hex>
  auto a = stored.find('$');
  // A missing separator carries npos through to c, so one test below covers all three.
  auto b = a == std::string::npos ? a : stored.find('$', a + 1);
  auto c = b == std::string::npos ? b : stored.find('$', b + 1);
  if (c == std::string::npos || stored.substr(0, a) != "pbkdf2-sha256") return false;
  int rounds = std::atoi(stored.substr(a + 1, b - a - 1).c_str());
  if (rounds <= 0) return false;
  std::string want = stored.substr(c + 1);
  std::string got = pbkdf2(password, stored.substr(b + 1, c - b - 1), rounds);
  // CRYPTO_memcmp needs equal lengths, hence the size test first; its time does not depend on
  // where the bytes differ.
  return want.size() == got.size() && CRYPTO_memcmp(want.data(), got.data(), got.size()) == 0;
}

}  // namespace pindle
