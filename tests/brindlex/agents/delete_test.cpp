#include "brindlex/agents/delete.h"

#include "brindlex/agents/create.h"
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
using ostrel::test::write_valid_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The lambdas handed out by control() capture this object, so it must outlive the delete_agent
// call that uses them. They share the running flag: after a stop the port reads 0, which stands
// for a stopped daemon, until a restart sets the flag again.
struct FakeDaemon {
  bool running = true;
  int stops = 0, restarts = 0;
  DaemonControl control() {
    DaemonControl d;
    // Running with a port nobody listens on: the session list fails fast.
    d.port = [this] { return running ? std::uint16_t(1) : std::uint16_t(0); };
    d.token = [] { return std::optional<std::string>("bq_test"); };
    d.stop = [this]() -> std::expected<void, std::string> {
      ++stops;
      running = false;
      return {};
    };
    d.restart = [this]() -> std::expected<void, std::string> {
      ++restarts;
      running = true;
      return {};
    };
    return d;
  }
};

class DeleteTest : public ostrel::test::SupervisionTest {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first, because the configuration and the commands below depend
    // on the environment it prepares.
    SupervisionTest::SetUp();
    write_valid_config();
    ASSERT_TRUE(create_agent(ostrel::test::standin_target(), "writer", std::nullopt, true));
    ASSERT_TRUE(config_set(ostrel::test::standin_target(), "peer_groups.team.channel", "cli"));
    // "writer" is listed twice on purpose: detaching has to remove every occurrence, leaving just
    // "ostrel", and not stop at the first match.
    ASSERT_TRUE(
        config_set(ostrel::test::standin_target(), "peer_groups.team.agents", R"(["ostrel","writer","writer"])"));
  }
};

TEST_F(DeleteTest, AStoppedDaemonsAgentIsDetachedDeletedAndItsFolderRemoved) {
  FakeDaemon daemon;
  daemon.running = false;
  auto outcome = delete_agent(ostrel::test::standin_target(), "writer", false, false, daemon.control());
  ASSERT_TRUE(outcome) << fmt_config_edit_error(outcome.error());
  // A daemon that was not running is neither stopped nor started, so a deletion does not bring up
  // something the user had switched off.
  EXPECT_EQ(daemon.stops + daemon.restarts, 0);
  EXPECT_FALSE(outcome->gateway_restarted);
  auto agents = cli_agents_list(ostrel::test::standin_target());
  ASSERT_TRUE(agents);
  EXPECT_THAT(*agents, ElementsAre("ostrel"));
  EXPECT_EQ(ostrel::test::standin_value("peer_groups.team.agents"), Json({"ostrel"}));
  // The group made for this agent at creation held "ostrel" and "writer". It is emptied
  // completely, unlike the team group above, which keeps its other member.
  EXPECT_EQ(ostrel::test::standin_value("peer_groups.hub_writer.agents"), Json::array());
  EXPECT_FALSE(outcome->risk_profile_kept);
  EXPECT_FALSE(fs::exists(daemon_config_dir() / "agents" / "writer"));
  // The folder is moved, not destroyed: it is gone from its old place, and the outcome tells where
  // it can still be found.
  ASSERT_TRUE(outcome->quarantined_at);
  EXPECT_TRUE(fs::exists(*outcome->quarantined_at));
  // The first 40 characters reach just into the third key, which pins the order of the leading
  // keys and the zero count without depending on the rest.
  EXPECT_EQ(ostrel::core::to_compact(agent_delete_result_json("writer", *outcome)).substr(0, 40),
            R"({"alias":"writer","sessionsDeleted":0,"r)");
}

TEST_F(DeleteTest, TheLastAgentIsRefusedWithNothingChanged) {
  FakeDaemon daemon;
  daemon.running = false;
  // Removing "writer" first leaves "ostrel" as the only agent. The copy of the configuration is
  // taken after this step, so it is compared with the state that the refusal met.
  ASSERT_TRUE(delete_agent(ostrel::test::standin_target(), "writer", false, true, daemon.control()));
  // The folder is created here so that the check below can notice a removal.
  fs::create_directories(daemon_config_dir() / "agents" / "ostrel" / "workspace");
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  auto last = delete_agent(ostrel::test::standin_target(), "ostrel", false, true, daemon.control());
  ASSERT_FALSE(last);
  EXPECT_THAT(fmt_config_edit_error(last.error()), HasSubstr("未做任何改动"));
  EXPECT_EQ(read_text(daemon_config_dir() / "config.toml"), before);
  EXPECT_TRUE(fs::exists(daemon_config_dir() / "agents" / "ostrel"));
  auto agents = cli_agents_list(ostrel::test::standin_target());
  ASSERT_TRUE(agents);
  EXPECT_THAT(*agents, ElementsAre("ostrel"));
}

TEST_F(DeleteTest, ChecksComeBeforeTheDaemonIsStopped) {
  FakeDaemon daemon;
  // The daemon counts as running here, so a stop would be recorded; an unknown alias and a
  // reserved one are both turned away before that point.
  auto missing = delete_agent(ostrel::test::standin_target(), "nobody", false, false, daemon.control());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ConfigEditError::Kind::NotFound);
  auto reserved = delete_agent(ostrel::test::standin_target(), "system", false, false, daemon.control());
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, ConfigEditError::Kind::AliasReserved);
  EXPECT_EQ(daemon.stops, 0);
}

TEST_F(DeleteTest, AFailingDaemonDeleteRestoresTheFileAndRestartsTheDaemon) {
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  // Two ways for the daemon's delete to fail. Each pass takes a fresh FakeDaemon, so its counters
  // start at zero, and the second pass can target "writer" again because the first restored it.
  for (const std::string mode : {"fail", "lifecycle"}) {
    set_standin_scenario(Json{{"cli.agents-delete", mode}});
    FakeDaemon daemon;
    auto outcome = delete_agent(ostrel::test::standin_target(), "writer", true, false, daemon.control());
    ASSERT_FALSE(outcome) << mode;
    // The saved text includes the peer groups, so an equal file also proves that the detaching was
    // undone.
    EXPECT_EQ(read_text(daemon_config_dir() / "config.toml"), before) << mode;
    EXPECT_EQ(daemon.stops, 1) << mode;
    // The restart has to happen on the error path too, otherwise a failed deletion would leave the
    // user without a daemon.
    EXPECT_EQ(daemon.restarts, 1) << mode;
    EXPECT_TRUE(fs::exists(daemon_config_dir() / "agents" / "writer")) << mode;
  }
}

TEST_F(DeleteTest, ARunningDaemonIsRestartedAndTheWorkspaceKept) {
  FakeDaemon daemon;
  auto outcome = delete_agent(ostrel::test::standin_target(), "writer", true, true, daemon.control());
  ASSERT_TRUE(outcome) << fmt_config_edit_error(outcome.error());
  EXPECT_EQ(daemon.stops, 1);
  EXPECT_EQ(daemon.restarts, 1);
  EXPECT_TRUE(outcome->gateway_restarted);
  EXPECT_TRUE(outcome->workspace_kept);
  EXPECT_EQ(outcome->quarantined_at, std::nullopt);
  EXPECT_TRUE(fs::exists(daemon_config_dir() / "agents" / "writer" / "workspace" / "IDENTITY.md"));
  // Nothing listens on the fake's port, so the agent's sessions cannot be purged. That is reported
  // as a warning, and the deletion still succeeds.
  ASSERT_FALSE(outcome->warnings.empty());
  EXPECT_TRUE(outcome->warnings.front().starts_with("sessions_unpurged:"));
}

}  // namespace
