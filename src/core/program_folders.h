#pragma once
// The program's own folders: where it keeps keys, tokens, configuration and databases,
// where agents exchange credential requests with it, and where it is installed. One list,
// so the page's file scope, the asset scheme and the material-root checks never disagree
// about what is the program's. Each call reads the environment afresh; nothing is created.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::core {

// The application identifier, which names its data folder under XDG_DATA_HOME.
inline constexpr std::string_view kAppIdentifier = "com.quennet.ostrelai";

// $XDG_DATA_HOME/<identifier>, else <home>/.local/share/<identifier>.
std::filesystem::path app_data_folder(std::string_view identifier = kAppIdentifier);
// OSTRELAI_CONFIG_DIR (valid UTF-8, trimmed, not empty), else $HOME, $USERPROFILE or "."
// joined with .ostrelai/config: the folder the daemon and the credential server share.
std::filesystem::path config_folder();
// <configuration folder>/data/cred-requests: request and answer files, answers carry secrets.
std::filesystem::path cred_requests_folder();

// Every folder of the program running from `executable` (absolute, as named, links not
// resolved): the data root, the App folder (OSTREL_APP_DIR), the application data folder,
// the configuration folder, the credential exchange folder (and OSTRELAI_CRED_REQUESTS_DIR
// when set), the permission helper's folder, and the install: the executable's folder, its
// shipped runtime folder and the resource folder holding it, and <prefix>/lib/<name>.
// Without an executable the install folders are left out.
std::vector<std::filesystem::path> program_folders_for(const std::optional<std::filesystem::path>& executable);
// The same for the running program.
std::vector<std::filesystem::path> program_folders();

}  // namespace ostrel::core
