#include "brindlex/config/config_cli.h"

#include "brindlex/daemon_fixture.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
using namespace std::chrono_literals;
using ostrel::test::config_dir;
using ostrel::test::fake_table;
using ostrel::test::fake_target;
using ostrel::test::FakeRow;
using ::testing::HasSubstr;
using ::testing::Not;

void fake_prints(const std::string& out, const std::string& err, int exit) {
  ::setenv("FAKE_OUT", out.c_str(), 1);
  ::setenv("FAKE_ERR", err.c_str(), 1);
  ::setenv("FAKE_EXIT", std::to_string(exit).c_str(), 1);
}

TEST(CliArgv, InsertsTheConfigFolderAfterTheSecondArgument) {
  CliTarget target = cli_target_new("/bin/brindlex", "/d/config");
  struct Case {
    std::vector<std::string> args, expected;
  };
  const std::vector<Case> cases = {
      {{"status"}, {"status", "--config-dir", "/d/config"}},
      {{"agents", "list"}, {"agents", "list", "--config-dir", "/d/config"}},
      {{"config", "get", "a.b", "--json"}, {"config", "get", "--config-dir", "/d/config", "a.b", "--json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_argv(target, c.args), c.expected);
}

TEST(CliArgv, TheChildGetsExactlyThoseArguments) {
  auto target = fake_target("args");
  auto run = run_brindlex_cli(target, "config get", {"config", "get", "k", "--json"});
  ASSERT_TRUE(run) << fmt_config_write_error(run.error());
  EXPECT_EQ(run->out, "config\nget\n--config-dir\n" + config_dir().string() + "\nk\n--json\n");
}

TEST(CliComplaint, OnlyTheFirstNonBlankLineWithAColonCounts) {
  struct Case {
    std::string stream;
    std::optional<ComplaintKind> kind;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"  error: bad thing\nmore", ComplaintKind::Error, "error: bad thing"},
      {"\n\n\tUsage: brindlex x", ComplaintKind::Usage, "Usage: brindlex x"},
      {"Error:", ComplaintKind::Error, "Error:"},
      {"usage: a\r\n", ComplaintKind::Usage, "usage: a"},
      {"ERROR: shouting", std::nullopt, ""},
      {"error without colon", std::nullopt, ""},
      {"Usage", std::nullopt, ""},
      {"all fine\nError: later line", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto found = find_complaint(c.stream);
    ASSERT_EQ(found.has_value(), c.kind.has_value()) << c.stream;
    if (found) {
      EXPECT_EQ(found->kind, *c.kind) << c.stream;
      EXPECT_EQ(found->line, c.line);
    }
  }
}

TEST(CliRun, AComplaintAtExitZeroFailsTheRunWithItsClippedLine) {
  auto target = fake_target("print");
  fake_prints("  error: " + std::string(250, 'e') + "\n", "", 0);
  auto run = run_brindlex_cli(target, "agents list", {"agents", "list"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ConfigWriteError::Kind::CliError);
  EXPECT_EQ(run.error().line, ("error: " + std::string(250, 'e')).substr(0, 200) + "…");

  fake_prints("Usage: " + std::string(193, 'u'), "", 0);
  run = run_brindlex_cli(target, "status", {"status"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ConfigWriteError::Kind::Usage);
  EXPECT_EQ(run.error().line, "Usage: " + std::string(193, 'u'));
  EXPECT_EQ(fmt_config_write_error(run.error()), "Brindlex CLI 的参数看起来不对（status）：" + run.error().line);
}

TEST(CliRun, ANonZeroExitIsTheCallersButTheSubcommandStillChecksComplaints) {
  auto target = fake_target("print");
  fake_prints("", "Error: no agent 'x'\n", 2);
  auto run = run_brindlex_cli(target, "agents delete", {"agents", "delete", "x", "--yes"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code(), 2);
  EXPECT_EQ(run->err, "Error: no agent 'x'\n");

  auto sub = run_brindlex_subcommand(target, "agents delete", {"agents", "delete", "x", "--yes"});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().kind, ConfigWriteError::Kind::CliError);
  EXPECT_EQ(sub.error().line, "Error: no agent 'x'");

  fake_prints("done\n", "", 1);
  sub = run_brindlex_subcommand(target, "agents delete", {"agents", "delete", "x", "--yes"});
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->success);
}

TEST(CliRun, ASecretInAComplaintIsMasked) {
  auto target = fake_target("print");
  fake_prints("Error: invalid value sk-secret-value-123\n", "", 0);
  auto run = run_brindlex_cli(target, "config set(secret)", {"config", "set", "k", "sk-secret-value-123"},
                              std::string_view("sk-secret-value-123"));
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().line, Not(HasSubstr("secret-value")));
  EXPECT_THAT(run.error().output, Not(HasSubstr("secret-value")));
  EXPECT_THAT(run.error().line, HasSubstr("***"));
}

TEST(CliRun, AMegabyteOfOutputCompletes) {
  auto target = fake_target("big");
  target.timeout = 20s;
  auto run = run_brindlex_cli(target, "status", {"status"});
  ASSERT_TRUE(run) << fmt_config_write_error(run.error());
  EXPECT_EQ(run->out.size(), 1048576u);
  EXPECT_EQ(run->err.size(), 70000u);
}

TEST(CliRun, AHangingChildIsKilledAtTheLimitAndTheExecutableNamed) {
  auto target = fake_target("hang");
  target.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto run = run_brindlex_cli(target, "status", {"status"});
  ASSERT_FALSE(run);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run.error().kind, ConfigWriteError::Kind::Cli);
  EXPECT_EQ(run.error().detail, display_path(target.binary) + " 超过 0.3 秒无响应");
  EXPECT_EQ(run.error().step, "status");
  EXPECT_FALSE(run.error().exit_code);
}

TEST(CliRun, AMissingExecutableIsNamed) {
  CliTarget target = cli_target_new(ostrel::test::test_root() / "nowhere" / "brindlex", config_dir());
  auto run = run_brindlex_cli(target, "status", {"status"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ConfigWriteError::Kind::Cli);
  EXPECT_THAT(run.error().detail, HasSubstr("找不到 " + display_path(target.binary) + "："));
  EXPECT_EQ(run.error().subject, display_path(config_dir() / "config.toml"));
}

TEST(MaskCliText, SecretsRedactionTrimAndLength) {
  EXPECT_EQ(mask_cli_text("  key=abc then abc again  ", std::string_view("abc")), "key=*** then *** again");
  EXPECT_EQ(mask_cli_text(std::string(500, 'a')), std::string(400, 'a') + "…");
  EXPECT_EQ(mask_cli_text(std::string(400, 'a')), std::string(400, 'a'));
  EXPECT_THAT(mask_cli_text("token sk-abcdefghijklmnopqrstuvwxyz0123"), Not(HasSubstr("abcdefghijklmnop")));
  EXPECT_EQ(mask_cli_text("中文" + std::string(399, 'x')), "中文" + std::string(398, 'x') + "…");
}

TEST(JsonEnvelope, FindsTheObjectAmidNoise) {
  EXPECT_EQ(parse_json_envelope("log line\n{\"value\":1}\ntrailer"), ostrel::core::Json({{"value", 1}}));
  EXPECT_EQ(parse_json_envelope("  [1,2] "), ostrel::core::Json({1, 2}));
  EXPECT_EQ(parse_json_envelope("\"text\""), ostrel::core::Json("text"));
  EXPECT_FALSE(parse_json_envelope("}{"));
  EXPECT_FALSE(parse_json_envelope(""));
  EXPECT_FALSE(parse_json_envelope("  \n "));
  EXPECT_FALSE(parse_json_envelope("{broken"));
}

TEST(ConfigGet, EnvelopeShapes) {
  struct Case {
    std::string out;
    int exit;
    ConfigValue::Kind kind;
    ostrel::core::Json value = nullptr;
    bool populated = false;
  };
  const std::vector<Case> cases = {
      {R"({"code":"path_not_found","key":"k"})", 1, ConfigValue::Kind::Absent},
      {R"({"populated":false})", 0, ConfigValue::Kind::Populated, nullptr, false},
      {R"({"populated":true})", 0, ConfigValue::Kind::Populated, nullptr, true},
      {R"({"value":null})", 0, ConfigValue::Kind::Value, nullptr},
      {R"(noise {"key":"k","value":["cli"]} more)", 3, ConfigValue::Kind::Value, {"cli"}},
      {R"({"key":"k"})", 0, ConfigValue::Kind::Absent},
      {R"({})", 0, ConfigValue::Kind::Absent},
      {R"([1])", 0, ConfigValue::Kind::Absent},
  };
  for (const auto& c : cases) {
    auto target = fake_table({{"config get k --json", c.exit, c.out}});
    auto value = cli_config_get(target, "k");
    ASSERT_TRUE(value) << c.out;
    EXPECT_EQ(value->kind, c.kind) << c.out;
    if (c.kind == ConfigValue::Kind::Value) {
      EXPECT_EQ(value->value, c.value) << c.out;
    }
    if (c.kind == ConfigValue::Kind::Populated) {
      EXPECT_EQ(value->populated, c.populated) << c.out;
    }
  }

  auto target = fake_table({{"config get k --json", 0, "no json here"}});
  auto value = cli_config_get(target, "k");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().detail, "CLI 没有返回可解析的 JSON 信封");
  EXPECT_EQ(value.error().subject, "k");
}

TEST(AgentsList, BannerLinesAreSkippedAndInvalidAliasesLeftOut) {
  auto target = fake_table({{"agents list", 0, "Configured agents (3):\\nwriter\\nostrel\\nWriter\\na.b\\nwriter"}});
  auto aliases = cli_agents_list(target);
  ASSERT_TRUE(aliases);
  EXPECT_EQ(*aliases, (std::vector<std::string>{"ostrel", "writer"}));
}

TEST(AgentsList, FallsBackToTheTableHeaders) {
  ostrel::test::write_text(config_dir() / "config.toml",
                           "schema_version = 3\n[agents.b]\n[agents.a.channels]\n  [agents.a]  \n[agents.Bad]\n");
  auto target = fake_table({{"agents list", 0, "| alias | model |"}});
  auto aliases = cli_agents_list(target);
  ASSERT_TRUE(aliases);
  EXPECT_EQ(*aliases, (std::vector<std::string>{"a", "b"}));

  target = fake_table({{"agents list", 1, "Error: malformed"}});
  EXPECT_EQ(*cli_agents_list(target), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadConfigToml, HeaderRules) {
  ostrel::test::write_text(config_dir() / "config.toml",
                           "[agents.a]\n[agents.a.channels]\n  [agents.b]  \n[[mcp.servers]]\n[x] # note\n[ ]\n[]\n"
                           "[agents.a]\r\nkey = 1\n");
  auto sections = read_config_toml(config_dir());
  ASSERT_TRUE(sections);
  EXPECT_EQ(*sections, (std::vector<std::string>{"", "agents.a", "agents.a.channels", "agents.b"}));

  std::filesystem::remove(config_dir() / "config.toml");
  auto missing = read_config_toml(config_dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConfigWriteError::Kind::Io);
  EXPECT_THAT(fmt_config_write_error(missing.error()),
              HasSubstr("配置读取失败：" + (config_dir() / "config.toml").string()));
}

TEST(RequireRuntime, RefusesOnlyWhatBlocksAnEdit) {
  RuntimeFacts facts;
  auto none = require_runtime_config_dir(facts);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ConfigEditError::Kind::Cli);
  EXPECT_EQ(none.error().text, "找不到运行时程序：本次会话还没定位过它。请重启应用。");

  facts.located_binary = "/opt/brindlex";
  auto ok = require_runtime_config_dir(facts);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, config_dir());

  facts.last_boot_failure = BootFailureView{"启动失败", "", "重启应用", "/l/brindlex.log"};
  EXPECT_EQ(require_runtime_config_dir(facts).error().text,
            "运行时启动失败：启动失败。重启应用（日志：/l/brindlex.log）");
  facts.needs_key = true;
  EXPECT_EQ(require_runtime_config_dir(facts).error().text,
            "运行时还没启动：缺 API Key。设置 → 模型配置 → 填写 API Key");
  facts.port = 4242;
  auto target = require_cli_target(facts);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->binary, "/opt/brindlex");
}

}  // namespace
