#include "brindlex/agents/agents.h"

#include "brindlex/daemon_fixture.h"
#include "core/json.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
using ostrel::core::Json;
using ostrel::test::config_dir;
using ostrel::test::envelope;
using ostrel::test::fake_table;
using ostrel::test::FakeRow;
using ostrel::test::standin_target;

// Folds both outcomes into one string, so a failed read shows its error text in the assertion's
// diff instead of ending in a bare "false".
std::string summaries_text(const std::expected<std::vector<AgentSummary>, ConfigEditError>& list) {
  if (!list) return "error: " + list.error().text;
  return agent_summaries_json(*list).dump();
}

// The daemon command lines the stand-in ran while `work` ran, without --config-dir.
template <typename F>
std::vector<std::string> cli_runs(F work) {
  // The record path is exported only around the call to work, so commands run before or after it
  // do not reach the list that comes back.
  const auto record = ostrel::test::test_root() / "runs.jsonl";
  ::setenv("BRINDLEX_STANDIN_RECORD", record.c_str(), 1);
  work();
  ::unsetenv("BRINDLEX_STANDIN_RECORD");
  return ostrel::test::recorded_cli_runs(record);
}

// Providers and enabled flags of every shape: set, blank, of another type, missing
// (the daemon runs such an agent, so it is listed as enabled), malformed. Names come from the agents' IDENTITY.md, never from the configuration.
const std::string kAgents =
    "schema_version = 3\n\n"
    "[agents.alpha]\nname = \"Config Name\"\nmodel_provider = \"openai.p1\"\nenabled = true\n\n"
    "[agents.bravo]\nmodel_provider = \"  \"\nenabled = \"  true \"\n\n"
    "[agents.charlie]\nmodel_provider = \"not a ref\"\nenabled = \"True\"\n\n"
    "[agents.delta]\nmodel_provider = \"openai.gone\"\nenabled = false\n\n"
    "[agents.echo]\nmodel_provider = \"openai.p2\"\n\n"
    "[agents.foxtrot]\nmodel_provider = \".p1\"\n\n"
    "[providers.models.openai.p1]\nuri = \"https://a.example/v1\"\nmodel = \"model-one\"\n\n"
    "[providers.models.openai.p2]\nmodel = 7\n";

// A blank provider (bravo) becomes null, while one that is malformed or points nowhere (charlie,
// delta, foxtrot) is kept as text with a null model. The string "  true " counts as enabled after
// trimming, but "True" does not, because case matters. Echo's numeric model 7 comes out as the
// string "7".
const std::string kExpected =
    R"([{"id":"alpha","alias":"alpha","name":"Alpha","model":"model-one","providerRef":"openai.p1","online":true,"running":true,"enabled":true},)"
    R"({"id":"bravo","alias":"bravo","name":"","model":null,"providerRef":null,"online":false,"running":false,"enabled":true},)"
    R"({"id":"charlie","alias":"charlie","name":"charlie","model":null,"providerRef":"not a ref","online":false,"running":false,"enabled":false},)"
    R"({"id":"delta","alias":"delta","name":"delta","model":null,"providerRef":"openai.gone","online":false,"running":false,"enabled":false},)"
    R"({"id":"echo","alias":"echo","name":"echo","model":"7","providerRef":"openai.p2","online":true,"running":false,"enabled":true},)"
    R"({"id":"foxtrot","alias":"foxtrot","name":"foxtrot","model":null,"providerRef":".p1","online":false,"running":false,"enabled":true}])";

// Agents without a call to this helper, echo and foxtrot in the test below, have no identity file
// and are listed under their alias.
void write_identity(const std::string& alias, const std::string& text) {
  ostrel::test::write_text(config_dir() / "agents" / alias / "workspace" / "IDENTITY.md", text);
}

TEST(AgentsList, EveryValueShapeFromOneReadPerTable) {
  ostrel::test::write_text(config_dir() / "config.toml", kAgents);
  // The first name line wins: the bold marks, the indent and the carriage return are dropped,
  // giving "Alpha", and "Later" is ignored.
  write_identity("alpha", "# Identity\r\n  - **Name:** Alpha\r\n- Name: Later\r\n");
  // A name line that is present but empty gives the name "", not the alias. The alias is used when
  // there is no such line (charlie) or when the file is not valid UTF-8 (delta).
  write_identity("bravo", "- Name:\n");
  write_identity("charlie", "no name line here\n");
  write_identity("delta", std::string("- Name: \xff\xfe\n"));
  LiveSessions live;
  // Online pairs an alias with its session id, and running holds session ids. Echo is therefore
  // online but not running, since "s-echo" is not in the running set, and "s-other" belongs to no
  // listed agent and changes nothing.
  live.online = {{"alpha", "s-alpha"}, {"echo", "s-echo"}};
  live.running = {"s-alpha", "s-other"};
  std::expected<std::vector<AgentSummary>, ConfigEditError> list;
  auto runs = cli_runs([&] { list = collect_agent_summaries(standin_target(), live); });
  EXPECT_EQ(summaries_text(list), kExpected);
  // Six agents cost three commands: the alias list and one read for each of the two tables. A read
  // per agent or per provider would show up here as extra entries.
  EXPECT_EQ(runs, (std::vector<std::string>{"agents list", "config get agents --json",
                                            "config get providers.models --json"}));
}

// The same list must come out whether the tables are answered or have to be pieced together from
// single keys.
TEST(AgentsList, ATableTheDaemonDoesNotAnswerIsReadKeyByKey) {
  // The rows of a daemon answering key by key; the table rows are derived from them.
  std::vector<FakeRow> keys = {
      {"agents list", 0, "alpha\\nbravo"},
      {"config get agents.alpha.name --json", 0, envelope("Alpha")},
      {"config get agents.alpha.model_provider --json", 0, envelope("openai.p1")},
      {"config get agents.bravo.model_provider --json", 0, envelope(3)},
      {"config get providers.models.openai.p1.model --json", 0, envelope("model-one")},
  };
  // The configured name "Alpha" is ignored, because no identity file supplies one. Bravo's
  // provider is the number 3, which is shown as "3" and leads to no model. Neither agent has an
  // enabled key, so both count as enabled.
  const std::string expected =
      R"([{"id":"alpha","alias":"alpha","name":"alpha","model":"model-one","providerRef":"openai.p1","online":false,"running":false,"enabled":true},)"
      R"({"id":"bravo","alias":"bravo","name":"bravo","model":null,"providerRef":"3","online":false,"running":false,"enabled":true}])";
  struct Case {
    std::string name;
    std::vector<FakeRow> table_rows;  // answers for the tables, ahead of the derived ones
  };
  // The first case adds no rows, so the derived tables answer. The others spoil one or both tables
  // with text that is no envelope, an error line, a marker object, or a plain string where a table
  // is expected.
  for (const Case& c : {Case{"tables answered", {}},
                        Case{"no envelope",
                             {{"config get agents --json", 0, "nothing here"},
                              {"config get providers.models --json", 0, "nothing here"}}},
                        Case{"a complaint", {{"config get agents --json", 0, "Error: tables are not readable"}}},
                        Case{"a secret marker", {{"config get agents --json", 0, R"({"populated":true})"}}},
                        Case{"a plain value", {{"config get providers.models --json", 0, envelope("x")}}}}) {
    std::vector<FakeRow> rows = c.table_rows;
    rows.insert(rows.end(), keys.begin(), keys.end());
    EXPECT_EQ(summaries_text(collect_agent_summaries(fake_table(rows))), expected) << c.name;
  }
}

TEST(AgentsList, AHangingTableGivesWhatFailedReadsGive) {
  ostrel::test::write_text(config_dir() / "config.toml", "schema_version = 3\n[agents.alpha]\n");
  // The flag is answered per key, so a per-key read that meets the time-out on a busy
  // machine gives what the answer gives.
  auto target = fake_table({{"agents list", 0, "alpha"},
                            {"config get agents.alpha.name --json", 0, envelope("Alpha")},
                            {"config get agents.alpha.enabled --json", 0, envelope(false)}});
  ::setenv("FAKE_HANG", "config get agents --json", 1);
  // The hanging command would otherwise hold the test up; after 300 ms the table read is given up
  // and the single keys are tried.
  target.timeout = std::chrono::milliseconds(300);
  auto list = collect_agent_summaries(target);
  ::unsetenv("FAKE_HANG");
  // The provider has no answer, so provider and model are both null, but the agent still appears:
  // a failed value read does not drop a row or fail the list.
  EXPECT_EQ(
      summaries_text(list),
      R"([{"id":"alpha","alias":"alpha","name":"alpha","model":null,"providerRef":null,"online":false,"running":false,"enabled":false}])");
}

}  // namespace
