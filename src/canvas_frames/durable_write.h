#pragma once
// The durable whole-file write of the canvas frame store: a temporary sibling named like
// the target with its extension replaced by "tmp.<pid>.<n>", fsynced, renamed over the
// target. Files get 0666 minus the umask; the frames are not secret.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace ostrel::canvas_frames {

// Creates missing parent folders first. After a failed write or flush the temporary
// file stays where it is, so the bytes that did reach the disk can still be looked at.
std::expected<void, std::error_code> write_file_durable(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrel::canvas_frames
