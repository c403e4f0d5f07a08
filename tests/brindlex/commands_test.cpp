// First run, providers and agents through the dispatcher, from an empty data root to a
// running daemon with its main agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent_link/agent_link.h"
#include "app/dispatcher.h"
#include "app/page_call.h"
#include "brindlex/agents/agents.h"
#include "brindlex/commands.h"
#include "brindlex/firstrun/firstrun.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"
#include "support/fake_http_server.h"
#include "support/ordered_keys.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
namespace bx = brindlex;
using namespace std::chrono_literals;
using core::Json;

fs::path standin_daemon() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }

shell::Reply call(const std::string& name, Json args = Json::object()) { return page_call(name, std::move(args)); }

// The text the page receives for an answer.
std::string page_text(const shell::Reply& reply) { return reply.ordered_text.value_or(reply.value.dump()); }

// A list that is the whole answer keeps the summary's own order; a list embedded in a larger
// answer is made of generic objects, keys in byte order.
const std::vector<std::string> kSummaryOrder{"id",          "alias",  "name",    "model",
                                             "providerRef", "online", "running", "enabled"};
const std::vector<std::string> kSummaryByteOrder{"alias", "enabled", "id",          "model",
                                                 "name",  "online",  "providerRef", "running"};

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bx::reset_runtime_slots();
    bx::clear_locate_memo();
    ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
    bx::firstrun::firstrun_settings().probe_timeout = 3s;
    // The commands run without a window, on the process's links.
    agent_link::install_online_sessions(agent_link::AgentLinks::process());
  }
  void TearDown() override {
    bx::install_agents_changed_hook({});
    bx::install_online_sessions_hook({});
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
  // A record: the page receives its keys in the record's order, each step's too.
  ASSERT_TRUE(status.ordered_text);
  EXPECT_EQ(test::ordered_keys(*status.ordered_text),
            (std::vector<std::string>{"steps", "state", "keyUrl", "needsKeyReason", "runtimeReason", "runtimeStarted",
                                      "runtimeError"}));
  EXPECT_EQ(test::ordered_keys(*status.ordered_text, "/steps/0"),
            (std::vector<std::string>{"id", "label", "state", "detail"}));

  FakeProvider provider(200);
  shell::Reply provisioned = call(
      "firstrun_provision",
      {{"family", "openai"}, {"model", "gpt-test"}, {"baseUrl", provider.base_url()}, {"key", "sk-page-key-0001"}});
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
  // No agent link is connected: neither online nor running, and a listing alone
  // announces nothing.
  EXPECT_EQ(agents.value[0]["online"], false);
  EXPECT_EQ(agents.value[0]["running"], false);
  EXPECT_TRUE(changed.empty());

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
  shell::Reply provisioned = call("firstrun_provision", {{"family", "openai"},
                                                         {"model", "gpt-test"},
                                                         {"baseUrl", provider.base_url()},
                                                         {"key", "sk-wrong"},
                                                         {"contextWindow", nullptr}});
  ASSERT_TRUE(provisioned.ok) << provisioned.value.dump();
  EXPECT_EQ(provisioned.value["state"], "needs-key");
  EXPECT_EQ(provisioned.value["needsKeyReason"], "服务端返回 401：这把 key 被拒绝了");
  EXPECT_EQ(provisioned.value["runtimeStarted"], false);
  EXPECT_EQ(bx::runtime_port(), 0);
}

TEST_F(AgentCommands, ArgumentErrorsComeBeforeAnyWork) {
  shell::Reply missing =
      call("firstrun_provision", {{"family", "openai"}, {"model", "m"}, {"baseUrl", "https://x/v1"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_THAT(missing.value.dump(), ::testing::HasSubstr("key"));
  shell::Reply fraction =
      call("firstrun_provision",
           {{"family", "openai"}, {"model", "m"}, {"baseUrl", "https://x/v1"}, {"key", "k"}, {"contextWindow", "8k"}});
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
  ASSERT_TRUE(created.value.is_array()) << created.value.dump();
  EXPECT_EQ(created.value.size(), 2u);
  EXPECT_EQ(created.value[1]["alias"], "writer");
  EXPECT_EQ(test::ordered_keys(page_text(created), "/1"), kSummaryOrder) << page_text(created);
  EXPECT_NE(bx::runtime_port(), 0);
  shell::Reply named = call("agents_set_display_name", {{"alias", "writer"}, {"name", "写手"}});
  ASSERT_TRUE(named.ok) << named.value.dump();
  EXPECT_EQ(test::ordered_keys(page_text(named)), (std::vector<std::string>{"agents", "result"}));
  EXPECT_EQ(test::ordered_keys(page_text(named), "/agents/1"), kSummaryByteOrder) << page_text(named);
  EXPECT_EQ(named.value["agents"][1]["name"], "写手");

  const std::string before = without_port(read_text(toml));
  write_text(test_home() / ".ostrelai" / "config" / "standin-scenario.json",
             R"({"cli.agents-rename":"fail","cli.agents-delete":"fail"})");
  shell::Reply renamed = call("agents_rename_with_refresh", {{"alias", "writer"}, {"newAlias", "editor"}});
  ASSERT_FALSE(renamed.ok);
  EXPECT_EQ(without_port(read_text(toml)), before);
  EXPECT_NE(bx::runtime_port(), 0);
  shell::Reply failed =
      call("agents_delete_with_refresh", {{"alias", "writer"}, {"keepWorkspace", false}, {"purgeQuarantine", true}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["kind"], "cli") << failed.value.dump();
  EXPECT_EQ(without_port(read_text(toml)), before);
  EXPECT_NE(bx::runtime_port(), 0);

  write_text(test_home() / ".ostrelai" / "config" / "standin-scenario.json", "{}");
  shell::Reply renamed_ok = call("agents_rename_with_refresh", {{"alias", "writer"}, {"newAlias", "editor"}});
  ASSERT_TRUE(renamed_ok.ok) << renamed_ok.value.dump();
  EXPECT_EQ(renamed_ok.value["result"]["verifiedVia"], "api");
  EXPECT_EQ(test::ordered_keys(page_text(renamed_ok)), (std::vector<std::string>{"result", "agents"}));
  EXPECT_EQ(test::ordered_keys(page_text(renamed_ok), "/agents/0"), kSummaryByteOrder) << page_text(renamed_ok);
  shell::Reply deleted =
      call("agents_delete_with_refresh", {{"alias", "editor"}, {"keepWorkspace", false}, {"purgeQuarantine", true}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  EXPECT_EQ(deleted.value["gatewayRestarted"], true);
  EXPECT_EQ(deleted.value["agents"].size(), 1u);
  EXPECT_EQ(test::ordered_keys(page_text(deleted)), (std::vector<std::string>{"result", "agents", "gatewayRestarted"}));
  EXPECT_EQ(test::ordered_keys(page_text(deleted), "/agents/0"), kSummaryByteOrder) << page_text(deleted);
  EXPECT_NE(bx::runtime_port(), 0);
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

// The stand-in daemon re-reads its scenario file when the modification time moves.
void scenario(const Json& switches) {
  const fs::path file = test_home() / ".ostrelai" / "config" / "standin-scenario.json";
  write_text(file, switches.dump());
  static auto stamp = fs::file_time_type::clock::now();
  stamp = std::max(stamp + std::chrono::seconds(1), fs::file_time_type::clock::now());
  fs::last_write_time(file, stamp);
}

TEST_F(AgentCommands, ProviderConnectionTestEndings) {
  write_valid_config();
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  ASSERT_TRUE(bx::stop_runtime(5s));
  shell::Reply stopped = call("provider_test_connection", {{"reference", "not a ref"}});
  ASSERT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.value["kind"], "gateway-not-running") << stopped.value.dump();

  ASSERT_TRUE(call("ensure_runtime_running").ok);
  bx::provider_test_done_wait() = std::chrono::milliseconds(1500);
  struct Ending {
    std::string script;  // the agent's scripted turn; empty: the ordinary answer
    bool ok;
    Json category;
    std::string message;
    Json served_by;
  };
  const Ending endings[] = {
      {"", true, nullptr, "成功（实际由 minimax.ostrel 提供服务）", "minimax.ostrel"},
      {"::done provider=openai.other", false, "unknown",
       "配置的是 minimax.ostrel，但这一轮实际由 openai.other 提供服务 —— 检查 agent「ostrel」的 model_provider",
       "openai.other"},
      {"::done provider=none", false, "unknown", "done 帧里没有 last_serving_provider_ref", nullptr},
      {"::error AUTH upstream said 401 unauthorized", false, "auth", "upstream said 401 unauthorized", nullptr},
      {"::sleep 10000", false, "unknown", "20 秒内没有收到 done 帧", nullptr},
      {"::close", false, "network", "连接被关闭", nullptr},
  };
  for (const auto& e : endings) {
    scenario(e.script.empty() ? Json::object() : Json{{"agent.script.ostrel", e.script}});
    shell::Reply r = call("provider_test_connection", {{"reference", "minimax.ostrel"}});
    ASSERT_TRUE(r.ok) << e.script << ": " << r.value.dump();
    EXPECT_EQ(r.value["ok"], e.ok) << e.script;
    EXPECT_EQ(r.value["reference"], "minimax.ostrel");
    EXPECT_EQ(r.value["category"], e.category) << e.script;
    EXPECT_EQ(r.value["message"], e.message) << e.script;
    EXPECT_EQ(r.value["servedBy"], e.served_by) << e.script;
  }
  bx::provider_test_done_wait() = std::chrono::milliseconds(20'000);
  shell::Reply missing = call("provider_test_connection", {{"reference", "openai.none"}});
  EXPECT_EQ(missing.value["kind"], "provider-not-found") << missing.value.dump();
}

// Two model endpoints on loopback ports: the main agent's key is given for the first. It
// never reaches the second, and the connection test says what the running daemon holds.
TEST_F(AgentCommands, AKeyNeverFollowsItsAddressToAnotherOrigin) {
  auto model = [] {
    return FakeHttpServer([](const SeenRequest&) {
      FakeAnswer a = answer(200, "OK",
                            R"({"choices":[{"index":0,"message":{"role":"assistant","content":"OK"},)"
                            R"("finish_reason":"stop"}]})");
      a.headers.push_back({"Content-Type", "application/json"});
      return a;
    });
  };
  FakeHttpServer first = model();
  FakeHttpServer second = model();
  const std::string first_url = first.url("/v1");
  const std::string second_url = second.url("/v1");
  write_valid_config();
  const fs::path toml = test_home() / ".ostrelai" / "config" / "config.toml";
  std::string text = read_text(toml);
  text.replace(text.find("https://api.example/v1"), std::string("https://api.example/v1").size(), first_url);
  write_text(toml, text);
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  const std::string started = read_text(toml);
  auto bearers = [](const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.one("Authorization"));
    return out;
  };

  shell::Reply moved = call("provider_update", {{"reference", "minimax.ostrel"}, {"input", {{"baseUrl", second_url}}}});
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.value["kind"], "cli");
  EXPECT_THAT(moved.value["message"].get<std::string>(), ::testing::HasSubstr("已保存的 API Key 不会带过去"));
  EXPECT_EQ(read_text(toml), started);

  shell::Reply with_key = call("provider_update", {{"reference", "minimax.ostrel"},
                                                   {"input", {{"baseUrl", second_url}, {"apiKey", "sk-second-0002"}}}});
  ASSERT_TRUE(with_key.ok) << with_key.value.dump();
  EXPECT_EQ(with_key.value[0]["hasKey"], true);
  EXPECT_EQ(with_key.value[0]["keyHint"], "-0002");

  // Before a restart the daemon still serves from the first address.
  shell::Reply stale = call("provider_test_connection", {{"reference", "minimax.ostrel"}});
  ASSERT_TRUE(stale.ok) << stale.value.dump();
  EXPECT_EQ(stale.value["ok"], true);
  EXPECT_EQ(stale.value["tested"], "running");
  EXPECT_EQ(stale.value["unapplied"], Json::array({"uri"}));
  EXPECT_EQ(stale.value["message"],
            "成功（实际由 minimax.ostrel 提供服务）（测的是正在运行的 AI 运行时：保存后的 uri 还没生效，重启 AI "
            "运行时后再测）");
  EXPECT_EQ(bearers(first), std::vector<std::string>{"Bearer sk-test-123456"});
  EXPECT_TRUE(bearers(second).empty());

  ASSERT_TRUE(call("restart_runtime").ok);
  shell::Reply fresh = call("provider_test_connection", {{"reference", "minimax.ostrel"}});
  ASSERT_TRUE(fresh.ok) << fresh.value.dump();
  EXPECT_EQ(fresh.value["message"], "成功（实际由 minimax.ostrel 提供服务）");
  EXPECT_EQ(fresh.value["unapplied"], Json::array());
  EXPECT_EQ(bearers(first).size(), 1u);
  EXPECT_EQ(bearers(second), std::vector<std::string>{"Bearer sk-second-0002"});
}

TEST_F(AgentCommands, CreationRefusalsComeAtOnce) {
  shell::Reply bad = call("agents_create_with_refresh", {{"alias", "Writer"}});
  ASSERT_FALSE(bad.ok);
  EXPECT_EQ(
      bad.ordered_text.value_or(""),
      R"({"kind":"alias-invalid","message":"别名只能小写字母开头，可含小写字母、数字、下划线，最长 32 字符（收到的是「Writer」）"})");
  shell::Reply role = call("agents_create_with_refresh", {{"alias", "writer"}, {"role", " Supervisor "}});
  EXPECT_EQ(role.value["message"], "未知的角色「Supervisor」，只认 supervisor / worker");
  auto held = bx::CreationGate::try_enter();
  ASSERT_TRUE(held);
  shell::Reply busy = call("agents_create_with_refresh", {{"alias", "writer"}});
  EXPECT_EQ(busy.ordered_text.value_or(""), R"({"kind":"cli","message":"另一个机器人正在创建中，请稍候再试。"})");
}

}  // namespace
}  // namespace ostrel::test

namespace ostrel::test {
namespace {

TEST_F(AgentCommands, AgentsListShowsTheLiveChatAndTheIdentityName) {
  write_valid_config();
  write_text(test_home() / ".ostrelai" / "config" / "agents" / "ostrel" / "workspace" / "IDENTITY.md",
             "# Me\n- **Name:** 小管家\n");
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  scenario(Json{{"agent.script.ostrel", "::sleep 8000"}});
  ASSERT_TRUE(call("bq_connect", {{"agent", "ostrel"}}).ok);
  ASSERT_TRUE(call("bq_send", {{"agent", "ostrel"}, {"content", "hold on"}}).ok);
  // The turn runs until its sleep ends: the daemon lists its session as running.
  Json listed;
  const auto until = std::chrono::steady_clock::now() + 6s;
  do {
    shell::Reply agents = call("agents_list");
    ASSERT_TRUE(agents.ok) << agents.value.dump();
    listed = agents.value;
  } while (!listed[0]["running"].get<bool>() && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(listed[0]["online"], true) << listed.dump();
  EXPECT_EQ(listed[0]["running"], true) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "小管家");
  (void)call("bq_disconnect", {{"agent", "ostrel"}});
}

}  // namespace
}  // namespace ostrel::test
