#include "brindlex/config/config_error.h"

#include "brindlex/config/alias.h"
#include "brindlex/providers/provider_ref.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;

TEST(ConfigWriteErrorText, EveryKind) {
  std::vector<PreflightProblem> three = {{3, "[x]", "未知"}, {4, "k", "坏"}, {9, "schema_version", "缺"}};
  struct Case {
    ConfigWriteError error;
    std::string code, text;
  };
  const std::vector<Case> cases = {
      {ConfigWriteError::io("备份", "/c/config.toml.bak", "No space"), "io",
       "配置备份失败：/c/config.toml.bak（No space）"},
      {ConfigWriteError::cli("config set", "k", "", 1), "cli",
       "Brindlex CLI 执行「config set」失败：k（退出码 Some(1)）"},
      {ConfigWriteError::cli("status", "/c/config.toml", "killed"), "cli",
       "Brindlex CLI 执行「status」失败：/c/config.toml（退出码 None）\nkilled"},
      {ConfigWriteError::usage("agents list", "Usage: x", "Usage: x\nmore"), "usage",
       "Brindlex CLI 的参数看起来不对（agents list）：Usage: x"},
      {ConfigWriteError::cli_error("config get", "Error: y", "Error: y"), "cli-error",
       "Brindlex CLI 执行「config get」失败：Error: y"},
      {ConfigWriteError::validate("/c/config.toml", "bad", true), "validate",
       "生成的配置未通过校验（/c/config.toml）：bad。已回滚到上一次的正确内容。"},
      {ConfigWriteError::validate("/c/config.toml", "bad", false), "validate",
       "生成的配置未通过校验（/c/config.toml）：bad。回滚未执行。"},
      {ConfigWriteError::preflight("/c/config.toml", three), "preflight",
       "配置未改动：/c/config.toml 有 3 处问题，需先修正（第 3 行 [x]：未知…）"},
      {ConfigWriteError::preflight("/c/config.toml", {three[1]}), "preflight",
       "配置未改动：/c/config.toml 有 1 处问题，需先修正（第 4 行 k：坏）"},
      {ConfigWriteError::preflight("/c/config.toml", {}), "preflight",
       "配置未改动：/c/config.toml 有 0 处问题，需先修正（未知问题）"},
      {ConfigWriteError::rollback_failed("/c/config.toml", "/c/config.toml.bak", "x；随后回滚也未成功"),
       "rollback-failed",
       "配置文件已损坏且回滚失败：/c/config.toml（备份 /c/config.toml.bak：x；随后回滚也未成功）。请手动用备份恢复。"},
  };
  for (const auto& c : cases) {
    auto [code, text] = config_write_error_parts(c.error);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ConfigEditErrorText, KindsAndJson) {
  using K = ConfigEditError::Kind;
  struct Case {
    ConfigEditError error;
    std::string kind, message;
  };
  const std::vector<Case> cases = {
      {ConfigEditError::of(K::ConfigBusy), "config-busy", "配置正在被占用，稍后再试"},
      {ConfigEditError::of(K::AliasExists, "w"), "alias-exists", "别名「w」已经存在"},
      {ConfigEditError::of(K::NotFound, "w"), "not-found", "没有别名「w」的 agent"},
      {ConfigEditError::too_large("SOUL.md", 65537), "too-large", "SOUL.md 有 65537 字节，超过上限 65536 字节"},
      {ConfigEditError::of(K::NotImplemented, "导出"), "not-implemented", "导出 尚未实现"},
      {ConfigEditError::of(K::ProviderNotFound, "a.b"), "provider-not-found", "没有提供方「a.b」"},
      {ConfigEditError::of(K::GatewayRunning, "停下"), "gateway-running", "停下"},
      {ConfigEditError::cli("原文"), "cli", "原文"},
  };
  for (const auto& c : cases) {
    auto json = config_edit_error_json(c.error);
    EXPECT_EQ(json.dump(), ostrel::core::OrderedJson({{"kind", c.kind}, {"message", c.message}}).dump());
  }
}

TEST(ValidateAlias, Rules) {
  for (const std::string& ok : std::vector<std::string>{"a", "ostrel", "writer_2", "0day", std::string(64, 'a')}) {
    EXPECT_TRUE(validate_alias(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "Writer", "a-b", "a.b", "_a", "a_", "a__b", "a b", "中文",
                                                         "../x", std::string(65, 'a')}) {
    auto r = validate_alias(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ConfigEditError::Kind::AliasInvalid) << bad;
  }
  auto reserved = validate_alias("default");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(fmt_config_edit_error(reserved.error()), "别名「default」是保留字，换一个");
  EXPECT_EQ(
      fmt_config_edit_error(validate_alias("A").error()),
      "别名「A」不合法：只能用小写字母、数字和下划线（不能有连字符或大写），必须以字母或数字开头、不能以划线结尾（最长 64 字符）");
}

TEST(ProviderRef, ParsesTwoCheckedParts) {
  auto ref = parse_provider_ref("minimax.ostrel");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->family, "minimax");
  EXPECT_EQ(ref->alias, "ostrel");
  EXPECT_TRUE(parse_provider_ref("open-ai.deep_seek-2"));
  EXPECT_TRUE(parse_provider_ref(std::string(64, 'a') + "." + std::string(64, 'b')));
  for (const std::string& bad : std::vector<std::string>{"", "minimax", "a.b.c", ".a", "a.", "A.b", "-a.b", "a._b",
                                                         "a b.c", "a..b", std::string(65, 'a') + ".b"}) {
    auto r = parse_provider_ref(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(
        provider_error_json(r.error()).dump(),
        ostrel::core::OrderedJson(
            {{"kind", "reference-invalid"},
             {"message",
              "提供方引用「" + bad +
                  "」不合法：应形如 `kind.alias`（如 `openai.deepseek`），两段都只用小写字母、数字、下划线和连字符"}})
            .dump());
  }
}

TEST(ProviderErrorText, ListsAreJoined) {
  using K = ProviderError::Kind;
  EXPECT_EQ(fmt_provider_error(ProviderError::of(K::ProviderInUse, "a.b", {"x", "y"})),
            "提供方「a.b」正被这些 agent 使用，不能删除：x、y。先把它们改成别的模型，或先删掉这些 agent。");
  EXPECT_EQ(fmt_provider_error(ProviderError::of(K::WireApiInvalid, "chat")),
            "wire_api「chat」不合法。只能是：responses / chat_completions（写 `chat` 会让 CLI 抛 TOML 解析错误）");
  EXPECT_EQ(fmt_provider_error(ProviderError::of(K::ProviderIncomplete, "a.b", {"model", "api_key"})),
            "提供方「a.b」还缺：model、api_key。补齐后再测试连接。");
  EXPECT_EQ(provider_error_code(K::GatewayNotRunning), "gateway-not-running");
}

}  // namespace
