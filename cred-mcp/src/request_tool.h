#pragma once
// credential_request: asks the user, through the desktop application, for a credential
// the keyring lacks (a request file out, an answer file back), and takes failure reports.
// The failures of an account are counted in this process only; from the third on the
// tool answers "needs_human" without asking.
#include "core/json.h"
#include "credentials/credentials.h"
#include "mcp_server.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::cred_mcp {

namespace fs = std::filesystem;
using core::Json;

// --requests-dir, else OSTRELAI_CRED_REQUESTS_DIR, else
// (OSTRELAI_CONFIG_DIR or <home>/.ostrelai/config)/data/cred-requests.
fs::path resolve_requests_dir(const Args& args);
// Creates the folder with its parents and makes it 0700.
std::expected<void, std::string> ensure_requests_dir(const fs::path& dir);
// 32 lower-case hexadecimal characters from 16 bytes of /dev/urandom.
std::string new_request_id();
std::expected<void, std::string> write_request_file(const fs::path& dir, const credentials::CredRequest& request);

struct TimedOut {};
using WaitOutcome = std::variant<credentials::CredResponseFile, TimedOut, std::string>;
// Reads res-<id>.json every 150 ms until it parses (then deletes it) or the deadline
// passes. A file still malformed at the third read is deleted (it may hold a secret)
// and the wait fails with "answer file res-<id>.json is malformed".
WaitOutcome wait_for_answer(const fs::path& dir, std::string_view id, std::uint64_t timeout_ms);
void remove_request_file(const fs::path& dir, std::string_view id);
// Renames the file to "<name>.bad" in its folder; failures are ignored.
void quarantine_file(const fs::path& path);
// Sets aside every req-*.json that holds a "secret" key; returns how many.
std::size_t quarantine_secret_requests(const fs::path& dir);

std::uint8_t failure_count(const std::string& host, const std::string& account);
std::uint8_t record_failure(const std::string& host, const std::string& account);
void reset_failures(const std::string& host, const std::string& account);

Json tool_credential_request(const Json& args);
Json run_credential_request(const fs::path& dir, const Json& args);

}  // namespace ostrel::cred_mcp
