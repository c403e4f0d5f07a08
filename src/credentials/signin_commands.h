#pragma once
// The page's remembered sign-in password, kept only in the desktop keyring under a
// service of its own ("ostrelai.signin"), never in a configuration file and never in
// the credential index the agents' tools list.
#include "shell/command.h"

#include <string>

namespace ostrel::credentials {

inline constexpr std::string_view kSigninKeyringService = "ostrelai.signin";

shell::Outcome cmd_signin_secret_set(std::string account, std::string password);
// The remembered password as text, or null when none is kept for the account.
shell::Outcome cmd_signin_secret_get(std::string account);
shell::Outcome cmd_signin_secret_clear(std::string account);

}  // namespace ostrel::credentials
