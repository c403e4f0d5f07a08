/*
 * Picks a temporary name and the umask-based mode, then leaves the replacement to
 * write_file_atomic.
 */
#include "core/atomic_bytes.h"

#include "core/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

namespace ostrel::core {

fs::path bytes_temp_path(const fs::path& target, unsigned long long seq) {
  fs::path temp = target;
  // Only the last extension is swapped, so "a.json" and "a.png" share a stem and seq alone keeps
  // their names apart.
  temp.replace_extension(fmt::format("tmp.{}.{}", ::getpid(), seq));
  return temp;
}

std::expected<void, std::error_code> write_bytes_atomic(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned long long> seq{0};
  AtomicWriteOptions options;
  options.temp_path = bytes_temp_path(target, seq.fetch_add(1));
  options.mode = default_file_mode();
  // write_file_atomic still removes the file when the disk is full.
  options.remove_temp_on_failure = false;
  auto written = write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

}  // namespace ostrel::core
