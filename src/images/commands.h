#pragma once
// The page's image commands. The preflight reads the daemon's configuration and the files
// (blocking pool); the other three work on the text alone.
#include "shell/command.h"

#include <string>

namespace ostrel::images {

shell::Outcome cmd_image_preflight(const shell::Invocation& inv, std::string content);
shell::Outcome cmd_image_strip(std::string content);
shell::Outcome cmd_image_degraded_text(std::string content);
shell::Outcome cmd_image_map_error(std::string code, std::string message, std::string content);

}  // namespace ostrel::images
