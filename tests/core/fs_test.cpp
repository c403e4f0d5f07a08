#include "core/fs.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::core {
namespace {

using test::file_mode;
using test::read_text;
using test::test_root;

TEST(AtomicWrite, ReplacesWholeFileWithPrivateMode) {
  fs::path target = test_root() / "a/b/token";
  ASSERT_TRUE(write_file_atomic(target, "one"));
  ASSERT_TRUE(write_file_atomic(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(file_mode(target), 0600u);
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST(AtomicWrite, ExistingTemporaryGetsThePrivateMode) {
  fs::path target = test_root() / "marker";
  fs::path temp = test_root() / ".marker.tmp";
  test::write_text(temp, "stale", 0644);
  AtomicWriteOptions opts;
  opts.temp_path = temp;
  ASSERT_TRUE(write_file_atomic(target, "x", opts));
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicWrite, ReportsTheFailingStep) {
  fs::path blocker = test_root() / "file";
  test::write_text(blocker, "not a folder");
  auto r = write_file_atomic(blocker / "child", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteError::Step::CreateParent);

  fs::path dir = test_root() / "target-is-dir";
  fs::create_directories(dir / "inner");
  auto renamed = write_file_atomic(dir, "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().step, AtomicWriteError::Step::Rename);
  EXPECT_FALSE(fs::exists(renamed.error().path));  // temporary removed
}

TEST(ReadFile, StopsOneByteAfterTheLimit) {
  fs::path p = test_root() / "big";
  test::write_text(p, std::string(100, 'x'));
  EXPECT_EQ(read_file(p, 10)->size(), 11u);
  EXPECT_EQ(read_file(p)->size(), 100u);
  EXPECT_FALSE(read_file(test_root() / "missing"));
}

TEST(Paths, ComponentWiseComparison) {
  struct Case { const char* a; const char* b; bool same; } cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"/a/b", "/a/c", false}, {"/a/../b", "/b", false}, {"a/b", "/a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Paths, ContainmentResolvesLinksAndDotDot) {
  fs::path root = test_root() / "root";
  fs::create_directories(root / "in");
  fs::create_directories(test_root() / "outside");
  fs::create_directory_symlink(test_root() / "outside", root / "escape");
  EXPECT_TRUE(is_within(root / "in/new.txt", root));
  EXPECT_TRUE(is_within(root, root));
  EXPECT_FALSE(is_within(root / "in/../../outside/x", root));
  EXPECT_FALSE(is_within(root / "escape/x", root));
  EXPECT_FALSE(is_within(test_root() / "rootish/x", root));
}

TEST(Paths, DataRootFollowsHome) {
  EXPECT_EQ(data_root(), test::test_home() / ".ostrelai");
  ::setenv("HOME", "", 1);  // empty HOME falls back to the user database
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(data_root(), fs::path(pw->pw_dir) / ".ostrelai");
}

TEST(IsFolder, FollowsLinksAndNeverThrows) {
  fs::create_directories(test_root() / "dir");
  test::write_text(test_root() / "file", "x");
  fs::create_directory_symlink(test_root() / "dir", test_root() / "link-to-dir");
  fs::create_symlink(test_root() / "gone", test_root() / "dangling");
  struct Case { const char* name; bool folder; } cases[] = {
      {"dir", true}, {"link-to-dir", true}, {"file", false}, {"dangling", false}, {"missing", false}, {"file/below", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_folder(test_root() / c.name), c.folder) << c.name;
}

TEST(BesideExecutable, NextToTheProgramThenTheInstalledLayout) {
  const fs::path bin = test_root() / "usr/bin";
  const fs::path exe = bin / "ostrelai";
  test::write_text(exe, "", 0755);
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), std::nullopt);

  fs::create_directories(test_root() / "usr/lib/other/support");
  fs::create_directories(test_root() / "usr/lib/ostrelai/support");
  EXPECT_EQ(find_beside_executable(exe, "support", {"", "ostrelai", "other"}), test_root() / "usr/lib/ostrelai/support");
  EXPECT_EQ(find_beside_executable(exe, "support", {"other", "ostrelai"}), test_root() / "usr/lib/other/support");
  EXPECT_EQ(find_beside_executable(exe, "support", {}), std::nullopt);

  // A file of that name beside the program is not the folder.
  test::write_text(bin / "support", "");
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), test_root() / "usr/lib/ostrelai/support");
  fs::remove(bin / "support");
  fs::create_directories(bin / "support");
  EXPECT_EQ(find_beside_executable(exe, "support", {"ostrelai"}), bin / "support");

  // A program in the root folder has no installed layout above it.
  EXPECT_EQ(find_beside_executable("/ostrelai-not-here", "support", {"ostrelai"}), std::nullopt);
  EXPECT_EQ(find_beside_executable("ostrelai", "support", {"ostrelai"}), std::nullopt);
}

TEST(BesideExecutable, TheRunningProgramIsKnown) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "core_test");
}

}  // namespace
}  // namespace ostrel::core
