// First run, providers and agents through the dispatcher, from an empty data root to a
// running daemon with its main agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "brindlex/agents.h"
#include "support/fake_http_server.h"
#include "brindlex/firstrun.h"
#include "brindlex/locate.h"
#include "brindlex/runtime.h"
#include "brindlex/stop.h"
#include "app/page_call.h"
#include "dispatcher.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
namespace bx = brindlex;
using namespace std::chrono_literals;
using core::Json;

fs::path standin_daemon() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }

shell::Reply call(const std::string& name, Json args = Json::object()) { return page_call(name, std::move(args)); }

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bx::reset_runtime_slots();
    bx::clear_locate_memo();
    ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
    bx::firstrun::firstrun_settings().probe_timeout = 3s;
  }
  void TearDown() override {
    bx::install_agents_changed_hook({});
    (void)bx::stop_runtime(2s);
    bx::reset_runtime_slots();
    ::unsetenv("OSTRELAI_BRINDLEX");
  }
};

TEST_F(AgentCommands, FromAnEmptyRootToARunningMainAgent) {
  shell::Reply status = call("firstrun_status");
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value["state"], "needs-key");
  ASSERT_EQ(status.value["steps"].size(), 3u);
  EXPECT_EQ(status.value["steps"][1]["state"], "pending");

  FakeProvider provider(200);
  shell::Reply provisioned = call("firstrun_provision", {{"family", "openai"}, {"model", "gpt-test"},
                                                         {"baseUrl", provider.base_url()}, {"key", "sk-page-key-0001"}});
  ASSERT_TRUE(provisioned.ok) << provisioned.value.dump();
  EXPECT_EQ(provisioned.value["state"], "ready");
  EXPECT_EQ(provisioned.value["runtimeStarted"], true) << provisioned.value.dump();
  EXPECT_NE(bx::runtime_port(), 0);

  std::vector<std::string> changed;
  bx::install_agents_changed_hook([&](const std::vector<std::string>& aliases) { changed = aliases; });
  shell::Reply agents = call("agents_list");
  ASSERT_TRUE(agents.ok) << agents.value.dump();
  ASSERT_EQ(agents.value.size(), 1u);
  EXPECT_EQ(agents.value[0]["alias"], "ostrel");
  EXPECT_EQ(agents.value[0]["providerRef"], "openai.ostrel");
  EXPECT_EQ(agents.value[0]["running"], true);
  EXPECT_THAT(changed, ::testing::ElementsAre("ostrel"));

  shell::Reply submitted = call("firstrun_submit_key", {{"key", " sk-minimax-key "}, {"probe", false}});
  ASSERT_TRUE(submitted.ok) << submitted.value.dump();
  EXPECT_EQ(submitted.value["state"], "ready");

  shell::Reply providers = call("providers_list");
  ASSERT_TRUE(providers.ok) << providers.value.dump();
  ASSERT_GE(providers.value.size(), 1u);
  EXPECT_EQ(providers.value[0]["isDefault"], true);
}

TEST_F(AgentCommands, ARejectedKeyAnswersNeedsKeyWithoutAStart) {
  FakeProvider provider(401);
  shell::Reply provisioned = call("firstrun_provision", {{"family", "openai"}, {"model", "gpt-test"},
                                                         {"baseUrl", provider.base_url()}, {"key", "sk-wrong"},
                                                         {"contextWindow", nullptr}});
  ASSERT_TRUE(provisioned.ok) << provisioned.value.dump();
  EXPECT_EQ(provisioned.value["state"], "needs-key");
  EXPECT_EQ(provisioned.value["needsKeyReason"], "服务端返回 401：这把 key 被拒绝了");
  EXPECT_EQ(provisioned.value["runtimeStarted"], false);
  EXPECT_EQ(bx::runtime_port(), 0);
}

TEST_F(AgentCommands, ArgumentErrorsComeBeforeAnyWork) {
  shell::Reply missing = call("firstrun_provision", {{"family", "openai"}, {"model", "m"}, {"baseUrl", "https://x/v1"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.value.dump(), ::testing::HasSubstr("key"));
  shell::Reply fraction = call("firstrun_provision", {{"family", "openai"}, {"model", "m"}, {"baseUrl", "https://x/v1"},
                                                      {"key", "k"}, {"contextWindow", "8k"}});
  ASSERT_FALSE(fraction.ok);
  EXPECT_FALSE(fs::exists(test_home() / ".ostrelai" / "config" / "config.toml"));
}

// The file without its gateway.port line: every daemon start picks and writes a new port.
std::string without_port(std::string text) {
  auto at = text.find("\nport = ");
  if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
  return text;
}

void write_valid_config() {
  write_text(test_home() / ".ostrelai" / "config" / "config.toml",
             "schema_version = 3\n\n[agents.ostrel]\nchannels = [\"cli\"]\nrisk_profile = \"ostrel\"\n"
             "model_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n"
             "auto_approve = [\"send_message_to_peer\"]\n\n[providers.models.minimax.ostrel]\n"
             "uri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-test-123456\"\n");
}

TEST_F(AgentCommands, AgentEditsAgainstARunningDaemonLeaveItRunning) {
  write_valid_config();
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  ASSERT_NE(bx::runtime_port(), 0);
  const fs::path toml = test_home() / ".ostrelai" / "config" / "config.toml";

  shell::Reply created = call("agents_create_with_refresh", {{"alias", "writer"}});
  ASSERT_TRUE(created.ok) << created.value.dump();
  EXPECT_EQ(created.value["agents"].size(), 2u);
  EXPECT_NE(bx::runtime_port(), 0);

  const std::string before = without_port(read_text(toml));
  write_text(test_home() / ".ostrelai" / "config" / "standin-scenario.json", R"({"cli.agents-rename":"fail","cli.agents-delete":"fail"})");
  shell::Reply renamed = call("agents_rename_with_refresh", {{"alias", "writer"}, {"newAlias", "editor"}});
  ASSERT_FALSE(renamed.ok);
  EXPECT_EQ(without_port(read_text(toml)), before);
  EXPECT_NE(bx::runtime_port(), 0);
  shell::Reply failed = call("agents_delete_with_refresh", {{"alias", "writer"}, {"keepWorkspace", false}, {"purgeQuarantine", true}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "cli") << failed.value.dump();
  EXPECT_EQ(without_port(read_text(toml)), before);
  EXPECT_NE(bx::runtime_port(), 0);

  write_text(test_home() / ".ostrelai" / "config" / "standin-scenario.json", "{}");
  shell::Reply renamed_ok = call("agents_rename_with_refresh", {{"alias", "writer"}, {"newAlias", "editor"}});
  ASSERT_TRUE(renamed_ok.ok) << renamed_ok.value.dump();
  EXPECT_EQ(renamed_ok.value["result"]["verifiedVia"], "api");
  shell::Reply deleted = call("agents_delete_with_refresh", {{"alias", "editor"}, {"keepWorkspace", false}, {"purgeQuarantine", true}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value["gatewayRestarted"], true);
  EXPECT_EQ(deleted.value["agents"].size(), 1u);
  EXPECT_NE(bx::runtime_port(), 0);
}

}  // namespace
}  // namespace ostrel::test
