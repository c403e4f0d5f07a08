// The methodology index of the video skill's reference library.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/paths.h"
#include "support/temp_home.h"
#include "work/work.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

fs::path library_under(const fs::path& app) {
  return app / "config/shared/skills/official/ostrel-tv/references/library";
}

TEST(WorkMethodology, ListsMarkdownDownToThreeLevels) {
  ::setenv("OSTREL_APP_DIR", "", 1);
  // An empty OSTREL_APP_DIR counts as not set, so the library is looked for under the data root.
  fs::path lib = library_under(core::data_root());
  // Three folders deep is listed, four is not. The ending must be exactly .md, and a file named
  // only .md has no extension at all, so it is left out while .hidden.md stays.
  for (const char* f : {"a.md", "B.md", "notes/x.md", "one/two/three/x.md", "one/two/three/four/y.md", "a.MD",
                        "a.markdown", ".hidden.md", ".md"}) {
    write_text(lib / f, "# t");
  }
  // Links are not listed or followed, whether to a file or to a folder.
  fs::create_symlink(lib / "a.md", lib / "link.md");
  fs::create_directory_symlink(lib / "notes", lib / "linked-notes");
  auto index = work::methodology_index();
  // Files come in byte order, so B.md stands before a.md.
  EXPECT_EQ(index.dump(),
            core::OrderedJson({{"root", lib.string()},
                               {"files", {".hidden.md", "B.md", "a.md", "notes/x.md", "one/two/three/x.md"}},
                               {"error", nullptr}})
                .dump());
}

TEST(WorkMethodology, MissingOrEmptyLibrariesSayWhy) {
  fs::path app = test_root() / "app";
  ::setenv("OSTREL_APP_DIR", app.c_str(), 1);
  fs::path lib = library_under(app);
  EXPECT_EQ(work::methodology_index()["error"], "方法论库不存在：" + lib.string());
  // Writing the text file also creates the folder, which changes the error from a missing library
  // to one without Markdown.
  write_text(lib / "readme.txt", "x");
  auto index = work::methodology_index();
  EXPECT_EQ(index["error"], "方法论库里没有 .md：" + lib.string());
  EXPECT_EQ(index["root"], lib.string());
  EXPECT_TRUE(index["files"].empty());
  ::unsetenv("OSTREL_APP_DIR");
}

}  // namespace
}  // namespace ostrel::test
