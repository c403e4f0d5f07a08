#pragma once
// The browser-extension link as the desktop program sees it: the package installed into
// the skill folder, one link process (the skill's `bridge` command) kept running at the
// installed extension's version, and one left behind by an earlier installation retired.
// The link process's own files are in <data root>/chrome-bridge; the program reads them and deletes them only
// under the rules below. Blocking: call from the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace ostrel::browser_control {

// Where the link's pieces are; the defaults are the program's own folders.
struct LinkPlaces {
  std::filesystem::path data_root;
  std::filesystem::path skill_dir;                // <data root>/skills/ostrel-chrome
  std::optional<std::filesystem::path> runtime;   // the shipped runtime folder
  std::optional<std::filesystem::path> node;      // its node executable
  std::chrono::milliseconds liveness_pause{200};  // between the checks after SIGTERM
};
LinkPlaces default_link_places();

std::filesystem::path link_state_dir(const std::filesystem::path& data_root);  // <data root>/chrome-bridge

struct LinkRecord {
  std::uint32_t pid = 0;  // the low 32 bits of the recorded JSON integer
  std::optional<std::string> version;
};
// none: unreadable, not an object, or a pid that is missing, negative or not an integer.
std::optional<LinkRecord> read_link_record(const std::filesystem::path& file);

// The process's arguments from /proc; none when they cannot be read.
std::optional<std::vector<std::string>> proc_cmdline(std::uint32_t pid);
// A link process's command line: "cli.js" in it, and an argument "bridge" or ending in
// "bridge.js". Only a process that passes this is ever signalled.
bool is_link_command_line(const std::vector<std::string>& args);

// The stale-lock rule: whether <dir>/bridge.lock should be deleted at `now`. A pid in the
// file decides by its liveness alone; without one, a file under 5 s old is kept.
bool link_lock_is_stale(const std::filesystem::path& lock, std::chrono::system_clock::time_point now);

// {"ok":true,"retired":...,"reason"/"pid"/"was"}; never fails.
core::Json retire_stale_link(const LinkPlaces& places);
// Ends the recorded link process (SIGTERM, then up to ten liveness checks) when its command
// line is a link process's: {"stopped":true,"pid"} or {"stopped":false,"reason"[,"pid"]}.
core::Json stop_link(const LinkPlaces& places);
// {"ok":..,"started":..,"reason"|"pid"|"dir"|"error"}, or the error text.
std::expected<core::Json, std::string> ensure_extension_link(const LinkPlaces& places);
// The package copied from <runtime>/ostrel-chrome into the skill folder:
// {"ok","dir","extensionDir","version","updated"}, or the error text.
std::expected<core::Json, std::string> install_pindle_chrome(const LinkPlaces& places);
// Copies files and folders, skipping links and special files; the first error ends it.
std::expected<void, std::error_code> copy_dir_recursive(const std::filesystem::path& from,
                                                        const std::filesystem::path& to);
// The package.json text for version `version` (escaped as JSON text).
std::string chrome_package_json(const std::string& version);

}  // namespace ostrel::browser_control
