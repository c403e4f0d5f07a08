// The work rows through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <vector>

#include "app/page_call.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

TEST(WorkRows, RecordArgumentsNameTheBadField) {
  make_root();
  struct Case {
    shell::Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"input", {{"projectId", "p"}, {"channelId", "c"}, {"handoverText", "h"}}}},
       "invalid args `input` for command `work_job_add`: missing field `alias`"},
      {{{"input", {{"projectId", "p"}, {"alias", 5}, {"channelId", "c"}, {"handoverText", "h"}}}},
       "invalid args `input` for command `work_job_add`: invalid type: integer `5`, expected a string"},
      {{{"input", "text"}}, "invalid args `input` for command `work_job_add`: invalid type: string \"text\", expected struct WorkJobInput"},
      {shell::Json::object(), "command work_job_add missing required key input"},
  };
  for (const auto& c : cases) {
    auto reply = page_call("work_job_add", c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply_text(reply), c.error);
  }
  auto ok = page_call("work_job_add", {{"input", {{"projectId", "p"}, {"alias", "bot"}, {"channelId", "c"},
                                                  {"handoverText", "h"}, {"unknown", 1}}}});
  ASSERT_TRUE(ok.ok) << reply_text(ok);
  ASSERT_TRUE(ok.ordered_text.has_value());
  EXPECT_TRUE(ok.ordered_text->starts_with("{\"id\":\"wk-00001\",\"projectId\":\"p\"")) << *ok.ordered_text;
}

TEST(WorkRows, SettingsAndRootThroughTheRows) {
  auto init = page_call("work_root_init");
  EXPECT_FALSE(init.ok);
  EXPECT_EQ(reply_text(init), "还没有设置素材目录");
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  auto set = page_call("work_settings_set", {{"materialRoot", root.string()}});
  ASSERT_TRUE(set.ok) << reply_text(set);
  EXPECT_TRUE(set.ordered_text->starts_with("{\"materialRoot\":\"" + root.string() + "\"")) << *set.ordered_text;
  auto get = page_call("work_settings_get");
  EXPECT_EQ(get.value["rootOk"], true);
  auto sync = page_call("work_asset_scope_sync");
  EXPECT_EQ(reply_text(sync), root.string());
  auto check = page_call("work_asset_check", {{"path", "relative"}});
  EXPECT_EQ(check.value["reason"], "outside_root");
}

TEST(WorkRows, WritersPostedTogetherAllAnswer) {
  make_root();
  std::vector<std::future<shell::Reply>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [] { return page_call("work_next_job_id"); }));
  }
  std::set<std::string> ids;
  for (auto& c : calls) {
    auto reply = c.get();
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    ids.insert(reply_text(reply));
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(*ids.rbegin(), "wk-00020");
  auto created = page_call("project_create", {{"name", "行"}, {"format", "portrait"}});
  ASSERT_TRUE(created.ok) << reply_text(created);
  auto listed = page_call("project_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.size(), 1u);
  auto methodology = page_call("work_methodology_index");
  EXPECT_TRUE(methodology.value["error"].get<std::string>().starts_with("方法论库不存在："));
}

}  // namespace
}  // namespace ostrel::test
