#pragma once
// What the build generates from the page's files and the window icon.
#include <cstdint>
#include <span>

#include "shell/assets.h"

namespace ostrel::manifest {

// Sorted by key.
std::span<const shell::EmbeddedAsset> embedded_asset_entries();
// The 32 × 32 window icon as RGBA rows, top to bottom.
std::span<const std::uint8_t> window_icon_rgba();
int window_icon_size();

}  // namespace ostrel::manifest
