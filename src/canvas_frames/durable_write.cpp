#include "canvas_frames/durable_write.h"

#include "core/atomic_bytes.h"

namespace ostrel::canvas_frames {

std::expected<void, std::error_code> write_file_durable(const std::filesystem::path& path, std::string_view bytes) {
  return core::write_bytes_atomic(path, bytes);
}

}  // namespace ostrel::canvas_frames
