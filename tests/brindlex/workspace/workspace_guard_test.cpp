// The workspace guard, the resource tree sync and the log tail.
#include "brindlex/supervision_fixture.h"
#include "brindlex/workspace/tree_sync.h"
#include "brindlex/workspace/workspace_guard.h"

#include <gmock/gmock.h>
#include <unistd.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;

// Builds the path and creates nothing, so each test makes the folder itself, or plants a link
// there.
fs::path workspace(const std::string& agent) { return daemon_config_dir() / "agents" / agent / "workspace"; }

// Lists the links held anywhere below the quarantine folder. A missing folder sets `ec` and gives
// an empty list, not an exception.
std::vector<fs::path> quarantined() {
  std::vector<fs::path> found;
  std::error_code ec;
  // The iterator does not descend into linked folders by default, so a quarantined link to /etc
  // counts as one entry and /etc is not walked.
  for (fs::recursive_directory_iterator it(app_dir() / "quarantine", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Asks about the entry itself, not its target, so a dangling link is found too.
    if (it->is_symlink()) found.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes `names[0]` the same entry on every run.
  std::sort(found.begin(), found.end());
  return found;
}

using GuardTest = SupervisionTest;

// Five links are planted. `notes` and `escape` lead out and `dangling` leads nowhere, so these
// three must go; the other two resolve inside the workspace and must stay.
TEST_F(GuardTest, LinksThatDangleOrLeaveTheWorkspaceAreMovedAside) {
  fs::path w = workspace("writer");
  write_text(w / "a", "inside");
  write_text(w / "one" / "two" / "three" / "deep.txt", "x");
  fs::create_directories(test_root() / "outside" / "folder");
  write_text(test_root() / "outside" / "folder" / "secret", "x");
  fs::create_symlink("/etc", w / "notes");
  fs::create_symlink(w / "missing", w / "one" / "dangling");
  // Climbs out of the workspace and comes back to `a`. The guard has to judge the resolved target,
  // because refusing any `..` would move this link as well.
  fs::create_symlink("../workspace/a", w / "relative-inside");
  fs::create_symlink(w / "one", w / "folder-inside");
  fs::create_symlink(test_root() / "outside" / "folder", w / "one" / "two" / "three" / "escape");

  auto moved = bx::run_workspace_guard(app_dir());
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_TRUE(fs::is_symlink(w / "relative-inside"));
  EXPECT_TRUE(fs::is_symlink(w / "folder-inside"));
  EXPECT_FALSE(fs::is_symlink(w / "notes"));
  EXPECT_FALSE(fs::is_symlink(w / "one" / "dangling"));
  EXPECT_TRUE(fs::exists(test_root() / "outside" / "folder" / "secret")) << "targets are never touched";
  EXPECT_TRUE(captured_log().has(fmt::format("workspace_guard: 隔离逃逸 symlink {} -> /etc", (w / "notes").string())));
  // Three links were moved but two lines are expected, for `notes` and `escape`.
  EXPECT_EQ(captured_log().count("workspace_guard: 隔离逃逸 symlink"), 2u) << "a dangling link has no line of its own";

  auto names = quarantined();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_THAT(names[0].parent_path().filename().string(), ::testing::StartsWith("symlinks-"));
  // The quarantined name is the link's own name plus the process id. The guard runs inside the
  // test process, so `getpid()` here gives the same number.
  EXPECT_THAT(names, ::testing::Contains(
                         ::testing::Property(&fs::path::filename, fs::path(fmt::format("notes-{}", ::getpid())))));
}

// Containment is measured from the resolved folder. `to-a` points into `real`, which is outside
// the path of the workspace link but inside the place it leads to, so it stays. Just `to-tmp` is
// moved, and the workspace link itself is not.
TEST_F(GuardTest, AWorkspaceThatIsALinkIsJudgedByWhereItLeads) {
  fs::path real = test_root() / "real-workspace";
  write_text(real / "a", "x");
  fs::create_directories(workspace("linked").parent_path());
  fs::create_symlink(real, workspace("linked"));
  fs::create_symlink(real / "a", real / "to-a");
  fs::create_symlink("/tmp", real / "to-tmp");
  auto moved = bx::run_workspace_guard(app_dir());
  ASSERT_EQ(moved.size(), 1u);
  // The reported target is the resolved one; `canonical` keeps the comparison right where /tmp is
  // itself a link.
  EXPECT_EQ(moved[0].target, fs::canonical("/tmp"));
  EXPECT_TRUE(fs::is_symlink(real / "to-a"));
}

// Both calls run in one process, so name plus process id would give the same result twice. The
// second link must not replace the first.
TEST_F(GuardTest, TwoLinksOfTheSameNameAreBothKept) {
  fs::create_directories(workspace("a"));
  fs::create_directories(workspace("b"));
  fs::create_symlink("/etc", workspace("a") / "same");
  fs::create_symlink("/usr", workspace("b") / "same");
  ASSERT_TRUE(bx::quarantine_symlink(app_dir(), workspace("a") / "same"));
  ASSERT_TRUE(bx::quarantine_symlink(app_dir(), workspace("b") / "same"));
  EXPECT_GE(quarantined().size(), 2u);
}

// The count returned is the number of files written, and files found just in the destination are
// kept.
TEST(TreeSync, CopiesWhatIsMissingOrDifferentAndNothingElse) {
  fs::path src = test_root() / "src";
  fs::path dst = test_root() / "dst";
  write_text(src / "same.md", "same");
  write_text(src / "changed.md", "new");
  write_text(src / "nested" / "added.md", "added");
  write_text(src / "run.sh", "#!/bin/sh\n", 0755);
  write_text(test_root() / "elsewhere" / "inner.md", "x");
  fs::create_symlink(test_root() / "elsewhere", src / "linked-folder");
  write_text(dst / "same.md", "same");
  write_text(dst / "changed.md", "old");
  write_text(dst / "user-added.md", "mine");
  write_text(test_root() / "victim", "untouched");
  fs::create_directories(dst / "nested");
  // A link planted where a file belongs: copying through it would overwrite `victim`, so it has to
  // be replaced by a regular file.
  fs::create_symlink(test_root() / "victim", dst / "nested" / "added.md");

  // The three are `changed.md`, `nested/added.md` and `run.sh`. `same.md` already matches, and the
  // linked folder in the source is not followed.
  EXPECT_EQ(bx::sync_tree_changed_files(src, dst), 3u);
  EXPECT_EQ(read_text(dst / "changed.md"), "new");
  EXPECT_EQ(read_text(dst / "nested" / "added.md"), "added");
  EXPECT_FALSE(fs::is_symlink(dst / "nested" / "added.md"));
  EXPECT_EQ(read_text(test_root() / "victim"), "untouched");
  EXPECT_EQ(read_text(dst / "user-added.md"), "mine");
  EXPECT_FALSE(fs::exists(dst / "linked-folder"));
  EXPECT_EQ(file_mode(dst / "run.sh") & 0111, 0111u);
  // A second run finds nothing to do, so a skipped link or a copied mode does not count as a
  // difference. A missing source folder also gives 0, not an error.
  EXPECT_EQ(bx::sync_tree_changed_files(src, dst), 0u);
  EXPECT_EQ(bx::sync_tree_changed_files(test_root() / "none", dst), 0u);
  EXPECT_EQ(bx::sync_supervisor_files(app_dir(), std::nullopt), 0u);
}

// Of 25 lines the last 20 are 6 to 25. The final newline is dropped, which leaves 19 separators
// between them.
TEST(LogTail, TheLastTwentyLines) {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += fmt::format("line {}\n", i);
  write_text(test_root() / "log", text);
  std::string tail = bx::log_tail(test_root() / "log");
  EXPECT_TRUE(tail.starts_with("line 6\n")) << tail;
  EXPECT_TRUE(tail.ends_with("line 25")) << tail;
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 19);
  EXPECT_EQ(bx::log_tail(test_root() / "missing"), "");
}

// A check that could not run keeps its step and message in the text, while findings become
// `ConfigInvalid`. A default-constructed validation counts as passed and gives no error.
TEST(ConfigStepErrors, BecomeStartErrors) {
  bx::ConfigValidation failed{bx::ConfigValidation::Kind::CheckFailed, {}, "cli", "坏了"};
  auto e = bx::boot_error_from_validation(failed);
  ASSERT_TRUE(e);
  EXPECT_EQ(bx::fmt_boot_error(*e), "读取/写入 AI 运行时配置失败：cli：坏了");
  bx::ConfigValidation invalid{bx::ConfigValidation::Kind::Invalid, {{"k", "m"}}};
  EXPECT_EQ(bx::boot_error_from_validation(invalid)->kind, bx::BootError::Kind::ConfigInvalid);
  EXPECT_FALSE(bx::boot_error_from_validation({}));
}

}  // namespace
}  // namespace ostrel::test
