#pragma once
// The credential store shared by ostrelai and ostrel-cred-mcp: each secret lives in the
// desktop keyring (service "ostrelai.credentials", account "<host>|<username>") as a
// compact StoredCredential; credentials/index.json in the data folder lists what exists.
// The keyring is authoritative; the index only serves listing and choosing an account.
// Errors are plain English texts; "not found" is a normal result. Nothing here logs.
#include "core/strict_json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::credentials {

namespace fs = std::filesystem;

inline constexpr std::string_view kKeyringService = "ostrelai.credentials";

struct StoredCredential {
  std::string host;
  std::string username;
  std::string secret;
  std::uint64_t saved_at_ms = 0;
};

struct CredentialEntry {
  std::string host;
  std::string username;
  std::uint64_t saved_at_ms = 0;
  std::uint64_t last_used_ms = 0;
};

using Status = std::expected<void, std::string>;

// 1 to 253 bytes of A-Z a-z 0-9 . -, no "..", no leading or trailing ".". Never normalised.
Status validate_host(std::string_view host);
// Not blank, at most 256 characters, no line break, control character or "|".
Status validate_username(std::string_view username);

// Milliseconds since the epoch; 0 when the clock reads before it.
std::uint64_t now_ms();

// records
// Compact, keys in field order, non-ASCII as raw UTF-8.
std::string encode_stored_credential(const StoredCredential& c);
// An object (or the four values as an array in field order); extra keys are skipped.
std::expected<StoredCredential, core::JsonError> parse_stored_credential(std::string_view text);
// The entries as the index stores them and the page lists them, keys in field order.
core::OrderedJson credential_entries_json(const std::vector<CredentialEntry>& entries);
// Pretty with two-space indentation, no final line break; an empty list is "[]".
std::string encode_credential_index(const std::vector<CredentialEntry>& entries);
std::expected<std::vector<CredentialEntry>, core::JsonError> parse_credential_index(std::string_view bytes);
// Stable: host after ASCII lower-casing, then host bytes, then username bytes.
void sort_credential_entries(std::vector<CredentialEntry>& entries);

// the data folder that holds credentials/index.json: set once at start-up (the
// desktop's app-dir slot, the server's --data-dir); unset means "no index".
void set_configured_data_dir(std::optional<fs::path> dir);
std::optional<fs::path> configured_data_dir();

fs::path credential_index_path(const fs::path& data_dir);
// Creates `folder` and each missing parent with mode 0700, since secrets and what is
// known of them live below; folders that already exist are left as they are.
std::error_code create_private_folders(const fs::path& folder);
// A missing file is an empty list; nothing is created.
std::expected<std::vector<CredentialEntry>, std::string> load_credential_index(const fs::path& data_dir);
// Replaces the file through ".index.json.tmp-<pid>" (0600, fsync, rename).
Status save_credential_index(const fs::path& data_dir, const std::vector<CredentialEntry>& entries);
// At start: removes the ".index.json.tmp-<pid>" files that saves killed mid-write left.
// It holds the index lock, so no save of this process or of the other program is in
// flight meanwhile, and of other pids it takes only those whose writer is gone; only
// plain files of that name, never through a link. The names removed.
std::vector<std::string> sweep_credential_index_temporaries(const fs::path& data_dir);

// reading
// Value, nullopt when the keyring has no entry, or an error text.
std::expected<std::optional<StoredCredential>, std::string> read_stored_credential(std::string_view host,
                                                                                   std::string_view username);
// The most recently used account of the host (last_used_ms, then saved_at_ms, both
// largest first) that still has a keyring entry.
std::expected<std::optional<StoredCredential>, std::string> find_credential_by_host(std::string_view host);
// Sets last_used_ms of the first exactly matching index entry to now; without one
// nothing is written.
Status touch_credential(std::string_view host, std::string_view username);

// changing. Index trouble never fails these: it comes back as a warning for the
// caller to log (or to ignore), the keyring change stands.
struct IndexWarning {
  std::string event;   // "credential index read failed", "credential index update failed", ...
  std::string detail;  // the failure text (never a secret)
};

struct StoreOutcome {
  std::uint64_t saved_at_ms = 0;
  std::optional<IndexWarning> index_warning;
};
// Validates, refuses an empty secret, writes the keyring (replacing the pair's value),
// then refreshes or appends the pair's index entry and saves the sorted index.
std::expected<StoreOutcome, std::string> store_credential(std::string_view host, std::string_view username,
                                                          std::string_view secret);

struct DeleteOutcome {
  bool existed = false;  // a keyring entry was deleted
  std::optional<IndexWarning> index_warning;
};
// Deletes the keyring entry, then removes every index entry of the pair (also when the
// keyring had none); the index is saved only when something was removed.
std::expected<DeleteOutcome, std::string> delete_credential(std::string_view host, std::string_view username);

// keeping secrets out of texts
// Every occurrence of each non-empty value, in list order, becomes "***".
std::string mask_secrets(std::string text, const std::vector<std::string_view>& values);
// "corrupt credential payload for host {}: {}" with the reader's message that quotes no
// value of the payload (and the payload masked inside it as well).
std::string corrupt_payload_error(std::string_view payload, std::string_view host, const core::JsonError& error);
// For log lines: the first min(n - 1, 2) characters followed by "…".
std::string mask_username(std::string_view username);

// the credential-request exchange between ostrel-cred-mcp and ostrelai: the server
// writes req-<id>.json, the desktop answers with res-<id>.json, both compact JSON put in
// place atomically in the requests folder. A request never carries a secret.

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
