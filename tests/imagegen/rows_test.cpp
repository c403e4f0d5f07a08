// The image generator's rows through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "app/page_call.h"
#include "support/temp_home.h"
#include "video_settings/video_settings.h"
#include "work/work.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

// The steps share one saved work setting, so their order matters: later checks read the model that
// an earlier call stored.
TEST(ImageGenRows, ModelOptionsAndRemember) {
  auto none = page_call("work_image_model_options");
  ASSERT_TRUE(none.ok) << reply_text(none);
  // Falls back to dumping the value when the reply has no ordered text, so an empty list passes in
  // either form.
  EXPECT_EQ(none.ordered_text.value_or(none.value.dump()), "[]");

  // The same video.json the model settings write.
  write_text(video_settings::video_config_path(),
             R"({"models":[{"provider":"minimax","model":"v","name":"v","apiKey":"k"}]})");
  auto two = page_call("work_image_model_options");
  ASSERT_TRUE(two.ordered_text.has_value());
  // Comparing raw text pins the key order provider, model, label; the prefix stops there, leaving
  // the label's wording and later entries free.
  EXPECT_TRUE(two.ordered_text->starts_with(R"([{"provider":"minimax","model":"MiniMax-H3-Image","label":)"))
      << *two.ordered_text;

  // The spaces around the name must be gone from the saved setting.
  auto kept = page_call("work_image_model_remember", {{"model", " MiniMax-H3-Image-Highspeed "}});
  ASSERT_TRUE(kept.ok) << reply_text(kept);
  EXPECT_TRUE(kept.value.is_null());
  EXPECT_EQ(work::load_work_settings().image_model, "MiniMax-H3-Image-Highspeed");

  // Differs from an offered model only in letter case, so matching has to be exact.
  auto refused = page_call("work_image_model_remember", {{"model", "minimax-h3-image"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(reply_text(refused), "不是可用的图片模型：minimax-h3-image");

  // A number is refused, and the model saved earlier must survive both failed calls.
  auto wrong_type = page_call("work_image_model_remember", {{"model", 5}});
  EXPECT_FALSE(wrong_type.ok);
  EXPECT_EQ(work::load_work_settings().image_model, "MiniMax-H3-Image-Highspeed");

  // Null, unlike 5, is accepted and empties the setting.
  auto cleared = page_call("work_image_model_remember", {{"model", nullptr}});
  ASSERT_TRUE(cleared.ok) << reply_text(cleared);
  EXPECT_EQ(work::load_work_settings().image_model, std::nullopt);
}

TEST(ImageGenRows, DiscardAnswersInOrderAndFailsWithCodes) {
  // Has to run before materialRoot is written below, or local_io would not be the answer.
  auto no_root = page_call("work_image_discard", {{"jobId", "gj-20261219-0a9f"}});
  EXPECT_FALSE(no_root.ok);
  EXPECT_EQ(no_root.ordered_text.value_or(""), R"({"code":"local_io","message":"还没有设置素材目录"})");

  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  write_text(work::work_settings_path(), core::Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
  // Same id as above except for upper-case A and F, which is enough for bad_request.
  auto shape = page_call("work_image_discard", {{"jobId", "gj-20261219-0A9F"}});
  EXPECT_EQ(shape.ordered_text.value_or(""), R"({"code":"bad_request","message":"jobId 形状不对"})");
  auto missing_arg = page_call("work_image_discard");
  EXPECT_EQ(reply_text(missing_arg), "command work_image_discard missing required key jobId");

  // The pending folder is named after the job id, and the file inside means a non-empty folder
  // must be removed.
  fs::path job = root / "素材" / "物品" / ".pending" / "gj-20261219-0a9f";
  write_text(job / "0.jpg", "x");
  auto removed = page_call("work_image_discard", {{"jobId", "gj-20261219-0a9f"}});
  ASSERT_TRUE(removed.ok) << reply_text(removed);
  EXPECT_EQ(removed.ordered_text.value_or(""),
            R"({"jobId":"gj-20261219-0a9f","removed":true,"path":")" + job.string() + "\"}");
  // Checks the disk as well, since the reply only reports the removal.
  EXPECT_FALSE(fs::exists(job));
}

}  // namespace
}  // namespace ostrel::test
