// The methodology documents of the video skill: Markdown files of its reference library.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// The library itself is depth 0, so `a/b/c/x.md` is still found and `a/b/c/d/x.md` is not. A
// folder that cannot be opened adds nothing and raises no error.
void collect_methodology_files(const fs::path& library, const fs::path& current, int depth,
                               std::vector<std::string>& out) {
  if (depth > 3) return;
  std::error_code ec;
  fs::directory_iterator it(current, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    struct stat st{};
    // lstat does not follow links, so a link is neither a folder to enter nor a file to list, and
    // a link back up the tree cannot make the walk loop.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_methodology_files(library, path, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      std::string name = path.filename().string();
      auto dot = name.rfind('.');
      // The match is case-sensitive and a leading dot does not start an extension: `.md` and
      // `A.MD` are both skipped.
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
      std::string rel;
      for (const auto& part : path.lexically_relative(library)) {
        if (!rel.empty()) rel += '/';
        rel += core::utf8_lossy(part.string());
      }
      out.push_back(std::move(rel));
    }
  }
}

}  // namespace

OrderedJson methodology_index() {
  fs::path library = app_dir_or_default() / "config" / "shared/skills/official" / "ostrel-tv" / "references/library";
  OrderedJson out = OrderedJson::object();
  out["root"] = core::display_path(library);
  std::error_code ec;
  if (!fs::is_directory(library, ec)) {
    out["files"] = OrderedJson::array();
    out["error"] = fmt::format("方法论库不存在：{}", core::display_path(library));
    return out;
  }
  std::vector<std::string> files;
  collect_methodology_files(library, library, 0, files);
  // Directory order is unspecified; sorting keeps the index the same from call to call.
  std::sort(files.begin(), files.end());
  out["files"] = files;
  // `error` is set on both return paths, and is null once at least one document was found.
  out["error"] = files.empty() ? OrderedJson(fmt::format("方法论库里没有 .md：{}", core::display_path(library)))
                               : OrderedJson(nullptr);
  return out;
}

}  // namespace ostrel::work
