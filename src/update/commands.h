#pragma once
// The page's update commands: check_update and install_update.
#include <string>

#include "shell/command.h"

namespace ostrel::update {

shell::Outcome cmd_check_update();
shell::Outcome cmd_install_update(std::string download_url, std::string password, std::string package_type);

}  // namespace ostrel::update
