#pragma once
// The credential-request exchange between ostrel-cred-mcp and ostrelai: the server
// writes req-<id>.json, the desktop answers with res-<id>.json, both compact JSON put in
// place atomically in the requests folder. A request never carries a secret.
#include "core/strict_json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::credentials {

struct CredRequest {
  std::string id;  // 32 lower-case hexadecimal characters
  std::string host;
  std::string kind;  // "site", "mail" or "otp"
  std::optional<std::string> username;
  std::optional<std::string> reason;
  std::uint64_t created_at_ms = 0;
  std::uint64_t timeout_ms = 0;
  std::optional<std::string> task_id;
  std::optional<std::uint32_t> step;
  std::optional<std::string> tool;
};

enum class ResponseStatus { Ok, Cancelled, Timeout };
std::string_view response_status_text(ResponseStatus s);

struct CredResponseFile {
  std::string id;
  ResponseStatus status = ResponseStatus::Cancelled;
  std::string host;
  std::optional<std::string> username;
  std::optional<std::string> secret;
  std::optional<bool> remember;
  std::uint64_t answered_at_ms = 0;
};

std::string request_file_name(std::string_view id);   // "req-<id>.json"
std::string response_file_name(std::string_view id);  // "res-<id>.json"

// Keys in field order; absent values are left out, never null.
std::string encode_cred_request(const CredRequest& r);
std::string encode_response_file(const CredResponseFile& r);
// Any key order, extra keys skipped; a repeated key, a wrong type or a status other than
// "ok", "cancelled", "timeout" is malformed. Null username, secret or remember = absent.
std::expected<CredResponseFile, core::JsonError> parse_response_file(std::string_view text);

// The atomic write both programs use for these files: "." + name + ".tmp-<pid>-<seq>"
// (`fallback_name` in place of a name that is not UTF-8), mode 0600, fsync, rename,
// then an fsync of the folder. A temporary file is removed only when the rename fails.
std::expected<void, std::string> write_exchange_file(const std::filesystem::path& target, std::string_view bytes,
                                                     std::string_view fallback_name);
// res-<id>.json in `folder`.
std::expected<void, std::string> write_response_file(const std::filesystem::path& folder, const CredResponseFile& r);

}  // namespace ostrel::credentials
