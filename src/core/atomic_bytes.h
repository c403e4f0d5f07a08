#pragma once
// Whole-file replacement for stores that are not secret (the canvas frames): a temporary
// "<stem>.tmp.<pid>.<n>" beside the target, fsync, rename. Files get 0666 minus the umask.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ostrel::core {

// Creates missing parent folders; on a failure the temporary file is left where it is.
std::expected<void, std::error_code> write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary name of the next call: "meta.json" gives "meta.tmp.<pid>.<n>".
std::filesystem::path bytes_temp_path(const std::filesystem::path& target, unsigned long long seq);

}  // namespace ostrel::core
