// Design set folders, rows, set files and the path checks of set records.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "design_fixture.h"

namespace ostrel::test {
namespace {

// Local time cut to the minute, for example 20260101-1000, the form that ends the folder names
// expected below.
std::string stamp_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &local);
  return buf;
}

// Runs `body` with the minute stamp it sees; again when the minute turned meanwhile.
template <typename F>
void within_one_minute(F body) {
  // The body runs again when the minute changed under it, so it must clear whatever an earlier
  // attempt left on disk.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string before = stamp_now();
    bool ok = body(before);
    // The returned bool is judged only if the stamp is the same before and after the body;
    // otherwise the names it compared may carry either of two minutes, and the result is dropped.
    if (stamp_now() == before) {
      EXPECT_TRUE(ok);
      return;
    }
  }
  FAIL() << "the clock kept turning the minute";
}

TEST(DesignSetFolder, NamesAndReservations) {
  fs::path root = design_root();
  within_one_minute([&](const std::string& stamp) {
    // Folders reserved by an earlier attempt would push the numbers on, so each attempt starts
    // without the material tree.
    fs::remove_all(root / "素材");
    struct Case {
      std::string name;
      std::string sub;
      std::string expect;
    };
    // The rows run in order against one tree. The empty name, the blanks and the dots all clean
    // down to the fallback name 套图, so they take the plain stamp, then -2, then -3. Leading dots
    // and the characters / : * are dropped from a name, and the slash at the end of the subfolder
    // does not survive into folder_rel.
    const std::vector<Case> cases = {
        {"", "", "套图-" + stamp},
        {"  ", "", "套图-" + stamp + "-2"},
        {"..乐高", "", "乐高-" + stamp},
        {"...", "", "套图-" + stamp + "-3"},
        {"红/色:杯*", "", "红色杯-" + stamp},
        {"鞋", "夏季/新品/", "夏季/新品/鞋-" + stamp},
    };
    bool ok = true;
    for (const auto& c : cases) {
      auto got = design::allocate_set_folder(root, "物品", c.sub, c.name);
      // An error ends the attempt at once, because the lines after it read the value.
      if (!got) return false;
      EXPECT_EQ(got->folder_rel, c.expect) << c.name;
      EXPECT_TRUE(fs::is_directory(got->dir)) << "the folder is reserved by creating it";
      ok = ok && got->folder_rel == c.expect;
    }
    // A plain file bearing the first candidate's name counts as taken.
    write_text(root / "素材/物品" / ("杯-" + stamp), "x");
    auto got = design::allocate_set_folder(root, "物品", "", "杯");
    return ok && got && got->folder_rel == "杯-" + stamp + "-2";
  });
}

TEST(DesignSetFolder, RefusalsAndTheNinetyNineLimit) {
  fs::path root = design_root();
  // An empty segment, a parent step, a segment with a leading dot and a backslash are each
  // refused, and the error repeats the subfolder exactly as it was given.
  for (std::string sub : {"a//b", "../x", "a/.hidden", "a\\b"}) {
    auto got = design::allocate_set_folder(root, "物品", sub, "杯");
    ASSERT_FALSE(got) << sub;
    EXPECT_EQ(got.error(), "文件夹路径不合法「" + sub + "」");
  }
  // Sixty characters survive the cleaning, so every candidate of a long name is the same.
  std::string long_name(70, 'a');
  // The 70 letters fill the sixty places by themselves, so neither stamp nor number is left in
  // folder_rel. The first call takes that single name; the second finds it taken at every try and
  // must report the error, not hand out the same folder again.
  auto first = design::allocate_set_folder(root, "物品", "", long_name);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->folder_rel, std::string(60, 'a'));
  auto second = design::allocate_set_folder(root, "物品", "", long_name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "同名套图文件夹太多了，换个商品名再保留");

  within_one_minute([&](const std::string& stamp) {
    fs::remove_all(root / "素材/物品");
    fs::create_directories(root / "素材/物品" / ("满-" + stamp));
    // Together with the folder without a number, -2 to -99 make 99 taken names. The call must then
    // give up and not go on to -100.
    for (int i = 2; i <= 99; ++i)
      fs::create_directories(root / "素材/物品" / ("满-" + stamp + "-" + std::to_string(i)));
    auto full = design::allocate_set_folder(root, "物品", "", "满");
    return !full && full.error() == "同名套图文件夹太多了，换个商品名再保留";
  });
}

TEST(DesignSetRow, LookupsTakeTheFirstRowByRowid) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  auto none = design::find_set_by_job(*db, "dj-1");
  // A job without a set is a successful lookup with an empty optional; an unknown set id, at the
  // end of this test, is an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // ds-b goes in before ds-a, so the order of the rows and the order of the ids disagree, and the
  // lookup shows which one counts.
  ASSERT_TRUE(design::upsert_set_row(*db, {"ds-b", "dj-1", "b", "素材/物品/b/.set.json", "t1"}));
  ASSERT_TRUE(design::upsert_set_row(*db, {"ds-a", "dj-1", "a", "素材/物品/a/.set.json", "t2"}));
  // An upsert of an existing id moves its folder but keeps its creation time.
  ASSERT_TRUE(design::upsert_set_row(*db, {"ds-b", "dj-1", "b2", "素材/物品/b2/.set.json", "t9"}));
  auto found = design::find_set_by_job(*db, "dj-1");
  ASSERT_TRUE(found && *found);
  // ds-b still comes first after its second upsert, so the row was updated in place. Deleting and
  // inserting it again would give it a later rowid and let ds-a win.
  EXPECT_EQ((*found)->id, "ds-b");
  EXPECT_EQ((*found)->folder_rel, "b2");
  EXPECT_EQ((*found)->created_at, "t1");
  EXPECT_EQ(design::set_id_by_job(*db, "dj-1")->value_or(""), "ds-b");
  auto missing = design::find_design_set(*db, "ds-zz");
  EXPECT_EQ(missing.error(), "这套图不存在（可能已被删）：ds-zz");
}

TEST(DesignSetFile, WritesThroughAnExclusiveTemporary) {
  fs::path dir = design_root() / "素材/物品/s";
  fs::create_directories(dir);
  // A link planted at the temporary name is removed, not written through.
  write_text(test_root() / "outside.txt", "keep");
  fs::create_symlink(test_root() / "outside.txt", dir / ".set.json.tmp");
  // The keys are passed as b before a and d before c, but are written sorted at both levels,
  // indented by two spaces and with no newline at the end.
  ASSERT_TRUE(design::write_set_file(dir / ".set.json", core::Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}));
  EXPECT_EQ(read_text(dir / ".set.json"), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(read_text(test_root() / "outside.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / ".set.json.tmp"));

  // A target that cannot be replaced keeps what it was.
  fs::create_directories(dir / "busy.json/x");
  // busy.json is a directory, and a file cannot be renamed over a directory, so the failure comes
  // from the last step, the replacement.
  auto failed = design::write_set_file(dir / "busy.json", core::Json::object());
  ASSERT_FALSE(failed);
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(failed.error().starts_with("替换 " + (dir / "busy.json").string() + " 失败：")) << failed.error();
}

TEST(DesignSetPaths, RecordsThatLeaveTheMaterialTreeAreRefused) {
  fs::path root = design_root();
  fs::create_directories(root / "素材/物品/ok");
  fs::create_directories(test_root() / "elsewhere");
  // The name link is harmless as text and leaves the tree only when resolved, so a check of the
  // characters alone would let it pass.
  fs::create_symlink(test_root() / "elsewhere", root / "素材/物品/link");
  struct Case {
    std::string folder_rel;
    bool ok;
  };
  // a/b is accepted although no such folder was made: the path need not exist, it must only stay
  // inside its category.
  for (const auto& c : std::vector<Case>{{"ok", true},
                                         {"a/b", true},
                                         {"../x", false},
                                         {"", false},
                                         {"/abs", false},
                                         {"a//b", false},
                                         {".hidden", false},
                                         {"a\\b", false},
                                         {"link", false}}) {
    auto got = design::set_folder_path(root, "物品", c.folder_rel);
    EXPECT_EQ(got.has_value(), c.ok) << c.folder_rel;
    if (!got) {
      EXPECT_EQ(got.error(), "套图记录的路径不合法：" + c.folder_rel);
    }
  }
  // Here folder_rel holds the whole path from the root to a set file. The 项目 row stays inside the
  // root but outside the material tree, which is enough for a refusal.
  for (const auto& c : std::vector<Case>{{"素材/物品/ok/.set.json", true},
                                         {"素材/物品/../../x/.set.json", false},
                                         {"/etc/passwd", false},
                                         {"项目/x/.set.json", false},
                                         {"素材/物品/link/.set.json", false},
                                         {"素材//物品/.set.json", false}}) {
    EXPECT_EQ(design::set_file_path(root, c.folder_rel).has_value(), c.ok) << c.folder_rel;
  }
  fs::path folder = root / "素材/物品/ok";
  fs::create_symlink(test_root() / "elsewhere", folder / "out.jpeg");
  // An item must be named relative to its set folder. The set's own .set.json is refused as a
  // picture, and out.jpeg because its link ends outside; a.jpeg passes without being on disk.
  for (const auto& c : std::vector<Case>{{"a.jpeg", true},
                                         {"../../../.ssh/id_ed25519", false},
                                         {"/etc/shadow", false},
                                         {".set.json", false},
                                         {"a\\b.jpeg", false},
                                         {"", false},
                                         {"out.jpeg", false}}) {
    EXPECT_EQ(design::set_item_file(root, folder, c.folder_rel).has_value(), c.ok) << c.folder_rel;
  }
}

// set file goldens

design::DesignJob golden_job(const std::string& vars) {
  // From 10:00:01 to 10:00:03.5 are 2500 ms, while the items add up to 1000 + 1200 = 2200. The two
  // sums differ on purpose of the checks, which can so tell from the duration which source was
  // used.
  design::DesignJob job;
  job.id = "dj-0000000a";
  job.category = "ec";
  job.kind = "ecommerce";
  job.product_name = "杯子";
  job.product_asset_id = "as-cup";
  // The result is dereferenced unchecked, so vars must be valid JSON.
  job.vars = *core::parse_json(vars);
  job.created_at = "2026-01-01T10:00:00+08:00";
  job.started_at = "2026-01-01T10:00:01+08:00";
  job.ended_at = "2026-01-01T10:00:03.5+08:00";
  auto item = [](std::string id, std::string tpl, int shot, std::string status, std::optional<std::int64_t> ms) {
    design::DesignJobItem i;
    i.id = std::move(id);
    i.template_id = std::move(tpl);
    i.shot_index = shot;
    i.size = "1:1";
    i.status = std::move(status);
    i.prompt = "p" + std::to_string(shot);
    i.ms = ms;
    return i;
  };
  job.items = {item("di-1", "t-a", 0, "ok", 1000), item("di-2", "t-a", 1, "ok", 1200),
               item("di-3", "t-b", 0, "fail", std::nullopt)};
  return job;
}

design::CommitResult golden_result() {
  // One item for each outcome, in the order and with the ids of the items of golden_job, so that
  // prompt, size and ms can be joined to the outcome.
  design::CommitResult r;
  r.set_id = "ds-0000000b";
  r.job_id = "dj-0000000a";
  r.folder_rel = "杯子-20260101-1000";
  auto c = [](std::string id, std::string tpl, int shot, std::string status) {
    design::CommitItem i;
    i.item_id = std::move(id);
    i.template_id = tpl;
    i.template_name = tpl == "t-a" ? "主图" : tpl;
    i.shot_index = shot;
    i.status = std::move(status);
    return i;
  };
  r.items = {c("di-1", "t-a", 0, "imported"), c("di-2", "t-a", 1, "skipped"), c("di-3", "t-b", 0, "failed")};
  // Only the imported item has file data. The skipped one has just the asset id as-1, the failed
  // one just its error, and the goldens expect the fields that are not set to be left out of the
  // items.
  r.items[0].file_name = "t-a-01-1a2b3c4d.jpeg";
  r.items[0].asset_id = "as-1";
  r.items[0].sha256 = "1a2b3c4d";
  r.items[0].width = 8;
  r.items[0].height = 6;
  r.items[0].bytes = 99;
  r.items[1].asset_id = "as-1";
  r.items[2].error = "busy: 忙";
  return r;
}

std::string golden_text(const std::string& vars) {
  core::Json doc = design::build_set_file(golden_job(vars), golden_result(), "物品");
  // createdAt comes from the clock, so it is checked to be a string and then replaced by a fixed
  // mark before the whole text is compared.
  EXPECT_TRUE(doc["createdAt"].is_string());
  doc["createdAt"] = "<now>";
  return doc.dump();
}

const std::string kItemsHead =
    R"("items":[{"assetId":"as-1","bytes":99,"file":"t-a-01-1a2b3c4d.jpeg","height":6,"itemId":"di-1","ms":1000,)"
    R"("prompt":"p0","sha256":"1a2b3c4d","shotIndex":0,"size":"1:1","state":"imported","templateId":"t-a",)"
    R"("templateName":"主图","width":8},{"assetId":"as-1","itemId":"di-2","ms":1200,"prompt":"p1","shotIndex":1,)"
    R"("size":"1:1","state":"skipped","templateId":"t-a","templateName":"主图"},{"error":"busy: 忙","itemId":"di-3",)"
    R"("ms":null,"prompt":"p0","shotIndex":0,"size":"1:1","state":"failed","templateId":"t-b","templateName":"t-b"}])";

TEST(DesignSetFile, GoldenEcommerce) {
  // The empty model falls back to the default name at the top level, while vars keeps the empty
  // text it was given. The template ids are gathered from the items, t-a once for its two shots,
  // and scenes is an empty array when vars has none.
  EXPECT_EQ(
      golden_text(R"({"kind":"ecommerce","model":"","z":1,"a":2})"),
      R"({"createdAt":"<now>","durationMs":2500,"folder":"杯子-20260101-1000",)" + kItemsHead +
          R"(,"jobCreatedAt":"2026-01-01T10:00:00+08:00","jobId":"dj-0000000a","kind":"ecommerce",)"
          R"("model":"MiniMax-H3-Image","productName":"杯子","scenes":[],"schema":2,"setId":"ds-0000000b",)"
          R"("sourceAsset":"as-cup","templateIds":["t-a","t-b"],"templates":[{"id":"t-a","name":"主图"},)"
          R"({"id":"t-b","name":"t-b"}],"title":"杯子-20260101-1000","vars":{"a":2,"kind":"ecommerce","model":"","z":1}})");
}

TEST(DesignSetFile, GoldenSet) {
  // copyModes is keyed by shot index. Shot 1 gets painted; the value 3 for shot 0 is no text, so
  // its item has no copyMode and the shots list says null, while vars still carries the 3.
  // templateIds is taken from vars and names only t-a, yet templates lists t-b as well, because an
  // item uses it.
  EXPECT_EQ(
      golden_text(
          R"({"kind":"set","setTemplateId":"set-x","copyModes":{"1":"painted","0":3},"scenes":["a"],"templateIds":["t-a"]})"),
      R"({"createdAt":"<now>","durationMs":2500,"folder":"杯子-20260101-1000",)"
      R"("items":[{"assetId":"as-1","bytes":99,"file":"t-a-01-1a2b3c4d.jpeg","height":6,"itemId":"di-1","ms":1000,)"
      R"("prompt":"p0","sha256":"1a2b3c4d","shotIndex":0,"size":"1:1","state":"imported","templateId":"t-a",)"
      R"("templateName":"主图","width":8},{"assetId":"as-1","copyMode":"painted","itemId":"di-2","ms":1200,"prompt":"p1",)"
      R"("shotIndex":1,"size":"1:1","state":"skipped","templateId":"t-a","templateName":"主图"},{"error":"busy: 忙",)"
      R"("itemId":"di-3","ms":null,"prompt":"p0","shotIndex":0,"size":"1:1","state":"failed","templateId":"t-b",)"
      R"("templateName":"t-b"}],"jobCreatedAt":"2026-01-01T10:00:00+08:00","jobId":"dj-0000000a","kind":"set",)"
      R"("model":"MiniMax-H3-Image","productName":"杯子","scenes":["a"],"schema":2,"setId":"ds-0000000b",)"
      R"("sourceAsset":"as-cup","templateId":"set-x","templateIds":["t-a"],"templates":[{"id":"t-a","name":"主图",)"
      R"("shots":[{"copyMode":null,"prompt":"p0","shotIndex":0,"size":"1:1"},{"copyMode":"painted","prompt":"p1",)"
      R"("shotIndex":1,"size":"1:1"}]},{"id":"t-b","name":"t-b","shots":[{"copyMode":null,"prompt":"p0","shotIndex":0,)"
      R"("size":"1:1"}]}],"title":"杯子-20260101-1000","vars":{"copyModes":{"0":3,"1":"painted"},"kind":"set",)"
      R"("scenes":["a"],"setTemplateId":"set-x","templateIds":["t-a"]}})");
}

TEST(DesignSetFile, GoldenTryOn) {
  std::string text = golden_text(
      R"({"kind":"tryon","model":"MiniMax-H3-Image-Highspeed","personAssetId":"as-p","personName":"小美","productSha256":"ff"})");
  // Person and product values that vars does not give are written as null, not left out. The
  // product's assetId is null too: the job's own as-cup is not filled in there.
  EXPECT_NE(text.find(R"("characterId":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("kind":"tryon","model":"MiniMax-H3-Image-Highspeed",)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("person":{"assetId":"as-p","name":"小美","sha256":null},"product":{"assetId":null,"sha256":"ff"},)"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("templates":[{"id":"t-a","name":"主图","shots":[{"copyMode":null,"prompt":"p0","shotIndex":0,)"
                      R"("size":"1:1"},{"copyMode":null,"prompt":"p1","shotIndex":1,"size":"1:1"}]},{"id":"t-b",)"),
            std::string::npos)
      << text;
}

TEST(DesignSetFile, GoldenFree) {
  design::DesignJob job =
      golden_job(R"({"kind":"free","prompt":"一只猫","aspect":"3:4","model":"m-2","referenceAssetId":"as-r"})");
  job.category = "character";
  job.started_at = "2026-01-01T10:00:09+08:00";  // ends before it starts: the items' sum counts
  for (auto& i : job.items) i.template_id = "free";
  design::CommitResult r = golden_result();
  for (auto& c : r.items) {
    c.template_id = "free";
    c.template_name = "自由生图";
  }
  core::Json doc = design::build_set_file(job, r, "人物");
  doc["createdAt"] = "<now>";
  // The items carry the template id free, but it is no real template and must not be listed as
  // one.
  EXPECT_EQ(doc["templates"], core::Json::array());
  EXPECT_EQ(doc["durationMs"], 2200);
  EXPECT_EQ(doc["kind"], "free");
  EXPECT_EQ(doc["model"], "m-2");
  EXPECT_EQ(doc["prompt"], "一只猫");
  EXPECT_EQ(doc["aspect"], "3:4");
  EXPECT_EQ(doc["size"], "");
  EXPECT_EQ(doc["referenceAssetId"], "as-r");
  // The label counts from 1, so shot index 0 becomes free-1.
  EXPECT_EQ(doc["items"][0]["shot"], "free-1");
  // rel is put together from the material folder, the category passed in, the set folder and the
  // file name. The skipped item has no file name and so gets neither rel nor file.
  EXPECT_EQ(doc["items"][0]["rel"], "素材/人物/杯子-20260101-1000/t-a-01-1a2b3c4d.jpeg");
  EXPECT_FALSE(doc["items"][1].contains("rel"));
  EXPECT_FALSE(doc["items"][1].contains("file"));
  EXPECT_EQ(doc["items"][1]["shot"], "free-2");

  // No times and no ms: no duration.
  for (auto& i : job.items) i.ms.reset();
  // Without an end time and without any ms the duration is null; a 0 would claim that it had been
  // measured.
  job.ended_at.reset();
  EXPECT_TRUE(design::build_set_file(job, r, "人物")["durationMs"].is_null());
}

}  // namespace
}  // namespace ostrel::test
