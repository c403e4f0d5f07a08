#pragma once
// A disk that fills up, for the suite's own process: files under one folder take a set
// number of bytes more, then every write, sync or allocation there fails with ENOSPC
// (the write that crosses the line writes what fits, as a real file system does). The
// calls are replaced in the test program itself, so SQLite, libstdc++ and our code all
// meet the same full disk, and no root or mount is needed. Writes through a FILE* inside
// glibc do not pass through here.
#include <cstddef>
#include <filesystem>

namespace ostrel::test {

// Files under `root` may take `bytes` more bytes from now on.
void fill_disk_after(const std::filesystem::path& root, std::size_t bytes);
// Space is back: writes under the root pass again.
void free_disk();
// How many calls failed with ENOSPC since the last fill_disk_after.
std::size_t disk_full_failures();

// Frees the disk when it goes, so a failed assertion does not leave it full.
struct FullDisk {
  FullDisk(const std::filesystem::path& root, std::size_t bytes) { fill_disk_after(root, bytes); }
  ~FullDisk() { free_disk(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

}  // namespace ostrel::test
