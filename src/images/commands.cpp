#include "images/commands.h"

#include "brindlex/brindlex.h"
#include "core/paths.h"
#include "images/images.h"
#include "shell/shell.h"

namespace ostrel::images {

shell::Outcome cmd_image_preflight(const shell::Invocation& inv, std::string content) {
  ImageLimits limits;
  // Before the daemon executable was located nothing is run: the defaults hold.
  if (auto binary = brindlex::daemon_of(inv.app()).facts().located_binary) {
    limits = image_limits_from(
        brindlex::read_config_values_or_none(*binary, core::data_root() / "config", "multimodal", kImageLimitKeys));
  }
  return shell::Answer::ordered(image_preflight(content, limits));
}

shell::Outcome cmd_image_strip(std::string content) { return scan_image_markers(content).text; }
shell::Outcome cmd_image_degraded_text(std::string content) { return image_degraded_text(content); }
shell::Outcome cmd_image_map_error(std::string code, std::string message, std::string content) {
  return shell::Answer::ordered(image_map_error(code, message, content));
}

}  // namespace ostrel::images
