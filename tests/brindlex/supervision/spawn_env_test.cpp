// What the daemon is started with: its arguments, its environment, the port
// written into its configuration, and the rotation of its log.
#include "brindlex/supervision/port.h"
#include "brindlex/supervision_fixture.h"

#include <gmock/gmock.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using ::testing::Contains;
using ::testing::Not;
using ::testing::Pair;

std::vector<std::pair<std::string, std::string>> env_of(const bx::SpawnSettings& s) {
  return bx::daemon_environment(s);
}

// Sample values shared by the argument and environment tests, which only compute from them and
// start nothing, so the executable need not exist. The agent stays unset until a test sets it.
bx::SpawnSettings settings() {
  bx::SpawnSettings s;
  s.executable = "/opt/brindlex";
  s.config_dir = daemon_config_dir();
  s.data_root = app_dir();
  s.port = 4321;
  return s;
}

TEST(DaemonCommandLine, ExactArguments) {
  // Order matters as well as content, because the vectors are compared element by element. The
  // numeric port 4321 becomes the text "4321", and the executable is not part of the list.
  EXPECT_EQ(bx::daemon_arguments(settings()),
            (std::vector<std::string>{"daemon", "--config-dir", daemon_config_dir().string(), "-p", "4321", "--host",
                                      "127.0.0.1", "--log-level", "warn"}));
}

TEST(DaemonEnvironment, OnlyTheDesktopBasicsAndTheNamedVariables) {
  ::setenv("OSTRELAI_MONITOR_LLM_KEY", "sk-secret-of-ours", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("HTTPS_PROXY", "http://proxy:3128", 1);
  // The environment is built while the key is still set in the test process. Were it unset
  // earlier, the check that it is not passed on would prove nothing.
  auto env = env_of(settings());
  ::unsetenv("OSTRELAI_MONITOR_LLM_KEY");
  EXPECT_THAT(env, Not(Contains(Pair("OSTRELAI_MONITOR_LLM_KEY", ::testing::_))));
  EXPECT_THAT(env, Contains(Pair("LC_TIME", "C")));
  EXPECT_THAT(env, Contains(Pair("HTTPS_PROXY", "http://proxy:3128")));
  EXPECT_THAT(env, Contains(Pair("HOME", test_home().string())));
  EXPECT_THAT(env, Contains(Pair("PATH", ::testing::_)));
  EXPECT_THAT(env, Contains(Pair("XDG_DATA_HOME", ::testing::_)));
  EXPECT_THAT(env, Contains(Pair("BRINDLEX_CONFIG_DIR", daemon_config_dir().string())));
  // Without an agent the variable must be absent altogether, not present with an empty value.
  EXPECT_THAT(env, Not(Contains(Pair("BRINDLEX_AGENT", ::testing::_))));
  auto with_agent = settings();
  with_agent.agent = "writer";
  EXPECT_THAT(env_of(with_agent), Contains(Pair("BRINDLEX_AGENT", "writer")));
}

TEST(DaemonLog, RotatedOnceTooLarge) {
  fs::path log = test_root() / "logs" / "brindlex.log";
  write_text(log, std::string(100, 'x'));
  // The log holds 100 bytes: a limit of 200 leaves it in place, and a limit of 50 moves it aside
  // to the same name with ".1" added, its 100 bytes intact.
  bx::rotate_daemon_log(log, 200);
  EXPECT_TRUE(fs::exists(log));
  bx::rotate_daemon_log(log, 50);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(fs::path(log.string() + ".1")), 100u);
}

TEST(PortAllocation, AFreePortIsWrittenIntoTheConfiguration) {
  write_valid_config();
  auto cli = bx::cli_target_new(standin_daemon(), daemon_config_dir());
  auto port = bx::allocate_gateway_port(cli);
  ASSERT_TRUE(port) << port.error();
  EXPECT_NE(*port, 0);
  EXPECT_THAT(read_text(daemon_config_dir() / "config.toml"), ::testing::HasSubstr(fmt::format("port = {}", *port)));
  // Binding the port again shows that the allocation no longer holds it, which the daemon needs in
  // order to listen there.
  EXPECT_TRUE(bx::bind_local_port("127.0.0.1", *port));

  set_standin_scenario({{"cli.fail-key", "gateway.port"}});
  auto refused = bx::allocate_gateway_port(cli);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("写入端口配置失败："));
}

}  // namespace
}  // namespace ostrel::test
