#include "shell/file_scope.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;

TEST(PathScope, FoldersFilesAndLinks) {
  fs::path root = test::test_root() / "granted";
  fs::path outside = test::test_root() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  test::write_text(outside / "secret.txt", "s");
  fs::create_directory_symlink(outside, root / "link");

  PathScope scope;
  EXPECT_FALSE(scope.allows(root / "a.txt"));  // starts empty
  scope.allow_dir(root, true);
  EXPECT_TRUE(scope.allows(root / "sub" / "new.txt"));
  EXPECT_TRUE(scope.allows(root));
  EXPECT_FALSE(scope.allows(outside / "secret.txt"));
  // A link inside the root that leads out, and ".." after it, are judged by where they lead.
  EXPECT_FALSE(scope.allows(root / "link" / "secret.txt"));
  EXPECT_FALSE(scope.allows(root / "sub" / ".." / ".." / "outside" / "secret.txt"));
  EXPECT_FALSE(scope.allows("relative/path"));

  PathScope shallow;
  shallow.allow_dir(root, false);
  EXPECT_TRUE(shallow.allows(root / "a.txt"));
  EXPECT_FALSE(shallow.allows(root / "sub" / "a.txt"));

  PathScope one;
  one.allow_file(outside / "secret.txt");
  EXPECT_TRUE(one.allows(outside / "secret.txt"));
  EXPECT_FALSE(one.allows(outside / "other.txt"));
}

// A refused folder wins over every grant that reaches into it, by any name.
TEST(PathScope, ARefusedFolderStaysClosedWhateverLiesAroundIt) {
  fs::path home = test::test_root() / "granted";
  fs::path own = home / ".own";
  test::write_text(own / "key", "k");
  fs::create_directories(home / "sub");
  fs::create_directory_symlink(own, home / "way-in");

  PathScope scope;
  scope.allow_dir(home, true);
  scope.allow_file(own / "key");
  scope.set_material_root(own);
  scope.refuse_dir(own);
  for (const fs::path& p : {own / "key", own, own / "new.txt", home / "way-in" / "key", home / "sub" / ".." / ".own"}) {
    EXPECT_FALSE(scope.allows(p)) << p;
  }
  EXPECT_TRUE(scope.allows(home / "other.txt"));
  EXPECT_TRUE(scope.allows(home / ".own-other" / "x"));  // only the folder itself, not a name it starts

  keep_page_out_of(own);
  page_file_scope().allow_dir(home, true);
  asset_scope().allow_dir(home, true);
  EXPECT_FALSE(page_file_scope().allows(own / "key"));
  EXPECT_FALSE(asset_scope().allows(own / "key"));
  EXPECT_TRUE(asset_scope().allows(home / "other.txt"));
  page_file_scope().clear();
  asset_scope().clear();
}

TEST(PathScope, DroppedFilesJoinTheScopeWithTheirSizes) {
  page_file_scope().clear();
  fs::path dir = test::test_root() / "dropped";
  test::write_text(dir / "small.txt", "abc");
  test::write_text(dir / "big.bin", std::string(11 * 1024 * 1024, 'x'));
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "small.txt", dir / "link.txt");

  auto sizes = admit_dropped({(dir / "small.txt").string(), (dir / "big.bin").string(), (dir / "folder").string(),
                              (dir / "gone.txt").string(), (dir / "link.txt").string()});
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 3u);
  EXPECT_EQ(sizes[1], 11u * 1024 * 1024);
  EXPECT_EQ(sizes[2], std::nullopt);  // not a regular file
  EXPECT_EQ(sizes[3], std::nullopt);
  EXPECT_EQ(sizes[4], 3u);  // the size of what the link leads to
  EXPECT_TRUE(page_file_scope().allows(dir / "small.txt"));
  EXPECT_TRUE(page_file_scope().allows(dir / "big.bin"));
  EXPECT_FALSE(page_file_scope().allows(dir / "other.txt"));
  page_file_scope().clear();
}

}  // namespace
}  // namespace ostrel::shell
