// The MCP text format of config.toml: value readers, the entry, bundle and grant edits.
#include "brindlex/mcp/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::mcp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

McpServerSpec spec_of(std::string name, std::vector<std::string> args, std::string command = "/opt/node") {
  return {std::move(name), "stdio", std::move(command), std::move(args), "ostrel"};
}

TEST(McpValues, StringsAndListsAsTheTextReadersSeeThem) {
  struct Case {
    std::string text;
    std::string value;
  };
  for (const Case& c : std::vector<Case>{
           {R"(  "a\\b"  )", R"(a\b)"},
           {R"("say \"hi\"")", R"(say "hi")"},
           {R"("line\nfeed")", R"(line\nfeed)"},  // no other escape is read
           {"'single'", "'single'"},
           {"bare", "bare"},
           {R"("x" # comment)", R"("x" # comment)"},
           {R"(")", R"(")"},
       }) {
    EXPECT_EQ(parse_toml_string(c.text), c.value) << c.text;
  }
  struct ListCase {
    std::string text;
    Strings items;
  };
  for (const ListCase& c : std::vector<ListCase>{
           {R"(["a, b", "c"])", {"a, b", "c"}},
           {R"([ "x" ,, 'y' ])", {"x", "'y'"}},
           {"[]", {}},
           {"[   ]", {}},
           {"[", {}},
           {R"("a", "b")", {}},
           {R"(["a"] # note)", {}},
       }) {
    EXPECT_EQ(parse_toml_string_array(c.text), c.items) << c.text;
  }
}

TEST(McpValues, QuotingEscapesOnlyWhatMustBeEscaped) {
  EXPECT_EQ(quote_toml_string("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote_toml_string("t\tr\rn\n"), R"("t\tr\rn\n")");
  EXPECT_EQ(quote_toml_string(std::string("z\0z", 3)), R"("z\0z")");
  EXPECT_EQ(quote_toml_string("浏览器 it's"), "\"浏览器 it's\"");
  EXPECT_EQ(quote_toml_string("\x01\x7f"), R"("\u{1}\u{7f}")");
  EXPECT_EQ(quote_toml_string("e\xcc\x81"), R"("e\u{301}")");  // a combining accent
  // What the writer escapes with \" and \\ the reader gives back.
  for (std::string s : {"plain", "q\"uote", "back\\slash", "\\\"both\\\"", "中文"}) {
    EXPECT_EQ(parse_toml_string(quote_toml_string(s)), s) << s;
  }
}

TEST(McpEntries, TheEntryIsFiveLinesAndReadsBack) {
  const auto spec = spec_of("chrome", {"/d/skills/ostrel-chrome/src/cli.js", "mcp"});
  EXPECT_EQ(render_mcp_server_entry(spec),
            "[[mcp.servers]]\nname = \"chrome\"\ntransport = \"stdio\"\ncommand = \"/opt/node\"\n"
            "args = [\"/d/skills/ostrel-chrome/src/cli.js\", \"mcp\"]\n");
  const std::string text = "[mcp]\nenabled = true\n\n" + render_mcp_server_entry(spec) +
                           "env = { A = \"1\" }\nname = \"chrome\"\n[agents.ostrel]\nname = \"not an entry\"\n";
  auto entries = parse_mcp_server_entries(text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "chrome");
  EXPECT_EQ(entries[0].args, (Strings{"/d/skills/ostrel-chrome/src/cli.js", "mcp"}));
  EXPECT_EQ(entries[0].header_line, 3u);
  EXPECT_EQ(entries[0].end_line, 10u);
  EXPECT_TRUE(verify_mcp_server_entry(text, spec)) << "the env line is not compared";
}

TEST(McpEntries, ReplacingDropsEveryDuplicateAndAppendsAtTheEnd) {
  const auto spec = spec_of("tickets", {"/r/t.js", "--version", "2.0.3"});
  const std::string text =
      "schema_version = 3\r\n[[mcp.servers]]\r\nname = \"tickets\"\r\nargs = [\"old\"]\r\nenv = \"lost\"\r\n\r\n"
      "[[mcp.servers]]\r\nname = \"other\"\r\n[[mcp.servers]]\r\nname = \"tickets\"\r\n[agents.a]\r\nenabled = true";
  const std::string out = replace_mcp_server_entry(text, spec);
  EXPECT_EQ(out, "schema_version = 3\n[[mcp.servers]]\nname = \"other\"\n[agents.a]\nenabled = true\n\n" +
                     render_mcp_server_entry(spec));
  EXPECT_TRUE(verify_mcp_server_entry(out, spec));
  EXPECT_EQ(replace_mcp_server_entry("", spec), "\n" + render_mcp_server_entry(spec));
}

TEST(McpEntries, VerificationNamesWhatDiffers) {
  const auto spec = spec_of("tickets", {"/r/t.js", "--version", "2.0.3"});
  struct Case {
    std::string text;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"[mcp]\n", "回读不到 name=tickets 的条目"},
           {render_mcp_server_entry(spec) + render_mcp_server_entry(spec), "name=tickets 有 2 个重复条目"},
           {"[[mcp.servers]]\nname = \"tickets\"\ntransport = \"sse\"\ncommand = \"node\"\nargs = [\"/r/t.js\"]\n",
            "transport \"sse\" != \"stdio\"；command \"node\" != \"/opt/node\"（服务端可能吞掉了这个字段）；"
            "args [\"/r/t.js\"] != [\"/r/t.js\", \"--version\", \"2.0.3\"]"},
       }) {
    auto v = verify_mcp_server_entry(c.text, spec);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind, McpError::Kind::RegisterIncomplete);
    EXPECT_EQ(fmt_mcp_error(v.error()), "MCP 条目没有写全（" + c.detail + "）。已回滚，请重试。");
  }
  // A line feed is written escaped and read back with the backslash kept: never equal.
  auto feed = spec_of("x", {"/r/a\nb"});
  EXPECT_FALSE(verify_mcp_server_entry(replace_mcp_server_entry("", feed), feed));
}

TEST(McpSwitchAndBundles, TheSwitchAndBundleBlocks) {
  EXPECT_EQ(ensure_mcp_switch("a = 1"), "a = 1\n[mcp]\nenabled = true\n");
  EXPECT_EQ(ensure_mcp_switch("[mcp]\nenabled = false\n"), "[mcp]\nenabled = false\n");

  struct Case {
    std::string text;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"a = 1", "a = 1\n\n[mcp_bundles.b]\nservers = [\"s\"]\n"},
           {"", "\n[mcp_bundles.b]\nservers = [\"s\"]\n"},
           {"[mcp_bundles.b]\n  servers=[\"s\",'t']\n[mcp_bundles.c]\nservers = []\n",
            "[mcp_bundles.b]\nservers = [\"s\", \"'t'\"]\n[mcp_bundles.c]\nservers = []\n"},
           {"[mcp_bundles.b]\nservers = [\"x\"]\nservers\n",
            "[mcp_bundles.b]\nservers = [\"x\", \"s\"]\nservers = [\"s\"]\n"},
           {"[mcp_bundles.b]\r\nnote = 1", "[mcp_bundles.b]\nnote = 1\n"},
           // Only the key itself is the list, not one that starts like it.
           {"[mcp_bundles.b]\nservers_note = [\"x\"]\nservers = []\n",
            "[mcp_bundles.b]\nservers_note = [\"x\"]\nservers = [\"s\"]\n"},
       }) {
    EXPECT_EQ(render_mcp_bundle_block(c.text, "b", "s"), c.out) << c.text;
  }
}

TEST(McpGrants, AgentBundleListsAreEditedInTheirOwnBlock) {
  struct Case {
    std::string text;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"[agents.a]\nmcp_bundles = [\"x\"]\n[agents.b]\nmcp_bundles = []\n",
            "[agents.a]\nmcp_bundles = [\"x\", \"ostrel-tickets\"]\n[agents.b]\nmcp_bundles = []\n"},
           {"[agents.a]\nenabled = true\n\n[agents.a.identity]\nname = \"A\"\n",
            "[agents.a]\nenabled = true\n\nmcp_bundles = [\"ostrel-tickets\"]\n[agents.a.identity]\nname = \"A\"\n"},
           {"[agents.a]\r\n  mcp_bundles=['ostrel-tickets']",
            "[agents.a]\nmcp_bundles = [\"'ostrel-tickets'\", \"ostrel-tickets\"]\n"},
           {"[agents.a]", "[agents.a]\nmcp_bundles = [\"ostrel-tickets\"]\n"},
           {"[agents.zz]\r\nx = 1", "[agents.zz]\nx = 1\n"},
           {"[agents.a]\nmcp_bundles_old = [\"x\"]\n",
            "[agents.a]\nmcp_bundles_old = [\"x\"]\nmcp_bundles = [\"ostrel-tickets\"]\n"},
       }) {
    EXPECT_EQ(ensure_agents_mcp_bundle(c.text, "a", "ostrel-tickets"), c.out) << c.text;
  }
  const std::string granted =
      "[agents.a]\nmcp_bundles = [\"x\", \"ostrel-browser\", \"y\"]\n[agents.b]\nmcp_bundles = [\"ostrel-browser\"]\n";
  EXPECT_THAT(read_agent_mcp_bundles(granted, "a"), ElementsAre("x", "ostrel-browser", "y"));
  EXPECT_THAT(read_agent_mcp_bundles(granted, "c"), IsEmpty());
  EXPECT_EQ(remove_agent_mcp_bundle(granted, "b", "ostrel-browser"),
            "[agents.a]\nmcp_bundles = [\"x\", \"ostrel-browser\", \"y\"]\n[agents.b]\nmcp_bundles = []\n");
  EXPECT_THAT(read_agent_mcp_bundles(remove_agent_mcp_bundle(granted, "a", "ostrel-browser"), "a"),
              ElementsAre("x", "y"));

  const std::string lookalike = "[agents.a]\nmcp_bundles_old = [\"x\"]\nmcp_bundles = [\"y\"]\n";
  EXPECT_THAT(read_agent_mcp_bundles(lookalike, "a"), ElementsAre("y"));
  EXPECT_EQ(remove_agent_mcp_bundle(lookalike, "a", "x"), lookalike);
}

TEST(McpGrants, EnabledAgentsAreTheAgentSectionsNotSwitchedOff) {
  const std::string text =
      "[agents.a]\nenabled = true\n[agents.off]\nenabled = false\n[agents.a.identity]\nname = \"x\"\n"
      "[agents.\"q\"]\n[agents.b]\nenabled = false\nenabled = yes\n[agents.a]\n[agents.]\n[agents.c]\n"
      "[agents.d]\nenabled_note = false";
  EXPECT_THAT(list_enabled_agents(text), ElementsAre("a", "b", "c", "d"));
}

TEST(McpEntries, RemovingAnEntryKeepsEverythingElse) {
  const std::string text =
      "[mcp]\nenabled = true\n\n[[mcp.servers]]\nname = \"chrome\"\nargs = []\n\n"
      "[[mcp.servers]]\nname = \"tickets\"\n[[mcp.servers]]\nname = \"chrome\"\n"
      "[mcp_bundles.ostrel-browser]\nservers = [\"chrome\"]";
  EXPECT_EQ(
      remove_mcp_server_entries(text, "chrome"),
      "[mcp]\nenabled = true\n\n[[mcp.servers]]\nname = \"tickets\"\n[mcp_bundles.ostrel-browser]\nservers = [\"chrome\"]\n");
}

TEST(BrowserTools, AliasesAndVisibility) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"ostrelai/ostrel", "ostrel"},
                                                                         {"harrowen/w1", "w1"},
                                                                         {"ostrelai/", ""},
                                                                         {"ostrel", "ostrel"},
                                                                         {"other/x", "other/x"}}) {
    EXPECT_EQ(strip_agent_prefix(in), out) << in;
  }
  Strings names;
  for (int i = 0; i < 26; ++i) names.push_back("tool" + std::to_string(i));
  for (int i = 0; i < 12; ++i) names.push_back("chrome__t" + std::to_string(i));
  names.insert(names.end(), {"mcp_prompts", "mcp_resources"});
  auto v = tool_visibility(names, 26);
  EXPECT_EQ(v.total, 40u);
  EXPECT_EQ(v.chrome.size(), 12u);
  EXPECT_THAT(v.meta, ElementsAre("mcp_prompts", "mcp_resources"));
  EXPECT_EQ(v.added, 14u);
  EXPECT_EQ(tool_visibility({"a"}, 3).added, 0u);

  EXPECT_EQ(tool_names_of(R"({"tools":[{"name":"b"},{"name":1},"x",{"name":"a"},{"name":"a"}]})").value(),
            (Strings{"a", "a", "b"}));
  EXPECT_EQ(tool_names_of(R"({"tools":{}})").value(), Strings{});
  EXPECT_FALSE(tool_names_of("not json"));
}

TEST(McpErrors, KindsAndTexts) {
  EXPECT_EQ(
      mcp_error_json(McpError::not_visible(28, 28, 0)).dump(),
      R"({"kind":"mcp-not-visible","message":"重启后仍看不到浏览器工具：/api/tools 共 28 个（期望 28 个），chrome__ 前缀 0 个。"})");
  EXPECT_EQ(fmt_mcp_error(McpError::port_conflict(9222, 77)),
            "浏览器桥的端口 9222 被别的进程占用（pid 77）。关掉占用进程，或改用已有的桥；本程序不会另起第二个桥。");
  EXPECT_EQ(mcp_error_kind(McpError::restart_required("x")), "mcp-restart-required");
  EXPECT_EQ(fmt_mcp_error(McpError::config_missing("p：e")), "找不到配置文件：p：e");
  EXPECT_EQ(replace_failed_error("/c/config.toml", "busy"), "替换 /c/config.toml 失败：busy");
}

}  // namespace
