#pragma once
// The build-time generators write strings into C++ sources as literals.
#include <string>

namespace ostrel::manifest {

inline std::string cpp_string_literal(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace ostrel::manifest
