#include "brindlex/config/pending.h"

#include "core/json.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ostrel::brindlex;
using ostrel::core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kFile = R"(schema_version = 3

[providers.models.minimax.ostrel]
model = "MiniMax-M3"
uri = "https://a/v1"

[providers.models.openai.deep]
model = "deep-2"
uri = "https://d/v1"

[agents.ostrel]
model_provider = "minimax.ostrel"

[risk_profiles.ostrel]
level = 3
)";

Json live_same() {
  return Json::parse(R"({"providers":{"models":{"minimax":{"ostrel":{"model":"MiniMax-M3","uri":"https://a/v1"}},
    "openai":{"deep":{"model":"deep-2","uri":"https://d/v1"}}}},
    "agents":{"ostrel":{"model_provider":"minimax.ostrel"}},"risk_profiles":{"ostrel":{"level":3}}})");
}

TEST(PendingReport, EqualDivergedAndExtra) {
  auto file = scan_config_text(kFile);
  EXPECT_TRUE(file.problems.empty());
  EXPECT_EQ(compare_with_live(file, live_same()).state, "equal");

  Json live = live_same();
  live["providers"]["models"]["openai"]["deep"]["model"] = "deep-1";
  live["providers"]["models"]["openai"]["gone"] = Json{{"model", "x"}};
  live["agents"]["ostrel"]["model_provider"] = "openai.deep";
  auto report = compare_with_live(file, live);
  EXPECT_EQ(report.state, "diverged");
  std::vector<std::string> kinds;
  for (const auto& i : report.items)
    kinds.push_back(i.kind + " " + i.key + " " + i.file.value_or("null") + " " + i.live.value_or("null"));
  EXPECT_THAT(kinds,
              ElementsAre("provider-model openai.deep deep-2 deep-1", "provider-extra openai.gone null 仍在运行时里",
                          "agent-model-provider ostrel minimax.ostrel openai.deep"));
  EXPECT_EQ(report.note, "有 3 项改动还没生效（保存后需要重启 AI 运行时）：文件里写的和运行时用的不一样");
}

TEST(PendingReport, ShapesOfTheFileAndOfTheDaemon) {
  auto file = scan_config_text("[providers.openai]\nmodel = \"m\"\n[agents.writer]\nmodel = \"x\"\n");
  EXPECT_THAT(file.problems, ElementsAre("[providers.openai]（期望 providers.models.<family>.<alias>）",
                                         "agents.writer.model（旧形状，真字段是 model_provider）"));
  auto report = compare_with_live(scan_config_text(kFile), Json::parse(R"({"providers":{"models":{}}})"));
  EXPECT_EQ(report.state, "shape-mismatch");
  EXPECT_THAT(report.actual, ElementsAre("agents（缺失）", "risk_profiles（缺失）"));
  EXPECT_THAT(report.note, HasSubstr("运行时 /api/config的配置形状与预期不符"));
}

TEST(PendingReport, TheFileIsReadAsToml) {
  // Quoted keys, dotted keys and comments are TOML, not text to match.
  auto file = scan_config_text(
      "[providers.models.minimax.\"ostrel\"]\nmodel = \"MiniMax-M3\" # current\nuri = 'https://a/v1'\n"
      "[agents]\nostrel.model_provider = \"minimax.ostrel\"\n[risk_profiles.ostrel]\nlevel = 3\n");
  EXPECT_TRUE(file.problems.empty());
  EXPECT_EQ(file.providers["minimax.ostrel"]["model"], "MiniMax-M3");
  EXPECT_EQ(file.providers["minimax.ostrel"]["uri"], "https://a/v1");
  EXPECT_EQ(file.agents["ostrel"], "minimax.ostrel");
  EXPECT_EQ(file.risk["ostrel"], "3");

  auto misplaced = scan_config_text("[providers.models]\nmodel = \"m\"\n[providers.models.f.a.extra]\nk = 1\n");
  EXPECT_THAT(misplaced.problems,
              ElementsAre("[providers.models]（期望 providers.models.<family>.<alias>）",
                          "[providers.models.f.a.extra]（期望 providers.models.<family>.<alias>）"));

  auto broken = scan_config_text("[agents.ostrel\nmodel_provider = \"x\"\n");
  ASSERT_EQ(broken.problems.size(), 1u);
  EXPECT_THAT(broken.problems[0], HasSubstr("config.toml 不是合法的 TOML："));
  EXPECT_TRUE(broken.agents.empty());
}

TEST(PendingReport, RuntimeDownAndUnreadableFile) {
  const auto root = ostrel::test::test_root() / "data";
  auto missing = pending_config_report(root, 0, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("读不到配置"));
  ostrel::test::write_text(root / "config" / "config.toml", std::string(kFile));
  auto down = pending_config_report(root, 0, std::string("bq_x"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->state, "runtime-down");
  auto refused = pending_config_report(root, 1, std::string("bq_x"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "runtime-down");
}

}  // namespace

namespace {

// The daemon shows a set key only masked: a replaced key is told by the digests taken when
// it started.
TEST(PendingReport, KeysAgainstThoseTheDaemonStartedWith) {
  constexpr std::string_view kKeyed = R"(schema_version = 3

[providers.models.minimax.ostrel]
model = "MiniMax-M3"
uri = "https://a/v1"
api_key = "sk-old-key-0001"

[providers.models.openai.deep]
model = "deep-2"
uri = "https://d/v1"
)";
  const auto file = scan_config_text(kKeyed);
  const auto started = provider_key_digests(file);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started.at("minimax.ostrel").find("sk-"), std::string::npos);

  std::string replaced(kKeyed);
  replaced.replace(replaced.find("sk-old-key-0001"), 15, "sk-new-key-0002");
  std::string added(kKeyed);
  added.insert(added.find("uri = \"https://d/v1\""), "api_key = \"sk-deep\"\n");
  std::string removed(kKeyed);
  removed.erase(removed.find("api_key"), std::string_view("api_key = \"sk-old-key-0001\"\n").size());

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  };
  for (const Case& c :
       {Case{"the same keys", std::string(kKeyed), {}}, Case{"a replaced key", replaced, {"minimax.ostrel"}},
        Case{"a key given to a provider that had none", added, {"openai.deep"}},
        Case{"a removed key", removed, {"minimax.ostrel"}}}) {
    SCOPED_TRACE(c.name);
    const auto saved = scan_config_text(c.text);
    Json live = live_same();
    live["agents"] = Json::object();
    live["risk_profiles"] = Json::object();
    PendingReport report = compare_with_live(saved, live);
    ASSERT_EQ(report.state, "equal");
    add_key_changes(report, saved, started);
    std::vector<std::string> keys;
    for (const auto& item : report.items) {
      EXPECT_EQ(item.kind, "provider-key");
      EXPECT_FALSE(item.file || item.live);
      keys.push_back(item.key);
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(report.state, c.keys.empty() ? "equal" : "diverged");
  }

  PendingReport down = runtime_down_report();
  add_key_changes(down, scan_config_text(replaced), started);
  EXPECT_EQ(down.state, "runtime-down");
  EXPECT_TRUE(down.items.empty());
}

}  // namespace
