/*
 * Brings a target tree up to date one way, comparing whole contents rather than times or sizes, so
 * an unchanged tree is read but not rewritten. A stack of paths relative to the source replaces
 * recursion, and the same relative path names the file on both sides.
 */
#include "brindlex/workspace/tree_sync.h"

#include "core/fs.h"

#include <sys/stat.h>

#include <vector>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

std::size_t sync_tree_changed_files(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return 0;
  std::size_t copied = 0;
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path rel = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(source / rel, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      fs::path entry_rel = rel / it->path().filename();
      struct stat st{};
      if (::lstat((source / entry_rel).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(entry_rel);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        struct stat followed{};
        // A link to a folder is not entered; a link to a file is copied as its content.
        if (::stat((source / entry_rel).c_str(), &followed) != 0 || S_ISDIR(followed.st_mode)) continue;
      }
      auto wanted = core::read_file(source / entry_rel);
      if (!wanted) continue;
      auto present = core::read_file(target / entry_rel);
      if (present && *present == *wanted) continue;
      core::AtomicWriteOptions options;
      // For a regular file any execute bit counts: 0700 gives 0755, 0640 gives 0644. A difference
      // in mode alone causes no copy.
      options.mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
      options.fsync = false;
      if (core::write_file_atomic(target / entry_rel, *wanted, options)) ++copied;
    }
    // A folder that cannot be listed ends only its own loop; the remaining stack is still walked.
    ec.clear();
  }
  return copied;
}

}  // namespace ostrel::brindlex
