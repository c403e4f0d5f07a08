// The design-set rows through the dispatcher, as the page calls them.
#include "app/page_call.h"
#include "sets_fixture.h"

namespace ostrel::test {
namespace {

// The calls share one job and build on each other: the commit makes the set, the removal lowers
// its count, and the later reads must see that count, so the order of the steps matters.
TEST(DesignSetRows, CommitPageRemoveZipRecentDetailAndClone) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // The tails r0 and r1 give the two pictures different bytes; the commit must count both as
  // imported and none as skipped.
  add_commit_job(*db, root, "dj-r",
                 {{"ec-hero", 0, "ok", png_bytes(4, 4, "r0")}, {"ec-hero", 1, "ok", png_bytes(4, 4, "r1")}});

  auto commit =
      page_call("design_job_commit", {{"jobId", "dj-r"}, {"itemIds", {item_id("dj-r", 0), item_id("dj-r", 1)}}});
  ASSERT_TRUE(commit.ok) << reply_text(commit);
  ASSERT_TRUE(commit.ordered_text);
  // The text is compared because the order of the keys is part of the reply, which lookups through
  // value would not notice.
  EXPECT_TRUE(commit.ordered_text->starts_with(R"({"setId":"ds-)")) << *commit.ordered_text;
  EXPECT_NE(
      commit.ordered_text->find(R"(,"imported":2,"skipped":0,"failed":0,"notKept":0,"items":[{"itemId":"dj-r-0",)"),
      std::string::npos)
      << *commit.ordered_text;
  std::string set_id = commit.value["setId"];

  auto page = page_call("design_set_page", {{"setId", set_id}});
  ASSERT_TRUE(page.ok) << reply_text(page);
  EXPECT_EQ(page.value["keptCount"], 2);
  auto removed = page_call("design_set_remove_item", {{"setId", set_id}, {"itemId", item_id("dj-r", 1)}});
  EXPECT_EQ(removed.value["keptCount"], 1);

  auto zip = page_call("design_set_download_zip", {{"setId", set_id}});
  ASSERT_TRUE(zip.ok) << reply_text(zip);
  ASSERT_TRUE(zip.value.is_string());
  EXPECT_TRUE(fs::is_regular_file(zip.value.get<std::string>()));

  auto recent = page_call("design_outputs_recent", {{"scope", "ecommerce"}, {"limit", 5}});
  ASSERT_TRUE(recent.ok) << reply_text(recent);
  // The list reports what the set still holds: 2 committed less 1 removed.
  EXPECT_EQ(recent.value[0]["keptCount"], 1);
  auto detail = page_call("design_output_detail", {{"jobId", "dj-r"}});
  EXPECT_EQ(detail.value["setId"], set_id);
  auto clone = page_call("design_job_clone_state", {{"jobId", "dj-r"}});
  ASSERT_TRUE(clone.ok) << reply_text(clone);
  EXPECT_EQ(clone.value["ready"], true);
  // The total counts the items of the job, so it stays 2 although the set now keeps 1.
  EXPECT_EQ(clone.value["total"], 2);
}

TEST(DesignSetRows, ArgumentsAndErrors) {
  fs::path root = design_root();
  struct Case {
    std::string command;
    shell::Json args;
    std::string error;
  };
  // The first row shows that a missing key is reported before the job is looked up, since dj-x
  // does not exist either. With an empty itemIds the lookup is reached and its error is the one
  // returned.
  for (const auto& c : std::vector<Case>{
           {"design_job_commit", {{"jobId", "dj-x"}}, "command design_job_commit missing required key itemIds"},
           {"design_job_commit", {{"jobId", "dj-x"}, {"itemIds", shell::Json::array()}}, "任务「dj-x」不存在"},
           {"design_set_page", {{"setId", "ds-x"}}, "这套图不存在（可能已被删）：ds-x"},
           {"design_set_download_zip", {{"setId", "ds-x"}}, "这套图不存在（可能已被删）：ds-x"},
           {"design_output_detail", {{"jobId", "dj-x"}}, "任务「dj-x」不存在"},
           {"design_job_clone_state", {{"jobId", "dj-x"}}, "任务「dj-x」不存在"},
       }) {
    auto got = page_call(c.command, c.args);
    EXPECT_FALSE(got.ok) << c.command;
    EXPECT_EQ(reply_text(got), c.error) << c.command;
  }
  // Three numbers an unsigned 32-bit limit cannot hold: one below zero, a fraction, and
  // 4294967296, one more than the largest value.
  for (shell::Json limit : {shell::Json(-1), shell::Json(1.5), shell::Json(4294967296ll)}) {
    auto got = page_call("design_outputs_recent", {{"scope", "set"}, {"limit", limit}});
    EXPECT_FALSE(got.ok) << limit;
    EXPECT_TRUE(reply_text(got).starts_with("invalid args `limit` for command `design_outputs_recent`"))
        << reply_text(got);
  }
  // With no sets the answer is an empty array, not null.
  auto none = page_call("design_outputs_recent", {{"scope", "all"}, {"limit", 3}});
  EXPECT_EQ(none.value.dump(), "[]");
}

}  // namespace
}  // namespace ostrel::test
