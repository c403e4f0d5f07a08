#include "brindlex/config/config_check.h"

#include "brindlex/config/config.h"
#include "brindlex/daemon_fixture.h"
#include "brindlex/providers/provider_ref.h"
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
using ostrel::core::Json;
using ostrel::test::config_dir;
using ostrel::test::envelope;
using ostrel::test::fake_table;
using ostrel::test::FakeRow;
using ostrel::test::set_scenario;
using ostrel::test::standin_target;
using ::testing::HasSubstr;

TEST(ConfigValues, TextContainmentAndLists) {
  EXPECT_EQ(config_value_text(nullptr), "");
  EXPECT_EQ(config_value_text(" <unset> "), "");
  EXPECT_EQ(config_value_text(" padded "), " padded ");
  EXPECT_EQ(config_value_text(8080), "8080");
  EXPECT_EQ(config_value_text(Json({"a"})), "[\"a\"]");

  EXPECT_TRUE(json_array_contains(Json({"web", "cli"}), "cli"));
  EXPECT_TRUE(json_array_contains("[\"cli\"]", "cli"));
  EXPECT_FALSE(json_array_contains("cli", "cli"));
  EXPECT_FALSE(json_array_contains(Json({1, "CLI"}), "cli"));
  EXPECT_FALSE(json_array_contains(Json({{"cli", true}}), "cli"));

  EXPECT_EQ(format_string_list({"ostrel", "writer"}), "[\"ostrel\",\"writer\"]");
  EXPECT_EQ(format_string_list({}), "[]");
  EXPECT_EQ(format_string_list({"a\"b\\c"}), "[\"a\\\"b\\\\c\"]");
}

TEST(LoopbackHost, Table) {
  for (const char* ok : {"127.0.0.1", "127.0.0.2", "127.255.1.9", "::1", "[::1]", "localhost", "0:0:0:0:0:0:0:1",
                         "0000:0000:0000:0000:0000:0000:0000:0001"}) {
    EXPECT_TRUE(is_loopback_host(ok)) << ok;
  }
  for (const char* bad : {"0.0.0.0", "LOCALHOST", "[0::1]", "192.168.1.2", "::", "::ffff:127.0.0.1", "127.1",
                          "example.com", "128.0.0.1", "[127.0.0.1]"}) {
    EXPECT_FALSE(is_loopback_host(bad)) << bad;
  }
}

// A configuration that passes: the main bot with its provider and risk profile.
std::vector<FakeRow> valid_rows() {
  ostrel::test::write_text(
      config_dir() / "config.toml",
      "schema_version = 3\n[agents.ostrel]\n[risk_profiles.ostrel]\n[providers.models.minimax.ostrel]\n");
  return {
      {"agents list", 0, "ostrel"},
      {"config get agents.ostrel.channels --json", 0, envelope({"cli"})},
      {"config get agents.ostrel.risk_profile --json", 0, envelope("ostrel")},
      {"config get agents.ostrel.model_provider --json", 0, envelope("minimax.ostrel")},
      {"config get providers.models.minimax.ostrel.uri --json", 0, envelope("https://api.example/v1")},
      {"config get providers.models.minimax.ostrel.model --json", 0, envelope("m1")},
      {"config get providers.models.minimax.ostrel.api_key --json", 0, R"({"populated":true})"},
  };
}

std::vector<std::string> keys_of(const ConfigValidation& v) {
  std::vector<std::string> keys;
  for (const auto& p : v.problems) keys.push_back(p.key);
  return keys;
}

TEST(Validation, GatewayPortAndHostValues) {
  struct Case {
    std::string key;
    std::string answer;   // a config get envelope; empty = not configured
    std::string problem;  // empty = passes
  };
  auto port = [&](std::string now) { return "必须是 1..=65535 的整数，当前「" + now + "」。"; };
  auto host = [](std::string now) {
    return "网关只允许监听本机（127.0.0.1 / ::1），当前是「" + now + "」。改成 0.0.0.0 会把网关暴露到局域网。";
  };
  const std::vector<Case> cases = {
      {"gateway.port", "", ""},
      {"gateway.port", envelope(8080), ""},
      {"gateway.port", envelope("+8080"), ""},
      {"gateway.port", envelope(" 443 "), ""},
      {"gateway.port", envelope(0), port("0")},
      {"gateway.port", envelope(65536), port("65536")},
      {"gateway.port", envelope(80.0), port("80.0")},
      {"gateway.port", envelope(-1), port("-1")},
      {"gateway.port", envelope(nullptr), port("")},
      {"gateway.port", R"({"populated":true})", "port 不该是密钥字段（CLI schema 变了？）"},
      {"gateway.host", envelope("127.0.0.2"), ""},
      {"gateway.host", envelope("::1"), ""},
      {"gateway.host", envelope("[::1]"), ""},
      {"gateway.host", envelope("localhost"), ""},
      {"gateway.host", envelope(""), ""},
      {"gateway.host", envelope("0.0.0.0"), host("0.0.0.0")},
      {"gateway.host", envelope(" LOCALHOST "), host("LOCALHOST")},
      {"gateway.host", envelope("[0::1]"), host("[0::1]")},
      {"gateway.host", envelope("192.168.1.2"), host("192.168.1.2")},
  };
  for (const auto& c : cases) {
    auto rows = valid_rows();
    // How a secret shows inside a table is not relied on: only the key's own read tells,
    // which a gateway table without a usable answer leads to.
    if (c.answer.find("populated") != std::string::npos)
      rows.push_back({"config get gateway --json", 0, "no envelope"});
    if (!c.answer.empty()) rows.push_back({"config get " + c.key + " --json", 0, c.answer});
    auto verdict = validate_gateway_config(fake_table(rows));
    if (c.problem.empty()) {
      EXPECT_EQ(verdict.kind, ConfigValidation::Kind::Valid) << c.key << " " << c.answer;
      continue;
    }
    ASSERT_EQ(verdict.kind, ConfigValidation::Kind::Invalid) << c.key << " " << c.answer;
    ASSERT_EQ(verdict.problems.size(), 1u);
    EXPECT_EQ(verdict.problems[0].key, c.key);
    EXPECT_EQ(verdict.problems[0].message, c.problem);
  }
}

TEST(Validation, ChannelsProviderFieldsAndTheMainBot) {
  struct Case {
    std::string name;
    std::vector<FakeRow> changes;
    std::vector<std::pair<std::string, std::string>> problems;
  };
  const std::vector<Case> cases = {
      {"channels as an array text", {{"config get agents.ostrel.channels --json", 0, envelope("[\"cli\"]")}}, {}},
      {"channels as the plain word",
       {{"config get agents.ostrel.channels --json", 0, envelope("cli")}},
       {{"agents.ostrel.channels", "agent「ostrel」的 channels 缺少 cli，无法与主机器人通信。"}}},
      {"api key in plain",
       {{"config get providers.models.minimax.ostrel.api_key --json", 0, envelope("sk-plain")}},
       {{"providers.models.minimax.ostrel.api_key",
         "provider「minimax.ostrel」的 api_key 不是加密字段（CLI 可能把它当普通字符串回显了）。"}}},
      {"api key not set",
       {{"config get providers.models.minimax.ostrel.api_key --json", 0, R"({"populated":false})"}},
       {{"providers.models.minimax.ostrel.api_key", "provider「minimax.ostrel」未配置 API Key。"}}},
      {"uri with a blank and a capital scheme",
       {{"config get providers.models.minimax.ostrel.uri --json", 0, envelope(" HTTPS://x")}},
       {{"providers.models.minimax.ostrel.uri",
         "provider「minimax.ostrel」的 uri 必须以 http:// 或 https:// 开头，当前「 HTTPS://x」。"}}},
      {"model unset",
       {{"config get providers.models.minimax.ostrel.model --json", 0, envelope("<unset>")}},
       {{"providers.models.minimax.ostrel.model", "provider「minimax.ostrel」未配置 model。"}}},
      {"unknown provider reference",
       {{"config get agents.ostrel.model_provider --json", 0, envelope("openai.x")}},
       {{"agents.ostrel.model_provider",
         "agent「ostrel」的 model_provider「openai.x」不存在（已配置的 providers.models：minimax.ostrel）。"}}},
      {"empty risk profile",
       {{"config get agents.ostrel.risk_profile --json", 0, envelope(" ")}},
       {{"agents.ostrel.risk_profile", "agent「ostrel」的 risk_profile 为空。"}}},
  };
  for (const auto& c : cases) {
    auto rows = c.changes;
    for (auto& row : valid_rows()) rows.push_back(row);  // the fake answers the first matching row
    auto verdict = validate_gateway_config(fake_table(rows));
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& p : verdict.problems) found.emplace_back(p.key, p.message);
    EXPECT_EQ(found, c.problems) << c.name;
  }
}

TEST(Validation, AReadThatTimesOutInAReferenceFailsTheWholeCheck) {
  // The agents table itself hangs, or it gives no answer and the key's own read hangs.
  struct Case {
    std::string hang;
    std::vector<FakeRow> extra;
  };
  for (const Case& c : {Case{"config get agents --json", {}}, Case{"config get agents.ostrel.risk_profile --json",
                                                                   {{"config get agents --json", 0, "no envelope"}}}}) {
    auto rows = c.extra;
    for (auto& row : valid_rows()) rows.push_back(row);
    auto target = fake_table(rows);
    ::setenv("FAKE_HANG", c.hang.c_str(), 1);
    target.timeout = 300ms;
    auto verdict = validate_gateway_config(target);
    ::unsetenv("FAKE_HANG");
    ASSERT_EQ(verdict.kind, ConfigValidation::Kind::CheckFailed) << c.hang;
    EXPECT_EQ(verdict.code, "cli");
    EXPECT_THAT(verdict.message, HasSubstr("超过 0.3 秒无响应"));
  }
}

TEST(Validation, NothingConfiguredGivesTwoSortedProblems) {
  ostrel::test::write_text(config_dir() / "config.toml", "schema_version = 3\n");
  auto verdict = validate_gateway_config(fake_table({{"agents list", 0, ""}}));
  ASSERT_EQ(verdict.kind, ConfigValidation::Kind::Invalid);
  EXPECT_EQ(keys_of(verdict), (std::vector<std::string>{"agents", "providers.models"}));
  EXPECT_EQ(verdict.problems[0].message, "没有配置任何 agent（`agents.<别名>`）。可先运行配置生成（Z2-02 的基线）。");

  std::filesystem::remove(config_dir() / "config.toml");
  EXPECT_EQ(validate_gateway_config(fake_table({})).kind, ConfigValidation::Kind::CheckFailed);
}

// The main bot with a complete provider, written through the stand-in.
void write_main_bot(const CliTarget& target) {
  auto applied = apply_config_change(
      target, {
                  ConfigChange::set("agents.ostrel.channels", "[\"cli\"]"),
                  ConfigChange::set("agents.ostrel.risk_profile", "ostrel"),
                  ConfigChange::set("agents.ostrel.model_provider", "minimax.ostrel"),
                  ConfigChange::set("risk_profiles.ostrel.level", "full"),
                  ConfigChange::set("providers.models.minimax.ostrel.uri", "https://api.example/v1"),
                  ConfigChange::set("providers.models.minimax.ostrel.model", "abab"),
                  ConfigChange::set_secret("providers.models.minimax.ostrel.api_key", "sk-main-key"),
                  ConfigChange::set("gateway.port", "4123"),
                  ConfigChange::set("gateway.host", "127.0.0.1"),
              });
  ASSERT_TRUE(applied) << fmt_config_write_error(applied.error());
}

TEST(Validation, AgainstTheStandInAWorkerNeedsItsPeerGroupAndReferences) {
  auto target = standin_target();
  write_main_bot(target);
  EXPECT_EQ(validate_gateway_config(target).kind, ConfigValidation::Kind::Valid);

  ASSERT_TRUE(apply_config_change(target, {ConfigChange::set("agents.writer.channels", "[\"web\"]"),
                                           ConfigChange::set("agents.writer.risk_profile", "writer"),
                                           ConfigChange::set("agents.writer.model_provider", "minimax.ostrel")}));
  auto verdict = validate_gateway_config(target);
  ASSERT_EQ(verdict.kind, ConfigValidation::Kind::Invalid);
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& p : verdict.problems) found.emplace_back(p.key, p.message);
  EXPECT_EQ(found,
            (std::vector<std::pair<std::string, std::string>>{
                {"agents.writer.channels", "agent「writer」的 channels 缺少 cli，无法与主机器人通信。"},
                {"agents.writer.risk_profile",
                 "agent「writer」的 risk_profile「writer」不存在（已配置的 risk_profiles：ostrel）。"},
                {"peer_groups.hub_writer.agents", "peer group「hub_writer」的成员未包含 writer。"},
                {"peer_groups.hub_writer.agents", "peer group「hub_writer」的成员未包含主机器人 ostrel。"},
                {"peer_groups.hub_writer.channel", "缺少 peer_groups.hub_writer，该机器人与主机器人的通信无法建立。"},
            }));

  ASSERT_TRUE(ensure_agent_peer_links(target));
  ASSERT_TRUE(config_set(target, "risk_profiles.writer.level", "full"));
  EXPECT_EQ(validate_gateway_config(target).kind, ConfigValidation::Kind::Valid);
}

TEST(Validation, ReadsEachTableOnceWhateverTheNumberOfAgents) {
  auto target = standin_target();
  write_main_bot(target);
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::set("agents.writer.channels", "[\"cli\"]"),
                                           ConfigChange::set("agents.reader.channels", "[\"cli\"]")}));
  ASSERT_TRUE(ensure_agent_peer_links(target));
  const auto record = ostrel::test::test_root() / "runs.jsonl";
  ::setenv("BRINDLEX_STANDIN_RECORD", record.c_str(), 1);
  auto verdict = validate_gateway_config(target);
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  EXPECT_EQ(keys_of(verdict), (std::vector<std::string>{"agents.reader.model_provider", "agents.reader.risk_profile",
                                                        "agents.writer.model_provider", "agents.writer.risk_profile"}));
  // The table reads run side by side with the agent list: their order is not fixed.
  EXPECT_THAT(ostrel::test::recorded_cli_runs(record),
              ::testing::UnorderedElementsAreArray(std::vector<std::string>{
                  "agents list", "config get agents --json", "config get peer_groups --json",
                  "config get providers.models --json", "config get providers.models.minimax.ostrel.api_key --json",
                  "config get gateway --json"}));
}

TEST(PeerLinks, AWorkerGetsItsFourKeysInOrderAndASecondRunWritesNothing) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("agents.ostrel"), ConfigChange::init("agents.writer")}));
  auto written = ensure_agent_peer_links(target);
  ASSERT_TRUE(written) << fmt_config_edit_error(written.error());
  EXPECT_EQ(*written, (std::vector<std::string>{"agents.ostrel.channels", "risk_profiles.ostrel.auto_approve",
                                                "agents.writer.channels", "risk_profiles.writer.auto_approve",
                                                "peer_groups.hub_writer.channel", "peer_groups.hub_writer.agents"}));
  EXPECT_EQ(config_get_string_list(target, "peer_groups.hub_writer.agents"),
            (std::vector<std::string>{"ostrel", "writer"}));
  EXPECT_EQ(config_get_string_list(target, "risk_profiles.writer.auto_approve"),
            (std::vector<std::string>{"send_message_to_peer"}));
  EXPECT_EQ(config_get_populated(target, "peer_groups.hub_writer.channel"), "cli");
  EXPECT_FALSE(config_get_populated(target, "peer_groups.hub_ostrel.channel"));

  auto again = ensure_agent_peer_links(target);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(PeerLinks, ExistingElementsAreKeptAndTheMissingOnesAppended) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::set("agents.writer.channels", "[\"web\"]"),
                                           ConfigChange::set("peer_groups.hub_writer.agents", "[\"writer\"]"),
                                           ConfigChange::set("peer_groups.hub_writer.channel", " cli ")}));
  ASSERT_TRUE(ensure_agent_peer_links(target));
  EXPECT_EQ(config_get_string_list(target, "agents.writer.channels"), (std::vector<std::string>{"web", "cli"}));
  EXPECT_EQ(config_get_string_list(target, "peer_groups.hub_writer.agents"),
            (std::vector<std::string>{"writer", "ostrel"}));
  EXPECT_EQ(config_get_populated(target, "peer_groups.hub_writer.channel"), "cli");
}

TEST(PeerLinks, TheFirstFailedWriteStopsAndEarlierKeysStay) {
  auto target = standin_target();
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("agents.alpha"), ConfigChange::init("agents.writer")}));
  set_scenario({{"cli.fail-key", "agents.writer.channels"}});
  auto written = ensure_agent_peer_links(target);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ConfigEditError::Kind::Cli);
  EXPECT_THAT(written.error().text, HasSubstr("agents.writer.channels"));
  EXPECT_EQ(config_get_string_list(target, "agents.alpha.channels"), (std::vector<std::string>{"cli"}));
  EXPECT_EQ(config_get_populated(target, "peer_groups.hub_alpha.channel"), "cli");
  EXPECT_TRUE(config_get_string_list(target, "risk_profiles.writer.auto_approve").empty());
}

TEST(ProviderExists, TheModelValueDecides) {
  auto target = standin_target();
  ASSERT_TRUE(config_set(target, "providers.models.minimax.ostrel.model", "abab"));
  ASSERT_TRUE(apply_config_change(target, {ConfigChange::init("providers.models.openai.empty")}));
  EXPECT_TRUE(provider_exists(target, "minimax.ostrel"));
  EXPECT_FALSE(provider_exists(target, "openai.empty"));
  EXPECT_FALSE(provider_exists(target, "minimax.none"));
  EXPECT_FALSE(provider_exists(target, "Minimax.ostrel"));
  EXPECT_EQ(config_get_populated(target, "providers.models.minimax.ostrel"), "{\"model\":\"abab\"}");
}

}  // namespace
