#pragma once
// Helpers shared by the work library's own files.
#include <string_view>

namespace ostrel::work {

// One plain path segment: not empty, no '/', no NUL, not "." or "..".
inline bool is_plain_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

}  // namespace ostrel::work
