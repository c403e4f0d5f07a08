#pragma once
// What the sysperm sources share beyond its face.
#include "sysperm/sysperm.h"

#include <filesystem>

namespace ostrel::sysperm {

// Where the privileged runner and the system files are: the real ones, unless the
// settings OSTRELAI_PKEXEC and OSTRELAI_SYSTEM_ROOT move them (window checks run a fake
// pkexec over a folder of their own); unit tests set them directly (sysperm/test_hooks.h).
struct SystemPaths {
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path root = "/";
};
const SystemPaths& system_paths();
// The two settings' values (null when unset): each is taken only as an absolute path,
// since a relative one would depend on the folder the program started in; else the real one.
SystemPaths system_paths_from(const char* pkexec, const char* root);
// `absolute` ("/etc/...") below the system root.
std::string system_path(std::string_view absolute);
std::string dropin_path();
std::string service_path();
std::string timer_path();
inline constexpr const char* kUnit = "ostrel-sysperm-expire";

// Runs the script as root through pkexec, one run at a time; the error text otherwise,
// beginning with SYSPERM_NO_AGENT, SYSPERM_CANCELLED or SYSPERM_FAILED.
std::expected<void, std::string> run_privileged(const std::string& script);
std::string revoke_script();
std::expected<void, std::string> revoke_privileged();
// One line in the grant log and one message in the system log; never fails.
void audit_log(std::string_view code, std::string_view detail);

std::optional<StateFile> read_state();
void remove_state();
std::expected<void, std::string> write_state(const StateFile& state);
bool sudoers_installed();
std::int64_t now_seconds();
// The dialog the status raised for an expired grant is raised at most once per grant.
void forget_expiry_attempt();

// The drop-in of a grant and the root script that installs it.
std::string dropin_text(const std::string& user, const std::vector<std::string>& scopes,
                        std::optional<std::int64_t> expires_at);
std::string grant_script(const std::string& dropin, std::optional<std::int64_t> expires_at);

// Single quotes for /bin/sh.
std::string sh_quote(std::string_view text);

}  // namespace ostrel::sysperm
