#pragma once
// Percent-encoding for the URLs this program builds and the paths it is asked for.
#include <string>
#include <string_view>

namespace ostrel::core {

// %XX sequences become their bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// One path segment: everything outside RFC 3986's unreserved set is %XX-encoded, and a
// segment of only "." or ".." is encoded too, because a client would otherwise resolve
// it as a step to another path.
std::string encode_path_segment(std::string_view text);

}  // namespace ostrel::core
