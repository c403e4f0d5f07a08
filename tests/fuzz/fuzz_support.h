#pragma once
// What the fuzz targets share: the input as text, and a private scratch folder that the
// code under test may write into (HOME and the program's data variables point there).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ostrel::fuzz {

inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// <TMPDIR or /tmp>/ostrel-fuzz-<target>-<pid>, made on first use and again in a forked
// child; removed when the process ends normally. Sets HOME, OSTRELAI_DATA_DIR and
// OSTRELAI_CONFIG_DIR into it so nothing reaches the real home folder.
const std::filesystem::path& scratch_dir(std::string_view target);

// Ends the run the way a sanitizer report does, so afl-fuzz and the replay both see it.
[[noreturn]] void fail(std::string_view what, std::string_view detail);

}  // namespace ostrel::fuzz
