#pragma once
// Every test runs with its own HOME and XDG folders under a fresh temporary folder,
// so nothing a test does can touch the real home. The main of every suite sets it up.
#include <filesystem>
#include <string>

namespace ostrel::test {

// The temporary folder of the running test; HOME is `<root>/home`.
const std::filesystem::path& test_root();
std::filesystem::path test_home();

// Writes `text` to `path`, creating parent folders; mode 0600 unless told.
void write_text(const std::filesystem::path& path, const std::string& text, unsigned mode = 0600);
std::string read_text(const std::filesystem::path& path);
unsigned file_mode(const std::filesystem::path& path);  // permission bits, no links followed

// Folder of the build tree (for helper programs built beside the tests).
std::filesystem::path build_dir();

}  // namespace ostrel::test
