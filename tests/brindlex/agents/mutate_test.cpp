#include "brindlex/agents/mutate.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::test::config_dir;
using ostrel::test::read_text;
using ostrel::test::set_scenario;
using ostrel::test::standin_target;
using ostrel::test::test_root;
using ostrel::test::write_text;
using ::testing::HasSubstr;
using K = ConfigEditError::Kind;

fs::path quarantine() { return config_dir() / "data" / "agents" / "_deleted"; }
fs::path agents() { return config_dir() / "agents"; }

TEST(LifecycleRefusal, BecomesGatewayRunningWithTheLockNamed) {
  const std::string lock_message = "运行时仍持有配置生命周期锁（" +
                                   (config_dir() / "data" / ".lifecycle" / "config-lifecycle.lock").string() +
                                   "），无法删除 alpha。请先停止 AI 运行时。";
  auto refused = ConfigWriteError::cli_error("agents delete", "Error: config lifecycle is already owned by pid 7", "");
  EXPECT_EQ(delete_command_error(config_dir(), "alpha", refused).kind, K::GatewayRunning);
  EXPECT_EQ(delete_command_error(config_dir(), "alpha", refused).text, lock_message);

  auto other = ConfigWriteError::cli_error("agents delete", "Error: no agent", "Error: no agent 'alpha'");
  EXPECT_EQ(daemon_failure_text(other),
            "Brindlex CLI 执行「agents delete」失败：Error: no agentError: no agent 'alpha'");
  EXPECT_EQ(delete_command_error(config_dir(), "alpha", other).kind, K::Cli);

  auto set_failed =
      ConfigWriteError::cli("config set", "agents.alpha.channels", "Error: config lifecycle is already owned", 1);
  EXPECT_EQ(clear_key_error(config_dir(), "alpha", "agents.alpha.channels", set_failed).text, lock_message);
  auto plain = ConfigWriteError::cli("config set", "k", "boom", 1);
  EXPECT_EQ(update_key_error(config_dir(), "alpha", "k", plain).text,
            "更新 k 失败：Brindlex CLI 执行「config set」失败：k（退出码 Some(1)）\nboom");
}

TEST(LifecycleRefusal, TheStandInRefusesWhileItsDaemonHoldsTheLock) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("agents.alpha")}));
  set_scenario({{"cli.lifecycle", "held"}});
  auto run = run_brindlex_subcommand(target, "agents delete", {"agents", "delete", "alpha", "--yes"});
  ASSERT_FALSE(run);
  EXPECT_EQ(delete_command_error(config_dir(), "alpha", run.error()).kind, K::GatewayRunning);
}

TEST(RiskProfile, RemovedThroughAPatchFileThatIsDeletedAfterwards) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::set("risk_profiles.alpha.level", "full"),
                                           ConfigChange::set("risk_profiles.beta.level", "full")}));
  auto removed = remove_risk_profile(target, "alpha");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(cli_config_get(target, "risk_profiles.alpha.level")->kind, ConfigValue::Kind::Absent);
  EXPECT_TRUE(cli_config_get(target, "risk_profiles.beta.level")->is_value());

  set_scenario({{"cli.patch", "fail"}});
  EXPECT_EQ(remove_risk_profile(target, "beta"), false);
  for (const auto& e : fs::directory_iterator(config_dir())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("riskpatch")));
  }
  EXPECT_EQ(remove_risk_profile(target, "a/b").error().kind, K::AliasInvalid);
}

TEST(RiskProfile, ThePatchIsTheCompactRemoveDocument) {
  auto target = ostrel::test::fake_target("copy-last");
  const fs::path copy = test_root() / "patch-copy.json";
  ::setenv("FAKE_COPY", copy.c_str(), 1);
  const fs::path planted = config_dir() / fmt::format(".riskpatch-{}.json", ::getpid());
  const fs::path outside = test_root() / "outside.txt";
  write_text(outside, "precious");
  fs::create_symlink(outside, planted);
  EXPECT_EQ(remove_risk_profile(target, "alpha"), true);
  EXPECT_EQ(read_text(copy), R"([{"op":"remove","path":"/risk_profiles/alpha"}])");
  EXPECT_EQ(read_text(copy).size(), 47u);
  EXPECT_EQ(read_text(outside), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
}

TEST(Quarantine, TheArrowLineIsUsedOnlyWhenItNamesAnEntryOfThisAgent) {
  fs::create_directories(quarantine() / "alpha-20260101T000000000Z");
  fs::create_directories(test_root() / "elsewhere" / "_deleted" / "alpha-1");
  const std::string entry = (quarantine() / "alpha-20260101T000000000Z").string();
  const std::string output = "note → no quarantine here\n   Deleted agent 'alpha'; files moved → " + entry + "   \n";
  EXPECT_EQ(locate_quarantined_workspace(config_dir(), "alpha", output, {}), entry);

  const std::string outside = "files moved → " + (test_root() / "elsewhere" / "_deleted" / "alpha-1").string() + "\n";
  EXPECT_EQ(locate_quarantined_workspace(config_dir(), "alpha", outside, list_quarantine_entries(config_dir())),
            std::nullopt);
  EXPECT_EQ(locate_quarantined_workspace(config_dir(), "beta", output, list_quarantine_entries(config_dir())),
            std::nullopt)
      << "another agent's entry";
}

TEST(Quarantine, WithoutAnArrowTheGreatestNewEntryOfTheAgentIsChosen) {
  EXPECT_TRUE(list_quarantine_entries(config_dir()).empty());
  fs::create_directories(quarantine() / "alpha-1");
  auto before = list_quarantine_entries(config_dir());
  for (const char* name : {"alpha-2", "alpha-10", "alpha_b-3", "beta-4"}) fs::create_directories(quarantine() / name);
  EXPECT_EQ(locate_quarantined_workspace(config_dir(), "alpha", "Deleted agent 'alpha'", before),
            (quarantine() / "alpha-2").string());
  EXPECT_EQ(locate_quarantined_workspace(config_dir(), "gamma", "", before), std::nullopt);
}

TEST(GuardedRemoval, OnlyFirstLevelFoldersAndNeverThroughALink) {
  fs::create_directories(agents() / "a" / "b");
  fs::create_directories(agents() / "beta" / "workspace");
  fs::create_directories(test_root() / "outside");
  fs::create_directory_symlink(test_root() / "outside", agents() / "out");
  fs::create_directory_symlink(agents() / "beta", agents() / "alias_of_beta");

  EXPECT_EQ(remove_agent_folder(config_dir(), agents() / "missing"), false);
  EXPECT_THAT(remove_agent_folder(config_dir(), agents()).error(), HasSubstr("不是 agents 下的一级目录"));
  EXPECT_THAT(remove_agent_folder(config_dir(), agents() / "a" / "b").error(), HasSubstr("不是 agents 下的一级目录"));
  EXPECT_EQ(remove_agent_folder(config_dir(), agents() / "out").error(),
            "拒绝删除 " + (test_root() / "outside").string() + "：不在 " + agents().string() + " 之内");
  EXPECT_THAT(remove_agent_folder(config_dir(), agents() / "alias_of_beta").error(), HasSubstr("是符号链接"));
  EXPECT_TRUE(fs::exists(agents() / "beta" / "workspace"));
  EXPECT_TRUE(fs::exists(test_root() / "outside"));

  EXPECT_EQ(remove_agent_folder(config_dir(), agents() / "a"), true);
  EXPECT_FALSE(fs::exists(agents() / "a"));

  fs::create_directories(quarantine() / "alpha-1" / "workspace");
  EXPECT_THAT(purge_quarantine_entry(config_dir(), quarantine()).error(), HasSubstr("不是 _deleted 下的一级目录"));
  EXPECT_THAT(purge_quarantine_entry(config_dir(), agents() / "beta").error(), HasSubstr("拒绝删除隔离目录"));
  EXPECT_EQ(purge_quarantine_entry(config_dir(), quarantine() / "alpha-1"), true);
  EXPECT_FALSE(fs::exists(quarantine() / "alpha-1"));
}

TEST(Restore, CopiesTheWorkspaceBackWithoutFollowingLinks) {
  const fs::path entry = quarantine() / "alpha-1";
  write_text(entry / "workspace" / "SOUL.md", "quarantined soul\n");
  write_text(entry / "workspace" / "memory" / "2026-01-01.md", "note\n");
  write_text(test_root() / "secrets" / "id_rsa", "private\n");
  fs::create_directory_symlink(test_root() / "secrets", entry / "workspace" / "ssh");
  ASSERT_EQ(::mkfifo((entry / "workspace" / "pipe").c_str(), 0600), 0);
  write_text(agents() / "alpha" / "workspace" / "SOUL.md", "old soul\n");
  write_text(agents() / "alpha" / "workspace" / "USER.md", "kept\n");

  auto restored = restore_workspace_from_quarantine(config_dir(), "alpha", entry);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_TRUE(*restored);
  const fs::path ws = agents() / "alpha" / "workspace";
  EXPECT_EQ(read_text(ws / "SOUL.md"), "quarantined soul\n");
  EXPECT_EQ(read_text(ws / "USER.md"), "kept\n");
  EXPECT_EQ(read_text(ws / "memory" / "2026-01-01.md"), "note\n");
  EXPECT_TRUE(fs::is_symlink(ws / "ssh")) << "a link comes back as a link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "pipe")));
  EXPECT_TRUE(fs::exists(entry / "workspace" / "SOUL.md")) << "the quarantined copy stays";
}

TEST(Restore, RefusesEntriesOutsideTheQuarantineAndWorkspacesThatAreLinks) {
  fs::create_directories(test_root() / "elsewhere" / "alpha-1" / "workspace");
  EXPECT_THAT(restore_workspace_from_quarantine(config_dir(), "alpha", test_root() / "elsewhere" / "alpha-1").error(),
              HasSubstr("拒绝从"));
  fs::create_directories(quarantine() / "beta-1" / "workspace");
  EXPECT_FALSE(restore_workspace_from_quarantine(config_dir(), "alpha", quarantine() / "beta-1"));

  fs::create_directories(quarantine() / "alpha-2");
  EXPECT_EQ(restore_workspace_from_quarantine(config_dir(), "alpha", quarantine() / "alpha-2"), false);
  EXPECT_FALSE(fs::exists(agents() / "alpha" / "workspace"));

  fs::create_directories(quarantine() / "alpha-3");
  fs::create_directory_symlink(test_root() / "elsewhere", quarantine() / "alpha-3" / "workspace");
  EXPECT_EQ(restore_workspace_from_quarantine(config_dir(), "alpha", quarantine() / "alpha-3"), false);
}

TEST(Quarantine, ARealDeleteThroughTheStandInCanBeLocatedRestoredAndPurged) {
  auto target = standin_target();
  auto created = run_brindlex_subcommand(target, "agents create", {"agents", "create", "alpha"});
  ASSERT_TRUE(created && created->success);
  write_text(agents() / "alpha" / "workspace" / "SOUL.md", "mine\n");
  auto before = list_quarantine_entries(config_dir());
  auto deleted = run_brindlex_subcommand(target, "agents delete", {"agents", "delete", "alpha", "--yes"});
  ASSERT_TRUE(deleted) << fmt_config_write_error(deleted.error());
  ASSERT_TRUE(deleted->success) << deleted->err;
  auto entry = locate_quarantined_workspace(config_dir(), "alpha", deleted->out, before);
  ASSERT_TRUE(entry) << deleted->out;
  EXPECT_FALSE(fs::exists(agents() / "alpha"));

  ASSERT_EQ(restore_workspace_from_quarantine(config_dir(), "alpha", *entry), true);
  EXPECT_EQ(read_text(agents() / "alpha" / "workspace" / "SOUL.md"), "mine\n");
  ASSERT_EQ(purge_quarantine_entry(config_dir(), *entry), true);
  EXPECT_FALSE(fs::exists(*entry));
}

}  // namespace
