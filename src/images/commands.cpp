#include "images/commands.h"

#include "brindlex/brindlex.h"
#include "core/paths.h"
#include "images/images.h"
#include "shell/file_scope.h"
#include "shell/shell.h"

namespace ostrel::images {

shell::Outcome cmd_image_preflight(const shell::Invocation& inv, std::string content) {
  ImageLimits limits;
  // Before the daemon executable was located nothing is run: the defaults hold.
  if (auto binary = brindlex::daemon_of(inv.app()).facts().located_binary) {
    limits = image_limits_from(
        brindlex::read_config_values_or_none(*binary, core::data_root() / "config", "multimodal", kImageLimitKeys));
  }
  // Only what the user chose (dropped, picked, the material root) or the program's own
  // pictures the page shows: anywhere else a file answers as a missing one would.
  auto reach = [](const std::string& path) {
    const std::filesystem::path resolved = shell::resolve_for_access(path);
    return shell::page_file_scope().allows(resolved) || shell::asset_scope().allows(resolved);
  };
  return shell::Answer::ordered(image_preflight(content, limits, reach));
}

shell::Outcome cmd_image_strip(std::string content) { return scan_image_markers(content).text; }
shell::Outcome cmd_image_degraded_text(std::string content) { return image_degraded_text(content); }
shell::Outcome cmd_image_map_error(std::string code, std::string message, std::string content) {
  return shell::Answer::ordered(image_map_error(code, message, content));
}

}  // namespace ostrel::images
