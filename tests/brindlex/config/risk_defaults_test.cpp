#include "brindlex/config/risk_defaults.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::core::Json;
using ostrel::test::config_dir;
using ostrel::test::read_text;
using ostrel::test::recorded_cli_runs;
using ostrel::test::set_scenario;
using ostrel::test::standin_binary;
using ostrel::test::standin_target;
using ostrel::test::test_root;
using ostrel::test::write_text;
using ::testing::ElementsAre;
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

// The runs of `apply` as the stand-in recorded them.
template <typename Apply>
std::vector<std::string> runs_of(const std::string& name, Apply&& apply) {
  const fs::path record = test_root() / (name + ".jsonl");
  ::setenv("BRINDLEX_STANDIN_RECORD", record.c_str(), 1);
  apply();
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  return recorded_cli_runs(record);
}

// Only the subcommand of each run: a patch run names a file of its own.
std::vector<std::string> subcommands(const std::vector<std::string>& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(run.starts_with("config patch ") ? "config patch" : run);
  return out;
}

TEST(TaskLimits, TheDefaultsGoToTheDaemonInOneRunAndEndAsOneSetEachWould) {
  const std::map<std::string, std::string> defaults = {
      {"runtime_profiles.default.max_tool_iterations", "200"},
      {"channels.message_timeout_secs", "1800"},
      {"runtime_profiles.default.max_context_tokens", "1000000"},
      {"runtime_profiles.default.max_actions_per_hour", "200"},
      {"runtime_profiles.default.history_pruning.enabled", "true"},
      {"runtime_profiles.default.history_pruning.max_tokens", "262144"},
      {"agents.a1.runtime_profile", "default"},
      {"agents.b2.runtime_profile", "default"},
  };
  struct Row {
    std::string name, before;
    std::vector<std::string> runs;
  };
  const std::string agents = "\n[agents.a1]\nchannels = [\"cli\"]\n\n[agents.b2]\nruntime_profile = \"\"\n";
  const std::string all_set =
      "schema_version = 3\n\n[runtime_profiles.default]\nmax_tool_iterations = 10\nmax_context_tokens = 5\n"
      "max_actions_per_hour = 100\n\n[runtime_profiles.default.history_pruning]\nmax_tokens = 1000\n\n"
      "[channels]\nmessage_timeout_secs = 600\n";
  const std::vector<Row> rows = {
      {"every default, comments and order kept",
       "# mine\nschema_version = 3\n" + agents,
       {"agents list", "config patch", "config migrate", "status"}},
      {"floors and an 8192 pruning",
       "schema_version = 3\n\n[runtime_profiles.default]\nmax_tool_iterations = 0\nmax_actions_per_hour = 59\n"
       "\n[runtime_profiles.default.history_pruning]\nmax_tokens = \"8192\"\n" +
           agents,
       {"agents list", "config patch", "config migrate", "status"}},
      // One change is one `config set`, as before.
      {"one key missing",
       all_set + "\n[agents.a1]\nruntime_profile = \"default\"\n\n[agents.b2]\n",
       {"agents list", "config set agents.b2.runtime_profile default --no-interactive --json", "config migrate",
        "status"}},
      {"nothing to do", all_set, {"agents list"}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const fs::path folded = test_root() / fmt::format("folded{}", i) / "config";
    const fs::path single = test_root() / fmt::format("single{}", i) / "config";
    write_text(folded / "config.toml", row.before);
    write_text(single / "config.toml", row.before);

    std::expected<std::vector<std::string>, std::string> keys;
    auto runs = runs_of(fmt::format("row{}", i),
                        [&] { keys = ensure_default_task_limits(cli_target_new(standin_binary(), folded)); });
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(subcommands(runs), row.runs);

    std::vector<ConfigChange> one_each;
    for (const auto& key : *keys) one_each.push_back(ConfigChange::set(key, defaults.at(key)));
    if (!one_each.empty()) ASSERT_TRUE(apply_config_change(cli_target_new(standin_binary(), single), one_each));
    EXPECT_EQ(read_text(folded / "config.toml"), read_text(single / "config.toml"));
    EXPECT_EQ(read_text(folded / "config.toml.bak"), read_text(single / "config.toml.bak"));
    EXPECT_FALSE(fs::exists(folded / fmt::format(".config-patch-{}.json", ::getpid())));
  }
}

TEST(TaskLimits, AChangeTheDaemonRefusesFailsTheOneRunAndLeavesTheFileAsItWas) {
  struct Row {
    std::string name;
    Json scenario;
    std::vector<ConfigChange> changes;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"a refused key",
       {{"cli.fail-key", "channels.message_timeout_secs"}},
       {ConfigChange::set_typed("runtime_profiles.default.max_tool_iterations", 200),
        ConfigChange::set_typed("channels.message_timeout_secs", 1800)},
       "refusing channels.message_timeout_secs"},
      // A number sent as text would end in the file as a string: the daemon refuses it.
      {"a number as text",
       Json::object(),
       {ConfigChange::set_typed("runtime_profiles.default.max_tool_iterations", 200),
        ConfigChange::set_typed("channels.message_timeout_secs", "1800")},
       "invalid value for channels.message_timeout_secs: expected integer"},
  };
  const std::string before = "# kept\nschema_version = 3\n\n[agents.a1]\nchannels = [\"cli\"]\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto target = standin_target();
    write_text(config_dir() / "config.toml", before);
    set_scenario(row.scenario);
    auto applied = apply_config_change(target, row.changes);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().step, "config patch");
    const std::string text = fmt_config_write_error(applied.error());
    EXPECT_THAT(text, HasSubstr("runtime_profiles.default.max_tool_iterations, channels.message_timeout_secs"));
    EXPECT_THAT(text, HasSubstr(row.says));
    EXPECT_EQ(read_text(config_dir() / "config.toml"), before);
    EXPECT_FALSE(fs::exists(config_dir() / fmt::format(".config-patch-{}.json", ::getpid())));
  }
}

}  // namespace
