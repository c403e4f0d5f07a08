#pragma once
// The page's commands of the companion settings files.
#include <string>

#include "core/json.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::companion_files {

shell::Outcome cmd_read_pindle_config(std::string key);
shell::Outcome cmd_write_pindle_config(std::string key, core::Json value);
shell::Outcome cmd_restrict_config_file(std::string key);

}  // namespace ostrel::companion_files
