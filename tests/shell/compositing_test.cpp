// Whether the views composite through GL: only where a GPU render node exists and Mesa
// was not told to draw in software.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/compositing.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(Compositing, GlOnlyWithARenderNodeAndNoSoftwareRequest) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // empty names none; "-" leaves the folder out
    const char* always_software;
    Compositing expected;
  };
  const Case cases[] = {
      {"no folder (a container, a machine without DRM)", {"-"}, "", Compositing::Cpu},
      {"empty folder", {}, "", Compositing::Cpu},
      {"a card without a render node (simpledrm)", {"card0", "by-path"}, "", Compositing::Cpu},
      {"a GPU", {"card0", "renderD128"}, "", Compositing::Gpu},
      {"two GPUs", {"card0", "card1", "renderD128", "renderD129"}, "", Compositing::Gpu},
      {"a GPU, software asked for", {"card0", "renderD128"}, "1", Compositing::Cpu},
      {"a GPU, software asked for by word", {"renderD128"}, "true", Compositing::Cpu},
      {"a GPU, software turned off", {"renderD128"}, "0", Compositing::Gpu},
      {"a GPU, software turned off by word", {"renderD128"}, "false", Compositing::Gpu},
      {"no GPU, software turned off", {"card0"}, "0", Compositing::Cpu},
  };
  const fs::path root = fs::path(testing::TempDir()) / "compositing";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a numbered folder of its own, and remove_all clears what a run that broke off
    // may have left there; otherwise an old renderD128 could turn a Cpu row into Gpu.
    const fs::path dri = root / std::to_string(n++);
    fs::remove_all(dri);
    // The empty() test comes first, as front() on an empty vector is undefined. An empty list
    // still creates the folder; only a leading "-" leaves it out.
    if (c.nodes.empty() || c.nodes.front() != "-") {
      fs::create_directories(dri);
      for (const auto& node : c.nodes) {
        // by-path is made a folder, the rest plain files of one newline, so the Gpu rows hold
        // without any real device node.
        if (node == "by-path")
          fs::create_directory(dri / node);
        else
          std::ofstream(dri / node).put('\n');
      }
    }
    EXPECT_EQ(choose_compositing(dri, c.always_software), c.expected);
  }
  fs::remove_all(root);
}

// The path exists but cannot be listed as a folder, and the answer has to be Cpu rather than an
// exception, which would fail the test.
TEST(Compositing, AFileWhereTheFolderShouldBeIsNoGpu) {
  const fs::path file = fs::path(testing::TempDir()) / "compositing-not-a-folder";
  std::ofstream(file).put('\n');
  EXPECT_EQ(choose_compositing(file, ""), Compositing::Cpu);
  fs::remove(file);
}

}  // namespace
}  // namespace ostrel::shell
