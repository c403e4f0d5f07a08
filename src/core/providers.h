#pragma once
// The base of MiniMax's versioned API (speech to text and the daemon's baseline model
// entry), derived from the one MiniMax API root.
#include <cstdlib>
#include <string>

#include "core/provider_root.h"

namespace ostrel::core {

inline constexpr const char* kMinimaxApiBaseDefault = "https://api.minimaxi.com/v1";

// OSTRELAI_MINIMAX_BASE_URL when set and not empty (a full base, tests point it at a
// loopback server), else the API root (OSTRELAI_MINIMAX_API_ROOT) with "/v1"; a trailing
// "/" is dropped.
inline std::string minimax_api_base() {
  const char* v = std::getenv("OSTRELAI_MINIMAX_BASE_URL");
  std::string base = v != nullptr && *v != '\0' ? std::string(v) : minimax_api_root() + "/v1";
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace ostrel::core
