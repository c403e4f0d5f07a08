#pragma once
// The program's one MiniMax API setting: every client of the MiniMax API starts from this base.
#include <cstdlib>
#include <string>

namespace ostrel::core {

inline constexpr const char* kMinimaxApiBaseDefault = "https://api.minimaxi.com/v1";

// OSTRELAI_MINIMAX_BASE_URL when set and not empty (tests point it at a loopback
// server), else the default; a trailing "/" is dropped.
inline std::string minimax_api_base() {
  const char* v = std::getenv("OSTRELAI_MINIMAX_BASE_URL");
  std::string base = v != nullptr && *v != '\0' ? v : kMinimaxApiBaseDefault;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace ostrel::core
