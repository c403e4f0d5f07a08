/*
 * Checks how the supervisor's workspace is filled with seed files, and how a version marker
 * decides whether existing ones are rewritten. The seeding tests arrange a workspace under the
 * test home, run the seeder on its base folder and read the files back. Expected contents come
 * from the seed lists themselves, looked up by name, so a change of wording does not break those
 * tests. The last test pins the headings and phrases that must survive such a change. Several
 * tests count on a home that has no workspace yet.
 */
#include "brindlex/workspace/workspace_seed.h"

#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::test::read_text;
using ostrel::test::test_home;
using ostrel::test::test_root;
using ostrel::test::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

fs::path base() { return test_home() / ".ostrelai"; }
// The seeder is handed just `base()` and derives this path itself, so the two must agree.
fs::path workspace() { return base() / "config" / "agents" / "ostrel" / "workspace"; }

// Returns a copy, so the result does not depend on how long the list lives. An unknown name gives
// an empty string, which then fails the heading checks.
std::string text_of(const std::vector<SeedFile>& files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name == name) return std::string(f.text);
  }
  return {};
}
std::string base_text(std::string_view name) { return text_of(base_seed_files(), name); }
std::string supervisor_text(std::string_view name) { return text_of(supervisor_seed_files(), name); }

// Two files come from the supervisor list and four from the base list. `AGENTS.md` is in both, and
// the supervisor's text must win.
TEST(SupervisorSeed, AnEmptyWorkspaceEndsWithSixFilesAndTheMarker) {
  fs::create_directories(workspace());
  auto seeded = seed_supervisor_persona(base());
  ASSERT_TRUE(seeded) << seeded.error();
  const std::map<std::string, std::string> expected = {
      {"AGENTS.md", supervisor_text("AGENTS.md")},
      {"IDENTITY.md", supervisor_text("IDENTITY.md")},
      {"SOUL.md", base_text("SOUL.md")},
      {"USER.md", base_text("USER.md")},
      {"TOOLS.md", base_text("TOOLS.md")},
      {"MEMORY.md", base_text("MEMORY.md")},
      {".supervisor-seed-version", "supervisor-4"},
  };
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(workspace())) {
    found[entry.path().filename().string()] = read_text(entry.path());
  }
  // Comparing whole maps also fails on an extra entry, such as a temporary file left behind, and
  // on a marker with a trailing newline.
  EXPECT_EQ(found, expected);
}

// With a current marker the supervisor files belong to the user: an edited one is kept and a
// deleted one stays deleted. Files of the base list are still restored when missing.
TEST(SupervisorSeed, ACurrentMarkerKeepsUserEditsAndOnlyMissingBaseFilesReturn) {
  ASSERT_TRUE(seed_supervisor_persona(base()));
  write_text(workspace() / "AGENTS.md", "my own rules\n");
  // The added newline must not make the marker look outdated; otherwise the edited `AGENTS.md`
  // would be overwritten.
  write_text(workspace() / ".supervisor-seed-version", "supervisor-4\n");
  fs::remove(workspace() / "SOUL.md");
  fs::remove(workspace() / "IDENTITY.md");

  ASSERT_TRUE(seed_supervisor_persona(base()));
  EXPECT_EQ(read_text(workspace() / "AGENTS.md"), "my own rules\n");
  EXPECT_EQ(read_text(workspace() / "SOUL.md"), base_text("SOUL.md"));
  EXPECT_FALSE(fs::exists(workspace() / "IDENTITY.md")) << "not part of the base set";
}

// An outdated marker replaces both supervisor files, edits included, but leaves an existing base
// file such as `TOOLS.md` alone. The marker then moves to the current version, so the next run
// keeps later edits.
TEST(SupervisorSeed, AnOlderMarkerRewritesBothSupervisorFiles) {
  fs::create_directories(workspace());
  write_text(workspace() / ".supervisor-seed-version", "supervisor-3");
  write_text(workspace() / "AGENTS.md", "edited\n");
  write_text(workspace() / "IDENTITY.md", "edited\n");
  write_text(workspace() / "TOOLS.md", "my tools\n");
  ASSERT_TRUE(seed_supervisor_persona(base()));
  EXPECT_EQ(read_text(workspace() / "AGENTS.md"), supervisor_text("AGENTS.md"));
  EXPECT_EQ(read_text(workspace() / "IDENTITY.md"), supervisor_text("IDENTITY.md"));
  EXPECT_EQ(read_text(workspace() / "TOOLS.md"), "my tools\n");
  EXPECT_EQ(read_text(workspace() / ".supervisor-seed-version"), "supervisor-4");
}

// Files the seeder must write replace a link found in their place; a base file's name taken by a
// link is left as it is.
TEST(SupervisorSeed, PlantedLinksAreReplacedOrLeftAloneButNeverWrittenThrough) {
  fs::create_directories(workspace());
  const fs::path outside = test_root() / "outside.txt";
  write_text(outside, "precious\n");
  fs::create_symlink(outside, workspace() / "AGENTS.md");
  const fs::path dangling = test_root() / "would-be-created.txt";
  // An existence check that follows links reports this name as missing, and writing to it would
  // create the target outside the workspace.
  fs::create_symlink(dangling, workspace() / "USER.md");
  fs::create_symlink(outside, workspace() / ".supervisor-seed-version");

  ASSERT_TRUE(seed_supervisor_persona(base()));
  EXPECT_EQ(read_text(outside), "precious\n");
  EXPECT_FALSE(fs::exists(dangling));
  EXPECT_FALSE(fs::is_symlink(workspace() / "AGENTS.md"));
  EXPECT_EQ(read_text(workspace() / "AGENTS.md"), supervisor_text("AGENTS.md"));
  EXPECT_FALSE(fs::is_symlink(workspace() / ".supervisor-seed-version"));
  EXPECT_TRUE(fs::is_symlink(workspace() / "USER.md")) << "an existing entry is not a missing one";
}

// Seeding into a linked workspace would put the files in another folder, so it is refused before
// anything is written.
TEST(SupervisorSeed, AWorkspaceThatIsALinkOrAFileIsRefused) {
  const fs::path elsewhere = test_root() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(workspace().parent_path());
  fs::create_directory_symlink(elsewhere, workspace());
  auto linked = seed_supervisor_persona(base());
  ASSERT_FALSE(linked);
  EXPECT_THAT(linked.error(), StartsWith("创建 " + workspace().string() + " 失败："));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // Removes the link, not the folder it points to, which frees the name for the regular file tried
  // next.
  fs::remove(workspace());
  write_text(workspace(), "a file");
  auto file = seed_supervisor_persona(base());
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error(), StartsWith("创建 " + workspace().string() + " 失败："));
}

// Unlike the direct call, the start step does not create the workspace. It hands no result to the
// test, so the marker shows whether it seeded.
TEST(SupervisorSeed, TheStartStepSeedsOnlyAnExistingWorkspace) {
  seed_supervisor_persona_on_start(base());
  EXPECT_FALSE(fs::exists(workspace()));
  fs::create_directories(workspace());
  seed_supervisor_persona_on_start(base());
  EXPECT_EQ(read_text(workspace() / ".supervisor-seed-version"), "supervisor-4");
}

// Matches substrings, so the text around these titles and phrases may change freely.
TEST(SeedTexts, TitlesAndHeadingsTheAgentsRelyOn) {
  const std::map<std::string, std::vector<std::string>> base_headings = {
      {"AGENTS.md",
       {"# AGENTS.md\n", "## 你的身份已经在你眼前了", "### 日常笔记 `memory/YYYY-MM-DD.md`",
        "### 写下来，不要\"记在心里\"", "## 工具调用预算", "## 频道规则", "<!-- Ostrel多人频道消息 -->",
        "## @ 成员规则", "## 这是你的，不是模板的"}},
      {"SOUL.md", {"# SOUL.md — 你是谁", "## 核心", "## 边界", "## 气质", "## 连续性"}},
      {"USER.md", {"# USER.md — 你在帮谁", "**Name**", "（待补）", "（可选）", "## 背景"}},
      {"TOOLS.md",
       {"# TOOLS.md — 我有什么工具", "## 身份文件：已自动注入，**不用读**", "`send_message_to_peer`",
        "## 这里也要写你自己的东西"}},
      {"MEMORY.md", {"# MEMORY.md — 长期记忆", "memory/YYYY-MM-DD.md"}},
  };
  for (const auto& [name, headings] : base_headings) {
    for (const auto& h : headings) EXPECT_THAT(base_text(name), HasSubstr(h)) << name;
  }
  for (const char* h :
       {"# AGENTS.md（大总管）", "## 派单契约", "## 建单必须写 `requester`（必填）", "~/.ostrelai/supervisors.json",
        "## 可以指定由谁来做（`assignee`）", "## 红线", "## 汇报怎么写"}) {
    EXPECT_THAT(supervisor_text("AGENTS.md"), HasSubstr(h));
  }
  // Pinned as a whole sentence because it is a rule: work handed out is not done until the result
  // has been seen and checked against the acceptance criteria.
  EXPECT_THAT(supervisor_text("IDENTITY.md"),
              HasSubstr("**派单不等于完成。** 只有看到工人的结果、并且核过验收标准，才能说「做完了」。"));
}

}  // namespace
