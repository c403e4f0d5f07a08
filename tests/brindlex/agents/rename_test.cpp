#include "brindlex/agents/rename.h"

#include "brindlex/agents/create.h"
#include "brindlex/config/alias.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/supervision_fixture.h"
#include "core/json.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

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
using ostrel::test::write_valid_config;
using ::testing::ElementsAre;

void write_sessions_db(const std::vector<std::string>& aliases) {
  const fs::path db = daemon_config_dir() / "data" / "sessions" / "sessions.db";
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_exec(h, "create table if not exists session_metadata(session_id text primary key, agent_alias text)", nullptr,
               nullptr, nullptr);
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    std::string sql = "insert into session_metadata values('s" + std::to_string(i) + "','" + aliases[i] + "')";
    sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(h);
}

// A daemon that counts as running until stopped; the restart answers as scripted.
struct FakeDaemon {
  bool running = true;
  int stops = 0, restarts = 0;
  std::optional<std::string> restart_error;
  DaemonControl control() {
    DaemonControl d;
    d.port = [this] { return running ? std::uint16_t(4242) : std::uint16_t(0); };
    d.token = [] { return std::optional<std::string>(); };
    d.stop = [this]() -> std::expected<void, std::string> {
      ++stops;
      running = false;
      return {};
    };
    d.restart = [this]() -> std::expected<void, std::string> {
      ++restarts;
      if (restart_error) return std::unexpected(*restart_error);
      running = true;
      return {};
    };
    return d;
  }
};

class RenameTest : public ostrel::test::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    ASSERT_TRUE(create_agent(ostrel::test::standin_target(), "writer", std::nullopt, true));
  }
};

TEST_F(RenameTest, RefusalsBeforeAnythingIsTouched) {
  FakeDaemon daemon;
  auto code = [&](std::string_view a, std::string_view b) {
    auto r = rename_agent(ostrel::test::standin_target(), a, b, daemon.control());
    return r ? std::string("ok")
             : std::string(config_edit_error_code(r.error().kind)) + " " + fmt_config_edit_error(r.error());
  };
  EXPECT_EQ(code("writer", "writer"), "cli 新旧别名相同");
  EXPECT_EQ(code("writer", "ostrel"), "alias-exists 别名「ostrel」已经存在");
  EXPECT_EQ(code("nobody", "editor"), "not-found 没有别名「nobody」的 agent");
  EXPECT_EQ(code("writer", "Bad"),
            std::string("alias-invalid ") + fmt_config_edit_error(validate_alias("Bad").error()));
  EXPECT_EQ(daemon.stops, 0);
}

TEST_F(RenameTest, AStoppedDaemonIsLeftAloneAndSessionsAreCountedInTheDatabase) {
  write_sessions_db({"editor", "editor", "ostrel"});
  FakeDaemon daemon;
  daemon.running = false;
  auto outcome = rename_agent(ostrel::test::standin_target(), "writer", "editor", daemon.control());
  ASSERT_TRUE(outcome) << fmt_config_edit_error(outcome.error());
  EXPECT_EQ(daemon.stops + daemon.restarts, 0);
  EXPECT_EQ(outcome->verified_via, "db");
  EXPECT_EQ(outcome->sessions_repointed, 2u);
  EXPECT_TRUE(outcome->warnings.empty());
  EXPECT_EQ(ostrel::test::standin_value("peer_groups.hub_editor.agents"), Json({"ostrel", "editor"}));
  EXPECT_EQ(ostrel::test::standin_value("peer_groups.hub_writer.agents"), Json::array());
  auto agents = cli_agents_list(ostrel::test::standin_target());
  ASSERT_TRUE(agents);
  EXPECT_THAT(*agents, ElementsAre("editor", "ostrel"));
  // The alias is a bound value, never SQL text.
  EXPECT_EQ(count_sessions_in_db(daemon_config_dir(), "x' or '1'='1"), 0u);
}

TEST_F(RenameTest, AFailedRenameRestoresTheFileAndRestartsTheDaemon) {
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  for (const std::string mode : {"fail", "complain"}) {
    set_standin_scenario(Json{{"cli.agents-rename", mode}});
    FakeDaemon daemon;
    auto outcome = rename_agent(ostrel::test::standin_target(), "writer", "editor", daemon.control());
    ASSERT_FALSE(outcome) << mode;
    EXPECT_EQ(read_text(daemon_config_dir() / "config.toml"), before) << mode;
    EXPECT_EQ(daemon.stops, 1) << mode;
    EXPECT_EQ(daemon.restarts, 1) << mode;
    EXPECT_TRUE(daemon.running) << mode;
  }
}

TEST_F(RenameTest, ARestartFailureIsAWarningOfASuccessfulRename) {
  FakeDaemon daemon;
  daemon.restart_error = "端口被占用";
  auto outcome = rename_agent(ostrel::test::standin_target(), "writer", "editor", daemon.control());
  ASSERT_TRUE(outcome) << fmt_config_edit_error(outcome.error());
  EXPECT_EQ(outcome->warnings.back(), "gateway_restart_failed:端口被占用");
  EXPECT_EQ(outcome->sessions_repointed, std::nullopt);
  EXPECT_EQ(
      ostrel::core::to_compact(rename_outcome_json(*outcome)),
      R"({"alias":"writer","newAlias":"editor","sessionsRepointed":null,"verifiedVia":"none","warnings":["gateway_restart_failed:端口被占用"]})");
}

}  // namespace
