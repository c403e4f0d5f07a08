/*
 * Wraps OpenSSL for hashing, base64 and random values, with hex_encode giving digests and UUIDs
 * their text form. sha256_fd feeds a Sha256 block by block, so a large file needs one fixed
 * buffer. A failing random source throws, while bad base64 and read errors come back in the return
 * value.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

namespace ostrel::core {

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps c >> 4 within 0..15; as a signed char, 0xAF would be negative and index
  // outside digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Sha256::Sha256() : ctx_(::EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || ::EVP_DigestInit_ex(ctx_, ::EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { ::EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) { ::EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::EVP_DigestFinal_ex(ctx_, digest, &n);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::expected<FdDigest, std::error_code> sha256_fd(int fd) {
  Sha256 sha;
  std::string block(1 << 20, '\0');
  FdDigest out;
  for (;;) {
    // out.bytes doubles as the read position, so a retry after EINTR or a short read continues at
    // the right offset.
    ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(out.bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) break;
    sha.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.sha256 = sha.hex();
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four symbols: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  auto valid = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') {
      // "=" may stand only in the last two places: in a text of 4, i = 1 fails because 1 + 2 < 4.
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!valid(c) || pad > 0) {
      return std::nullopt;
    }
  }
  if (pad > 2) return std::nullopt;
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3, and taking off pad = 2
  // leaves "M". "TR==" yields the same "M" but encodes back to "TQ==", so the check below refuses
  // it.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Strict: the unused bits of the last symbol must be zero, so each text has one form.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (::RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  // Sets the version and variant bits: the third group starts with 4, the fourth with 8, 9, a or
  // b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hex_encode(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

}  // namespace ostrel::core
