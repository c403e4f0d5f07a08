#pragma once
// Hashes, base64, random values (OpenSSL).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

struct evp_md_ctx_st;

namespace ostrel::core {

std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The lower-case hex digest of all pieces given; the hasher is spent afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

struct FdDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t bytes = 0;
};
// Everything in `fd` from its start, read with pread (its offset stays); the errno of a
// failed read.
std::expected<FdDigest, std::error_code> sha256_fd(int fd);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);
std::string random_bytes(std::size_t n);
// Lower-case 8-4-4-4-12 version-4 UUID.
std::string uuid_v4();
std::string hex_encode(std::string_view bytes);

}  // namespace ostrel::core
