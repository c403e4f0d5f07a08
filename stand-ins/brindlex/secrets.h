#pragma once
// Secret config values: stored as "enc2:<base64(nonce‖ciphertext‖tag)>", AES-256-GCM
// under the key in <C>/.secret_key, and never shown back except as "populated".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlex {

namespace fs = std::filesystem;

// Last key segments that hold secrets.
bool is_secret_segment(std::string_view last_segment);

// Reads <C>/.secret_key (64 hex + LF); with `create`, makes it once (0600) when missing.
// An existing key is never rewritten: that would lose every stored secret.
std::expected<std::string, std::string> load_secret_key(const fs::path& config_dir, bool create);

std::string encrypt_secret(const std::string& key, std::string_view plaintext);
// nullopt when the text is not ours or fails to authenticate.
std::optional<std::string> decrypt_secret(const std::string& key, std::string_view stored);

}  // namespace brindlex
