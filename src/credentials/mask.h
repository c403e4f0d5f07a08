#pragma once
// The only form in which a stored key or secret is shown to the page.
#include <string>
#include <string_view>

namespace ostrel::credentials {

// More than 8 characters: the first 4, "…", the last 4; otherwise "****".
std::string mask_key(std::string_view key);

}  // namespace ostrel::credentials
