/*
 * Runs the start-up bootstrap on a test home and compares its report with what is on disk:
 * folders, modes and the marker file. The marker is written only when every folder could be made,
 * so the tests check it together with the errors. Tests of run_bootstrap count on finding no data
 * folder at their start. The last three call ensure_private_dir directly to fix what it may
 * tighten and what it must leave alone.
 */
#include "app/bootstrap.h"

#include "core/json.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using test::file_mode;
using test::read_text;
using Names = std::vector<std::string>;

// The order counts: reports are compared as whole lists, and the marker names the folders in the
// same order.
const Names kAll = {"config", "logs", "runtime", "agents"};

TEST(Bootstrap, FreshHomeCreatesPrivateFoldersAndMarker) {
  BootstrapReport r = run_bootstrap();
  EXPECT_EQ(r.created, kAll);
  EXPECT_TRUE(r.existed.empty());
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.init_ok);

  fs::path root = core::data_root();
  EXPECT_EQ(file_mode(root), 0700u);
  for (const auto& name : kAll) EXPECT_EQ(file_mode(root / name), 0700u) << name;
  EXPECT_EQ(file_mode(root / ".init-ok"), 0600u);
  // The marker's name with a dot before it and .tmp after it; no such file may stay behind.
  EXPECT_FALSE(fs::exists(root / "..init-ok.tmp"));

  std::string marker = read_text(root / ".init-ok");
  // Compact, keys in byte order, no trailing newline.
  EXPECT_TRUE(marker.starts_with(R"({"dirs":["config","logs","runtime","agents"],"initializedAt":")")) << marker;
  EXPECT_TRUE(marker.ends_with(R"(","version":"2.0.3"})")) << marker;
  auto parsed = core::parse_json(marker);
  ASSERT_TRUE(parsed);
  std::string at = (*parsed)["initializedAt"];
  // Index 10 comes right after the ten characters of the date.
  EXPECT_EQ(at[10], 'T');
  EXPECT_NE(at.back(), 'Z');
}

TEST(Bootstrap, SecondRunFindsTheFoldersAndTightensModes) {
  ASSERT_TRUE(run_bootstrap().init_ok);
  fs::path root = core::data_root();
  ::chmod((root / "logs").c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  std::string before = read_text(root / ".init-ok");

  BootstrapReport r = run_bootstrap();
  EXPECT_TRUE(r.created.empty());
  EXPECT_EQ(r.existed, kAll);
  EXPECT_TRUE(r.init_ok);
  EXPECT_EQ(file_mode(root / "logs"), 0700u);
  EXPECT_EQ(file_mode(root), 0700u);
  // Everything before the stamp is identical in both markers, so comparing the whole texts
  // compares the stamps; equal ones pass too.
  EXPECT_GE(read_text(root / ".init-ok"), before);  // same zone: later stamps sort later
}

TEST(Bootstrap, AFolderThatCannotBeMadeStopsOnlyTheMarker) {
  fs::path root = core::data_root();
  test::write_text(root / "logs", "a file where the folder belongs");
  BootstrapReport r = run_bootstrap();
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("创建 " + (root / "logs").string() + " 失败: ")) << r.errors[0];
  // agents comes after logs in the list, so the failure did not end the loop.
  EXPECT_EQ(r.created, (Names{"config", "runtime", "agents"}));
  EXPECT_FALSE(r.init_ok);
  EXPECT_FALSE(fs::exists(root / ".init-ok"));
  EXPECT_EQ(bootstrap_incomplete_line(r), "bootstrap: 初始化未完成: [\"" + r.errors[0] + "\"]");
}

TEST(Bootstrap, DataRootThatCannotBeCreatedIsOneError) {
  // A regular file as HOME makes creating anything below it fail, even for root, whom a read-only
  // folder would not stop.
  fs::path blocker = test::test_root() / "not-a-home";
  test::write_text(blocker, "");
  ::setenv("HOME", blocker.c_str(), 1);
  BootstrapReport r = run_bootstrap();
  // One error, not one for each folder: without the root none of them is tried.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("创建配置目录失败 " + (blocker / ".ostrelai").string() + ": ")) << r.errors[0];
  EXPECT_TRUE(r.created.empty());
  EXPECT_TRUE(r.existed.empty());
  EXPECT_FALSE(r.init_ok);
}

TEST(EnsurePrivateDir, TightensFilesButNeverFollowsLinks) {
  fs::path dir = test::test_root() / "logs";
  fs::path outside = test::test_root() / "elsewhere.txt";
  test::write_text(dir / "a.log", "x", 0644);
  test::write_text(dir / "sub/inner.log", "x", 0644);
  test::write_text(outside, "x", 0644);
  fs::create_symlink(outside, dir / "link.log");
  ::chmod(dir.c_str(), 0755);

  ensure_private_dir(dir);
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir / "a.log"), 0600u);
  EXPECT_EQ(file_mode(dir / "sub/inner.log"), 0644u);  // no recursion
  EXPECT_EQ(file_mode(outside), 0644u);                // a link's target is not ours to change
}

// A plain chmod follows links, so tightening by path would change the real folder; its 0755 must
// survive.
TEST(EnsurePrivateDir, LeavesALinkInTheFolderPlaceAlone) {
  fs::path real = test::test_root() / "real";
  fs::create_directories(real);
  ::chmod(real.c_str(), 0755);
  fs::create_directory_symlink(real, test::test_root() / "logs");
  ensure_private_dir(test::test_root() / "logs");
  EXPECT_EQ(file_mode(real), 0755u);
}

TEST(EnsurePrivateDir, CreatesAMissingFolder) {
  // The parent a is missing too and has to be made on the way.
  fs::path dir = test::test_root() / "a/b";
  ensure_private_dir(dir);
  EXPECT_EQ(file_mode(dir), 0700u);
}

}  // namespace
}  // namespace ostrel::app
