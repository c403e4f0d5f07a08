// The design rows through the dispatcher, as the page calls them, with the real engine and
// a scripted image generator.
#include "design_fixture.h"

#include "app/page_call.h"

namespace ostrel::test {
namespace {

// Follows one job from creation to its end and then asks for things a finished job must refuse or
// ignore. The later checks need the job done, so their order matters.
TEST(DesignRows, JobCreateRunsToDoneWithTheProductAsTheOnlyReference) {
  fs::path root = design_root();
  design::sync_design_templates(root);
  use_script();
  auto db = work::open_work_db(root);
  fs::create_directories(root / "素材/物品");
  write_text(root / "素材/物品/abcd-cup.png", "png");
  // abs_path is '/x' on purpose unlike the real place of the file. The reference check further
  // down expects root joined with rel_path, so an engine that used the stored abs_path would fail
  // it.
  sql(*db,
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at) VALUES ('as-cup','prop','','cup.png','abcd-cup.png','素材/物品/abcd-cup.png','/x','h',3,'image','t')");
  auto created = page_call("design_job_create", {{"input",
                                                  {{"productAssetId", "as-cup"},
                                                   {"productName", "杯子"},
                                                   {"templateIds", {"ec-hero", "ec-detail"}},
                                                   {"vars", {{"product_name", "杯子"}}}}}});
  ASSERT_TRUE(created.ok) << reply_text(created);
  // The ordered text is checked apart from the value because it shows the key order: the id has to
  // be the first key of the reply.
  ASSERT_TRUE(created.ordered_text.has_value());
  EXPECT_TRUE(created.ordered_text->starts_with("{\"id\":\"dj-")) << *created.ordered_text;
  // Two templates give three items, so the number of items follows the shots and not the number of
  // template ids.
  EXPECT_EQ(created.value["items"].size(), 3u);
  EXPECT_EQ(created.value["status"], "queued");
  std::string id = created.value["id"];
  // The reply to the create call still says queued, and the work goes on after it, so the test
  // polls for up to 30 seconds. A call that is not ok counts as not done yet.
  ASSERT_TRUE(eventually(
      [&] {
        auto got = page_call("design_job_get", {{"jobId", id}});
        return got.ok && got.value["status"] == "done";
      },
      std::chrono::seconds(30)));
  auto got = page_call("design_job_get", {{"jobId", id}});
  EXPECT_EQ(got.value["okCount"], 3);
  // Three calls for three ok items means that no shot was generated twice.
  ASSERT_EQ(calls(), 3u);
  // Comparing whole vectors also fails on a second reference, not only on a wrong one.
  for (const auto& refs : script().references)
    EXPECT_EQ(refs, (std::vector<fs::path>{root / "素材/物品/abcd-cup.png"}));

  auto missing = page_call("design_job_get", {{"jobId", "dj-none"}});
  EXPECT_EQ(reply_text(missing), "任务「dj-none」不存在");
  // Cancelling a finished job is no error and leaves its status at done.
  auto cancel = page_call("design_job_cancel", {{"jobId", id}});
  EXPECT_EQ(cancel.value["status"], "done");
  std::string item = got.value["items"][0]["id"];
  // The item ended as ok, so the retry is refused, and the text names the state it was found in.
  auto retry = page_call("design_job_retry_item", {{"jobId", id}, {"itemId", item}});
  EXPECT_EQ(reply_text(retry), "只有失败的张能重试（当前状态：ok）");
}

// First the inputs that must be refused, then one that is accepted only after its values are
// tidied, then the template calls.
TEST(DesignRows, SetCreateChecksAndArguments) {
  fs::path root = design_root();
  design::sync_design_templates(root);
  use_script();
  script().hold = true;
  auto db = work::open_work_db(root);
  fs::create_directories(root / "素材/物品");
  write_text(root / "素材/物品/abcd-cup.png", "png");
  // The second asset is a character, there only for the case that picks a product from the wrong
  // category.
  sql(*db,
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at) VALUES ('as-cup','prop','','cup.png','abcd-cup.png','素材/物品/abcd-cup.png','/x','h',3,'image','t'),"
      "('as-face','character','','f.png','f.png','素材/人物/f.png','/x','h2',3,'image','t')");
  struct Case {
    // Json and not a fixed struct, because one case passes an array where the others pass an
    // object.
    shell::Json input;
    std::string error;
  };
  // The texts are compared whole, so they also fix which check answers. The array case gives two
  // elements where seven are expected and is refused for its length, before its null is looked at.
  const Case cases[] = {
      {{{"productAssetId", "as-cup"}},
       "invalid args `input` for command `design_set_create`: missing field `templateId`"},
      {shell::Json::array({nullptr, "as-cup"}),
       "invalid args `input` for command `design_set_create`: invalid length 2, expected struct DesignSetCreateInput with 7 elements"},
      {{{"productAssetId", "as-cup"}, {"templateId", "ec-hero"}},
       "「首屏主视觉」不是套图模板（category 必须是 set 且有 slots）"},
      {{{"productAssetId", "as-cup"}, {"templateId", "set-detail-page"}, {"scenes", {"客厅"}}},
       "unknown_scene: 场景「客厅」不在模板的 scenes 里（可选：影棚 / 温馨室内 / 户外 / 节日氛围）"},
      {{{"productAssetId", "as-cup"}, {"templateId", "set-detail-page"}, {"copyModes", {{"spec", "painted"}}}},
       "spec_painted_forbidden: 参数表格没法画准，请用留白后叠字"},
      {{{"productAssetId", "as-cup"}, {"templateId", "set-detail-page"}, {"copyModes", {{"nope", "both"}}}},
       "unknown_role: 模板里没有 role=「nope」的镜头"},
      {{{"productAssetId", "as-face"}, {"templateId", "set-detail-page"}},
       "product_wrong_category: 商品图要从「物品」类别里选"},
  };
  for (const auto& c : cases) {
    auto r = page_call("design_set_create", {{"input", c.input}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(reply_text(r), c.error);
  }
  // Spaces around the asset id and the copy mode are trimmed, the blank scene and the repeated one
  // are dropped, and an empty copy mode for hero is accepted. That leaves two scenes, hence one
  // extra item, and selling adds another: 6 + 1 + 1 = 8.
  auto made = page_call("design_set_create", {{"input",
                                               {{"productAssetId", " as-cup "},
                                                {"templateId", "set-detail-page"},
                                                {"scenes", {"户外", " ", "户外", "影棚"}},
                                                {"copyModes", {{"selling", " both "}, {"hero", ""}}}}}});
  ASSERT_TRUE(made.ok) << reply_text(made);
  EXPECT_EQ(made.value["category"], "set");
  EXPECT_EQ(made.value["kind"], "set");
  EXPECT_EQ(made.value["productAssetId"], "as-cup");
  // No productName was given, so the asset's name is used.
  EXPECT_EQ(made.value["productName"], "cup.png");
  EXPECT_EQ(made.value["items"].size(), 8u);  // 6 slots, a second scene, selling doubled
  EXPECT_EQ(made.value["vars"]["setTemplateId"], "set-detail-page");
  // The snapshot names the product the engine sends: the checked asset's id and file.
  EXPECT_EQ(made.value["vars"]["productAssetId"], "as-cup");
  // The hash is the one stored in the asset row; "h" could not come from hashing the file.
  EXPECT_EQ(made.value["vars"]["productSha256"], "h");
  EXPECT_EQ(made.value["vars"]["productName"], "cup.png");
  EXPECT_EQ(made.value["vars"]["productAbsPath"], (root / "素材/物品/abcd-cup.png").string());
  script().hold = false;

  // The category filter is trimmed too, so " set " finds the same templates as "set".
  auto listed = page_call("work_design_templates", {{"category", " set "}});
  ASSERT_TRUE(listed.ok) << reply_text(listed);
  EXPECT_EQ(listed.value.size(), 4u);
  auto report = page_call("work_design_validate", {{"category", "poster"}});
  ASSERT_EQ(report.value.size(), 1u);
  EXPECT_EQ(report.value[0]["ok"], true);
  // The number is refused as a wrong type and not turned into the string "5".
  auto compiled = page_call("work_design_compile", {{"templateId", "ec-white"}, {"vars", {{"product_name", 5}}}});
  EXPECT_EQ(reply_text(compiled),
            "invalid args `vars` for command `work_design_compile`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace ostrel::test
