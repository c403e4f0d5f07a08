/*
 * Gathers the settings for the check and the install and turns their results into page answers.
 * Both take the base address from the manifest, since a relative package address announced by the
 * check is completed with it at install time.
 */
#include "update/commands.h"

#include <cstdlib>

#include "manifest/manifest.h"
#include "update/update.h"

namespace ostrel::update {

shell::Outcome cmd_check_update() {
  CheckOptions options;
  options.base = manifest::companion_base();
  options.current_version = std::string(manifest::app_version());
  // Test seams: where the package managers are looked for.
  if (const char* dpkg = std::getenv("OSTRELAI_UPDATE_DPKG"); dpkg != nullptr && *dpkg == '/')
    options.probe.dpkg = dpkg;
  // Anything but an absolute path is ignored, and the probe's default stays.
  if (const char* rpm = std::getenv("OSTRELAI_UPDATE_RPM"); rpm != nullptr && *rpm == '/') options.probe.rpm = rpm;
  auto info = check_update(options);
  if (!info) return std::unexpected(shell::PageError(std::move(info.error())));
  return shell::Answer::ordered(*info);
}

shell::Outcome cmd_install_update(std::string download_url, std::string password, std::string package_type) {
  InstallOptions options = default_install_options();
  options.base = manifest::companion_base();
  return shell::outcome_of(install_update(download_url, std::move(password), package_type, options));
}

}  // namespace ostrel::update
