#pragma once
// What the daemon start needs of the configuration area's file sync, until that area
// provides it: copy the files of a resource tree that are missing or differ in the target.
#include <cstddef>
#include <filesystem>

namespace ostrel::brindlex {

// Walks `source` depth-first (linked folders are not entered) and copies every file that
// is missing in `target` or whose bytes differ, through a temporary file and a rename so
// a link planted in the target is replaced, never written through. Nothing is deleted;
// errors of single files are skipped. Answers the number of files copied; 0 at once when
// `source` is not a folder.
std::size_t sync_tree_changed_files(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace ostrel::brindlex
