#include "brindlex/agents/create.h"

#include "brindlex/agents/agents.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/supervision_fixture.h"
#include "core/json.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::core::Json;
using ostrel::test::daemon_config_dir;
using ostrel::test::read_text;
using ostrel::test::set_standin_scenario;
using ostrel::test::standin_daemon;
using ostrel::test::write_text;
using ostrel::test::write_valid_config;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Reduces the recorded steps to their labels in the order they were recorded, so tests can match
// on names and position.
std::vector<std::string> labels(const CreatedAgent& a) {
  std::vector<std::string> out;
  for (const auto& s : a.steps) out.push_back(s.label);
  return out;
}

class CreateTest : public ostrel::test::SupervisionTest {};

// Detection follows the TOML meaning, not the spelling: a header, an indented header with a
// trailing comment, an inline table and a quoted key all count. A commented line, a string value,
// a longer name such as "ostrel-browser-2" and an unclosed header do not.
TEST(BrowserBundle, TheTableCountsHoweverItIsWritten) {
  const fs::path dir = ostrel::test::test_root() / "cfg";
  struct Case {
    const char* text;
    bool present;
  } cases[] = {
      {"[mcp_bundles.ostrel-browser]\ncommand = \"x\"\n", true},
      {"  [mcp_bundles.ostrel-browser]  # ours\n", true},
      {"[mcp_bundles]\nostrel-browser = { command = \"x\" }\n", true},
      {"[mcp_bundles.\"ostrel-browser\"]\n", true},
      {"# [mcp_bundles.ostrel-browser]\n", false},
      {"[mcp_bundles]\nostrel-browser = \"off\"\n", false},
      {"[mcp_bundles.ostrel-browser-2]\n", false},
      {"[mcp_bundles.ostrel-browser\n", false},
  };
  for (const auto& c : cases) {
    write_text(dir / "config.toml", c.text);
    EXPECT_EQ(config_has_browser_bundle(dir), c.present) << c.text;
  }
  // A missing file is an ordinary "no", just like a file that does not parse.
  fs::remove(dir / "config.toml");
  EXPECT_FALSE(config_has_browser_bundle(dir));
}

TEST_F(CreateTest, AWorkerGetsItsProfilesPeerGroupWorkspaceAndTheDefaultProvider) {
  write_valid_config();
  // The daemon leaves the workspace empty, so the skeleton's AGENTS.md is the worker text.
  set_standin_scenario(Json{{"cli.stock-persona", "off"}});
  auto created = create_agent(ostrel::test::standin_target(), "writer", std::nullopt, true);
  ASSERT_TRUE(created) << fmt_config_edit_error(created.error());
  EXPECT_THAT(labels(*created), Contains("set model_provider"));
  EXPECT_THAT(labels(*created), Not(Contains("set mcp_bundles")));
  // Validation has to be the last step, since it can only vouch for values that were set before
  // it.
  EXPECT_EQ(labels(*created).back(), "validate");
  EXPECT_EQ(ostrel::test::standin_value("agents.writer.model_provider"), "minimax.ostrel");
  EXPECT_EQ(ostrel::test::standin_value("agents.writer.risk_profile"), "writer");
  EXPECT_EQ(ostrel::test::standin_value("risk_profiles.writer.level"), "full");
  // The group is named after the new agent with the prefix "hub_" and joins it with "ostrel", so
  // the two are peers from the start.
  EXPECT_EQ(ostrel::test::standin_value("peer_groups.hub_writer.agents"), Json({"ostrel", "writer"}));
  const fs::path ws = daemon_config_dir() / "agents" / "writer" / "workspace";
  // The heading doubles as the name line: the identity parser accepts "# Name: " as a marker, so
  // the file already gives the agent the display name "writer".
  EXPECT_EQ(read_text(ws / "IDENTITY.md"),
            "# Name: writer\n\n这是 writer 的身份文件。写在这里的内容会随每次对话注入。\n");
  EXPECT_TRUE(read_text(ws / "AGENTS.md").starts_with("# AGENTS.md（工人）"));
  EXPECT_TRUE(fs::exists(ws / "MEMORY.md"));

  // Creating the same alias again is an error with its own kind, so callers can tell a duplicate
  // from other failures.
  auto twice = create_agent(ostrel::test::standin_target(), "writer", std::nullopt, true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ConfigEditError::Kind::AliasExists);

  std::vector<std::string> changed;
  // Collecting the list calls this hook with the aliases before it returns, so changed is already
  // filled when it is checked below.
  install_agents_changed_hook([&](const std::vector<std::string>& aliases) { changed = aliases; });
  auto list = collect_agent_summaries(ostrel::test::standin_target());
  // The hook refers to a local variable, so it is removed before the next ASSERT, which could
  // leave the test early and let the hook outlive that variable.
  install_agents_changed_hook({});
  ASSERT_TRUE(list);
  EXPECT_THAT(changed, ::testing::ElementsAre("ostrel", "writer"));
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(1).alias, "writer");
  // The model is not stored on the agent; it is looked up through the provider ref that was set at
  // creation.
  EXPECT_EQ(list->at(1).model, "m1");
}

TEST_F(CreateTest, AliasChecksComeFirst) {
  // The limit comes from the derived group name: 60 characters plus the 4 of "hub_" make 64, so 61
  // characters would give 65.
  auto too_long = create_agent(ostrel::test::standin_target(), std::string(61, 'a'), std::nullopt, true);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(fmt_config_edit_error(too_long.error()), "名称过长：别名最多 60 个字符（加上组前缀 hub_ 后不能超过 64）");
  auto reserved = create_agent(ostrel::test::standin_target(), "system", std::nullopt, true);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, ConfigEditError::Kind::AliasReserved);
}

TEST_F(CreateTest, AFailingMiddleStageRestoresTheConfigurationByteForByte) {
  write_valid_config();
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  // One key belongs to the agent and the other to its peer group, so the undo is checked at two
  // depths. The second pass can reuse "writer" only because the first one put the file back.
  for (const std::string key : {"agents.writer.channels", "peer_groups.hub_writer.agents"}) {
    set_standin_scenario(Json{{"cli.fail-key", key}});
    auto created = create_agent(ostrel::test::standin_target(), "writer", std::nullopt, true);
    ASSERT_FALSE(created) << key;
    EXPECT_THAT(fmt_config_edit_error(created.error()), HasSubstr(key));
    EXPECT_EQ(read_text(daemon_config_dir() / "config.toml"), before) << key;
    // The identity file must be absent as well; a leftover would make a later agent of that alias
    // inherit it.
    EXPECT_FALSE(fs::exists(agent_identity_path(daemon_config_dir(), "writer"))) << key;
  }
}

TEST_F(CreateTest, ModelAssignmentChecksTheAgentAndTheProvider) {
  write_valid_config();
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  // Joins the error code and the message into one string, so each expectation below pins both, and
  // success reads "ok".
  auto code = [](const std::expected<void, ConfigEditError>& r) {
    return r ? std::string("ok")
             : std::string(config_edit_error_code(r.error().kind)) + " " + fmt_config_edit_error(r.error());
  };
  // A ref made only of spaces counts as empty.
  EXPECT_EQ(code(agents_set_model(ostrel::test::standin_target(), "ostrel", "  ")), "cli provider ref 不能为空");
  EXPECT_EQ(code(agents_set_model(ostrel::test::standin_target(), "nobody", "openai.x")),
            "not-found 没有别名「nobody」的 agent");
  EXPECT_EQ(code(agents_set_model(ostrel::test::standin_target(), "ostrel", "openai.none")),
            "provider-not-found 没有提供方「openai.none」");
  // Compared once after the three refusals, so a write by any of them would show.
  EXPECT_EQ(read_text(daemon_config_dir() / "config.toml"), before);
  // The part of the ref after "providers.models." names the table, so adding
  // [providers.models.openai.other] is enough for "openai.other" to be accepted.
  write_text(daemon_config_dir() / "config.toml", before + "\n[providers.models.openai.other]\nmodel = \"o\"\n");
  EXPECT_EQ(code(agents_set_model(ostrel::test::standin_target(), "ostrel", "openai.other")), "ok");
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "openai.other");
}

}  // namespace
