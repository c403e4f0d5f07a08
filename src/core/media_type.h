#pragma once
// The one table of file extensions and their media types: the page's assets, pictures
// sent to a provider, a project's videos, files served from disk.
#include <optional>
#include <string_view>

namespace ostrel::core {

// The media type for a file name or an extension by its last extension ("a.PNG", ".png"
// or "png", any case); nullopt for one the table does not know.
std::optional<std::string_view> media_type_of(std::string_view name);

// Only the picture formats a model provider takes (PNG, JPEG, WebP, GIF, BMP, HEIC).
std::optional<std::string_view> picture_type_of(std::string_view name);

// Only the video formats a project's outputs list (MP4, M4V, QuickTime, Matroska, AVI, FLV,
// WMV, WebM).
std::optional<std::string_view> video_type_of(std::string_view name);

}  // namespace ostrel::core
