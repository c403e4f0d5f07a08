#pragma once
// The image generator's page commands.
#include <optional>
#include <string>

#include "shell/command.h"

namespace ostrel::imagegen {

shell::Outcome cmd_work_image_model_options();
shell::Outcome cmd_work_image_model_remember(std::optional<std::string> model);
shell::Outcome cmd_work_image_discard(std::string job_id);

}  // namespace ostrel::imagegen
