// Project references, their export and characters with their projection folders,
// against real SQLite files and folders.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/captured_log.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

using core::OrderedJson;

// Inserts a row straight into assets without creating a file, so the paths in it lead nowhere on
// disk. The fixed values matter to later checks: bytes is 10, sha256 is "sha-" plus the id, and
// abs_path is '/stale/path', so an answer built from that cached column would show at once. The
// function returns void because ASSERT_TRUE needs that; a failed assert leaves only this helper,
// and the calling test goes on.
void add_asset(core::SqliteDb& db, const std::string& id, const std::string& category, const std::string& folder,
               const std::string& name, const std::string& extras = "{}") {
  // The pointer is null for an unknown category. The category text then serves as the folder word,
  // so "weird" gives 素材/weird/abcd1234-w.png and a test can store a row the parser would not
  // accept.
  const work::AssetCategory* c = work::parse_asset_category(category);
  std::string word = c ? std::string(c->folder) : category;
  // Category "character", folder "a/b" and name "x.y.png" give 素材/人物/a/b/abcd1234-x.y.png. An
  // empty folder adds no slash of its own, so the path never holds two in a row there.
  std::string rel = "素材/" + word + "/" + (folder.empty() ? "" : folder + "/") + "abcd1234-" + name;
  // Everything but voice and music counts as an image, copy and unknown categories included, and
  // so gets the size 640 x 480 below.
  std::string kind = category == "voice" || category == "music" ? "audio" : "image";
  // The placeholder numbers run only over the bound values: abs_path, bytes, source and created_at
  // are literals, so ?7 is sha256 and ?8 is media_kind although they stand later in the column
  // list. A new bound column has to keep both orders in step.
  auto stmt = db.prepare(
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "width, height, extras, source, created_at) VALUES (?1,?2,?3,?4,?5,?6,'/stale/path',?7,10,?8,?9,?10,?11,"
      "'dropped','2026-01-01T00:00:00+00:00')");
  ASSERT_TRUE(stmt.has_value());
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, category);
  (void)stmt->bind_text(3, folder);
  (void)stmt->bind_text(4, name);
  (void)stmt->bind_text(5, "abcd1234-" + name);
  (void)stmt->bind_text(6, rel);
  (void)stmt->bind_text(7, "sha-" + id);
  (void)stmt->bind_text(8, kind);
  // Audio rows get NULL for width and height, which the export test expects to see as null in the
  // voice object.
  if (kind == "image") {
    (void)stmt->bind_int64(9, 640);
    (void)stmt->bind_int64(10, 480);
  } else {
    (void)stmt->bind_null(9);
    (void)stmt->bind_null(10);
  }
  (void)stmt->bind_text(11, extras);
  ASSERT_TRUE(stmt->run().has_value());
}

// Returns the new project's id, or "" after recording a failure. EXPECT is used since an ASSERT
// cannot stand in a function that returns a value; the test therefore keeps running with the empty
// id.
std::string make_project(const fs::path& root, const std::string& name) {
  auto p = work::create_project(root, {name, "landscape", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? p->at("id").get<std::string>() : "";
}

// Reads sort_order from the table itself, so rows that the listing hides, such as those of a
// soft-deleted asset, are counted too. A gap or a repeated position shows directly: {0, 1, 3}
// would mean that a removal did not close up the rest.
std::vector<std::int64_t> positions(core::SqliteDb& db, const std::string& project) {
  auto stmt = db.prepare("SELECT sort_order FROM project_refs WHERE project_id=?1 ORDER BY sort_order");
  (void)stmt->bind_text(1, project);
  std::vector<std::int64_t> out;
  while (*stmt->step()) out.push_back(stmt->column_int64(0));
  return out;
}

// Works for reference lists and for character lists, since the entries of both carry "name". The
// order of the input is kept, which is what the callers compare.
std::vector<std::string> names(const OrderedJson& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.at("name").get<std::string>());
  return out;
}

// Reads bytes without newline translation, so golden texts compare exactly. A file that cannot be
// opened yields "", which makes the comparison fail rather than stop the test.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Precondition: r holds a successful result, since it is dereferenced without a check.
std::string character_id(const work::Result<OrderedJson>& r) { return r->at("character").at("id").get<std::string>(); }

// A role matches only as the exact text: one blank before or after 主体 is enough to refuse it.
// Defaults go by the asset's category key, also case-sensitive, so "Character" falls to 其他 just as
// copy and poster do.
TEST(ProjectRefs, RolesAndDefaults) {
  for (auto role : work::kRefRoles) EXPECT_TRUE(work::is_ref_role(role));
  for (const char* bad : {"主体 ", " 主体", "subject", ""}) EXPECT_FALSE(work::is_ref_role(bad)) << bad;
  const std::pair<const char*, const char*> defaults[] = {{"character", "主体"}, {"scene", "场景"},    {"prop", "物品"},
                                                          {"voice", "音色"},     {"music", "配乐"},    {"copy", "其他"},
                                                          {"poster", "其他"},    {"Character", "其他"}};
  for (auto [key, role] : defaults) EXPECT_EQ(work::default_ref_role(key), role) << key;
}

TEST(ProjectRefs, AddSkipsDuplicatesDefaultsRolesAndLabels) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  std::string p = make_project(root, "片子");
  add_asset(*db, "as-a", "character", "a/b", "x.y.png");
  add_asset(*db, "as-b", "character", "", ".hidden");
  add_asset(*db, "as-m1", "music", "", "m1.mp3");
  add_asset(*db, "as-m2", "music", "", "m2.mp3");
  add_asset(*db, "as-odd", "weird", "", "w.png");

  // An empty list of items is a valid call, not an error. Both keys are still present in the
  // answer, so the page need not test for them.
  auto empty = work::add_project_refs(root, p, {});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->dump(), "{\"refs\":[],\"skipped\":[]}");

  // Six items give five references, because as-a comes twice and the second is skipped even though
  // it names another role. A known role is kept (as-m1 stays 风格); a missing, empty or unknown one
  // falls back to the category's default, so "style" on a music asset becomes 配乐 instead of
  // failing the call.
  auto r = work::add_project_refs(root, p,
                                  {{"asset", "as-a", std::nullopt},
                                   {"asset", "as-a", "风格"},
                                   {"asset", "as-m1", "风格"},
                                   {"asset", "as-m2", "style"},
                                   {"asset", "as-b", ""},
                                   {"asset", "as-odd", std::nullopt}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("skipped").dump(), "[\"as-a\"]");
  const auto& refs = r->at("refs");
  ASSERT_EQ(refs.size(), 5u);
  struct Want {
    const char* role;
    const char* label;
    const char* category_label;
  };
  // The source label joins the category label, each folder part and the name without its last
  // extension. So x.y.png in a/b ends in "x.y", while ".hidden" stays whole because its only dot
  // is the leading one. An unknown category appears under its own key.
  const Want want[] = {{"主体", "人物 › a › b › x.y", "人物"},
                       {"风格", "配乐 › m1", "配乐"},
                       {"配乐", "配乐 › m2", "配乐"},
                       {"主体", "人物 › .hidden", "人物"},
                       {"其他", "weird › w", "weird"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(refs[i].at("role"), want[i].role) << i;
    EXPECT_EQ(refs[i].at("source"), want[i].label) << i;
    EXPECT_EQ(refs[i].at("categoryLabel"), want[i].category_label) << i;
    EXPECT_EQ(refs[i].at("sortOrder"), static_cast<std::int64_t>(i));
  }
  // The count is that of the key list spelled out in ExportGoldenAndConfinedFolder; a key added to
  // a reference has to be added there as well.
  EXPECT_EQ(refs[0].size(), 24u);
  // The page's path is the root joined with rel_path, never the row's cached abs_path.
  EXPECT_EQ(refs[0].at("absPath"), (root / "素材/人物/a/b/abcd1234-x.y.png").string());

  // Already referenced: skipped, its role untouched; new ones go after the end.
  auto again = work::add_project_refs(root, p, {{"asset", "as-a", "其他"}});
  EXPECT_EQ(again->at("skipped").dump(), "[\"as-a\"]");
  EXPECT_EQ(again->at("refs")[0].at("role"), "主体");
  // A call that skips its only item must leave the numbering alone, without a hole for the skipped
  // one.
  EXPECT_EQ(positions(*db, p), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));

  // Both partial unique indexes refuse a second row for the same target.
  exec_ok(*db,
          "INSERT INTO characters (id, name, portrait_asset_id, created_at, updated_at) VALUES "
          "('ch-x','X','as-b','t','t')");
  // This row goes in by hand and takes the same shape as the two refused ones below. Those use
  // fresh ids and the unused positions 10 and 11, so the repeated target is the one thing that can
  // make them fail.
  exec_ok(*db, "INSERT INTO project_refs VALUES ('rf-c1','" + p + "','character',NULL,'ch-x','主体',9,'t')");
  for (const std::string& sql :
       {"INSERT INTO project_refs VALUES ('rf-d1','" + p + "','asset','as-a',NULL,'主体',10,'t')",
        "INSERT INTO project_refs VALUES ('rf-d2','" + p + "','character',NULL,'ch-x','主体',11,'t')"}) {
    EXPECT_FALSE(db->exec(sql).has_value()) << sql;
  }
}

// Every case starts with a valid as-1 and fails on its second item. A count of 0 afterwards
// therefore shows that the good first item was not kept, and each case starts from the same empty
// table.
TEST(ProjectRefs, AddFailuresKeepNothingOfTheCall) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  std::string p = make_project(root, "p");
  add_asset(*db, "as-1", "prop", "", "1.png");
  add_asset(*db, "as-2", "prop", "", "2.png");
  // The character has a portrait but no voice, so it exists and is still not complete enough to be
  // referenced.
  exec_ok(*db,
          "INSERT INTO characters (id, name, portrait_asset_id, created_at, updated_at) VALUES "
          "('ch-half','Half','as-1','t','t')");
  struct Case {
    std::vector<work::RefItem> items;
    std::string error;
  };
  // The kind is compared with its case, so "Asset" is refused and the message repeats the word
  // received. The other rows cover an unknown asset, an unknown character and a character with
  // something unbound, whose message names both the character and the missing part.
  const Case cases[] = {
      {{{"asset", "as-1", std::nullopt}, {"Asset", "as-2", std::nullopt}}, "参考类型只能是素材或角色，收到：Asset"},
      {{{"asset", "as-1", std::nullopt}, {"asset", "as-gone", std::nullopt}}, "这个素材不在库里（可能已经删了）"},
      {{{"asset", "as-1", std::nullopt}, {"character", "ch-none", std::nullopt}}, "这个角色不在库里（可能已经删了）"},
      {{{"asset", "as-1", std::nullopt}, {"character", "ch-half", std::nullopt}},
       "角色「Half」还没绑齐（缺 音色），不能被项目引用"},
  };
  for (const auto& c : cases) {
    auto r = work::add_project_refs(root, p, c.items);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM project_refs"), 0) << c.error;
  }
  // An insert failing at the second item (a trigger) adds nothing either.
  exec_ok(*db,
          "CREATE TRIGGER no_second BEFORE INSERT ON project_refs WHEN (SELECT COUNT(*) FROM project_refs) >= 1 "
          "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The first insert finds an empty table and passes; the second sees one row and the trigger
  // aborts it. In SQLite, ABORT undoes only the failing statement, so the row of as-1 disappears
  // only if the whole call runs in a transaction that is rolled back.
  auto r = work::add_project_refs(root, p, {{"asset", "as-1", std::nullopt}, {"asset", "as-2", std::nullopt}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "写参考素材失败：step: boom");
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM project_refs"), 0);

  exec_ok(*db, "UPDATE projects SET deleted_at='t'");
  // The project is checked even when there is nothing to add: the empty list that succeeded for a
  // live project now gets the removed-project error. Listing gives the same text.
  EXPECT_EQ(work::add_project_refs(root, p, {}).error(), "项目不存在或已移除：" + p);
  EXPECT_EQ(work::list_project_refs(root, p).error(), "项目不存在或已移除：" + p);
}

TEST(ProjectRefs, RemoveMoveAndRoleKeepPositionsDense) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  std::string p = make_project(root, "p");
  std::string other = make_project(root, "q");
  for (const char* id : {"as-1", "as-2", "as-3", "as-4"}) add_asset(*db, id, "prop", "", std::string(id) + ".png");
  auto added = work::add_project_refs(root, p,
                                      {{"asset", "as-1", std::nullopt},
                                       {"asset", "as-2", std::nullopt},
                                       {"asset", "as-3", std::nullopt},
                                       {"asset", "as-4", std::nullopt}});
  ASSERT_TRUE(added.has_value()) << added.error();
  std::vector<std::string> ids;
  for (const auto& r : added->at("refs")) ids.push_back(r.at("id").get<std::string>());
  // The same asset may be referenced by two projects. This second reference has a valid id but
  // belongs to the other project, which is what the error checks below need.
  auto other_ref = work::add_project_refs(root, other, {{"asset", "as-1", std::nullopt}});
  std::string foreign = other_ref->at("refs")[0].at("id").get<std::string>();

  struct Move {
    std::string ref;
    std::int64_t to;
    std::vector<std::string> order;
  };
  // The moves run one after another, each on the order the last one left. The target is clamped to
  // the list, so -5 means 0 and 999 means 3. The third counts positions with the moved item taken
  // out: from 1,2,3,4, as-1 leaves 2,3,4 and goes in at index 2, giving 2,3,1,4.
  const Move moves[] = {
      {ids[3], -5, {"as-4.png", "as-1.png", "as-2.png", "as-3.png"}},
      {ids[3], 999, {"as-1.png", "as-2.png", "as-3.png", "as-4.png"}},
      {ids[0], 2, {"as-2.png", "as-3.png", "as-1.png", "as-4.png"}},
  };
  for (const auto& m : moves) {
    auto r = work::move_project_ref(root, p, m.ref, m.to);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(names(*r), m.order) << m.to;
    EXPECT_EQ(positions(*db, p), (std::vector<std::int64_t>{0, 1, 2, 3}));
  }
  const std::string gone = "这条参考不在列表里（可能已经移除了）";
  // A reference is found by its id together with its project. Passing an id that exists in another
  // project gets the same answer as one that is gone, and the other project's row stays untouched.
  EXPECT_EQ(work::move_project_ref(root, p, foreign, 0).error(), gone);
  EXPECT_EQ(work::remove_project_ref(root, p, foreign).error(), gone);
  EXPECT_EQ(work::set_project_ref_role(root, p, foreign, "主体").error(), gone);
  // Changing a role is stricter than adding: where add_project_refs would replace an unknown role
  // by the default, this call refuses it and lists the allowed ones.
  EXPECT_EQ(work::set_project_ref_role(root, p, ids[0], "主体 ").error(),
            "角色只能是：主体 / 场景 / 物品 / 音色 / 配乐 / 风格 / 其他");

  auto removed = work::remove_project_ref(root, p, ids[1]);  // as-2, at position 0
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(names(*removed), (std::vector<std::string>{"as-3.png", "as-1.png", "as-4.png"}));
  // The order was 2,3,1,4; taking as-2 from the front moves the others from 1,2,3 to 0,1,2.
  EXPECT_EQ(positions(*db, p), (std::vector<std::int64_t>{0, 1, 2}));
  auto role = work::set_project_ref_role(root, p, ids[0], "风格");
  // Index 1 is as-1, whose place in the list does not change with its role.
  EXPECT_EQ((*role)[1].at("role"), "风格");

  // A soft-deleted target keeps its row but leaves the list; positions then skip.
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='as-1'");
  auto listed = work::list_project_refs(root, p);
  ASSERT_EQ(listed->size(), 2u);
  // as-1 still holds position 1 in the table, so the visible entries are as-3 at 0 and as-4 at 2.
  // Code that reads sortOrder must not take it for an index into the list.
  EXPECT_EQ((*listed)[1].at("sortOrder"), 2);

  // A failed position write rolls the whole move back.
  exec_ok(*db,
          "CREATE TRIGGER no_move BEFORE UPDATE OF sort_order ON project_refs WHEN NEW.sort_order = 2 "
          "BEGIN SELECT RAISE(ABORT, 'stuck'); END");
  // Moving as-4 to the front makes the full order as-4, as-3, as-1, the hidden row included. One
  // row then has to take position 2, where the trigger stops the write.
  EXPECT_EQ(work::move_project_ref(root, p, ids[3], 0).error(), "移动参考素材失败：step: stuck");
  EXPECT_EQ(scalar(*db, "SELECT sort_order FROM project_refs WHERE id='" + ids[3] + "'"), 2);

  // Remove, move and role do not look at the project: a removed one's rows still change.
  exec_ok(*db, "DROP TRIGGER no_move; UPDATE projects SET deleted_at='t' WHERE id='" + p + "'");
  EXPECT_TRUE(work::remove_project_ref(root, p, ids[2]).has_value());
}

// Follows a reference list through its three forms: the entries for the page, the text built from
// them and the refs.json file. The deleted asset in the middle and the stored project path that
// leads elsewhere are there to show what each form leaves out.
TEST(ProjectRefs, ExportGoldenAndConfinedFolder) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  std::string p = make_project(root, "导出");
  add_asset(*db, "as-p", "character", "职场", "face.png");
  // The blanks around the voice id are deliberate: the voice object below repeats the stored " vx
  // ", while the reference's own voiceId is trimmed to "vx".
  add_asset(*db, "as-v", "voice", "", "v.wav", "{\"voice_id\":\" vx \"}");
  add_asset(*db, "as-gone", "prop", "", "g.png");
  add_asset(*db, "as-s", "scene", "", "s.png");
  auto ch = work::create_character(root, {"Ann", std::string("d"), std::string("as-p"), std::string("as-v"), {}});
  ASSERT_TRUE(ch.has_value()) << ch.error();
  auto added = work::add_project_refs(root, p,
                                      {{"character", character_id(ch), std::nullopt},
                                       {"asset", "as-gone", std::nullopt},
                                       {"asset", "as-s", std::nullopt}});
  ASSERT_TRUE(added.has_value()) << added.error();
  // Deleting the middle one of three references makes the export count 2 and number the scene 1,
  // although its stored position is 2: "index" counts the exported entries, not sort_order.
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='as-gone'");
  // A crafted cached path must not decide where the file goes.
  fs::path elsewhere = test_root() / "elsewhere";
  exec_ok(*db, "UPDATE projects SET abs_path='" + elsewhere.string() + "'");

  auto refs = work::list_project_refs(root, p);
  ASSERT_TRUE(refs.has_value()) << refs.error();
  // The time is passed in, so the text depends on the arguments alone and can be compared as a
  // whole.
  std::string text = work::refs_export_text(p, *refs, "2026-12-19T10:00:00+08:00");
  std::string face = (root / "素材/人物/职场/abcd1234-face.png").string();
  std::string voice = (root / "素材/声音/abcd1234-v.wav").string();
  std::string scene = (root / "素材/场景/abcd1234-s.png").string();
  // Keys are sorted by name at each level, the indent is two blanks and the text ends in a
  // newline. A character entry takes its absPath from the portrait but leaves its own width and
  // height null; the sizes are in the portrait object. An asset entry is the reverse: it has sizes
  // of its own, portrait and voice are null, and voiceId and consistencyNote are empty strings.
  std::string want =
      std::string("{\n") +
      "  \"_readme\": \"这是视频项目的完整参考列表，由「Ostrel · 工作 › 视频」在交接消息被 1600 字截断时写出；手改不会生效。\",\n"
      "  \"count\": 2,\n"
      "  \"exportedAt\": \"2026-12-19T10:00:00+08:00\",\n"
      "  \"projectId\": \"" +
      p +
      "\",\n"
      "  \"refs\": [\n"
      "    {\n"
      "      \"absPath\": \"" +
      face +
      "\",\n"
      "      \"consistencyNote\": \"这就是同一个人，五条片子都用这张脸和这个音色，不许换脸换声。\",\n"
      "      \"durationMs\": null,\n"
      "      \"height\": null,\n"
      "      \"index\": 0,\n"
      "      \"kind\": \"character\",\n"
      "      \"name\": \"Ann\",\n"
      "      \"portrait\": {\n"
      "        \"absPath\": \"" +
      face +
      "\",\n"
      "        \"bytes\": 10,\n"
      "        \"durationMs\": null,\n"
      "        \"height\": 480,\n"
      "        \"mediaKind\": \"image\",\n"
      "        \"name\": \"face.png\",\n"
      "        \"relPath\": \"素材/人物/职场/abcd1234-face.png\",\n"
      "        \"voiceId\": null,\n"
      "        \"width\": 640\n"
      "      },\n"
      "      \"role\": \"主体\",\n"
      "      \"source\": \"角色 › Ann\",\n"
      "      \"voice\": {\n"
      "        \"absPath\": \"" +
      voice +
      "\",\n"
      "        \"bytes\": 10,\n"
      "        \"durationMs\": null,\n"
      "        \"height\": null,\n"
      "        \"mediaKind\": \"audio\",\n"
      "        \"name\": \"v.wav\",\n"
      "        \"relPath\": \"素材/声音/abcd1234-v.wav\",\n"
      "        \"voiceId\": \" vx \",\n"
      "        \"width\": null\n"
      "      },\n"
      "      \"voiceId\": \"vx\",\n"
      "      \"width\": null\n"
      "    },\n"
      "    {\n"
      "      \"absPath\": \"" +
      scene +
      "\",\n"
      "      \"consistencyNote\": \"\",\n"
      "      \"durationMs\": null,\n"
      "      \"height\": 480,\n"
      "      \"index\": 1,\n"
      "      \"kind\": \"asset\",\n"
      "      \"name\": \"s.png\",\n"
      "      \"portrait\": null,\n"
      "      \"role\": \"场景\",\n"
      "      \"source\": \"场景 › s\",\n"
      "      \"voice\": null,\n"
      "      \"voiceId\": \"\",\n"
      "      \"width\": 640\n"
      "    }\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(text, want);

  // The page reads the list in its own key order; the export above sorts it away.
  auto keys = [](const OrderedJson& o) {
    // Each key is followed by a blank, the last one too, so the expected strings below must end in
    // a blank.
    std::string out;
    for (auto it = o.begin(); it != o.end(); ++it) out += it.key() + " ";
    return out;
  };
  const std::string detail =
      "id projectId kind assetId characterId role sortOrder createdAt name category categoryLabel folder mediaKind "
      "absPath relPath source portrait voice voiceId missing width height durationMs consistencyNote ";
  EXPECT_EQ(keys((*refs)[0]), detail);
  // Assets and characters share one set of keys in one order; what does not apply to a kind is
  // null or empty, as with characterId of the asset below, and not left out.
  EXPECT_EQ(keys((*refs)[1]), detail);
  EXPECT_EQ(keys((*refs)[0].at("portrait")), "name relPath absPath mediaKind bytes width height durationMs voiceId ");
  EXPECT_EQ((*refs)[0].at("missing"), OrderedJson::array());
  EXPECT_EQ((*refs)[0].at("relPath"), "素材/人物/职场/abcd1234-face.png");
  // "role" here marks a character in the category field. It is not one of the asset categories, so
  // it must not be looked up as such.
  EXPECT_EQ((*refs)[0].at("category"), "role");
  EXPECT_EQ((*refs)[1].at("folder"), "");
  EXPECT_EQ((*refs)[1].at("assetId"), "as-s");
  EXPECT_EQ((*refs)[1].at("characterId"), nullptr);

  auto path = work::export_project_refs(root, p);
  ASSERT_TRUE(path.has_value()) << path.error();
  // The target is put together from the root and the project's folder name; the stored abs_path,
  // now leading to "elsewhere", plays no part, and that folder is not even created.
  EXPECT_EQ(fs::path(*path), root / "项目" / "导出" / "refs.json");
  EXPECT_TRUE(read_text(*path).find("\"count\": 2") != std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(root / "项目" / "导出" / "refs.json.tmp"));
  std::string no_refs = make_project(root, "空");
  auto empty = work::export_project_refs(root, no_refs);
  // A project without references still gets a file, with an empty array, so a reader finds valid
  // content rather than nothing.
  EXPECT_NE(read_text(*empty).find("\"refs\": []"), std::string::npos);
  // A folder name that climbs out of 项目 is refused.
  exec_ok(*db, "UPDATE projects SET folder_name='..' WHERE id='" + no_refs + "'");
  // With ".." as folder name the file would land at the root itself, beside 项目 instead of inside a
  // project folder.
  EXPECT_FALSE(work::export_project_refs(root, no_refs).has_value());
}

TEST(Characters, CreateNamesFoldersAndChecks) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  add_asset(*db, "as-face", "character", "", "face.png");
  add_asset(*db, "as-voice", "voice", "", "v.wav", "{\"voice_id\":\"  vid-1 \"}");
  add_asset(*db, "as-scene", "scene", "", "s.png");
  struct Bad {
    work::CharacterInput in;
    std::string error;
  };
  // The fields are name, description, portrait, voice and note. The table covers no name, no
  // material, a portrait of the wrong category (with the asset's name in the message), an asset
  // that does not exist, and a name starting with a dot, which has a longer message than an empty
  // one.
  const Bad bad[] = {
      {{"", {}, {}, {}, {}}, "角色要有名字"},
      {{"A", {}, {}, {}, {}}, "至少选一个人物图或音色；两样都没有就不是角色"},
      {{"A", {}, std::string("as-voice"), {}, {}}, "选中的素材是「v.wav」，不是人物图（需要 category=character）"},
      {{"A", {}, std::string("as-scene"), {}, {}}, "选中的素材是「s.png」，不是人物图（需要 category=character）"},
      {{"A", {}, {}, std::string("as-none"), {}}, "音色不在库里（可能刚被删了）"},
      {{"..x", {}, std::string("as-face"), {}, {}}, "角色要有名字（不能是空的、不能以点开头）"},
  };
  for (const auto& b : bad) {
    auto r = work::create_character(root, b.in);
    ASSERT_FALSE(r.has_value()) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
  // One count after all the refusals is enough, as none of them may leave a row behind.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM characters"), 0);

  // The blanks at the ends and the slash are removed, so "  Red/Fox  " is stored as "RedFox" and
  // the same text names the folder.
  auto one = work::create_character(root, {"  Red/Fox  ", {}, std::string("as-face"), std::string("as-voice"), {}});
  ASSERT_TRUE(one.has_value()) << one.error();
  const auto& c = one->at("character");
  EXPECT_EQ(c.at("name"), "RedFox");
  EXPECT_EQ(c.at("folderRel"), "素材/角色/RedFox");
  EXPECT_EQ(c.at("status"), "complete");
  EXPECT_EQ(c.at("voiceId"), "vid-1");
  EXPECT_EQ(c.at("consistencyNote"), work::kDefaultConsistencyNote);
  EXPECT_EQ(one->at("warnings").dump(), "[]");
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "description", "consistencyNote", "portrait", "voice", "voiceId",
                                      "status", "missing", "folderRel", "projectRefs", "createdAt", "updatedAt"}));
  std::string id = c.at("id").get<std::string>();
  std::string updated = c.at("updatedAt").get<std::string>();
  // The projection file links to the materials instead of copying them: "../../" climbs from
  // 素材/角色/RedFox to 素材. Its updated_at must equal the updatedAt just returned, so the file and the
  // answer come from one write. The voice id is trimmed here as well.
  EXPECT_EQ(
      read_text(root / "素材/角色/RedFox/character.json"),
      "{\n"
      "  \"_readme\": \"这是固定角色的投影文件，由「Ostrel · 素材 › 角色」按数据库重写；手改不会生效。不放图片/音频副本。\",\n"
      "  \"description\": \"\",\n"
      "  \"id\": \"" +
          id +
          "\",\n"
          "  \"name\": \"RedFox\",\n"
          "  \"portrait\": {\n"
          "    \"rel\": \"../../人物/abcd1234-face.png\",\n"
          "    \"sha256\": \"sha-as-face\"\n"
          "  },\n"
          "  \"updated_at\": \"" +
          updated +
          "\",\n"
          "  \"version\": 1,\n"
          "  \"voice\": {\n"
          "    \"rel\": \"../../声音/abcd1234-v.wav\",\n"
          "    \"sha256\": \"sha-as-voice\",\n"
          "    \"voice_id\": \"vid-1\"\n"
          "  }\n"
          "}\n");

  // Names need not be unique, only folders: the second RedFox gets the suffix -2. One of the two
  // materials is enough to create a character, but it stays "incomplete" and lists what it lacks.
  auto two = work::create_character(root, {"RedFox", {}, {}, std::string("as-voice"), {}});
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->at("character").at("folderRel"), "素材/角色/RedFox-2");
  EXPECT_EQ(two->at("character").at("status"), "incomplete");
  EXPECT_EQ(two->at("character").at("missing").dump(), "[\"人物图\"]");

  // A plain file takes a name too.
  std::ofstream(root / "素材/角色/A") << "x";
  fs::create_directories(root / "素材/角色/A-2");
  // A is a plain file and A-2 a folder, so the first free name is A-3. The answer is the bare
  // folder name, without 素材/角色 in front.
  EXPECT_EQ(*work::allocate_character_folder(root, "A"), "A-3");

  // The result is relative to the character's folder under 素材/角色. A target inside that same folder
  // needs no climbing, so the last case is just x.png. None of the three files exists; the names
  // alone decide.
  EXPECT_EQ(work::relative_material_path("B", "素材/声音/1a2b3c4d-v.wav"), "../../声音/1a2b3c4d-v.wav");
  EXPECT_EQ(work::relative_material_path("A", "素材/人物/职场/1a2b3c4d-a.png"), "../../人物/职场/1a2b3c4d-a.png");
  EXPECT_EQ(work::relative_material_path("A", "素材/角色/A/x.png"), "x.png");
}

TEST(Characters, UpdateNotesFoldersAndListOrder) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  add_asset(*db, "as-face", "character", "", "face.png");
  add_asset(*db, "as-voice", "voice", "", "v.wav", "{\"voice_id\":\"vid\"}");
  auto a = work::create_character(root, {"A", {}, std::string("as-face"), std::string("as-voice"), {}});
  std::string id = character_id(a);
  // Takes the name B beforehand, so that the rename below runs into a folder belonging to no
  // character.
  fs::create_directories(root / "素材/角色/B");

  struct Step {
    work::CharacterInput in;
    std::string folder;
    std::string note;
    bool voice;
  };
  // Each step updates the same character, and the order matters. An update states the bindings in
  // full, so leaving out the voice clears it. A note is trimmed, and one made of blanks becomes
  // the default text. The folder follows the name: A becomes B-2 because B is taken, and returning
  // to A works because the folder was moved and not copied.
  const Step steps[] = {
      {{"A", std::string("desc"), std::string("as-face"), std::string("as-voice"), std::string(" keep ")},
       "素材/角色/A",
       "keep",
       true},
      {{"A", {}, std::string("as-face"), {}, std::string("   ")},
       "素材/角色/A",
       std::string(work::kDefaultConsistencyNote),
       false},
      {{"B", {}, std::string("as-face"), {}, {}}, "素材/角色/B-2", std::string(work::kDefaultConsistencyNote), false},
      {{"A", {}, std::string("as-face"), {}, {}}, "素材/角色/A", std::string(work::kDefaultConsistencyNote), false},
  };
  for (const auto& s : steps) {
    auto r = work::update_character(root, id, s.in);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& c = r->at("character");
    EXPECT_EQ(c.at("folderRel"), s.folder) << s.in.name;
    EXPECT_EQ(c.at("consistencyNote"), s.note);
    EXPECT_EQ(c.at("voice").is_null(), !s.voice);
    EXPECT_EQ(c.at("voiceId").is_null(), !s.voice);
    // The file must be found in the folder just reported, so a rename may not leave it behind at
    // the old place.
    EXPECT_TRUE(fs::exists(root / s.folder / "character.json")) << s.folder;
  }
  EXPECT_FALSE(fs::exists(root / "素材/角色/B-2"));  // moved back to A
  // Clearing both materials is refused with a text of its own, different from the one
  // create_character gives for the same lack.
  EXPECT_EQ(work::update_character(root, id, {"A", {}, {}, {}, {}}).error(),
            "至少留一个人物图或音色；两样都清掉就不是角色了");
  EXPECT_EQ(work::update_character(root, "ch-none", {"A", {}, std::string("as-face"), {}, {}}).error(),
            "这个角色不在库里（可能已经删了）");

  // A blank folder gets one from the name, as the listing would give it.
  exec_ok(*db, "UPDATE characters SET folder_rel=''");
  auto filled = work::update_character(root, id, {"A", {}, std::string("as-face"), {}, {}});
  // The old folder A is still on disk but the row no longer names it, so it counts as taken and
  // the character gets A-2.
  EXPECT_EQ(filled->at("character").at("folderRel"), "素材/角色/A-2");
  EXPECT_EQ(filled->at("warnings").dump(), "[]");

  // Chosen to tell orders apart: plain byte order would give Item 1, item 09b, item 10, item 9.
  // The expected list ignores case and compares runs of digits as numbers, so 9 comes before 10
  // and 09b follows 9.
  for (const char* n : {"item 10", "item 9", "item 09b", "Item 1"}) {
    ASSERT_TRUE(work::create_character(root, {n, {}, std::string("as-face"), {}, {}}).has_value());
  }
  exec_ok(*db, "UPDATE characters SET folder_rel=NULL WHERE name='item 9'");
  // Listing also writes: a character whose folder_rel is NULL gets a folder allocated, stored in
  // its entry and filled with character.json.
  auto list = work::list_characters(root);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(names(*list), (std::vector<std::string>{"A", "Item 1", "item 9", "item 09b", "item 10"}));
  EXPECT_EQ((*list)[2].at("folderRel"), "素材/角色/item 9-2");  // item 9 had its folder already
  EXPECT_TRUE(fs::exists(root / "素材/角色/item 9-2/character.json"));
}

TEST(Characters, DeleteReferencesTrashAndCraftedFolders) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  add_asset(*db, "as-face", "character", "", "face.png");
  add_asset(*db, "as-voice", "voice", "", "v.wav");
  add_asset(*db, "as-x", "prop", "", "x.png");
  std::string first = make_project(root, "first");
  std::string second = make_project(root, "second");
  std::string id =
      character_id(work::create_character(root, {"Ann", {}, std::string("as-face"), std::string("as-voice"), {}}));
  // The character stands at position 1 in one project and at 0 in the other, so its removal is
  // tried both at the end and at the front of a list.
  ASSERT_TRUE(work::add_project_refs(root, second, {{"asset", "as-x", {}}, {"character", id, {}}}).has_value());
  ASSERT_TRUE(work::add_project_refs(root, first, {{"character", id, {}}, {"asset", "as-x", {}}}).has_value());

  auto listed = work::list_characters(root);
  EXPECT_EQ((*listed)[0].at("projectRefs"), 2);

  // Being in use is not an error: the call succeeds with deleted false and names the projects, so
  // the page can ask the user before it calls again with force. Nothing has been changed at this
  // point.
  auto refused = work::delete_character(root, id, false);
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(refused->dump(), "{\"deleted\":false,\"projectRefs\":[{\"id\":\"" + first +
                                 "\",\"name\":\"first\"},{\"id\":\"" + second + "\",\"name\":\"second\"}]}");
  auto forced = work::delete_character(root, id, true);
  ASSERT_TRUE(forced.has_value()) << forced.error();
  EXPECT_EQ(forced->dump(), "{\"deleted\":true,\"projectRefs\":[]}");
  for (const auto& p : {first, second}) {
    // Deleting by force drops the character's references and closes up the positions: in the
    // project "first" the asset moves from 1 to 0.
    auto refs = work::list_project_refs(root, p);
    ASSERT_EQ(refs->size(), 1u);
    EXPECT_EQ((*refs)[0].at("sortOrder"), 0);
  }
  // The folder is moved, not erased, and its name in the trash carries the id, so two deleted
  // characters called Ann would not collide.
  EXPECT_TRUE(fs::exists(work::trash_dir(root) / ("角色-" + id + "-Ann") / "character.json"));
  EXPECT_FALSE(fs::exists(root / "素材/角色/Ann"));
  EXPECT_EQ(work::delete_character(root, id, false).error(), "这个角色不在库里（可能已经删了）");

  // A trash that cannot be made: the row goes, the folder stays, one warn line.
  std::string bob = character_id(work::create_character(root, {"Bob", {}, std::string("as-face"), {}, {}}));
  fs::remove_all(work::trash_dir(root));
  // A plain file where the trash folder belongs makes creating that folder fail. The folder left
  // by the deletion above has to be removed first.
  std::ofstream(work::trash_dir(root)) << "not a folder";
  auto& log = CapturedLog::instance();
  // Emptied right before the deletion, so the one warning counted below can come only from it.
  log.clear();
  auto kept = work::delete_character(root, bob, false);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->at("deleted"), true);
  EXPECT_TRUE(fs::exists(root / "素材/角色/Bob/character.json"));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM characters WHERE id='" + bob + "' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(log.count(log::Level::Warn, "没能移进回收站"), 1u);

  // Crafted folder_rel values never reach outside 素材/角色.
  fs::remove(work::trash_dir(root));
  std::ofstream(root / "素材/keep.txt") << "mine";
  // Taken as paths, ".." is 素材 itself and "." the folder that holds all characters; moving either
  // to the trash would take far more than one character. The third is a hidden name. The marker
  // file keep.txt in 素材 shows whether anything above was moved.
  for (const char* crafted : {"素材/角色/..", "素材/角色/.", "素材/角色/.hidden"}) {
    std::string cid = character_id(work::create_character(root, {"Crafted", {}, std::string("as-face"), {}, {}}));
    exec_ok(*db, std::string("UPDATE characters SET folder_rel='") + crafted + "' WHERE id='" + cid + "'");
    auto up = work::update_character(root, cid, {"Crafted", {}, std::string("as-face"), {}, {}});
    ASSERT_TRUE(up.has_value()) << up.error();
    // The database change stands and the answer is a success; only the projection is skipped, with
    // a warning. Unlike a blank folder_rel, a bad one is not replaced by a new folder.
    EXPECT_EQ(up->at("warnings").dump(), "[\"角色已保存，但写 character.json 失败：这个角色还没有投影目录名\"]")
        << crafted;
    ASSERT_TRUE(work::delete_character(root, cid, true).has_value());
    EXPECT_TRUE(fs::exists(root / "素材/keep.txt")) << crafted;
    EXPECT_TRUE(fs::exists(root / "素材/角色")) << crafted;
    EXPECT_FALSE(fs::exists(root / "素材/character.json")) << crafted;
  }
  // A linked projection folder is not followed out of the tree.
  fs::path outside = test_root() / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, root / "素材/角色/Linked");
  std::string lid = character_id(work::create_character(root, {"Linked", {}, std::string("as-face"), {}, {}}));
  EXPECT_NE(lid, "");
  // The row is pointed at the link by hand, so the checks below do not depend on the folder
  // creation chose.
  exec_ok(*db, "UPDATE characters SET folder_rel='素材/角色/Linked' WHERE id='" + lid + "'");
  // Listing may write a missing character.json and deleting may move the folder, so both are tried
  // on the link. Afterwards the link is still in its place and its target is still empty.
  ASSERT_TRUE(work::list_characters(root).has_value());
  ASSERT_TRUE(work::delete_character(root, lid, true).has_value());
  EXPECT_TRUE(fs::is_symlink(root / "素材/角色/Linked"));
  EXPECT_FALSE(fs::exists(outside / "character.json"));
}

}  // namespace
}  // namespace ostrel::test
