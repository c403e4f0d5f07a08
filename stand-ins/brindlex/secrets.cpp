/*
 * Turns secret config values into prefixed text and back with AES-256-GCM, and manages the key
 * file behind them. load_secret_key yields the 32 raw bytes that encrypt_secret and decrypt_secret
 * both take as their key, so it comes first. The two share one blob layout, set by kNonce and
 * kTag, and one prefix that marks a value as encrypted. No key is cached here: each load reads the
 * file again.
 */
#include "secrets.h"

#include "locks.h"

#include "core/crypto.h"
#include "core/fs.h"
#include "core/text.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace brindlex {

namespace {

constexpr std::string_view kPrefix = "enc2:";
// These sizes are part of the stored format: changing either makes existing values undecodable. A
// 5-byte secret becomes a 12 + 5 + 16 = 33-byte blob before base64.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

// All or nothing: an odd length or one non-hex character gives nullopt, not a partial result. "4f"
// becomes 4 * 16 + 15 = 79. Empty input gives an empty string, which the caller's length check
// turns away.
std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]);
    int lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Matches the whole segment, case-sensitively: "token" is a secret, "Token" and "token_id" are
// not.
bool is_secret_segment(std::string_view s) {
  static constexpr std::array<std::string_view, 9> names = {"api_key", "password",      "smtp_password",
                                                            "secret",  "client_secret", "app_secret",
                                                            "token",   "bot_token",     "access_token"};
  for (auto n : names) {
    if (s == n) return true;
  }
  return false;
}

std::expected<std::string, std::string> load_secret_key(const fs::path& config_dir, bool create) {
  fs::path path = config_dir / ".secret_key";
  if (auto text = ostrel::core::read_file(path, 4096)) {
    auto key = hex_decode(ostrel::core::trim(*text));
    // A damaged key file is an error even with `create`; replacing it would orphan the values
    // encrypted under the old key.
    if (!key || key->size() != 32) return std::unexpected(path.string() + " does not hold a 32-byte hex key");
    return *key;
  }
  if (!create) return std::unexpected("no secret key at " + path.string());
  std::string key = ostrel::core::random_bytes(32);
  std::string line = ostrel::core::hex_encode(key) + "\n";
  // Written whole under a temporary name, then linked into place: a command killed
  // mid-write leaves no half key (only a temporary file the next command removes), and
  // link() fails for the loser when two commands race to create the key.
  fs::path temp = command_temp_path(config_dir, "secret_key");
  // link() gives this same inode its final name, so the 0600 mode carries over to the key file.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + ostrel::core::os_error_text(errno));
  // A short write counts as failure, and the data is flushed before the final name can point to
  // it.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  int linked = ok ? ::link(temp.c_str(), path.c_str()) : -1;
  // Saved at once because the unlink below may overwrite errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  if (!ok) return std::unexpected("cannot write " + path.string());
  if (linked != 0) {
    // Another command's key got there first, so that one is returned and ours is dropped. Passing
    // false limits the recursion to one level.
    if (link_errno == EEXIST) return load_secret_key(config_dir, false);
    return std::unexpected("cannot create " + path.string() + ": " + ostrel::core::os_error_text(link_errno));
  }
  return key;
}

std::string encrypt_secret(const std::string& key, std::string_view plaintext) {
  // GCM must not see the same nonce twice under one key, so each call draws a new one; equal
  // plaintexts therefore give different stored texts.
  std::string nonce = ostrel::core::random_bytes(kNonce);
  std::string cipher(plaintext.size(), '\0');
  std::array<unsigned char, kTag> tag{};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The cipher is chosen first, then the nonce length, and the key and nonce are set last, once
  // their sizes are known to the context.
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &len, bytes(plaintext),
                    static_cast<int>(plaintext.size()));
  // GCM adds no padding, so this writes no bytes and the ciphertext is as long as the plaintext.
  // The tag can be read only after it.
  EVP_EncryptFinal_ex(ctx.get(), nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag.data());
  std::string blob = nonce + cipher + std::string(reinterpret_cast<char*>(tag.data()), kTag);
  return std::string(kPrefix) + ostrel::core::base64_encode(blob);
}

std::optional<std::string> decrypt_secret(const std::string& key, std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return std::nullopt;
  auto blob = ostrel::core::base64_decode(stored.substr(kPrefix.size()));
  // Keeps the ciphertext length below from wrapping around. Exactly 28 bytes is valid: an
  // encrypted empty string.
  if (!blob || blob->size() < kNonce + kTag) return std::nullopt;
  std::string_view b(*blob);
  std::string_view nonce = b.substr(0, kNonce);
  std::string_view cipher = b.substr(kNonce, b.size() - kNonce - kTag);
  std::string tag(b.substr(b.size() - kTag));
  std::string plain(cipher.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr);
  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce));
  EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                    static_cast<int>(cipher.size()));
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data());
  // The tag is compared here, after `plain` has been filled, so nothing may be returned before
  // this check succeeds.
  if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1) return std::nullopt;
  return plain;
}

}  // namespace brindlex
