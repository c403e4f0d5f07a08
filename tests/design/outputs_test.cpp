// Recent design outputs, one job's detail and the clone check on real SQLite files.
#include "sets_fixture.h"

namespace ostrel::test {
namespace {

// Inserts a finished job with no items. Values are bound, not spliced into the SQL, so JSON and
// odd text need no quoting. A fatal assertion here leaves only this helper, and the calling test
// goes on.
void add_row(core::SqliteDb& db, const std::string& id, const std::string& kind, const std::string& vars,
             const std::string& created = "2026-01-01T10:00:00+08:00",
             const std::optional<std::string>& started = std::nullopt,
             const std::optional<std::string>& ended = std::nullopt) {
  auto stmt = db.prepare(
      "INSERT INTO design_jobs (id, category, kind, vars_json, status, total, created_at, started_at, ended_at) "
      "VALUES (?1,'ec',?2,?3,'done',0,?4,?5,?6)");
  ASSERT_TRUE(stmt);
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, kind);
  (void)stmt->bind_text(3, vars);
  (void)stmt->bind_text(4, created);
  // A missing time is stored as NULL, which the elapsed cases below keep apart from an empty
  // string.
  started ? (void)stmt->bind_text(5, *started) : (void)stmt->bind_null(5);
  ended ? (void)stmt->bind_text(6, *ended) : (void)stmt->bind_null(6);
  ASSERT_TRUE(stmt->run());
}

// Joins each job id with the kind the list reports, which may differ from the stored column: a row
// stored as "ecommerce" can come out as "legacy-tryon:tryon".
std::vector<std::string> ids_of(const core::OrderedJson& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["jobId"].get<std::string>() + ":" + e["kind"].get<std::string>());
  return out;
}

// Rows stored as "ecommerce" are sorted into scopes by their vars as well. The reported kind must
// agree with the scope that found the row, so each row turns up in one scope only.
TEST(DesignOutputs, ScopeFilterOverLegacyRows) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // Newest first: created_at descends along the list.
  add_row(*db, "ec", "ecommerce", R"({"kind":"ecommerce"})", "2026-01-01T10:00:09+08:00");
  // These vars name no kind, so it is worked out from the other keys: a person asset makes the job
  // a try-on, and a list of scenes makes it a set.
  add_row(*db, "legacy-tryon", "ecommerce", R"({"personAssetId":"as-p"})", "2026-01-01T10:00:08+08:00");
  add_row(*db, "legacy-scenes", "ecommerce", R"({"scenes":["a"]})", "2026-01-01T10:00:07+08:00");
  // The key alone is not enough to decide from its name: its null value still counts as present,
  // and the row is expected with kind "set".
  add_row(*db, "legacy-null-set", "ecommerce", R"({"setTemplateId":null})", "2026-01-01T10:00:06+08:00");
  // A kind named in the vars wins over the stored column, so this row belongs to "free".
  add_row(*db, "vars-free", "ecommerce", R"({"kind":"free"})", "2026-01-01T10:00:05+08:00");
  add_row(*db, "set", "set", R"({"kind":"set"})", "2026-01-01T10:00:04+08:00");
  add_row(*db, "poster", "poster", R"({"kind":"poster"})", "2026-01-01T10:00:03+08:00");
  add_row(*db, "tryon", "tryon", R"({"kind":"tryon"})", "2026-01-01T10:00:02+08:00");
  // Two rows share one creation time to test the tie. The one added later, whose id also sorts
  // higher, is expected first.
  add_row(*db, "same-time-a", "free", "{}", "2026-01-01T10:00:01+08:00");
  add_row(*db, "same-time-b", "free", "{}", "2026-01-01T10:00:01+08:00");
  struct Case {
    std::string scope;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{
           {"ecommerce", {"ec:ecommerce", "legacy-null-set:set"}},
           {" set\u3000", {"legacy-scenes:set", "set:set"}},
           {"tryon", {"legacy-tryon:tryon", "tryon:tryon"}},
           {"free", {"vars-free:free", "same-time-b:free", "same-time-a:free"}},
           {"poster", {"poster:poster"}},
       }) {
    auto got = design::load_recent_design_outputs(root, c.scope, 50);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(ids_of(*got), c.ids) << c.scope;
  }

  // A scope that names no kind never opens the database, even a broken one.
  fs::path index = work::work_db_path(root);
  // A directory in place of the database file makes opening it fail. The empty lists below can
  // therefore only come from rejecting the scope beforehand: "Set" fails on its capital, and "all"
  // is no wildcard.
  fs::remove(index);
  fs::create_directories(index);
  for (std::string scope : {"Set", "all", ""}) {
    auto got = design::load_recent_design_outputs(root, scope, 10);
    ASSERT_TRUE(got) << scope;
    EXPECT_EQ(got->dump(), "[]");
  }
}

TEST(DesignOutputs, LimitsElapsedKeptCountsAndSetRows) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // One transaction around the 210 inserts saves a commit for each row.
  sql(*db, "BEGIN");
  for (int n = 0; n < 210; ++n) add_row(*db, "many-" + std::to_string(n), "poster", "{}");
  sql(*db, "COMMIT");
  // The limit is held between 1 and 200: a request for 0 still gives one row, and 500 gives 200 of
  // the 210.
  EXPECT_EQ(design::load_recent_design_outputs(root, "poster", 0)->size(), 1u);
  EXPECT_EQ(design::load_recent_design_outputs(root, "poster", 500)->size(), 200u);

  // `ms` holds the time of each item to be inserted, nullopt standing for NULL, and `expect` is
  // the elapsed time the list must report, or null.
  struct Elapsed {
    std::string id;
    std::optional<std::string> start, end;
    std::vector<std::optional<std::int64_t>> ms;
    core::OrderedJson expect;
  };
  // Usable start and end times win over the items, so e-T gives 1500 from its half second and
  // ignores the 7. Without an end, or with one before the start, the item times are added up: 1200
  // + 800 = 2000 with the NULL skipped. An empty start counts as no time, and a sum of 0 is
  // reported as null. A lower-case "t" or a space may separate date and time.
  const std::vector<Elapsed> cases = {
      {"e-T", "2026-01-01T10:00:00+08:00", "2026-01-01T10:00:01.5+08:00", {7}, 1500},
      {"e-t", "2026-01-01t10:00:00+08:00", "2026-01-01 10:00:02+08:00", {}, 2000},
      {"e-running", "2026-01-01T10:00:00+08:00", std::nullopt, {1200, 800, std::nullopt}, 2000},
      {"e-backwards", "2026-01-01T10:00:05+08:00", "2026-01-01T10:00:00+08:00", {300}, 300},
      {"e-nothing", std::nullopt, std::nullopt, {std::nullopt}, nullptr},
      {"e-blank", "", "2026-01-01T10:00:00+08:00", {0}, nullptr},
  };
  for (const auto& c : cases) {
    add_row(*db, c.id, "set", "{}", "2027-01-01T00:00:00+08:00", c.start, c.end);
    for (std::size_t n = 0; n < c.ms.size(); ++n) {
      sql(*db,
          "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, ms) VALUES ('" +
              c.id + std::to_string(n) + "','" + c.id + "','t'," + std::to_string(n) + ",'p','1:1','ok'," +
              (c.ms[n] ? std::to_string(*c.ms[n]) : "NULL") + ")");
    }
  }
  auto list = design::load_recent_design_outputs(root, "set", 50);
  ASSERT_TRUE(list);
  std::map<std::string, core::OrderedJson> by_id;
  for (const auto& e : *list) by_id[e["jobId"]] = e["elapsedMs"];
  for (const auto& c : cases) EXPECT_EQ(by_id[c.id], c.expect) << c.id;

  // Kept counts and the thumbnail from the set file, with an exclusion and a deleted file.
  add_commit_job(*db, root, "dj-k",
                 {{"t", 0, "ok", png_bytes(1, 1, "k0")},
                  {"t", 1, "ok", png_bytes(1, 1, "k1")},
                  {"t", 2, "ok", png_bytes(1, 1, "k2")}},
                 R"({"kind":"ecommerce"})");
  // The late creation time puts this job at the head of the e-commerce list, so a limit of 1
  // returns it.
  sql(*db, "UPDATE design_jobs SET created_at='2028-01-01T00:00:00+08:00' WHERE id='dj-k'");
  auto committed =
      design::commit_design_job(root, "dj-k", {item_id("dj-k", 0), item_id("dj-k", 1), item_id("dj-k", 2)});
  ASSERT_TRUE(committed) << committed.error();
  fs::path dir = root / "素材/物品" / committed->folder_rel;
  // Of three kept pictures, one is excluded from the set and the next loses its file on disk. That
  // leaves 3 - 1 - 1 = 1 kept, and the thumbnail moves on to the third.
  ASSERT_TRUE(design::remove_set_item(root, committed->set_id, item_id("dj-k", 0)));
  fs::remove(dir / *committed->items[1].file_name);
  auto recent = design::load_recent_design_outputs(root, "ecommerce", 1);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0]["keptCount"], 1);
  EXPECT_EQ((*recent)[0]["thumbPath"], (dir / *committed->items[2].file_name).string());
  EXPECT_EQ((*recent)[0]["hasSet"], true);
  // Collects the keys in the order they are written, since comparing single values would not
  // notice a reordering.
  std::string keys;
  for (auto it = (*recent)[0].begin(); it != (*recent)[0].end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys,
            "jobId,kind,productName,status,createdAt,endedAt,elapsedMs,total,okCount,failCount,keptCount,hasSet,setId,"
            "folderRel,setJsonRel,thumbPath,");
  // With no kept picture left on disk, the thumbnail falls back to the first item's pending
  // picture, although the set still exists.
  fs::remove(dir / *committed->items[2].file_name);
  recent = design::load_recent_design_outputs(root, "ecommerce", 1);
  EXPECT_EQ((*recent)[0]["keptCount"], 0);
  EXPECT_EQ((*recent)[0]["thumbPath"], (root / "素材/物品/.pending/gj-dj-k/0.png").string());

  // A kept poster: its set holds the one picture as `file`.
  add_row(*db, "dj-p", "poster", "{}", "2029-01-01T00:00:00+08:00", std::nullopt, std::nullopt);
  // The values are given by position, so they depend on the column order of the table. The second
  // is the job id, and the fourth is the path of the set file relative to the root.
  sql(*db, "INSERT INTO design_sets VALUES ('ds-p','dj-p','p','素材/物品/p/.set.json','t')");
  fs::path poster_dir = root / "素材/物品/p";
  write_text(poster_dir / "a.png", png_bytes(1, 1, "p0"));
  write_text(poster_dir / ".set.json", R"({"kind":"poster","schema":2,"file":{"name":"a.png","bytes":7}})");
  auto posters = design::load_recent_design_outputs(root, "poster", 1);
  ASSERT_TRUE(posters);
  ASSERT_EQ(posters->size(), 1u);
  EXPECT_EQ((*posters)[0]["keptCount"], 1);
  EXPECT_EQ((*posters)[0]["thumbPath"], (poster_dir / "a.png").string());
  // The set file still names the picture, but a kept picture counts only while its file exists.
  fs::remove(poster_dir / "a.png");
  EXPECT_EQ((*design::load_recent_design_outputs(root, "poster", 1))[0]["keptCount"], 0);

  // A second set row lists the job twice.
  sql(*db, "INSERT INTO design_sets VALUES ('ds-second','dj-k','other','素材/物品/other/.set.json','t')");
  recent = design::load_recent_design_outputs(root, "ecommerce", 5);
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0]["setId"], committed->set_id);
  EXPECT_EQ((*recent)[1]["setId"], "ds-second");
  EXPECT_EQ((*recent)[1]["keptCount"], 0);

  // A row pointing out of the material tree fails the list.
  sql(*db, "UPDATE design_sets SET set_json_rel='/etc/x/.set.json' WHERE id='ds-second'");
  EXPECT_EQ(design::load_recent_design_outputs(root, "ecommerce", 5).error(), "套图记录的路径不合法：/etc/x/.set.json");
}

TEST(DesignOutputs, Detail) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // The four items cover the states checked later: 0 and 1 will be committed, 2 has failed, and 3
  // succeeded but is never chosen. Template "x" appears twice to test that repeats are dropped.
  add_commit_job(*db, root, "dj-d",
                 {{"x", 0, "ok", png_bytes(2, 3, "d0")},
                  {"y", 1, "ok", png_bytes(2, 3, "d1")},
                  {"x", 2, "fail"},
                  {"z", 3, "ok", png_bytes(2, 3, "d3")}},
                 R"({"kind":"tryon","personAssetId":"as-p","model":"MiniMax-H3-Image-Highspeed","b":1})");
  sql(*db, "UPDATE design_jobs SET product_asset_id='as-gone' WHERE id='dj-d'");
  // Before anything is committed there is no set and no folder, and even a finished item has no
  // absolute path. The product id is set by now, yet its path is null.
  auto never = design::load_design_output_detail(root, "dj-d");
  ASSERT_TRUE(never) << never.error();
  EXPECT_EQ((*never)["hasSet"], false);
  EXPECT_TRUE((*never)["folderAbs"].is_null());
  EXPECT_TRUE((*never)["productAssetPath"].is_null());
  EXPECT_EQ((*never)["items"][0]["absPath"], nullptr);

  auto committed = design::commit_design_job(root, "dj-d", {item_id("dj-d", 0), item_id("dj-d", 1)});
  ASSERT_TRUE(committed) << committed.error();
  // Excluding the item lowers the kept count from 2 to 1 but does not take its path out of the
  // detail, as the check on item 1 below shows.
  ASSERT_TRUE(design::remove_set_item(root, committed->set_id, item_id("dj-d", 1)));
  auto detail = design::load_design_output_detail(root, "dj-d");
  ASSERT_TRUE(detail) << detail.error();
  const auto& d = *detail;
  fs::path dir = root / "素材/物品" / committed->folder_rel;
  EXPECT_EQ(d["kind"], "tryon");
  EXPECT_EQ(d["modelName"], "MiniMax-H3-Image-Highspeed");
  EXPECT_EQ(d["vars"].dump(), R"({"b":1,"kind":"tryon","model":"MiniMax-H3-Image-Highspeed","personAssetId":"as-p"})");
  EXPECT_EQ(d["elapsedMs"], 2000);
  EXPECT_EQ(d["hasSet"], true);
  EXPECT_EQ(d["folderAbs"], dir.string());
  EXPECT_EQ(d["keptCount"], 1);
  // Each template id is listed once, in order of first use: x, y, x, z becomes x, y, z.
  EXPECT_EQ(d["templateIds"].dump(), R"(["x","y","z"])");
  EXPECT_EQ(d["items"][0]["absPath"], (dir / *committed->items[0].file_name).string());
  EXPECT_EQ(d["items"][1]["absPath"], (dir / *committed->items[1].file_name).string()) << "excluded, still listed";
  // This item succeeded, but it was not among those committed, so it has no file in the set
  // folder.
  EXPECT_EQ(d["items"][3]["absPath"], nullptr);
  EXPECT_EQ(d["items"][2]["errorCode"], "busy");
  std::string keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(
      keys,
      "jobId,kind,category,clonedFrom,productName,productAssetId,productAssetPath,vars,modelName,status,total,okCount,"
      "failCount,error,createdAt,startedAt,endedAt,elapsedMs,keptCount,keptBytes,hasSet,setId,folderRel,setJsonRel,"
      "folderAbs,templateIds,items,");

  // A model that is not a string is passed over, and the default name is reported in its place.
  sql(*db, "UPDATE design_jobs SET vars_json='{\"model\":3}' WHERE id='dj-d'");
  EXPECT_EQ((*design::load_design_output_detail(root, "dj-d"))["modelName"], "MiniMax-H3-Image");
  EXPECT_EQ(design::load_design_output_detail(root, "dj-none").error(), "任务「dj-none」不存在");
}

// Checks whether an old job can be cloned and, if not, which single reason is given. Each case has
// its own job, so the order of the table does not matter.
TEST(DesignCloneState, BlockPrecedence) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  write_text(root / "素材/物品/cup.png", "png");
  // The three assets are one with its file in place, one marked deleted, and one whose row is live
  // but whose file was never written. The deleted one has blanks around its path to show where
  // trimming applies.
  sql(*db,
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at, deleted_at) VALUES "
      "('as-live','prop','','cup.png','cup.png','素材/物品/cup.png','" +
          (root / "素材/物品/cup.png").string() +
          "','h1',3,'image','t',NULL),"
          "('as-deleted','prop','','d.png','d.png','素材/物品/d.png','  /gone/d.png ','h2',3,'image','t','t'),"
          "('as-nofile','prop','','n.png','n.png','素材/物品/n.png','/gone/n.png','h3',3,'image','t',NULL)");
  struct Case {
    std::string id;
    std::optional<std::string> product;
    std::string vars;
    std::vector<std::string> prompts;
    // `code` and `text` are both unset when the job can be cloned. `path` is the product path as
    // stored, blanks included, while the path inside `text` is trimmed.
    std::optional<std::string> code;
    std::optional<std::string> text;
    std::optional<std::string> path;
  };
  // The wording used when neither an asset row nor the vars give a path.
  const std::string gone = "原来的商品图已经不在了（路径没记下来），换个商品图再试";
  // A missing product is reported before an empty job: "nofile" has no prompts either, yet it gets
  // source_asset_missing. Where the asset row is absent, the path comes from productAbsPath in the
  // vars, and a blank one counts as none. One blank prompt among good ones blocks the clone, and a
  // full-width space counts as blank. The kind must be an exact lower-case string, so "Set", 3 and
  // an array in place of the object are all refused.
  const std::vector<Case> cases = {
      {"ready", std::nullopt, R"({"kind":"ecommerce"})", {"a", "b"}, std::nullopt, std::nullopt, std::nullopt},
      {"live",
       "as-live",
       R"({"kind":"set"})",
       {"a"},
       std::nullopt,
       std::nullopt,
       (root / "素材/物品/cup.png").string()},
      {"deleted",
       "as-deleted",
       R"({"kind":"set"})",
       {"a"},
       "source_asset_missing",
       "原来的商品图已经不在了（/gone/d.png），换个商品图再试",
       "  /gone/d.png "},
      {"nofile",
       "as-nofile",
       R"({"kind":"set"})",
       {},
       "source_asset_missing",
       "原来的商品图已经不在了（/gone/n.png），换个商品图再试",
       "/gone/n.png"},
      {"norow",
       "as-x",
       R"({"kind":"set","productAbsPath":" /old/cup.png "})",
       {"a"},
       "source_asset_missing",
       "原来的商品图已经不在了（/old/cup.png），换个商品图再试",
       " /old/cup.png "},
      {"norow-blank",
       "as-x",
       R"({"kind":"set","productAbsPath":"  "})",
       {"a"},
       "source_asset_missing",
       gone,
       std::nullopt},
      {"empty", std::nullopt, R"({"kind":"set"})", {}, "source_empty", "这一批没有可复制的镜头", std::nullopt},
      {"blank-prompt",
       std::nullopt,
       R"({"kind":"set"})",
       {"a", " \u3000"},
       "clone_params_missing",
       "这条批次的参数没存全，无法原样复刻",
       std::nullopt},
      {"capital",
       std::nullopt,
       R"({"kind":"Set"})",
       {"a"},
       "clone_params_missing",
       "这条批次的参数没存全，无法原样复刻",
       std::nullopt},
      {"number",
       std::nullopt,
       R"({"kind":3})",
       {"a"},
       "clone_params_missing",
       "这条批次的参数没存全，无法原样复刻",
       std::nullopt},
      {"bad-json",
       std::nullopt,
       R"([1])",
       {"a"},
       "clone_params_missing",
       "这条批次的参数没存全，无法原样复刻",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The kind column is valid for each case, so it does not make up for an unusable kind in the
    // vars.
    add_row(*db, c.id, "ecommerce", c.vars);
    // Jobs without a product keep NULL here, which does not block a clone; only a product that is
    // named but cannot be found does.
    if (c.product) sql(*db, "UPDATE design_jobs SET product_asset_id='" + *c.product + "' WHERE id='" + c.id + "'");
    for (std::size_t n = 0; n < c.prompts.size(); ++n) {
      // Even positions use template "ta" and odd ones "tb", which gives the two ids expected for
      // "ready". The prompts are spliced into the SQL, so a new case must not contain a single
      // quote.
      sql(*db, "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size) VALUES ('" + c.id +
                   std::to_string(n) + "','" + c.id + "','" + (n % 2 ? "tb" : "ta") + "'," + std::to_string(n) + ",'" +
                   c.prompts[n] + "','1:1')");
    }
    auto got = design::check_clone_state(root, c.id);
    ASSERT_TRUE(got) << c.id << ": " << got.error();
    // Being ready and having a block code exclude each other, so one expected field settles both.
    EXPECT_EQ((*got)["ready"], !c.code.has_value()) << c.id;
    EXPECT_EQ((*got)["blockCode"], c.code ? core::OrderedJson(*c.code) : core::OrderedJson(nullptr)) << c.id;
    EXPECT_EQ((*got)["blockText"], c.text ? core::OrderedJson(*c.text) : core::OrderedJson(nullptr)) << c.id;
    EXPECT_EQ((*got)["productAssetPath"], c.path ? core::OrderedJson(*c.path) : core::OrderedJson(nullptr)) << c.id;
    EXPECT_EQ((*got)["total"], c.prompts.size()) << c.id;
  }
  auto ready = design::check_clone_state(root, "ready");
  // The whole answer is compared to hold its key order. For these two templates the names listed
  // are the ids themselves.
  EXPECT_EQ(ready->dump(),
            R"({"jobId":"ready","ready":true,"blockCode":null,"blockText":null,"templateIds":["ta","tb"],)"
            R"("templateNames":["ta","tb"],"total":2,"productAssetPath":null})");
  EXPECT_EQ(design::check_clone_state(root, "dj-none").error(), "任务「dj-none」不存在");
}

}  // namespace
}  // namespace ostrel::test
