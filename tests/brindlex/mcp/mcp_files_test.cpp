// The verified rewrites of config.toml and the registration of our own tool servers, on
// files in the test's temporary folder.
#include "brindlex/mcp/mcp.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace ostrel::mcp;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::test_root;
using ostrel::test::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The tests run one rewrite at a time; the real lock is the daemon area's.
std::expected<void, LockFailure> plain_lock(const fs::path&, const std::function<void()>& change) {
  change();
  return {};
}
std::expected<void, LockFailure> busy_lock(const fs::path&, const std::function<void()>&) {
  return std::unexpected(LockFailure{true, ""});
}

fs::path config() { return test_root() / "data" / "config" / "config.toml"; }
fs::path script(const std::string& name = "cli.js") {
  fs::path p = test_root() / "data" / "skills" / "ostrel-chrome" / "src" / name;
  if (!fs::exists(p)) write_text(p, "// stand-in\n");
  return p;
}
McpServerSpec chrome(std::string agent = "ostrel") {
  return {"chrome", "stdio", "/opt/node/bin/node", {script().string(), "mcp"}, std::move(agent)};
}
const std::string kBase =
    "schema_version = 3\n\n[agents.ostrel]\nrisk_profile = \"ostrel\"\n\n[agents.w1]\nenabled = true\n";

TEST(McpUpsert, RefusedSpecsLeaveTheFileUntouched) {
  write_text(config(), kBase);
  struct Case {
    McpServerSpec spec;
    std::string detail;
  };
  auto with = [](auto edit) {
    McpServerSpec s = chrome();
    edit(s);
    return s;
  };
  for (const Case& c : std::vector<Case>{
           {with([](McpServerSpec& s) { s.command = "node"; }), "command 不是绝对路径：node"},
           {with([](McpServerSpec& s) { s.command = ""; }), "command 不是绝对路径："},
           {with([](McpServerSpec& s) { s.command = "/usr/bin/ env node"; }),
            "command 不许用 `env node` 这种依赖 PATH 的写法"},
           {with([](McpServerSpec& s) { s.transport = "sse"; }), "transport 应为 stdio，实际 sse"},
           {with([](McpServerSpec& s) { s.args = {"/nowhere/cli.js", "mcp"}; }), "MCP 入口脚本不存在：/nowhere/cli.js"},
           {with([](McpServerSpec& s) { s.args = {}; }), "MCP 入口脚本不存在："},
           {with([](McpServerSpec& s) { s.args.push_back("line\nfeed"); }), ""},
       }) {
    auto r = upsert_mcp_server(config(), c.spec, plain_lock);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().kind, McpError::Kind::RegisterIncomplete);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.error().detail, c.detail);
    }
    EXPECT_EQ(read_text(config()), kBase);
    EXPECT_FALSE(fs::exists(test_root() / "data" / "config" / "config.toml.mcp-tmp"));
  }
  auto missing = upsert_mcp_server(test_root() / "none" / "config.toml", chrome(), plain_lock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, McpError::Kind::ConfigMissing);
  EXPECT_THAT(missing.error().detail, HasSubstr((test_root() / "none" / "config.toml").string() + "："));
}

TEST(McpUpsert, WritesOnceKeepsThePermissionsAndIsIdempotent) {
  write_text(config(), kBase, 0640);
  auto first = upsert_mcp_server(config(), chrome(), plain_lock);
  ASSERT_TRUE(first) << fmt_mcp_error(first.error());
  EXPECT_FALSE(first->updated);
  EXPECT_EQ(first->block, render_mcp_server_entry(chrome()));
  const std::string written = read_text(config());
  EXPECT_EQ(written,
            "schema_version = 3\n\n[agents.ostrel]\nrisk_profile = \"ostrel\"\n\nmcp_bundles = [\"ostrel-browser\"]\n"
            "[agents.w1]\nenabled = true\n\n[mcp]\nenabled = true\n\n" +
                render_mcp_server_entry(chrome()) + "\n[mcp_bundles.ostrel-browser]\nservers = [\"chrome\"]\n");
  EXPECT_EQ(file_mode(config()), 0640u);
  EXPECT_FALSE(fs::exists(test_root() / "data" / "config" / "config.toml.mcp-tmp"));

  auto second = upsert_mcp_server(config(), chrome(), plain_lock);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->updated);
  const std::string again = read_text(config());
  EXPECT_EQ(parse_mcp_server_entries(again).size(), 1u);
  EXPECT_THAT(read_agent_mcp_bundles(again, "ostrel"), ElementsAre("ostrel-browser"));
  EXPECT_EQ(again.find("[mcp]"), again.rfind("[mcp]"));
}

TEST(McpUpsert, AnExistingSwitchIsNeverTouched) {
  write_text(config(), "[mcp]\nenabled = false\n\n[agents.ostrel]\n");
  ASSERT_TRUE(upsert_mcp_server(config(), chrome(), plain_lock));
  EXPECT_THAT(
      read_text(config()),
      ::testing::StartsWith("[mcp]\nenabled = false\n\n[agents.ostrel]\n\nmcp_bundles = [\"ostrel-browser\"]\n"));
}

TEST(McpUpsert, AnEditThatWouldBreakTheFileIsNeverRenamedIn) {
  // The line edit cannot follow a list over several lines: what it leaves is no TOML.
  const std::string multi = "[agents.ostrel]\nmcp_bundles = [\n  \"a\",\n]\n";
  write_text(config(), multi);
  auto r = upsert_mcp_server(config(), chrome(), plain_lock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, McpError::Kind::Io);
  EXPECT_THAT(fmt_mcp_error(r.error()), HasSubstr("改写后的配置不是合法 TOML"));
  EXPECT_EQ(read_text(config()), multi);

  auto busy = upsert_mcp_server(config(), chrome(), busy_lock);
  ASSERT_FALSE(busy);
  EXPECT_EQ(fmt_mcp_error(busy.error()), "写配置失败：配置正在被占用，稍后再试");
}

TEST(BrowserToolsFiles, UnregisterRevokeAndStatus) {
  write_text(config(), kBase);
  ASSERT_TRUE(upsert_mcp_server(config(), chrome(), plain_lock));
  ASSERT_TRUE(upsert_mcp_server(config(), chrome("w1"), plain_lock));
  EXPECT_EQ(browser_tools_status(config(), "w1")->granted, true);

  // Revoke keeps the other bundles in their order; a second revoke has nothing to do.
  EXPECT_EQ(revoke_agent_bundle(config(), "w1", kBrowserBundle, plain_lock).value(), true);
  EXPECT_EQ(revoke_agent_bundle(config(), "w1", kBrowserBundle, plain_lock).value(), false);
  auto w1 = browser_tools_status(config(), "w1").value();
  EXPECT_FALSE(w1.granted);
  EXPECT_TRUE(w1.server_present);
  EXPECT_THAT(read_text(config()), HasSubstr("[agents.w1]\nenabled = true\n\nmcp_bundles = []\n"));

  EXPECT_EQ(unregister_mcp_server(config(), kChromeServer, plain_lock).value(), true);
  const std::string after = read_text(config());
  EXPECT_EQ(unregister_mcp_server(config(), kChromeServer, plain_lock).value(), false);
  EXPECT_EQ(read_text(config()), after);
  auto main = browser_tools_status(config(), "ostrel").value();
  EXPECT_TRUE(main.granted) << "the grant and the bundle stay";
  EXPECT_FALSE(main.server_present);
  EXPECT_THAT(after, HasSubstr("[mcp_bundles.ostrel-browser]\nservers = [\"chrome\"]\n"));

  auto missing = browser_tools_status(test_root() / "none.toml", "ostrel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(mcp_error_kind(missing.error()), "mcp-config-missing");
}

TEST(ConfigTextReplace, ThroughATaggedSiblingWithTheFilesBits) {
  write_text(config(), "a = 1\n", 0604);
  ASSERT_TRUE(replace_config_text(config(), "a = 2\n", "tickets"));
  EXPECT_EQ(read_text(config()), "a = 2\n");
  EXPECT_EQ(file_mode(config()), 0604u);
  EXPECT_FALSE(fs::exists(test_root() / "data" / "config" / "config.toml.tmp-tickets"));
  auto broken = replace_config_text(config(), "a = [\n", "tickets");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), HasSubstr("改写后的配置不是合法 TOML"));
  EXPECT_EQ(read_text(config()), "a = 2\n");
  auto gone = replace_config_text(test_root() / "nowhere" / "config.toml", "a = 3\n", "x");
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error(), ::testing::StartsWith("写临时文件失败："));
}

// A runtime folder of our own: the node file and the scripts exist, nothing runs them.
struct Install {
  fs::path resource = test_root() / "res";
  fs::path data = test_root() / "data";
  fs::path node = resource / "runtime" / "node" / "bin" / "node";
  Install() {
    write_text(node, "#!/bin/sh\nexit 1\n", 0755);
    write_text(tickets_mcp_script_path(resource), "// tickets\n");
    write_text(monitors_mcp_script_path(resource), "// monitors\n");
    write_text(resource / "runtime" / "cred-mcp" / "ostrel-cred-mcp", "#!/bin/sh\nexit 1\n", 0755);
  }
  std::expected<ChangeList, std::string> tickets() const {
    auto p = tickets_mcp_paths(data);
    return register_tickets_mcp(config(), node, tickets_mcp_script_path(resource), p.db, p.loop, plain_lock);
  }
  std::expected<ChangeList, std::string> credentials() const {
    return register_credentials_mcp(config(), cred_mcp_binary_path(resource), data / "app", data / "req", plain_lock);
  }
};

TEST(ToolServerRegistration, NoConfigurationNoChangeAndMissingFilesFailFirst) {
  Install in;
  EXPECT_THAT(in.tickets().value(), IsEmpty());
  EXPECT_THAT(in.credentials().value(), IsEmpty());
  EXPECT_FALSE(fs::exists(config()));

  write_text(config(), kBase);
  auto no_script =
      register_monitors_mcp(config(), in.node, in.resource / "gone.js", monitors_db_path(in.data), plain_lock);
  EXPECT_EQ(no_script.error(), "监控 MCP 入口脚本不存在：" + (in.resource / "gone.js").string());
  auto no_program = register_credentials_mcp(config(), in.resource / "nope", in.data, in.data, plain_lock);
  EXPECT_EQ(no_program.error(), "凭据 MCP 二进制不存在：" + (in.resource / "nope").string());
  EXPECT_EQ(read_text(config()), kBase);
}

TEST(ToolServerRegistration, FirstRunWritesEntryBundleAndGrantsThenNothing) {
  Install in;
  write_text(
      config(),
      "schema_version = 3\r\n\r\n[agents.ostrel]\r\nmcp_bundles = [\"a\"]\r\n\r\n[agents.off]\r\nenabled = false\r\n\r\n"
      "[agents.w1]\r\n[agents.w1.identity]\r\nname = \"W\"\r\n");
  auto first = in.tickets();
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, ElementsAre("server tickets", "bundle ostrel-tickets", "grant ostrel", "grant w1"));
  const std::string text = read_text(config());
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_THAT(read_agent_mcp_bundles(text, "ostrel"), ElementsAre("a", "ostrel-browser", "ostrel-tickets"));
  EXPECT_THAT(read_agent_mcp_bundles(text, "off"), IsEmpty());
  EXPECT_THAT(read_agent_mcp_bundles(text, "w1"), ElementsAre("ostrel-tickets"));
  EXPECT_THAT(text, HasSubstr("[mcp_bundles.ostrel-tickets]\nservers = [\"tickets\"]\n"));
  auto entries = parse_mcp_server_entries(text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, in.node.string());
  EXPECT_THAT(entries[0].args,
              ElementsAre(tickets_mcp_script_path(in.resource).string(), "--db",
                          (in.data / "superagent" / "tickets.db").string(), "--loop",
                          (in.data / "superagent" / "loop.json").string(), "--agent", "ostrel", "--version", "2.0.3"));
  EXPECT_THAT(in.tickets().value(), IsEmpty());
  EXPECT_EQ(read_text(config()), text);
  for (const auto& e : fs::directory_iterator(config().parent_path())) {
    EXPECT_EQ(e.path().filename(), "config.toml") << "left behind: " << e.path();
  }
}

TEST(ToolServerRegistration, AnOutdatedEntryIsRewrittenAndTheRefreshLogged) {
  Install in;
  auto& log = ostrel::test::CapturedLog::instance();
  log.clear();
  write_text(config(),
             "[[mcp.servers]]\nname = \"tickets\"\ntransport = \"stdio\"\ncommand = \"/old/node\"\nargs = [\"x\"]\n\n"
             "[agents.ostrel]\n");
  auto changed = in.tickets();
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->front(), "server tickets");
  auto lines = log.take("ostrelai_lib::superagent::mcp_tools");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "mcp_server_refreshed：MCP server 块与期望不一致，已按当前安装重写");
  EXPECT_EQ(lines[0].fields["command"], in.node.string());
  EXPECT_EQ(lines[0].fields["version"], "2.0.3");
  const std::string text = read_text(config());
  ASSERT_EQ(parse_mcp_server_entries(text).size(), 1u);
  EXPECT_EQ(text.find("/old/node"), std::string::npos);
}

TEST(ToolServerRegistration, CredentialsEntriesByTheirFirstOccurrence) {
  Install in;
  const McpServerSpec wanted{"credentials",
                             "stdio",
                             cred_mcp_binary_path(in.resource).string(),
                             {"--data-dir", (in.data / "app").string(), "--requests-dir", (in.data / "req").string()},
                             "ostrel"};
  const std::string stale = "[[mcp.servers]]\nname = \"credentials\"\ncommand = \"/old\"\n";
  // The first entry differs: both go, one is appended and verified.
  write_text(config(), stale + "\n[agents.ostrel]\n" + render_mcp_server_entry(wanted));
  auto rewritten = in.credentials();
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_THAT(*rewritten, ElementsAre("server credentials", "bundle ostrel-credentials", "grant ostrel"));
  EXPECT_TRUE(verify_mcp_server_entry(read_text(config()), wanted));
  EXPECT_THAT(read_text(config()), HasSubstr("[mcp]\nenabled = true\n"));
  // The first one is in place: nothing is rewritten, the duplicate stays.
  const std::string both = render_mcp_server_entry(wanted) + "env = \"kept\"\n" + stale +
                           "[mcp_bundles.ostrel-credentials]\nservers = [\"credentials\"]\n";
  write_text(config(), both);
  EXPECT_THAT(in.credentials().value(), IsEmpty());
  EXPECT_EQ(read_text(config()), both);
}

TEST(ToolServerRegistration, TheBootStepFindsNodeAndLogsEachServer) {
  Install in;
  auto& log = ostrel::test::CapturedLog::instance();
  log.clear();
  write_text(config(), kBase);
  ToolServerBoot boot{config(), in.resource, in.data, nullptr, in.data / "app", in.data / "req"};
  register_tool_servers(boot, plain_lock);
  EXPECT_TRUE(log.has("boot: 补齐工单 MCP [\"server tickets\"")) << log.all();
  EXPECT_TRUE(log.has("boot: 补齐监控 MCP [\"server monitors\"")) << log.all();
  EXPECT_TRUE(log.has("boot: 补齐凭据 MCP [\"server credentials\"")) << log.all();
  const std::string text = read_text(config());
  EXPECT_EQ(parse_mcp_server_entries(text).size(), 3u);
  EXPECT_THAT(read_agent_mcp_bundles(text, "w1"),
              ElementsAre("ostrel-tickets", "ostrel-monitors", "ostrel-credentials"));
  EXPECT_THAT(read_agent_mcp_bundles(text, "ostrel"),
              ElementsAre("ostrel-browser", "ostrel-tickets", "ostrel-monitors", "ostrel-credentials"));
  // Every server the upsert writes joins the browser bundle too.
  EXPECT_THAT(text, HasSubstr("[mcp_bundles.ostrel-browser]\nservers = [\"tickets\", \"monitors\"]\n"));

  log.clear();
  register_tool_servers(boot, plain_lock);
  EXPECT_EQ(read_text(config()), text);
  EXPECT_FALSE(log.has("补齐")) << log.all();

  // Without node both node servers are skipped; without the data folder the credentials.
  log.clear();
  fs::remove(in.node);
  boot.cred_app_dir.reset();
  register_tool_servers(boot, plain_lock);
  EXPECT_TRUE(log.has("boot: 没有内置 node，跳过工单 MCP 注册"));
  EXPECT_TRUE(log.has("boot: 没有内置 node，跳过监控 MCP 注册"));
  EXPECT_TRUE(log.has("boot: app_data_dir 未配置，跳过凭据 MCP 注册"));
  EXPECT_EQ(node_in_resource_dir(in.resource), std::nullopt);
}

}  // namespace
