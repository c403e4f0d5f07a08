#pragma once
// The daemon's e-mail channels: each account is the table channels.email.<alias> of the
// daemon's config.toml, changed only through its command line; its authorisation code is
// a credential of the keyring (host = IMAP host, username = login), handed to the daemon
// only through its environment at start. Save and delete stop a running daemon first and
// start it again afterwards. Everything here blocks: call it on the blocking pool.
#include "brindlex/brindlex.h"
#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::email_accounts {

namespace fs = std::filesystem;

struct EmailAccount {
  std::string alias;
  std::string from_address;
  std::string username;
  std::string imap_host;
  std::string smtp_host;
  std::uint16_t imap_port = 993;
  std::uint16_t smtp_port = 465;
  bool observer_mode = true;
  bool enabled = true;
};

struct EmailAccountInput {
  std::string alias;
  std::string address;
  std::string provider;
  std::string username;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::optional<std::string> secret;
  bool save_secret = false;
  bool observer_mode = true;
  bool enabled = true;
};
// The page's `input` object; the error names the field, never a value.
std::expected<EmailAccountInput, std::string> parse_email_input(const core::Json& input);

using Status = std::expected<void, std::string>;

// In alias order; a missing file is no account. Invalid aliases and tables that are not
// accounts are skipped.
std::expected<std::vector<EmailAccount>, std::string> read_email_accounts(const fs::path& config_toml);
std::expected<std::optional<EmailAccount>, std::string> find_email_account(const fs::path& config_toml,
                                                                           std::string_view alias);
Status validate_email_alias(std::string_view alias);
Status validate_email_input(const EmailAccountInput& input);
// The provider label of the first preset domain found in the IMAP host, else in the
// address's domain, else "custom".
std::string guess_email_provider(std::string_view imap_host, std::string_view address);
bool keyring_entry_shared(const std::vector<EmailAccount>& accounts, std::string_view imap_host,
                          std::string_view username);

// The per-alias message of the last failed connection test (memory only).
void record_email_last_error(const std::string& alias, std::optional<std::string> message);
std::optional<std::string> email_last_error(const std::string& alias);

// A code typed with "remember" off: kept in memory for this run (never logged), so the
// daemon still gets it; forgotten with its account.
void remember_code_for_this_run(std::string_view imap_host, std::string_view username, std::string code);
void forget_code_for_this_run(std::string_view imap_host, std::string_view username);
// An account's code: one typed this run without "remember", else the keyring's.
std::expected<std::optional<std::string>, std::string> account_secret(std::string_view imap_host,
                                                                      std::string_view username);

// (name, value) pairs for the daemon's start: per enabled account, its code as
// BRINDLEX_channels__email__<stem>__password and __smtp_password, and __enabled=true.
// Never fails: problems are logged and leave pairs out.
std::vector<std::pair<std::string, std::string>> email_channel_env(const fs::path& config_dir);
// Registers email_channel_env with every start of the daemon.
void install_email_boot_contribution();

// What the save and the delete need of the daemon's supervision.
struct DaemonOps {
  std::function<std::uint16_t()> port;  // 0: not running
  std::function<Status()> stop;
  // Called from the span that holds the daemon-lifecycle lock (`held`), which must not be taken again.
  std::function<Status(const brindlex::Daemon::LifecycleLock& held)> start;
  std::function<std::optional<fs::path>()> binary;  // the executable the last start located
  fs::path config_dir;                              // <data root>/config
};

core::OrderedJson email_account_list(const fs::path& config_toml);
// A save without a code keeps the stored one only for the same alias on the same servers,
// ports and login; any other is refused before the daemon is stopped or anything written.
Status email_account_save(const DaemonOps& daemon, const EmailAccountInput& input);
Status email_account_delete(const DaemonOps& daemon, const std::string& alias);

struct EmailTestResult {
  bool ok = false;
  bool imap_ok = false;
  bool smtp_ok = false;
  std::string message;
};
core::OrderedJson email_test_result_json(const EmailTestResult& r);
// A TCP connect to each resolved address in turn, `limit` each; nothing is sent.
Status probe_tcp(const std::string& host, std::uint16_t port,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
std::expected<EmailTestResult, std::string> email_account_test(
    const fs::path& config_toml, const std::string& alias, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace ostrel::email_accounts
