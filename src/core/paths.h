#pragma once
// Where the program keeps its files, and path comparisons that do not touch the disk.
#include <filesystem>
#include <optional>

namespace ostrel::core {

namespace fs = std::filesystem;

// HOME when set and not empty, else the user database's home for the real uid.
std::optional<fs::path> home_dir();
// "<home>/.ostrelai", or the relative ".ostrelai" without a home. Creates nothing.
fs::path data_root();

// Component-wise equality: repeated separators, a trailing separator and "." parts
// make no difference; ".." is kept as written.
bool same_components(const fs::path& a, const fs::path& b);
// Lexically normalised absolute form (relative paths against the working folder).
fs::path absolute_normal(const fs::path& p);
// Resolves links of the existing part of `p`; the missing tail is appended as written.
fs::path canonical_lenient(const fs::path& p);
// Whether `p` lies inside `root` (or is it), both taken through canonical_lenient.
bool is_within(const fs::path& p, const fs::path& root);

// The folder holding the running executable, when it can be read.
std::optional<fs::path> executable_dir();

}  // namespace ostrel::core
