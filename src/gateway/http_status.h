#pragma once
// Standard reason phrases of HTTP status codes, for answers and log lines.
#include <string>
#include <string_view>

namespace ostrel::gateway {

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view status_reason(long status);
// "404 Not Found", or the number alone when there is no phrase.
std::string status_line(long status);

// At most the first `limit` bytes of `text`, ending on a whole UTF-8 character.
std::string utf8_prefix(std::string_view text, std::size_t limit);

}  // namespace ostrel::gateway
