#include "brindlex/config/preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;

struct Expect {
  std::uint32_t line;
  std::string context;
  std::string message;
};

struct Case {
  std::string name;
  std::string text;
  std::vector<Expect> problems;
};

TEST(PreflightLint, Cases) {
  const std::string missing = "缺少 schema_version（文件被截断？）";
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"only white space", "  \n\t\n", {}},
      {"only comments", "# one\n# two\n", {{1, "schema_version", missing}}},
      {"clean file",
       "schema_version = 3\n\n[agents.ostrel]\nchannels = [\"cli\"] # ok\n[[mcp.servers]]\nname = \"x\"\n",
       {}},
      {"header first, no version", "[agents.a]\nx = 1\n", {{1, "schema_version", missing}}},
      {"version too high", "schema_version = 4\n", {{1, "schema_version", "schema_version = 4 超出支持范围（1..=3）"}}},
      {"version negative",
       "schema_version = -1\n",
       {{1, "schema_version", "schema_version = -1 超出支持范围（1..=3）"}}},
      {"version with plus", "schema_version = +2\n", {}},
      {"version quoted", "schema_version = \"3\"\n", {{1, "schema_version", "schema_version 不是整数：\"3\""}}},
      {"version overflow",
       "schema_version = 99999999999999999999\n",
       {{1, "schema_version", "schema_version 不是整数：99999999999999999999"}}},
      {"version after a table is not examined", "schema_version = 3\n[gateway]\nschema_version = 9\n", {}},
      {"other top-level key",
       "schema_version = 3\nport = 1\n",
       {{2, "port", "未知顶层字段（section 之外只允许 schema_version）"}}},
      {"double quote inside single quotes",
       "schema_version = 3\n[a2a]\nx = 'a\"b'\n",
       {{3, "x", "字符串没有闭合（引号数为奇数）"}}},
      {"escaped quote is not counted", "schema_version = 3\n[a2a]\nx = \"a\\\"b\"\n", {}},
      {"multi-line array",
       "schema_version = 3\n[agents.a]\nchannels = [\n  \"cli\",\n]\n",
       {{3, "channels", "数组（`[`）没有闭合"},
        {4, "\"cli\",", "既不是 section 也不是 `key = value`"},
        {5, "]", "既不是 section 也不是 `key = value`"}}},
      {"open inline table", "schema_version = 3\n[agents.a]\nt = { a = 1\n", {{3, "t", "内联表（`{`）没有闭合"}}},
      {"triple-quoted string",
       "schema_version = 3\n[agents.a]\ns = \"\"\"\n",
       {{3, "s", "字符串没有闭合（引号数为奇数）"}}},
      {"hash inside a string", "schema_version = 3\n[agents.a]\nx = \"a # b\"\n", {}},
      {"brackets inside a string", "schema_version = 3\n[agents.a]\nx = \"[{\"\n", {}},
      {"known first part", "schema_version = 3\n[agents.main.channels]\n", {}},
      {"misspelt table",
       "schema_version = 3\n[agnets.main]\n",
       {{2, "[agnets.main]", "未知 section（`agnets` 不在已知的顶层表里）"}}},
      {"trailing word after header",
       "schema_version = 3\n[gateway] extra\n",
       {{2, "[gateway]", "section 头后面有多余内容：extra"}}},
      {"trailing word and unknown",
       "schema_version = 3\n[nope] extra\n",
       {{2, "[nope]", "section 头后面有多余内容：extra"}, {2, "[nope]", "未知 section（`nope` 不在已知的顶层表里）"}}},
      {"lone bracket", "schema_version = 3\n[\n", {{2, "[", "section 头没有闭合（缺少 `]`）"}}},
      {"unclosed array table",
       "schema_version = 3\n[[mcp.servers]\n",
       {{2, "[[mcp.servers]", "section 头没有闭合（缺少 `]]`）"}}},
      {"empty name", "schema_version = 3\n[ ]\n", {{2, "[ ]", "section 名为空"}}},
      {"stray line", "schema_version = 3\n[gateway]\nhello\n", {{3, "hello", "既不是 section 也不是 `key = value`"}}},
      {"carriage returns", "schema_version = 3\r\n[gateway]\r\nport = 1\r\n", {}},
  };
  for (const auto& c : cases) {
    auto found = preflight_lint(c.text);
    ASSERT_EQ(found.size(), c.problems.size()) << c.name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].line, c.problems[i].line) << c.name;
      EXPECT_EQ(found[i].context, c.problems[i].context) << c.name;
      EXPECT_EQ(found[i].message, c.problems[i].message) << c.name;
    }
  }
}

TEST(PreflightLint, KnowsExactlyTheDaemonsTopLevelTables) {
  for (const char* name : {"a2a", "agents", "mcp_bundles", "providers", "risk_profiles", "wss", "web_search"}) {
    EXPECT_TRUE(is_known_top_level_table(name)) << name;
  }
  for (const char* name : {"Agents", "agent", "", "providers.models", "zzz"}) {
    EXPECT_FALSE(is_known_top_level_table(name)) << name;
  }
}

}  // namespace
