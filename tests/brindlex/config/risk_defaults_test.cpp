#include "brindlex/config/risk_defaults.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::core::Json;
using ostrel::test::config_dir;
using ostrel::test::set_scenario;
using ostrel::test::standin_target;
using ostrel::test::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Json value_of(const CliTarget& target, const std::string& key) {
  auto v = cli_config_get(target, key);
  return v && v->is_value() ? v->value : Json("<absent>");
}

TEST(FullRiskProfile, WritesTheSixKeysUnquoted) {
  auto target = standin_target();
  ASSERT_TRUE(set_full_risk_profile(target, "ostrel"));
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.level"), "full");
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.allowed_commands"), Json({"*"}));
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.workspace_only"), false);
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.forbidden_paths"), Json::array());
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.block_high_risk_commands"), false);
  EXPECT_EQ(value_of(target, "risk_profiles.ostrel.require_approval_for_medium_risk"), false);
}

TEST(FullRiskProfile, TheFirstFailureStopsAndNamesTheKey) {
  auto target = standin_target();
  set_scenario({{"cli.fail-key", "risk_profiles.w.workspace_only"}});
  auto set = set_full_risk_profile(target, "w");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, ConfigEditError::Kind::Cli);
  EXPECT_THAT(set.error().text,
              StartsWith("写 risk_profiles.w.workspace_only 失败：Brindlex CLI 执行「config set」失败"));
  EXPECT_EQ(value_of(target, "risk_profiles.w.allowed_commands"), Json({"*"}));
  EXPECT_EQ(value_of(target, "risk_profiles.w.forbidden_paths"), "<absent>");
}

TEST(TaskLimits, AnEmptyConfigurationGetsEveryDefaultInOrderOnce) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("agents.a1")}));
  auto keys = ensure_default_task_limits(target);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<std::string>{
                       "runtime_profiles.default.max_tool_iterations", "channels.message_timeout_secs",
                       "runtime_profiles.default.max_context_tokens", "runtime_profiles.default.max_actions_per_hour",
                       "runtime_profiles.default.history_pruning.enabled",
                       "runtime_profiles.default.history_pruning.max_tokens", "agents.a1.runtime_profile"}));
  EXPECT_EQ(value_of(target, "runtime_profiles.default.max_tool_iterations"), 200);
  EXPECT_EQ(value_of(target, "channels.message_timeout_secs"), 1800);
  EXPECT_EQ(value_of(target, "runtime_profiles.default.history_pruning.max_tokens"), 262144);
  EXPECT_EQ(value_of(target, "agents.a1.runtime_profile"), "default");

  auto again = ensure_default_task_limits(target);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(TaskLimits, FloorsAndUnparsableValues) {
  auto target = standin_target();
  write_text(
      config_dir() / "config.toml",
      "schema_version = 3\n\n[runtime_profiles.default]\nmax_tool_iterations = 0\nmax_context_tokens = \"lots\"\n"
      "max_actions_per_hour = 59\n\n[runtime_profiles.default.history_pruning]\nmax_tokens = \"8192\"\n\n"
      "[channels]\nmessage_timeout_secs = 600\n");
  auto keys = ensure_default_task_limits(target);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<std::string>{"runtime_profiles.default.max_tool_iterations",
                                             "runtime_profiles.default.max_actions_per_hour",
                                             "runtime_profiles.default.history_pruning.enabled",
                                             "runtime_profiles.default.history_pruning.max_tokens"}));
  EXPECT_EQ(value_of(target, "runtime_profiles.default.max_actions_per_hour"), 200);
  EXPECT_EQ(value_of(target, "channels.message_timeout_secs"), 600);
}

TEST(TaskLimits, AListUnderALimitIsAValueAndStaysAsWritten) {
  auto target = standin_target();
  write_text(config_dir() / "config.toml",
             "schema_version = 3\n\n[runtime_profiles.default]\nmax_tool_iterations = 10\nmax_context_tokens = [1, 2]\n"
             "max_actions_per_hour = 100\n\n[runtime_profiles.default.history_pruning]\nmax_tokens = 1000\n\n"
             "[channels]\nmessage_timeout_secs = 600\n");
  EXPECT_EQ(read_config_toml_value(config_dir(), "runtime_profiles.default", "max_context_tokens").value(),
            std::optional<std::string>("[list]"));
  auto keys = ensure_default_task_limits(target);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_TRUE(keys->empty()) << ostrel::core::Json(*keys).dump();
  EXPECT_EQ(value_of(target, "runtime_profiles.default.max_context_tokens"), Json({1, 2}));
}

TEST(TaskLimits, AnUnreadableFileWritesNothing) {
  auto target = standin_target();
  fs::create_directories(config_dir() / "config.toml");
  auto keys = ensure_default_task_limits(target);
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error(), StartsWith("读 " + (config_dir() / "config.toml").string() + " 失败："));
}

TEST(ConfigTomlValue, OnlyTheExactTableCounts) {
  write_text(config_dir() / "config.toml",
             "schema_version = 3\nmessage_timeout_secs = 5\n[channels]\nmessage_timeout_secs = 1800 # half an hour\n"
             "label = \"a \\\"b\\\"\"\n[channels.email.a]\nmessage_timeout_secs = 1\n"
             "[runtime_profiles.default]\nhistory_pruning.max_tokens = 8192\n");
  EXPECT_EQ(read_config_toml_value(config_dir(), "channels", "message_timeout_secs").value(),
            std::optional<std::string>("1800"));
  EXPECT_EQ(read_config_toml_value(config_dir(), "channels", "label").value(), std::optional<std::string>("a \"b\""));
  EXPECT_EQ(read_config_toml_value(config_dir(), "channels.email.a", "message_timeout_secs").value(),
            std::optional<std::string>("1"));
  EXPECT_EQ(read_config_toml_value(config_dir(), "runtime_profiles.default.history_pruning", "max_tokens").value(),
            std::optional<std::string>("8192"));
  EXPECT_EQ(read_config_toml_value(config_dir(), "channels", "other").value(), std::nullopt);
  EXPECT_EQ(read_config_toml_value(config_dir(), "channels", "email").value(), std::nullopt);
  EXPECT_EQ(read_config_toml_value(config_dir() / "none", "channels", "x").value(), std::nullopt);
}

TEST(TaskLimits, AFileThatIsNotTomlWritesNothing) {
  auto target = standin_target();
  const std::string broken = "schema_version = 3\n[channels\nmessage_timeout_secs = 0\n";
  write_text(config_dir() / "config.toml", broken);
  auto keys = ensure_default_task_limits(target);
  ASSERT_FALSE(keys);
  EXPECT_THAT(keys.error(), StartsWith((config_dir() / "config.toml").string() + " 不是合法的 TOML："));
  EXPECT_EQ(ostrel::test::read_text(config_dir() / "config.toml"), broken);
}

}  // namespace
