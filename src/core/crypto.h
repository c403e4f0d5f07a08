#pragma once
// Hashes, base64, random values (OpenSSL).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

std::string sha256_hex(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space; nullopt otherwise.
std::optional<std::string> base64_decode(std::string_view text);
std::string random_bytes(std::size_t n);
// Lower-case 8-4-4-4-12 version-4 UUID.
std::string uuid_v4();
std::string hex_encode(std::string_view bytes);

}  // namespace ostrel::core
