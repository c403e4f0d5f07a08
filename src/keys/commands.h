#pragma once
// The page's key commands over <data root>/keys.toml. Files: their rows run on the
// blocking pool. Errors are plain texts; arguments and answers are never logged.
#include "shell/command.h"

#include <string>

namespace ostrel::keys {

shell::Outcome cmd_keys_status();
shell::Outcome cmd_keys_set(std::string capability, std::string provider, std::string api_key);
shell::Outcome cmd_keys_clear(std::string capability, std::string provider);

}  // namespace ostrel::keys
