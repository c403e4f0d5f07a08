/*
 * Checks which runtime directory is picked for an executable by creating the candidates from the
 * least to the most preferred.
 */
#include "core/runtime_dir.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;

// Nothing is removed between steps, so each new directory has to win over all those made before
// it.
TEST(RuntimeDir, SearchOrderBesideTheExecutable) {
  fs::path top = test::test_root() / "install";
  fs::path exe = top / "bin/ostrelai";
  fs::create_directories(exe.parent_path());
  // Only bin exists so far; the executable itself is never created.
  EXPECT_EQ(find_runtime_dir_for(exe), std::nullopt);

  fs::create_directories(top / "lib/ostrel-extra/runtime/node");
  EXPECT_EQ(find_runtime_dir_for(exe), top / "lib/ostrel-extra/runtime");
  fs::create_directories(top / "lib/ostrel-ai/runtime");
  EXPECT_EQ(find_runtime_dir_for(exe), top / "lib/ostrel-ai/runtime");
  fs::create_directories(top / "lib/ostrelai/runtime");
  EXPECT_EQ(find_runtime_dir_for(exe), top / "lib/ostrelai/runtime");
  fs::create_directories(top / "bin/runtime");
  EXPECT_EQ(find_runtime_dir_for(exe), top / "bin/runtime");
}

}  // namespace
}  // namespace ostrel::core
