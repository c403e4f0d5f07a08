#pragma once
// The program's own update: the check against the companion service's release record,
// and the installer that takes only the package that check announced, over HTTPS, with
// the record's SHA-256, and hands the password to sudo on its standard input alone.
// Blocking: call both from the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ostrel::update {

// The release record of GET {base}/api/version?product=ostrelai.
struct VersionResp {
  std::string version;
  std::vector<std::string> changelog;
  // deb, rpm, appimage, macos_dmg, windows_exe, windows_msi, windows_setup, windows_update
  std::vector<std::optional<std::string>> urls;
  std::optional<std::string> deb_sha256, rpm_sha256, appimage_sha256;  // 64 hex digits
};
// The key names of VersionResp::urls, in their order.
const std::vector<std::string>& package_url_keys();
// The error is the decoder's text.
std::expected<VersionResp, std::string> parse_version_resp(std::string_view body);

// The first three numbers of a version text ("1.3.0-beta" gives 1, 3).
std::vector<std::uint32_t> version_numbers(std::string_view text);
bool is_newer(std::string_view current, std::string_view latest);

// The package manager of this machine: deb when dpkg exists, else rpm when rpm exists,
// else appimage. Tests point the paths into a fixture.
struct PackageProbe {
  std::filesystem::path dpkg = "/usr/bin/dpkg";
  std::filesystem::path rpm = "/usr/bin/rpm";
};
std::string detect_package_type(const PackageProbe& probe);

struct CheckOptions {
  std::string base;             // the companion base address, used as given
  std::string current_version;  // the program's own
  PackageProbe probe;
  std::chrono::milliseconds timeout{30'000};  // the whole request
};
// UpdateInfo, keys in their declared order, or the page's error text. A successful check
// becomes the run's kept record.
std::expected<core::OrderedJson, std::string> check_update(const CheckOptions& options);

// What the last successful check of this run announced.
struct KeptRecord {
  std::string download_url;  // as answered to the page
  std::string package_type;
  std::optional<std::string> sha256;
};
std::optional<KeptRecord> kept_record();
void forget_kept_record();

// After an install: start `successor` (argv) once the program has let go of its
// instance lock, then end. Set by the application; tests record the calls.
using ExitRequest = std::function<void(std::vector<std::string> successor)>;
void set_exit_request(ExitRequest request);

struct InstallOptions {
  std::string base;  // the companion base address
  std::filesystem::path sudo = "/usr/bin/sudo";
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  std::filesystem::path temp_root;                // empty: TMPDIR, else /tmp
  std::optional<std::filesystem::path> appimage;  // the running AppImage (APPIMAGE)
  std::optional<std::filesystem::path> self;      // the program to restart after deb/rpm
  std::chrono::milliseconds attempt_timeout{120'000};
  std::chrono::milliseconds retry_pause{2'000};
  ExitRequest exit_request;  // empty: the one the application set
};
InstallOptions default_install_options();

// "installed", or the page's error text. The password goes only to sudo's (or
// pkexec's) standard input and is wiped afterwards.
std::expected<std::string, std::string> install_update(const std::string& download_url, std::string password,
                                                       const std::string& package_type, const InstallOptions& options);

}  // namespace ostrel::update
