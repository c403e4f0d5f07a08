#pragma once
// The page's credential commands, the set-up step of the credential store and the
// request watcher. Every command here reads or writes the keyring or files: their rows
// run on the blocking pool. Arguments and answers are never logged.
#include "core/json.h"
#include "credentials/requests.h"
#include "shell/command.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::shell {
class AppHandle;
}

namespace ostrel::credentials {

// The application's data folder, private like the data root: made 0700 with each folder
// made on the way (~/.local, ~/.local/share), and closed to 0700 when a run before left
// it open. Folders above it that exist already are left as they are.
void prepare_app_data_dir(const std::filesystem::path& dir);

// The set-up step: fills the app-dir slot with the application's data folder (made
// private when missing), makes the requests folder and starts the watcher, whose events go to
// every window. Failures are logged; start-up goes on.
void setup_credentials(const shell::AppHandle& app);
// The same with the folder and the way to the page given (tests).
void setup_credentials_with(std::optional<std::filesystem::path> app_data_dir, CredEmitter emit);

shell::Outcome cmd_credential_set(std::string host, std::string username, std::string secret);
// The stored record without its secret ({host, username, hasSecret, saved_at_ms}), or null.
shell::Outcome cmd_credential_get(std::string host, std::string username);
shell::Answered<bool> cmd_credential_delete(std::string host, std::string username);
shell::Outcome cmd_credential_list();
shell::Outcome cmd_credential_answer(core::Json payload);

// The page's remembered sign-in password, kept only in the desktop keyring under a
// service of its own ("ostrelai.signin"), never in a configuration file and never in
// the credential index the agents' tools list.
inline constexpr std::string_view kSigninKeyringService = "ostrelai.signin";

shell::Outcome cmd_signin_secret_set(std::string account, std::string password);
// Whether a password is kept for the account: the page shows that one is, never the
// password itself (the sign-in that uses it is sent natively).
shell::Answered<bool> cmd_signin_secret_kept(std::string account);
// The kept password, for the native sign-in only; nullopt when none is kept, else the
// keyring's failure as the page's text.
std::expected<std::optional<std::string>, std::string> kept_signin_password(const std::string& account);
shell::Outcome cmd_signin_secret_clear(std::string account);
// "credential_answer task failed: {}"
shell::PageError credential_answer_fault(std::string_view what);

}  // namespace ostrel::credentials
