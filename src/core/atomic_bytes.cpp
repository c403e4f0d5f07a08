#include "core/atomic_bytes.h"

#include "core/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace ostrel::core {

namespace {

// The process umask, read without changing it (umask(2) can only set it).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

}  // namespace

fs::path bytes_temp_path(const fs::path& target, unsigned long long seq) {
  fs::path temp = target;
  temp.replace_extension(fmt::format("tmp.{}.{}", ::getpid(), seq));
  return temp;
}

std::expected<void, std::error_code> write_bytes_atomic(const fs::path& target, std::string_view bytes) {
  static std::atomic<unsigned long long> seq{0};
  AtomicWriteOptions options;
  options.temp_path = bytes_temp_path(target, seq.fetch_add(1));
  options.mode = 0666 & ~current_umask();
  options.remove_temp_on_failure = false;
  auto written = write_file_atomic(target, bytes, options);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

}  // namespace ostrel::core
