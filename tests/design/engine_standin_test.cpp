// E-commerce jobs through their rows, run by the real engine and the real client against
// the provider stand-in: its own count of open requests shows the engine's bound, and
// every request it gets carries the product picture as the only reference.
#include "standin_fixture.h"

namespace ostrel::test {
namespace {

TEST(EcommerceJobsAgainstTheProvider, TenItemsOfTwoJobsNeverHaveMoreThanThreeRequestsOpen) {
  ProviderStandin standin;
  fs::path root = library();
  const std::string product_bytes = ffmpeg_png(64, 64, "cc3344");
  const std::string product = add_asset(root, "prop", "素材/物品/cup.png", product_bytes);
  // Every generation waits at the provider until the test lets the held ones go.
  for (int i = 0; i < 10; ++i) standin.queue("/v1/images/edits", {{"hold", true}});

  auto first = page_call("design_job_create", {{"input",
                                                {{"productAssetId", product},
                                                 {"productName", "杯子"},
                                                 {"templateIds", {"ec-hero", "ec-white", "ec-detail", "ec-scene"}},
                                                 {"vars", {{"product_name", "杯子"}, {"scene", "清晨的厨房"}}}}}});
  ASSERT_TRUE(first.ok) << reply_text(first);
  auto second = page_call("design_job_create", {{"input",
                                                 {{"productAssetId", product},
                                                  {"productName", "杯子"},
                                                  {"templateIds", {"ec-hero", "ec-white", "ec-detail"}},
                                                  {"vars", {{"product_name", "杯子"}}}}}});
  ASSERT_TRUE(second.ok) << reply_text(second);
  ASSERT_EQ(first.value["items"].size() + second.value["items"].size(), 10u);

  // Three reach the provider first; the stand-in's own count below shows no fourth joined them.
  ASSERT_TRUE(
      eventually([&] { return standin.requests_to("/v1/images/edits").size() == 3; }, std::chrono::seconds(30)));

  auto done = [&](const Json& job) {
    auto got = page_call("design_job_get", {{"jobId", job["id"]}});
    return got.ok && got.value["status"] == "done";
  };
  ASSERT_TRUE(eventually(
      [&] {
        standin.release();
        return done(first.value) && done(second.value);
      },
      std::chrono::seconds(90)));

  core::HttpRequest request;
  request.method = "POST";
  request.url = standin.root() + "/__control/log";
  core::set_json_body(request, Json::object());
  auto answer = core::http_send(request);
  ASSERT_TRUE(answer && answer->status == 200);
  const Json log = Json::parse(answer->body);
  EXPECT_EQ(log["peakOpen"], 3) << "at most three generations with the provider at once, and three at the busiest";

  auto edits = standin.requests_to("/v1/images/edits");
  EXPECT_EQ(edits.size(), 10u) << "each item asked once";
  EXPECT_TRUE(standin.requests_to("/v1/images/generations").empty()) << "e-commerce items always send the product";
  for (const auto& e : edits) {
    ASSERT_EQ(e["body"]["images"].size(), 1u) << e.dump();
    EXPECT_EQ(e["body"]["images"][0]["image_url"], data_url_length("image/png", product_bytes.size()));
  }
  for (const Json* job : {&first.value, &second.value}) {
    auto got = page_call("design_job_get", {{"jobId", (*job)["id"]}});
    EXPECT_EQ(got.value["okCount"], (*job)["items"].size());
    EXPECT_EQ(got.value["failCount"], 0);
  }
}

}  // namespace
}  // namespace ostrel::test
