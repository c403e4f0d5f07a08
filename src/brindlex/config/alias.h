#pragma once
// The agent alias rule of the bots area, kept beside the configuration code that builds
// keys from aliases (the configuration layer and the bots commands both need it, and the
// bots area builds on this one).
#include "brindlex/config/config_error.h"

#include <expected>
#include <string_view>

namespace ostrel::brindlex {

// Lower-case ASCII letters, digits and "_", 1 to 64 bytes, starting with a letter or
// digit, no "__", no trailing "_", and neither "system" nor "default". A valid alias
// holds no quote, "~", "/" or ".", so keys and paths built from it stay in place.
std::expected<void, ConfigEditError> validate_alias(std::string_view alias);

}  // namespace ostrel::brindlex
