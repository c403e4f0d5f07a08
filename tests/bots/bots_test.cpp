// The supervisor table (exact file, slot allocation, refusals, the change event) and the
// saved WeCom accounts, through the dispatcher as the page calls them.
#include "app/page_call.h"
#include "bots/bots.h"
#include "core/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

namespace ostrel::bots {
namespace {

using test::page_call;
using test::read_text;
using test::reply_text;
using test::write_text;
using Json = nlohmann::json;

fs::path table_path() { return core::data_root() / "supervisors.json"; }

// The events the hook received, in order.
struct Events {
  std::mutex mutex;
  std::vector<Json> tables;
};
Events& events() {
  static Events e;
  return e;
}

class SupervisorTable : public ::testing::Test {
 protected:
  void SetUp() override {
    install_supervisors_changed_hook([](const core::Json& t) {
      std::lock_guard lock(events().mutex);
      events().tables.push_back(t);
    });
    std::lock_guard lock(events().mutex);
    events().tables.clear();
  }
  static shell::Reply reg(Json args) { return page_call("supervisor_register", std::move(args)); }
  static std::vector<int> slots_of(const Json& table) {
    std::vector<int> out;
    for (const auto& s : table["slots"]) out.push_back(s["slot"]);
    return out;
  }
};

TEST_F(SupervisorTable, FirstRegistrationWritesTheExactFile) {
  auto r = reg({{"alias", " ops "},
                {"name", " 运维 "},
                {"botId", "300000009"},
                {"label", "  夜班 "},
                {"category", " yunyingzongguan "}});
  ASSERT_TRUE(r.ok) << reply_text(r);
  EXPECT_EQ(r.value["slot"], 2);
  EXPECT_EQ(read_text(table_path()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"slots\": [\n"
            "    {\n"
            "      \"slot\": 1,\n"
            "      \"alias\": \"ostrel\",\n"
            "      \"bot_id\": \"100001033\",\n"
            "      \"name\": \"Ostrel\",\n"
            "      \"label\": \"大总管\",\n"
            "      \"category\": \"dazongguan\"\n"
            "    },\n"
            "    {\n"
            "      \"slot\": 2,\n"
            "      \"alias\": \"ops\",\n"
            "      \"bot_id\": \"300000009\",\n"
            "      \"name\": \"运维\",\n"
            "      \"label\": \"  夜班 \",\n"
            "      \"category\": \"yunyingzongguan\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(test::file_mode(table_path()), 0600u);
  EXPECT_EQ(r.value["table"], Json::parse(read_text(table_path())));
  std::lock_guard lock(events().mutex);
  ASSERT_EQ(events().tables.size(), 1u);
  EXPECT_EQ(events().tables[0], r.value["table"]);
}

TEST_F(SupervisorTable, ExtraKeysAndHandEditedOrderSurvive) {
  write_text(table_path(), R"({"zeta":[],"slots":[
    {"slot":3,"alias":"c","bot_id":"","name":"","label":"","z":{},"a":[1,{"k":"v"}]},
    {"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"L","category":null},
    {"slot":2,"alias":"b","bot_id":"","name":"","label":""}],"version":1,"alpha":"x"})",
             0644);
  auto r = reg({{"alias", "c"}, {"label", "new"}});
  ASSERT_TRUE(r.ok) << reply_text(r);
  EXPECT_EQ(r.value["slot"], 3);
  const std::string text = read_text(table_path());
  EXPECT_EQ(
      text.substr(text.find("\"slot\": 3")),
      "\"slot\": 3,\n      \"alias\": \"c\",\n      \"bot_id\": \"\",\n      \"name\": \"\",\n      \"label\": \"new\",\n"
      "      \"a\": [\n        1,\n        {\n          \"k\": \"v\"\n        }\n      ],\n      \"z\": {}\n    }\n  ],\n"
      "  \"alpha\": \"x\",\n  \"zeta\": []\n}\n");
  EXPECT_EQ(slots_of(r.value["table"]), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(test::file_mode(table_path()), 0600u);
}

TEST_F(SupervisorTable, SlotAllocationAndUpdates) {
  struct Case {
    std::vector<int> taken;   // besides slot 1
    std::optional<int> slot;  // none: refused as full
  };
  const Case cases[] = {{{}, 2}, {{4}, 2}, {{2, 3, 5}, 4}, {{2, 3, 4, 5}, std::nullopt}};
  for (const auto& c : cases) {
    tickets::SupervisorTable t = tickets::default_supervisor_table();
    for (int n : c.taken)
      t.slots.push_back({static_cast<std::uint8_t>(n), "a" + std::to_string(n), "", "", "", std::nullopt, {}});
    ASSERT_TRUE(write_supervisor_table(table_path(), t));
    const std::string before = read_text(table_path());
    auto r = reg({{"alias", "fresh"}});
    if (c.slot) {
      ASSERT_TRUE(r.ok) << reply_text(r);
      EXPECT_EQ(r.value["slot"], *c.slot);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(reply_text(r), "总管已满 5 位，不能再登记新的总管（请先删除一位再试）");
      EXPECT_EQ(read_text(table_path()), before);
    }
  }

  // An existing alias is updated in place: name and bot id always, label and category
  // only when given.
  fs::remove(table_path());
  ASSERT_TRUE(reg({{"alias", "ops"}, {"name", "N"}, {"botId", "B"}, {"label", "L"}, {"category", "yanfazongguan"}}).ok);
  auto again = reg({{"alias", "ops"}, {"category", "   "}});
  ASSERT_TRUE(again.ok) << reply_text(again);
  EXPECT_EQ(again.value["slot"], 2);
  const Json& slot = again.value["table"]["slots"][1];
  EXPECT_EQ(slot, Json({{"slot", 2},
                        {"alias", "ops"},
                        {"bot_id", ""},
                        {"name", ""},
                        {"label", "L"},
                        {"category", "yanfazongguan"}}));
  EXPECT_EQ(again.value["table"]["slots"].size(), 2u);

  auto relabel = page_call("supervisor_set_label", {{"slot", 1}, {"label", " 总 "}});
  ASSERT_TRUE(relabel.ok) << reply_text(relabel);
  EXPECT_EQ(relabel.value["table"]["slots"][0]["label"], " 总 ");
  std::lock_guard lock(events().mutex);
  EXPECT_EQ(events().tables.back(), relabel.value["table"]);
}

TEST_F(SupervisorTable, RefusalsLeaveTheFileAlone) {
  ASSERT_TRUE(reg({{"alias", "ops"}}).ok);
  const std::string before = read_text(table_path());
  std::size_t sent = 0;
  {
    std::lock_guard lock(events().mutex);
    sent = events().tables.size();
  }
  const std::pair<Json, std::string> cases[] = {
      {{{"alias", "   "}}, "总管别名不能为空"},
      {{{"alias", " ostrel "}}, "ostrel 永久占用 1 号位（大总管），不能再登记"},
      {{{"alias", "../etc"}},
       "别名「../etc」不合法：只能用小写字母、数字和下划线（不能有连字符或大写），必须以字母或数字开头、不能以划线结尾（最长 64 字符）"},
      {{{"alias", "a b"}},
       "别名「a b」不合法：只能用小写字母、数字和下划线（不能有连字符或大写），必须以字母或数字开头、不能以划线结尾（最长 64 字符）"},
      {{{"alias", "dev"}, {"category", "Yanfazongguan"}},
       "总管类别只能由小写字母 [a-z] 组成（不允许 /、..、空格和非 ASCII），实际「Yanfazongguan」；可选值：dazongguan / dianshangzongguan / "
       "yanfazongguan / shengchanzongguan / yunyingzongguan / jiaoyuzongguan / shenghuozongguan"},
  };
  for (const auto& [args, text] : cases) {
    auto r = reg(args);
    EXPECT_FALSE(r.ok) << args.dump();
    EXPECT_EQ(reply_text(r), text) << args.dump();
  }
  auto missing = page_call("supervisor_set_label", {{"slot", 6}, {"label", "x"}});
  EXPECT_EQ(reply_text(missing), "总管表里没有 6 号位，无法改标签");
  auto range = page_call("supervisor_set_label", {{"slot", 256}, {"label", "x"}});
  EXPECT_EQ(reply_text(range),
            "invalid args `slot` for command `supervisor_set_label`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_text(table_path()), before);

  // Corrupt files are never overwritten, by either command.
  for (std::string corrupt :
       {"", "  \n", "{not json",
        R"({"version":1,"slots":[{"slot":1,"alias":"boss","bot_id":"","name":"","label":""}]})",
        R"({"version":1,"version":1,"slots":[{"slot":1,"alias":"ostrel","bot_id":"","name":"","label":""}]})"}) {
    write_text(table_path(), corrupt);
    for (auto [cmd, args] : {std::pair<std::string, Json>{"supervisor_register", {{"alias", "ops"}}},
                             {"supervisor_set_label", {{"slot", 1}, {"label", "x"}}}}) {
      auto r = page_call(cmd, args);
      EXPECT_FALSE(r.ok) << corrupt;
      EXPECT_EQ(reply_text(r), "总管表文件已损坏，为免覆盖现有内容，本次拒绝写入") << corrupt;
      EXPECT_EQ(read_text(table_path()), corrupt);
    }
  }
  std::lock_guard lock(events().mutex);
  EXPECT_EQ(events().tables.size(), sent);
  for (const auto& entry : fs::directory_iterator(core::data_root())) {
    EXPECT_EQ(entry.path().filename().string().find(".supervisors.json.tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(SupervisorTable, ConcurrentRegistrationsBothLand) {
  std::vector<std::thread> threads;
  for (std::string alias : {"a1", "a2", "a3", "a4"}) {
    threads.emplace_back([alias] { EXPECT_TRUE(register_supervisor(table_path(), {alias, {}, {}, {}, {}})); });
  }
  for (auto& t : threads) t.join();
  auto [table, status] = tickets::parse_supervisor_table(table_path());
  EXPECT_EQ(status, tickets::SupervisorTableStatus::Loaded);
  EXPECT_EQ(table.slots.size(), 5u);
}

TEST(WecomAccounts, MaskedListAndEmptyOnAnyFault) {
  const fs::path file = core::data_root() / "wecom_accounts.json";
  fs::remove_all(core::data_root());
  auto none = page_call("get_wecom_accounts");
  EXPECT_EQ(none.ordered_text.value_or(""), "[]");
  EXPECT_TRUE(fs::is_directory(core::data_root()));

  write_text(file, R"({"other":1,"accounts":[
    {"accountId":"a1","name":"甲","botId":"b1","secret":"12345678","boundAgentId":null,"extra":true},
    {"accountId":"a2","name":"乙","botId":"b2","secret":"123456789","boundBotId":"x","boundAgentId":"ostrelai/w"}]})");
  auto list = page_call("get_wecom_accounts");
  EXPECT_EQ(
      list.ordered_text.value_or(""),
      R"([{"accountId":"a1","name":"甲","botId":"b1","secret":"****","boundBotId":null,"boundAgentId":null},)"
      R"({"accountId":"a2","name":"乙","botId":"b2","secret":"1234…6789","boundBotId":"x","boundAgentId":"ostrelai/w"}])");

  for (
      std::string bad :
      {R"({"accounts":[{"accountId":"a","name":"n","botId":"b","secret":"s"},{"accountId":"a","name":"n","botId":"b"}]})",
       R"({"accounts":[{"accountId":"a","name":"n","botId":"b","secret":"s","boundBotId":3}]})",
       R"([{"accountId":"a","name":"n","botId":"b","secret":"s"}])", R"({"accounts":{}})", "{", ""}) {
    write_text(file, bad);
    EXPECT_EQ(page_call("get_wecom_accounts").ordered_text.value_or(""), "[]") << bad;
  }

  const std::string kept = read_text(file);
  auto save =
      page_call("save_wecom_accounts",
                {{"accounts", Json::array({{{"accountId", "a"}, {"name", "n"}, {"botId", "b"}, {"secret", "s"}}})}});
  EXPECT_FALSE(save.ok);
  EXPECT_EQ(save.value["feature"], "wecom");
  EXPECT_EQ(save.value["planned_task"], "Z6-06");
  EXPECT_EQ(read_text(file), kept);

  auto status = page_call("get_wecom_status", Json::object(), std::chrono::seconds(3));
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(reply_text(status), "Gateway not connected");
}

}  // namespace
}  // namespace ostrel::bots
