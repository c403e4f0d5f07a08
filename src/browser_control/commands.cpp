/*
 * Thin adapters that run the link's status, ensure and install functions and turn their results
 * into shell outcomes.
 */
#include "browser_control/commands.h"

#include "browser_control/extension_link.h"
#include "browser_control/link_status.h"

namespace ostrel::browser_control {

shell::Outcome cmd_chrome_bridge_status() {
  auto status = extension_link_status();
  // A port conflict leaves as a page error built from the whole ordered record, so its kind is
  // kept beside the message.
  if (!status) return std::unexpected(shell::PageError::ordered(status.error()));
  return shell::Answer::ordered(*status);
}

shell::Outcome cmd_ensure_pindle_chrome_bridge() {
  return shell::outcome_of(ensure_extension_link(default_link_places()));
}

shell::Outcome cmd_install_pindle_chrome(std::optional<bool> force) {
  (void)force;  // every call copies the package again
  return shell::outcome_of(install_pindle_chrome(default_link_places()));
}

}  // namespace ostrel::browser_control
