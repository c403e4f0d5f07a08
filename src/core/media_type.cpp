/*
 * Looks up a file name's extension in one constant table and gives its media type, on request only
 * when the row is marked as a picture or a video. The three public lookups share one linear search
 * and differ just in the kind they demand. The views they return point at string literals, so they
 * stay valid for the whole run.
 */
#include "core/media_type.h"

#include "core/text.h"

namespace ostrel::core {

namespace {

enum class Kind { Other, Picture, Video };

struct MediaType {
  std::string_view extension;
  std::string_view type;
  Kind kind = Kind::Other;
};

constexpr Kind P = Kind::Picture;
constexpr Kind V = Kind::Video;

// A row without a third value keeps Kind::Other: svg and ico have a type for media_type_of but are
// no pictures for picture_type_of. Extensions must be written in lower case here, since the search
// lowers only the name.
constexpr MediaType kTypes[] = {
    {"html", "text/html"},         {"js", "text/javascript"},
    {"mjs", "text/javascript"},    {"css", "text/css"},
    {"json", "application/json"},  {"map", "application/json"},
    {"txt", "text/plain"},         {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},      {"png", "image/png", P},
    {"jpg", "image/jpeg", P},      {"jpeg", "image/jpeg", P},
    {"webp", "image/webp", P},     {"gif", "image/gif", P},
    {"bmp", "image/bmp", P},       {"heic", "image/heic", P},
    {"heif", "image/heic", P},     {"ico", "image/x-icon"},
    {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},          {"woff2", "font/woff2"},
    {"woff", "font/woff"},         {"ttf", "font/ttf"},
    {"mp4", "video/mp4", V},       {"m4v", "video/x-m4v", V},
    {"mov", "video/quicktime", V}, {"mkv", "video/x-matroska", V},
    {"avi", "video/x-msvideo", V}, {"flv", "video/x-flv", V},
    {"wmv", "video/x-ms-wmv", V},  {"webm", "video/webm", V},
};

const MediaType* find_type(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.tar.GZ" gives "gz"; without a dot the whole name is taken; "a." gives an empty text, which
  // matches no row.
  const std::string ext = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const MediaType& t : kTypes) {
    if (t.extension == ext) return &t;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> media_type_of(std::string_view name) {
  const MediaType* t = find_type(name);
  if (!t) return std::nullopt;
  return t->type;
}

std::optional<std::string_view> picture_type_of(std::string_view name) {
  const MediaType* t = find_type(name);
  if (!t || t->kind != Kind::Picture) return std::nullopt;
  return t->type;
}

std::optional<std::string_view> video_type_of(std::string_view name) {
  const MediaType* t = find_type(name);
  if (!t || t->kind != Kind::Video) return std::nullopt;
  return t->type;
}

}  // namespace ostrel::core
