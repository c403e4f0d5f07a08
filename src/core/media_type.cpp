#include "core/media_type.h"

#include "core/text.h"

namespace ostrel::core {

namespace {

struct MediaType {
  std::string_view extension;
  std::string_view type;
  bool picture = false;
};

constexpr MediaType kTypes[] = {
    {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"}, {"map", "application/json"},
    {"txt", "text/plain"},        {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
    {"png", "image/png", true},   {"jpg", "image/jpeg", true},  {"jpeg", "image/jpeg", true},
    {"webp", "image/webp", true}, {"gif", "image/gif", true},   {"bmp", "image/bmp", true},
    {"heic", "image/heic", true}, {"heif", "image/heic", true}, {"ico", "image/x-icon"},
    {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
    {"woff2", "font/woff2"},      {"woff", "font/woff"},        {"ttf", "font/ttf"},
};

const MediaType* find_type(std::string_view name) {
  const auto dot = name.rfind('.');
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
  if (!t || !t->picture) return std::nullopt;
  return t->type;
}

}  // namespace ostrel::core
