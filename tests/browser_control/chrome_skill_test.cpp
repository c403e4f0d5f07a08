#include "browser_control/chrome_skill.h"

#include "core/log.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace ostrel::browser_control {
namespace {

namespace fs = std::filesystem;

struct SkillFixture : ::testing::Test {
  fs::path runtime = test::test_root() / "app/runtime";
  fs::path first = runtime / "ostrel-chrome/node_modules";
  fs::path second = runtime / "harrowen/node_modules";
  fs::path skill = core::data_root() / "skills/ostrel-chrome";
  fs::path link = skill / "node_modules";

  fs::path target() const { return fs::read_symlink(link); }
};

TEST_F(SkillFixture, LinksThePreferredCandidate) {
  fs::create_directories(first);
  fs::create_directories(second);
  ASSERT_TRUE(link_chrome_node_modules_with(skill, runtime));
  EXPECT_EQ(target(), first);

  fs::remove_all(first);
  ASSERT_TRUE(link_chrome_node_modules_with(skill, runtime));
  EXPECT_EQ(target(), second);  // a link to a vanished folder is replaced
}

TEST_F(SkillFixture, KeepsAMatchingLinkAndARealFolder) {
  fs::create_directories(first);
  fs::create_directories(skill);
  fs::create_directory_symlink(first.string() + "/", link);  // trailing separator still matches
  ASSERT_TRUE(link_chrome_node_modules_with(skill, runtime));
  EXPECT_EQ(target(), first.string() + "/");

  fs::remove(link);
  fs::create_directories(link / "left-by-user");
  ASSERT_TRUE(link_chrome_node_modules_with(skill, runtime));
  EXPECT_TRUE(fs::exists(link / "left-by-user"));
  EXPECT_FALSE(fs::is_symlink(link));
}

TEST_F(SkillFixture, ErrorsNameWhatIsMissing) {
  auto none = link_chrome_node_modules_with(skill, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "找不到内置 runtime 目录");
  auto neither = link_chrome_node_modules_with(skill, runtime);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error(), "找不到依赖目录：" + first.string() + " 或 " + second.string() + " 都不存在");
}

TEST_F(SkillFixture, StartUpRepairTouchesOnlyDanglingLinks) {
  // No skill folder: nothing is created.
  fix_chrome_node_modules_link_with(skill, runtime);
  EXPECT_FALSE(fs::exists(skill));

  // A sound link to the second candidate stays, even though the first now exists.
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directories(skill);
  fs::create_directory_symlink(second, link);
  fix_chrome_node_modules_link_with(skill, runtime);
  EXPECT_EQ(target(), second);

  // A dangling one is rebuilt towards the preferred candidate.
  fs::remove(link);
  fs::create_directory_symlink(test::test_root() / "gone", link);
  fix_chrome_node_modules_link_with(skill, runtime);
  EXPECT_EQ(target(), first);
}

TEST_F(SkillFixture, RelativeTargetsAreJudgedFromTheWorkingFolder) {
  fs::create_directories(first);
  fs::create_directories(skill);
  fs::create_directories(skill / "mods");
  fs::create_directory_symlink("mods", link);  // resolves from the skill folder only
  fix_chrome_node_modules_link_with(skill, runtime);
  EXPECT_EQ(target(), first);
}

TEST_F(SkillFixture, DanglingLinkWithoutRuntimeStays) {
  fs::create_directories(skill);
  fs::create_directory_symlink(test::test_root() / "gone", link);
  fix_chrome_node_modules_link_with(skill, std::nullopt);
  EXPECT_EQ(target(), test::test_root() / "gone");
}

}  // namespace
}  // namespace ostrel::browser_control
