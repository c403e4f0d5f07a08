// The commands whose feature the daemon does not offer yet: argument checks like a
// working command, then always the fixed payload and one recent-log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_call.h"
#include "core/json.h"
#include "core/recent_log.h"
#include "gateway_rpc/commands.h"
#include "gateway_rpc/unavailable.h"
#include "support/captured_log.h"

namespace ostrel::test {
namespace {

using core::Json;

// Counts lines whose source and message both match exactly, each comparison adding 0 or 1. The log
// is shared by the whole process, so callers compare a count taken before a call with one taken
// after it.
std::size_t recent_lines(const std::string& source, const std::string& message) {
  std::size_t n = 0;
  for (const auto& e : core::recent_log_snapshot()) n += (e.source == source && e.message == message);
  return n;
}

// Builds the expected answer independently of the code under test: the description is followed by
// a fixed sentence that ends with the task in full-width parentheses.
Json payload(const std::string& feature, const std::string& task, const std::string& description) {
  return Json{{"feature", feature},
              {"planned_task", task},
              {"message", description + "暂不可用：该功能将在 Brindlex 接入后提供（" + task + "）"}};
}

struct Call {
  std::string name;
  // The default is an empty object, so a call written with just a name, such as
  // {"has_ai_provider"}, passes no arguments rather than null.
  Json args = Json::object();

  shell::Reply run() const { return page_call(name, args); }
};

TEST(UnavailableFeature, MessageAndPayloadHaveTheirFixedForm) {
  EXPECT_EQ(gateway_rpc::unavailable_feature_message("配置 AI 提供商", "Z4-06"),
            "配置 AI 提供商暂不可用：该功能将在 Brindlex 接入后提供（Z4-06）");
  Json p = gateway_rpc::unavailable_feature_error("wecom", "Z6-06", "m");
  // The keys come out in alphabetical order, whatever order the function's parameters have.
  EXPECT_EQ(p.dump(), R"({"feature":"wecom","message":"m","planned_task":"Z6-06"})");
}

TEST(UnavailableFeature, EveryCommandFailsWithItsFeaturePayloadAndLeavesOneRecentLogLine) {
  struct Case {
    Call call;
    Json expected;
  };
  // The argument check looks at presence and type, not at meaning. Empty strings, an agentId of
  // "../x", a maxTokens of -5, an unknown fileType and an unknown model member "extra" therefore
  // all pass it and reach the fixed answer, as does null for an optional argument.
  const std::vector<Case> cases = {
      {{"has_ai_provider"}, payload("ai-config", "Z4-06", "检测 AI 提供商是否已配置")},
      {{"configure_ai_provider", {{"provider", "p"}, {"apiKey", "k"}}},
       payload("ai-config", "Z4-06", "配置 AI 提供商")},
      {{"configure_ai_provider",
        {{"provider", ""},
         {"apiKey", ""},
         {"baseUrl", nullptr},
         {"apiType", "openai"},
         {"authHeader", true},
         {"models", {{{"id", "m"}, {"name", "M"}, {"maxTokens", -5}, {"input", {"text"}}, {"extra", {1}}}}},
         {"defaultModel", "m"}}},
       payload("ai-config", "Z4-06", "配置 AI 提供商")},
      {{"write_harrowen_agent_skill", {{"agentId", "../x"}, {"skillName", ""}, {"content", "c"}}},
       payload("agent-file", "Z4-02", "写入机器人知识包（Skill）")},
      {{"write_harrowen_agent_file", {{"agentId", "a"}, {"fileType", "soul"}, {"content", ""}}},
       payload("agent-file", "Z4-02", "保存机器人身份 / SOUL / 记忆文件")},
      {{"read_harrowen_agent_file", {{"agentId", "a"}, {"fileType", "x"}}},
       payload("agent-file", "Z4-02", "读取机器人身份 / SOUL / 记忆文件")},
      {{"save_wecom_accounts", {{"accounts", Json::array()}}}, payload("wecom", "Z6-06", "保存企业微信账号")},
      {{"save_wecom_accounts",
        {{"accounts",
          {{{"accountId", "1"}, {"name", "n"}, {"botId", "b"}, {"secret", "s"}, {"boundBotId", nullptr}},
           {{"accountId", "2"}, {"name", "n"}, {"botId", "b"}, {"secret", "s"}, {"boundAgentId", "a"}}}}}},
       payload("wecom", "Z6-06", "保存企业微信账号")},
      {{"connect_gateway", {{"url", "ws://x"}, {"token", nullptr}, {"startupWaitSecs", 3}}},
       payload("runtime", "Z2-04", "连接 AI 运行时")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.name);
    const std::string source = c.expected["feature"], message = c.expected["message"];
    // Several rows share one feature and message, and earlier tests may have logged it too, so the
    // check is for one more line than before, not for exactly one.
    const std::size_t before = recent_lines(source, message);
    auto r = c.call.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(recent_lines(source, message), before + 1);
  }
}

TEST(UnavailableFeature, BadArgumentsFailWithTheArgumentErrorAndLeaveNoRecentLogLine) {
  const Json model = {{"id", "m"}, {"name", "M"}};
  // Makes arguments that are valid except for one member of the single model. A discarded value
  // removes the member, any other value replaces or adds it: ("name", 3) gives a model whose name
  // is 3, ("id", gone) one without an id.
  auto with_model = [&](Json field, Json value) {
    Json m = model;
    if (value.is_discarded()) {
      m.erase(field.get<std::string>());
    } else {
      m[field.get<std::string>()] = value;
    }
    return Json{{"provider", "p"}, {"apiKey", "k"}, {"models", {m}}};
  };
  const Json account = {{"accountId", "1"}, {"name", "n"}, {"botId", "b"}, {"secret", "s"}};
  // The same scheme for a single account in save_wecom_accounts.
  auto with_account = [&](const std::string& field, Json value) {
    Json a = account;
    if (value.is_discarded()) {
      a.erase(field);
    } else {
      a[field] = value;
    }
    return Json{{"accounts", {a}}};
  };
  // Null is itself a value under test, as in the "reasoning" row, so removal needs a marker that
  // no real argument has: a Json in the discarded state.
  const Json gone(Json::value_t::discarded);
  const std::string ai = "invalid args `models` for command `configure_ai_provider`: ";
  const std::string wc = "invalid args `accounts` for command `save_wecom_accounts`: ";
  struct Case {
    Call call;
    std::string error;
  };
  // How the braces read decides some rows: {{"id", "x"}} is a list of one key and value pair and
  // becomes an object, hence "map", while {"x"} becomes an array. A wrong kind of value gives
  // "invalid type". An integer outside the target range gives "invalid value":
  // 18446744073709551615 is 2^64 - 1, above the i64 maximum, and -1 is below the u64 minimum.
  const std::vector<Case> cases = {
      {{"configure_ai_provider", {{"provider", "p"}}}, "command configure_ai_provider missing required key apiKey"},
      {{"configure_ai_provider", {{"provider", "p"}, {"apiKey", "k"}, {"authHeader", "yes"}}},
       "invalid args `authHeader` for command `configure_ai_provider`: invalid type: string \"yes\", expected a boolean"},
      {{"configure_ai_provider", with_model("id", gone)}, ai + "missing field `id`"},
      {{"configure_ai_provider", with_model("name", 3)}, ai + "invalid type: integer `3`, expected a string"},
      {{"configure_ai_provider", with_model("contextWindow", 2.5)},
       ai + "invalid type: floating point `2.5`, expected i64"},
      {{"configure_ai_provider", with_model("maxTokens", Json(18446744073709551615ull))},
       ai + "invalid value: integer `18446744073709551615`, expected i64"},
      {{"configure_ai_provider", with_model("reasoning", nullptr)}, ai + "invalid type: null, expected a boolean"},
      {{"configure_ai_provider", with_model("input", {1})}, ai + "invalid type: integer `1`, expected a string"},
      {{"configure_ai_provider", {{"provider", "p"}, {"apiKey", "k"}, {"models", {{"id", "x"}}}}},
       ai + "invalid type: map, expected a sequence"},
      {{"write_harrowen_agent_skill", {{"agentId", "a"}, {"skillName", "s"}}},
       "command write_harrowen_agent_skill missing required key content"},
      {{"read_harrowen_agent_file", {{"agentId", 7}, {"fileType", "x"}}},
       "invalid args `agentId` for command `read_harrowen_agent_file`: invalid type: integer `7`, expected a string"},
      {{"save_wecom_accounts"}, "command save_wecom_accounts missing required key accounts"},
      {{"save_wecom_accounts", {{"accounts", nullptr}}}, wc + "invalid type: null, expected a sequence"},
      {{"save_wecom_accounts", with_account("secret", gone)}, wc + "missing field `secret`"},
      {{"save_wecom_accounts", with_account("boundBotId", 1)}, wc + "invalid type: integer `1`, expected a string"},
      {{"save_wecom_accounts", {{"accounts", {"x"}}}}, wc + "invalid type: string \"x\", expected struct WecomAccount"},
      {{"connect_gateway", {{"startupWaitSecs", -1}}},
       "invalid args `startupWaitSecs` for command `connect_gateway`: invalid value: integer `-1`, expected u64"},
      {{"connect_gateway", {{"startupWaitSecs", 2.5}}},
       "invalid args `startupWaitSecs` for command `connect_gateway`: invalid type: floating point `2.5`, expected u64"},
      {{"connect_gateway", {{"url", 1}}},
       "invalid args `url` for command `connect_gateway`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // Many rows share a command name, so the arguments are added to tell them apart in a failure
    // message.
    SCOPED_TRACE(c.call.name + " " + c.call.args.dump());
    const std::size_t before = core::recent_log_snapshot().size();
    // Cleared for each row so that the last check of the loop sees the lines of this call alone.
    CapturedLog::instance().clear();
    auto r = c.call.run();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, c.error);
    // The ring holds at most 20 lines; below that, a refused call must not add one.
    if (before < core::kRecentLogCapacity) {
      EXPECT_EQ(core::recent_log_snapshot().size(), before);
    }
    // The connect command writes its own log line once its arguments are accepted; a refused call
    // must stop before that.
    EXPECT_FALSE(CapturedLog::instance().has("connect_gateway:"));
  }
}

TEST(UnavailableFeature, TwoReadsLeaveTwoAgentFileLines) {
  const std::string message = "读取机器人身份 / SOUL / 记忆文件暂不可用：该功能将在 Brindlex 接入后提供（Z4-02）";
  // Both reads produce the same text, so a log that merged repeated lines would end at before + 1
  // and fail here.
  const std::size_t before = recent_lines("agent-file", message);
  Call read{"read_harrowen_agent_file", {{"agentId", "a"}, {"fileType", "x"}}};
  read.run();
  read.run();
  EXPECT_EQ(recent_lines("agent-file", message), before + 2);
}

TEST(UnavailableFeature, ConnectLogsAtInfoOnceAndAtDebugAfterwards) {
  CapturedLog::instance().clear();
  Call connect{"connect_gateway"};
  // All three calls fail alike; what differs is the level of the line each one logs.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(connect.run().ok);
  const auto info =
      CapturedLog::instance().count(log::Level::Info, "connect_gateway: 运行时未接入（Z2-04），本次不发起任何连接");
  const auto debug =
      CapturedLog::instance().count(log::Level::Debug, "connect_gateway: 运行时仍未接入（Z2-04），跳过连接");
  // The info line belongs to the first call of the process; ctest runs this test in a
  // process of its own, where that is the first of these three.
  EXPECT_LE(info, 1u);
  // Holds whichever test ran first: either 1 info and 2 debug lines, or 0 and 3 when an earlier
  // test, such as the one that walks the command table, already made the first call.
  EXPECT_EQ(info + debug, 3u);
  // When this is the sole test to run, no other test can have used up the info line, so it must
  // appear here.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(info, 1u);
  }
}

TEST(UnavailableFeature, TheEarlierGatewaysTokenIsAlwaysNotDetected) {
  // The command succeeds with a fixed text, and an argument it does not know is ignored rather
  // than refused.
  for (Json args : {Json::object(), Json{{"anything", 1}}}) {
    auto r = page_call("get_harrowen_token", args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, "(未检测到)");
  }
}

}  // namespace
}  // namespace ostrel::test
