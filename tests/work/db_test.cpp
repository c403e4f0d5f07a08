// The work database: a fresh file's shape, a second open that writes nothing, an old
// file brought up to date (also by eight openers at once), and the constraints.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

// The schema of an earlier version: no model or route on projects, no kind or
// cloned_from on design jobs, and a table-wide UNIQUE on assets.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE assets (
  id TEXT PRIMARY KEY, category TEXT NOT NULL, folder TEXT NOT NULL DEFAULT '', name TEXT NOT NULL,
  stored_name TEXT NOT NULL, rel_path TEXT NOT NULL, abs_path TEXT NOT NULL, sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL, media_kind TEXT NOT NULL, width INTEGER, height INTEGER, duration_ms INTEGER,
  extras TEXT NOT NULL DEFAULT '{}', source TEXT NOT NULL DEFAULT 'dropped', created_at TEXT NOT NULL, deleted_at TEXT,
  UNIQUE (category, folder, sha256),
  CHECK (source IN ('dropped','generated')), CHECK (json_valid(extras)));
CREATE INDEX idx_assets_folder ON assets(category, folder, deleted_at);
CREATE INDEX idx_assets_sha ON assets(sha256);
CREATE TABLE projects (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, folder_name TEXT NOT NULL, format TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '', assignee TEXT, root_path TEXT NOT NULL, rel_path TEXT NOT NULL,
  abs_path TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT, archived_at TEXT,
  CHECK (format IN ('landscape','portrait')));
CREATE TABLE design_jobs (
  id TEXT PRIMARY KEY, project_id TEXT, category TEXT NOT NULL DEFAULT 'ec', product_asset_id TEXT,
  product_name TEXT, vars_json TEXT NOT NULL DEFAULT '{}', status TEXT NOT NULL DEFAULT 'queued',
  total INTEGER NOT NULL, ok_count INTEGER NOT NULL DEFAULT 0, fail_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, started_at TEXT, ended_at TEXT, error TEXT,
  CHECK (status IN ('queued','running','done','cancelled')), CHECK (json_valid(vars_json)));
INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, created_at)
  VALUES ('as-00000001', 'character', '', 'a.png', 'aaaa-a.png', '素材/人物/aaaa-a.png', '/x/a.png', 'aaaa', 1, 'image', '2025-01-01T00:00:00+08:00');
INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, created_at, deleted_at)
  VALUES ('as-00000002', 'character', '', 'b.png', 'bbbb-b.png', '素材/人物/bbbb-b.png', '/x/b.png', 'bbbb', 1, 'image', '2025-01-01T00:00:00+08:00', '2025-02-01T00:00:00+08:00');
INSERT INTO projects (id, name, folder_name, format, root_path, rel_path, abs_path, created_at, updated_at)
  VALUES ('pj-00000001', 'old', 'old', 'landscape', '/x', '项目/old', '/x/项目/old', '2025-01-01T00:00:00+08:00', '2025-01-01T00:00:00+08:00');
INSERT INTO design_jobs (id, total, created_at) VALUES ('dj-00000001', 2, '2025-01-01T00:00:00+08:00');
)sql";

// Builds the file through a raw connection, because open_work_db would bring it up to date before
// the test could begin. The folder is made first, since SQLite creates a missing file but not a
// missing directory.
fs::path make_old_root() {
  fs::path root = test_root() / "old";
  fs::create_directories(root / ".ostrel-work");
  auto db = raw_db(work::work_db_path(root));
  exec_ok(db, kOldSchema);
  return root;
}

// Category and folder are fixed, so only the hash and the deletion mark decide whether two rows
// clash. The last argument goes in as SQL: NULL for a live row, and a text with its own quotes,
// such as 't', for a deleted one. The id and hash are put between quotes as they are and must not
// contain one.
std::string asset_row(const std::string& id, const std::string& sha, const char* deleted = "NULL") {
  return "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
         "created_at, deleted_at) VALUES ('" +
         id + "', 'character', '', 'n', 's', 'r', 'a', '" + sha + "', 1, 'image', 't', " + deleted + ")";
}

TEST(WorkDb, FreshRootHasTheWholeSchemaAndASecondOpenWritesNothing) {
  fs::path root = test_root() / "fresh";
  fs::create_directories(root);
  ASSERT_TRUE(work::open_work_db(root).has_value());
  auto db = raw_db(work::work_db_path(root));
  // SQLite's own tables are left out of the count. A new table or index in the schema means
  // changing these numbers.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 12);
  // Indexes that SQLite makes by itself for a key or constraint have no SQL text, so this counts
  // only those the schema creates by name.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 19);
  // Origin u marks an index that comes from a UNIQUE constraint. There must be none on assets,
  // since such a constraint would count deleted rows as well.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_index_list('assets') WHERE origin = 'u'"), 0);

  // The file is compared byte for byte, so even a rewrite that leaves the same rows would show.
  std::string before = read_text(work::work_db_path(root));
  ASSERT_TRUE(work::open_work_db(root).has_value());
  EXPECT_EQ(read_text(work::work_db_path(root)), before);
}

TEST(WorkDb, AnOldFileGainsItsColumnsAndLetsADeletedTwinComeBack) {
  fs::path root = make_old_root();
  ASSERT_TRUE(work::open_work_db(root).has_value());
  auto db = raw_db(work::work_db_path(root));
  // The first pair is written out so that the list has a type; the braces after it are then read
  // as the same pair.
  for (auto [table, column] : {std::pair{"projects", "model_provider"},
                               {"projects", "model_name"},
                               {"projects", "render_route"},
                               {"design_jobs", "kind"},
                               {"design_jobs", "cloned_from"}}) {
    auto has = work::column_exists(db, table, column);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has) << table << "." << column;
  }
  // The old projects table has 13 columns and gains 3; the old design_jobs table has 14 and gains
  // 2. Both end at 16, so a column lost or added twice would show.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('projects')"), 16);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('design_jobs')"), 16);
  // The old project must hold empty strings in the new columns. A NULL would not equal '' and the
  // count would be 0.
  EXPECT_EQ(
      scalar(db, "SELECT COUNT(*) FROM projects WHERE model_provider = '' AND model_name = '' AND render_route = ''"),
      1);
  // A job from before the column existed is taken as ecommerce, and as cloned from nothing.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM design_jobs WHERE kind = 'ecommerce' AND cloned_from IS NULL"), 1);
  // SQLite cannot drop a UNIQUE constraint from a table in place, so the table has to be built
  // anew. Both rows must survive that, the deleted one too.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM assets WHERE id IN ('as-00000001', 'as-00000002')"), 2);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_index_list('assets') WHERE origin = 'u'"), 0);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_design_jobs_kind_time'"), 1);

  // The deleted twin's content may be filed again; a live duplicate may not.
  EXPECT_TRUE(db.exec(asset_row("as-00000003", "bbbb")).has_value());
  // The content aaaa belongs to a row that is still live, so uniqueness has to hold after the old
  // constraint is gone.
  EXPECT_FALSE(db.exec(asset_row("as-00000004", "aaaa")).has_value());

  // Read after the insert above, so that any difference can come only from the second open.
  std::string before = read_text(work::work_db_path(root));
  ASSERT_TRUE(work::open_work_db(root).has_value());
  EXPECT_EQ(read_text(work::work_db_path(root)), before);
}

// The openers may all find the old shape at the same moment. If two of them added the same column,
// the second would get an error from SQLite, and its text would land in errors.
TEST(WorkDb, EightOpenersOfAnOldFileAllSucceed) {
  fs::path root = make_old_root();
  std::vector<std::thread> threads;
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. Growing the vector from the threads would break that.
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      auto db = work::open_work_db(root);
      if (!db) errors[i] = db.error();
    });
  }
  // All threads are joined before the errors are read, which also makes their writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto db = raw_db(work::work_db_path(root));
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('projects') WHERE name = 'render_route'"), 1);
  // Two rows still: the upgrade neither lost the old ones nor copied them twice.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM assets"), 2);
}

TEST(WorkDb, ConstraintsRefuseWhatTheyShould) {
  fs::path root = test_root() / "fresh";
  fs::create_directories(root);
  auto opened = work::open_work_db(root);
  ASSERT_TRUE(opened.has_value());
  auto& db = *opened;
  // The cases build on these two rows: s1 is held by a live asset and s2 by a deleted one.
  exec_ok(db, asset_row("as-1", "s1"));
  exec_ok(db, asset_row("as-2", "s2", "'t'"));
  struct Case {
    const char* what;
    std::string sql;
    bool accepted;
  };
  // The cases run in order on one database, and an accepted row stays for those after it: rf-2 is
  // refused only because rf-1 went in. Character references leave asset_id NULL, and a unique
  // index treats NULLs as different, so rf-3 and rf-4 do not clash. The character they would name
  // was never stored, so their acceptance does not depend on its row.
  const Case cases[] = {
      {"unknown source",
       "INSERT INTO assets (id, category, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, source, created_at) VALUES ('as-9','c','n','s','r','a','x',1,'image','stolen','t')",
       false},
      {"extras not JSON",
       "INSERT INTO assets (id, category, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, extras, created_at) VALUES ('as-9','c','n','s','r','a','x',1,'image','not json','t')",
       false},
      {"live duplicate", asset_row("as-3", "s1"), false},
      {"deleted twin and a live one", asset_row("as-4", "s2"), true},
      {"two deleted twins", asset_row("as-5", "s1", "'t'"), true},
      {"second counter row", "INSERT INTO work_job_seq (id, last) VALUES (2, 0)", false},
      {"project format",
       "INSERT INTO projects (id, name, folder_name, format, root_path, rel_path, abs_path, created_at, updated_at) VALUES ('pj-1','n','f','square','r','r','/a','t','t')",
       false},
      {"character without media",
       "INSERT INTO characters (id, name, created_at, updated_at) VALUES ('ch-1','n','t','t')", false},
      {"job state",
       "INSERT INTO work_jobs (id, project_id, alias, channel_id, state, handover_text, created_at, updated_at) VALUES ('wk-1','p','a','c','lost','h','t','t')",
       false},
      {"ref asset",
       "INSERT INTO project_refs (id, project_id, kind, asset_id, role, sort_order, created_at) VALUES ('rf-1','p','asset','as-1','主体',0,'t')",
       true},
      {"same asset twice",
       "INSERT INTO project_refs (id, project_id, kind, asset_id, role, sort_order, created_at) VALUES ('rf-2','p','asset','as-1','主体',1,'t')",
       false},
      {"character refs never clash on the asset index",
       "INSERT INTO project_refs (id, project_id, kind, character_id, role, sort_order, created_at) VALUES ('rf-3','p','character','ch-1','主体',2,'t')",
       true},
      {"second character ref",
       "INSERT INTO project_refs (id, project_id, kind, character_id, role, sort_order, created_at) VALUES ('rf-4','p','character','ch-2','主体',3,'t')",
       true},
      {"unknown role",
       "INSERT INTO project_refs (id, project_id, kind, character_id, role, sort_order, created_at) VALUES ('rf-5','p','character','ch-3','boss',4,'t')",
       false},
      {"kind and id mismatch",
       "INSERT INTO project_refs (id, project_id, kind, character_id, role, sort_order, created_at) VALUES ('rf-6','p','asset','ch-4','主体',5,'t')",
       false},
  };
  // Comparing with the expected outcome covers both directions: a rule that is missing and a rule
  // that is too strict.
  for (const auto& c : cases) EXPECT_EQ(db.exec(c.sql).has_value(), c.accepted) << c.what;
}

TEST(WorkDb, AWorkFolderThatIsAFileFailsWithItsPath) {
  fs::path root = test_root() / "blocked";
  // A plain file holds the name that the work folder needs, so making the folder must fail.
  write_text(root / ".ostrel-work", "x");
  auto db = work::open_work_db(root);
  ASSERT_FALSE(db.has_value());
  // Only the start is compared, because the rest is the system's own reason and may differ between
  // machines.
  EXPECT_TRUE(db.error().starts_with("建 " + (root / ".ostrel-work").string() + " 失败：")) << db.error();
}

// Keys and folders are gathered in one pass, so the same place in both lists is the same category:
// prop is third, and so is 物品.
TEST(WorkCategories, SevenKeysInOrderAndExactLookup) {
  std::vector<std::string> keys, folders;
  for (const auto& c : work::asset_categories()) {
    keys.emplace_back(c.key);
    folders.emplace_back(c.folder);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"character", "scene", "prop", "voice", "music", "copy", "poster"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"人物", "场景", "物品", "声音", "配乐", "文案", "海报"}));
  ASSERT_NE(work::parse_asset_category("scene"), nullptr);
  EXPECT_EQ(work::parse_asset_category("scene")->extensions.size(), 7u);
  // The lookup does not trim or ignore case, and an empty key finds nothing.
  for (const char* bad : {"", "Scene", " scene", "video"}) EXPECT_EQ(work::parse_asset_category(bad), nullptr) << bad;
}

}  // namespace
}  // namespace ostrel::test
