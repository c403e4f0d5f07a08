#pragma once
// Images in chat messages: the "[IMAGE:<path or URL>]" markers, the check of a message's
// images against the daemon's multimodal limits before it is sent, the text-only
// fallback, and the daemon's "model cannot see images" error turned into a retry.
#include "core/json.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::images {

struct ScannedMessage {
  std::string text;                 // the message without its markers
  std::vector<std::string> images;  // the references, in marker order, unchanged
};
ScannedMessage scan_image_markers(std::string_view content);

struct ImageLimits {
  std::uint32_t max_images = 4;
  std::uint64_t max_image_size_mb = 20;
  bool allow_remote_fetch = false;
  std::optional<std::string> vision_provider;
};
// The limits from the four multimodal values (none: unreadable), defaults for the rest.
ImageLimits image_limits_from(const std::vector<std::optional<core::Json>>& values);
inline const std::vector<std::string> kImageLimitKeys = {"max_images", "max_image_size_mb", "allow_remote_fetch",
                                                         "vision_model_provider"};

// Whether the page may learn of a local file: a path outside what the user chose gets the
// answer of a missing file, so the preflight tells nothing of what exists elsewhere.
using PathReach = std::function<bool(const std::string& path)>;
core::OrderedJson image_preflight(std::string_view content, const ImageLimits& limits, const PathReach& reach);
std::string image_degraded_text(std::string_view content);
// Null unless the daemon said the model has no image input.
core::OrderedJson image_map_error(std::string_view code, std::string_view message, std::string_view content);

}  // namespace ostrel::images
