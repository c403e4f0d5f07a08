#pragma once
// The companion settings files: one JSON file "<key>.json" per settings key, directly in
// the data root. The page picks the keys and the content; this side checks the key,
// replaces files atomically and keeps their permission bits.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ostrel::companion_files {

// ASCII letters, digits, "-" and "_" only (the empty key passes and names ".json"),
// and none of the names other parts of the program keep in the data root.
bool is_valid_config_key(std::string_view key);

// The file's JSON value; {} for a bad key, a missing, unreadable or malformed file
// (everything but a missing file is logged).
core::Json read_pindle_config(const std::filesystem::path& root, std::string_view key);

// Replaces the file with `value` pretty-printed; a new file gets 0600, an existing one
// keeps its permission bits. Errors are the page's Chinese texts.
std::expected<void, std::string> write_pindle_config(const std::filesystem::path& root, std::string_view key,
                                                     const core::Json& value);

// Makes the file 0600.
std::expected<void, std::string> restrict_config_file(const std::filesystem::path& root, std::string_view key);

}  // namespace ostrel::companion_files
