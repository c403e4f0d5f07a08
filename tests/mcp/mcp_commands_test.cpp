// The browser-tools commands through the dispatcher against the stand-in daemon, and the
// boot's registration of our tool servers.
#include "app/page_call.h"
#include "brindlex/config/write_lock.h"
#include "brindlex/mcp/mcp.h"
#include "brindlex/supervision_fixture.h"
#include "mcp/commands.h"

#include <gmock/gmock.h>

#include <future>
#include <thread>

namespace {

using namespace ostrel;
using namespace ostrel::test;
namespace bx = ostrel::brindlex;
using core::Json;
using ::testing::HasSubstr;

constexpr const char* kStandinReloadAnswer =
    "brindlex standalone gateway: no daemon supervisor; /admin/reload cannot reload, restart the process";

fs::path config() { return daemon_config_dir() / "config.toml"; }

// Gives each test a running, paired gateway. The config, the skill's entry script and the node
// lookup are all in place before start_gateway, so the first start already sees them.
class BrowserTools : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    // The restarts look the daemon up again, where the resource folder is not recorded.
    ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
    write_text(app_dir() / "skills" / "ostrel-chrome" / "src" / "cli.js", "// the skill's entry\n");
    mcp::set_browser_node_lookup(
        [] { return std::optional<fs::path>(build_dir() / "runtime" / "node" / "linux" / "node"); });
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    // A failed ASSERT in SetUp makes GoogleTest skip the test body but still run TearDown, so the
    // lookup is cleared in that case too.
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
  }
  void TearDown() override {
    // The lookup is set through a free function and would outlive the fixture object, leaking this
    // node path into later tests.
    mcp::set_browser_node_lookup(nullptr);
    SupervisionTest::TearDown();
  }
  // Reads the config file anew on each call and adds 1 for each entry named chrome. It is a count
  // and not a yes or no, so an entry written twice shows up as 2.
  static std::size_t chrome_entries() {
    std::size_t n = 0;
    for (const auto& e : mcp::parse_mcp_server_entries(read_text(config()))) n += e.name == "chrome";
    return n;
  }
};

// Takes one daemon and one config through registering, revoking and unregistering. Each step
// relies on the state the one before it left, so the calls cannot be reordered.
TEST_F(BrowserTools, RegisteringTheMainAgentRestartsAndProvesTheTools) {
  // Taken before the call, because only a changed pid shows that a new process replaced the old
  // one.
  const auto pid_before = bx::current_runtime_pid();
  auto first = page_call("mcp_register_chrome", Json{{"agent", "ostrelai/ostrel"}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_NE(bx::current_runtime_pid(), pid_before) << "the daemon was restarted";
  // False means the entry was newly added; the second registration below finds it and reports
  // true.
  EXPECT_EQ(first.value["register"]["updated"], false);
  // The expected block comes from the same renderer, so this checks the name, transport, command
  // and arguments that went in, not the layout of the text.
  EXPECT_EQ(
      first.value["register"]["block"],
      mcp::render_mcp_server_entry({"chrome",
                                    "stdio",
                                    (build_dir() / "runtime" / "node" / "linux" / "node").string(),
                                    {(app_dir() / "skills" / "ostrel-chrome" / "src" / "cli.js").string(), "mcp"}}));
  const Json& v = first.value["visibility"];
  EXPECT_EQ(v["chrome"], Json({"chrome__click", "chrome__navigate"}));
  EXPECT_EQ(v["added"], v["total"].get<std::size_t>() - v["baseline"].get<std::size_t>());
  EXPECT_EQ(first.value["expected"], v["baseline"].get<std::size_t>() + 2 + 2);
  // The restart is explained by the daemon's own refusal to reload.
  EXPECT_EQ(first.value["restartReason"], kStandinReloadAnswer);
  EXPECT_EQ(first.value["configOnly"], false);
  // Matched on the raw text because the order of the keys matters here, which lookups by key would
  // not show.
  EXPECT_THAT(*first.ordered_text,
              ::testing::StartsWith(R"({"register":{"name":"chrome","updated":false,"restartRequired":true,)"));

  // The agent is named without the part before the slash this time. The existing entry must be
  // updated in place, hence the count of one below.
  auto second = page_call("mcp_register_chrome", Json{{"agent", "ostrel"}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["register"]["updated"], true);
  EXPECT_EQ(chrome_entries(), 1u);

  // The four small commands against what the registration left.
  EXPECT_EQ(*page_call("mcp_chrome_status", Json{{"agent", "ostrelai/ostrel"}}).ordered_text,
            R"({"granted":true,"serverPresent":true,"everRegistered":true})");
  EXPECT_EQ(page_call("mcp_tools_with_prefix").value, Json({"chrome__click", "chrome__navigate"}));
  // The result tells whether anything was changed: the first call removes the grant, the second
  // finds none and returns false without an error.
  EXPECT_EQ(page_call("mcp_revoke_chrome", Json{{"agent", "ostrel"}}).value, true);
  EXPECT_EQ(page_call("mcp_revoke_chrome", Json{{"agent", "ostrel"}}).value, false);
  // Revoking takes away only the agent's grant; the server entry stays until it is unregistered.
  EXPECT_EQ(page_call("mcp_chrome_status", Json{{"agent", "ostrel"}}).value,
            Json({{"granted", false}, {"serverPresent", true}, {"everRegistered", true}}));
  EXPECT_EQ(page_call("mcp_unregister_chrome").value, true);
  EXPECT_EQ(page_call("mcp_unregister_chrome").value, false);
  EXPECT_EQ(chrome_entries(), 0u);
  // Unregistering removes the server entry but leaves the bundle's table in the config.
  EXPECT_THAT(read_text(config()), HasSubstr("[mcp_bundles.ostrel-browser]\n"));
  // Registered once and removed: the status still knows it was there.
  EXPECT_EQ(page_call("mcp_chrome_status", Json{{"agent", "ostrel"}}).value,
            Json({{"granted", false}, {"serverPresent", false}, {"everRegistered", true}}));
  // The running daemon keeps its tools until its next start.
  EXPECT_EQ(page_call("mcp_tools_with_prefix").value, Json({"chrome__click", "chrome__navigate"}));
}

// The config read-back finds the server entry but no grant for this agent, so the call fails. The
// message names the agent by the part after the slash, w9 for harrowen/w9.
TEST_F(BrowserTools, AnotherAgentWithoutItsBlockFailsAfterTheRestart) {
  set_standin_scenario({{"reload", "ok-200"}});
  auto r = page_call("mcp_register_chrome", Json{{"agent", "harrowen/w9"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "mcp-register-incomplete");
  EXPECT_EQ(r.value["message"],
            "MCP 条目没有写全（配置回读不通过：agent w9 的 granted=false、serverPresent=true）。已回滚，请重试。");
  EXPECT_EQ(chrome_entries(), 1u);
}

// Runs the cases against the same daemon, changing its scenario before each call. The kind is
// compared exactly; the message only in part, since some end in details that are not fixed here.
TEST_F(BrowserTools, ToolListErrorsAsThePageSeesThem) {
  struct Case {
    Json scenario;
    std::string kind;
    std::string message_part;
  };
  for (const Case& c : std::vector<Case>{
           {{{"http.status", "/api/tools=401"}}, "unauthorized", "读取会话列表被拒绝"},
           {{{"http.status", "/api/tools=502"}}, "http-502", "读取会话列表失败：HTTP 502：{\"error\":\"stand-in\"}"},
           {{{"http.body", "/api/tools=<html>"}}, "bad-response", "会话列表格式看不懂："},
           // A daemon that never answers gives up after the call's limit instead of holding a worker.
           {{{"http.delay", "/api/tools=600000"}}, "gateway-down", "AI 运行时还没启动"},
       }) {
    set_standin_scenario(c.scenario);
    // The wait is given explicitly for the last case, which has to last until the command's own
    // limit ends it with gateway-down.
    auto r = page_call("mcp_tools_with_prefix", Json::object(), std::chrono::seconds(40));
    // Stops at the first unexpected success, as kind and message are only expected in an error
    // value.
    ASSERT_FALSE(r.ok) << c.scenario;
    EXPECT_EQ(r.value["kind"], c.kind) << c.scenario;
    EXPECT_THAT(r.value["message"].get<std::string>(), HasSubstr(c.message_part)) << c.scenario;
  }
}

// Takes away first node and then the daemon. The config is captured before both calls, so the
// single comparison at the end covers both failures.
TEST_F(BrowserTools, RegistrationNeedsNodeAndARunningDaemon) {
  mcp::set_browser_node_lookup([] { return std::optional<fs::path>(); });
  const std::string before = read_text(config());
  auto no_node = page_call("mcp_register_chrome", Json{{"agent", "ostrel"}});
  EXPECT_EQ(no_node.value["message"],
            "配置已写入，但运行时没有重启，工具不会被加载（MCP 表是启动时建的）。找不到内置 node，无法注册浏览器工具");
  // Node is put back so that the next failure can only come from the stopped daemon.
  mcp::set_browser_node_lookup(
      [] { return std::optional<fs::path>(build_dir() / "runtime" / "node" / "linux" / "node"); });
  ASSERT_TRUE(bx::stop_runtime(std::chrono::seconds(5)));
  bx::reset_runtime_slots();
  auto down = page_call("mcp_register_chrome", Json{{"agent", "ostrel"}});
  EXPECT_EQ(down.value["kind"], "mcp-restart-required");
  EXPECT_THAT(down.value["message"].get<std::string>(), HasSubstr("AI 运行时还没启动，请先启动再注册"));
  EXPECT_EQ(page_call("mcp_tools_with_prefix").value["kind"], "gateway-down");
  EXPECT_EQ(read_text(config()), before);
}

// The rewrites share the write lock of the daemon's command-line edits.
class BrowserToolsLock : public SupervisionTest {};

// Uses SupervisionTest directly and starts no gateway, because a revoke needs only the config
// file. The same call is made twice, with the lock held and then free.
TEST_F(BrowserToolsLock, ARewriteWaitsForTheWriteLockAndGivesUpAfterItsLimit) {
  // The grant has to exist beforehand, or the last revoke would have nothing to remove and return
  // false.
  write_valid_config("\n[agents.w1]\nmcp_bundles = [\"ostrel-browser\"]\n");
  const std::string before = read_text(config());
  // One promise reports that the lock is taken, the other lets it go, so the order of the two
  // threads does not depend on timing.
  std::promise<void> held, release;
  auto released = release.get_future();
  std::thread holder([&] {
    auto guard = bx::acquire_write_lock(daemon_config_dir());
    // An EXPECT, not an ASSERT: an early return would skip held.set_value() and leave the main
    // thread waiting forever. The guard lives to the end of the lambda, past the wait.
    EXPECT_TRUE(guard);
    held.set_value();
    released.wait();
  });
  held.get_future().wait();
  auto busy = page_call("mcp_revoke_chrome", Json{{"agent", "w1"}});
  // Has to come before the join, since the holder waits for it and the join waits for the holder.
  // After the join the lock is free for the last revoke.
  release.set_value();
  holder.join();
  EXPECT_EQ(*busy.ordered_text, R"({"kind":"mcp-io","message":"写配置失败：配置正在被占用，稍后再试"})");
  EXPECT_EQ(read_text(config()), before);
  EXPECT_EQ(page_call("mcp_revoke_chrome", Json{{"agent", "w1"}}).value, true);
}

// The boot registers our servers from the resource folder it is given.
class ToolServersAtBoot : public SupervisionTest {};

// Boots twice from the same resource folder. The first start adds entries and grants; the second
// must find them complete and leave them alone.
TEST_F(ToolServersAtBoot, TheFirstBootWritesTheEntriesAndTheNextWritesNothing) {
  write_valid_config();
  ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
  // The test's own resource folder, filled with the files that registration looks for. The scripts
  // contain no server, as only the config entries and grants are checked.
  const fs::path res = test_root() / "res";
  fs::create_directories(res / "runtime" / "node" / "linux");
  fs::create_symlink(build_dir() / "runtime" / "node" / "linux" / "node", res / "runtime" / "node" / "linux" / "node");
  write_text(mcp::tickets_mcp_script_path(res), "// placeholder\n");
  write_text(mcp::monitors_mcp_script_path(res), "// placeholder\n");
  write_text(res / "runtime" / "cred-mcp" / "ostrel-cred-mcp", "#!/bin/sh\nexit 1\n", 0755);
  auto ready = bx::start_gateway(app_dir(), res);
  ASSERT_TRUE(ready) << captured_log().all();
  const std::string text = read_text(config());
  std::vector<std::string> names;
  for (const auto& e : mcp::parse_mcp_server_entries(text)) names.push_back(e.name);
  // ElementsAre also fixes the order in which the entries stand in the file.
  EXPECT_THAT(names, ::testing::ElementsAre("tickets", "monitors", "credentials"));
  EXPECT_THAT(mcp::read_agent_mcp_bundles(text, "ostrel"),
              ::testing::ElementsAre("ostrel-browser", "ostrel-tickets", "ostrel-monitors", "ostrel-credentials"));
  EXPECT_TRUE(captured_log().has("boot: 补齐工单 MCP")) << captured_log().all();
  // Those grants hand the main agent the browser bundle; no browser server was ever there.
  EXPECT_EQ(page_call("mcp_chrome_status", Json{{"agent", "ostrel"}}).value,
            Json({{"granted", true}, {"serverPresent", false}, {"everRegistered", false}}));

  ASSERT_TRUE(bx::stop_runtime(std::chrono::seconds(5)));
  bx::reset_runtime_slots();
  // Without this the first start's message would still be in the log and the absence check at the
  // end would fail.
  captured_log().clear();
  ASSERT_TRUE(bx::start_gateway(app_dir(), res));
  // Each start picks its own port; the MCP parts stay byte for byte.
  const std::string again = read_text(config());
  // Compares from the [mcp] header to the end of the file, so what a start changes, such as the
  // port, has to stand above it. If the header were missing, find would give npos and substr would
  // throw, failing the test.
  EXPECT_EQ(again.substr(again.find("\n[mcp]\n")), text.substr(text.find("\n[mcp]\n")));
  // Compared separately, so the grants are covered wherever the agent's block stands in the file.
  EXPECT_EQ(mcp::read_agent_mcp_bundles(again, "ostrel"), mcp::read_agent_mcp_bundles(text, "ostrel"));
  EXPECT_FALSE(captured_log().has("补齐工单 MCP")) << captured_log().all();
}

}  // namespace
