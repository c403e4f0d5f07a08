// The work database: location, schema, migration and the late indexes.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "work/work.h"

namespace ostrel::work {

// A variable that is set but empty counts as unset; otherwise the result would be an empty path
// and the settings file would land in the working directory. A relative value is returned as it
// stands.
fs::path app_dir_or_default() {
  const char* dir = std::getenv("OSTREL_APP_DIR");
  if (dir != nullptr && *dir != '\0') return fs::path(dir);
  return core::data_root();
}

// Follows the OSTREL_APP_DIR override, so changing that variable also changes which settings file
// is used. The file lies outside the material root, whose own data is under .ostrel-work.
fs::path work_settings_path() { return app_dir_or_default() / "work-settings.json"; }

// Fractions are cut off, not rounded: 12:00:00.9 is written as 12:00:00. Two rows made within one
// second can thus carry equal times, and sorting by time alone does not separate them.
std::string now_iso8601() {
  return core::rfc3339_local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Expects whole seconds since 1970, and 0 gives that first moment in local time. A count in
// milliseconds would have to be divided by 1000 first.
std::string time_text(std::int64_t unix_seconds) {
  return core::rfc3339_local(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// The first eight characters of a version 4 UUID are random hex digits standing before its first
// hyphen, so a UUID starting 3f2b9c1e- with the prefix "job" gives job-3f2b9c1e.
std::string new_work_id(std::string_view prefix) { return fmt::format("{}-{}", prefix, core::uuid_v4().substr(0, 8)); }

namespace {

// The extension lists are lower case and without the dot, so whoever compares a file name with
// them has to bring it into that form.
constexpr std::string_view kImage[] = {"png", "jpg", "jpeg", "webp"};
// Scenes also take mp4, mov and webm, yet their row in kCategories says MediaKind::Image: the kind
// given there does not describe each file that the category accepts.
constexpr std::string_view kScene[] = {"png", "jpg", "jpeg", "webp", "mp4", "mov", "webm"};
constexpr std::string_view kVoice[] = {"wav", "mp3", "m4a", "flac"};
constexpr std::string_view kMusic[] = {"mp3", "wav", "m4a", "flac"};
constexpr std::string_view kCopy[] = {"md", "txt"};

// The first member is the key that parse_asset_category compares. Asset rows store a category as
// text, so renaming a key here would leave existing rows under a name that is no longer found.
constexpr AssetCategory kCategories[] = {
    {"character", "人物", kImage, MediaKind::Image}, {"scene", "场景", kScene, MediaKind::Image},
    {"prop", "物品", kImage, MediaKind::Image},      {"voice", "声音", kVoice, MediaKind::Audio},
    {"music", "配乐", kMusic, MediaKind::Audio},     {"copy", "文案", kCopy, MediaKind::Text},
    {"poster", "海报", kImage, MediaKind::Image},
};

// The `assets` table as new files get it: uniqueness of content per folder binds live
// rows only (idx_assets_live_sha), so a deleted file can come back.
constexpr const char* kAssetsTable = R"sql(
CREATE TABLE IF NOT EXISTS {} (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  abs_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  media_kind TEXT NOT NULL,
  width INTEGER, height INTEGER, duration_ms INTEGER,
  extras TEXT NOT NULL DEFAULT '{{}}',
  source TEXT NOT NULL DEFAULT 'dropped',
  created_at TEXT NOT NULL,
  deleted_at TEXT,
  CHECK (source IN ('dropped','generated')),
  CHECK (json_valid(extras)));
)sql";

// Names the columns for the copy in rebuild_assets, on both the INSERT and the SELECT side, so the
// copy does not depend on the column order of an older file. It has to list the same columns as
// kAssetsTable: one left out would lose its values, or fail the copy if it is NOT NULL without a
// default.
constexpr const char* kAssetColumns =
    "id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, width, height, "
    "duration_ms, extras, source, created_at, deleted_at";

// Joined to the formatted assets table as it stands and never formatted itself, which is why the
// JSON default is '{}' here and '{{}}' in kAssetsTable. IF NOT EXISTS skips a table that is
// already there, so a column added here reaches existing files only through a step in
// kColumnSteps. An index on such a column belongs in kLateIndexes, because this batch runs before
// the migration.
constexpr const char* kSchemaRest = R"sql(
CREATE INDEX IF NOT EXISTS idx_assets_folder ON assets(category, folder, deleted_at);
CREATE INDEX IF NOT EXISTS idx_assets_sha    ON assets(sha256);
CREATE TABLE IF NOT EXISTS characters (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  portrait_asset_id TEXT, voice_asset_id TEXT, voice_id TEXT,
  consistency_note TEXT NOT NULL DEFAULT '',
  folder_rel TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, deleted_at TEXT,
  CHECK (portrait_asset_id IS NOT NULL OR voice_asset_id IS NOT NULL));
CREATE INDEX IF NOT EXISTS idx_char_portrait ON characters(portrait_asset_id);
CREATE INDEX IF NOT EXISTS idx_char_voice    ON characters(voice_asset_id);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL, folder_name TEXT NOT NULL,
  format TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  assignee TEXT,
  root_path TEXT NOT NULL, rel_path TEXT NOT NULL, abs_path TEXT NOT NULL,
  model_provider TEXT NOT NULL DEFAULT '', model_name TEXT NOT NULL DEFAULT '',
  render_route TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  deleted_at TEXT, archived_at TEXT,
  CHECK (format IN ('landscape','portrait')));
CREATE UNIQUE INDEX IF NOT EXISTS idx_project_abs    ON projects(abs_path);
CREATE INDEX        IF NOT EXISTS idx_projects_alive ON projects(deleted_at, created_at);
CREATE TABLE IF NOT EXISTS project_refs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL, kind TEXT NOT NULL,
  asset_id TEXT, character_id TEXT,
  role TEXT NOT NULL, sort_order INTEGER NOT NULL, created_at TEXT NOT NULL,
  CHECK (kind IN ('asset','character')),
  CHECK ((kind='asset' AND asset_id IS NOT NULL AND character_id IS NULL)
      OR (kind='character' AND character_id IS NOT NULL AND asset_id IS NULL)),
  CHECK (role IN ('主体','场景','物品','音色','配乐','风格','其他')));
CREATE INDEX        IF NOT EXISTS idx_refs_project   ON project_refs(project_id, sort_order);
CREATE UNIQUE INDEX IF NOT EXISTS idx_refs_asset     ON project_refs(project_id, asset_id)     WHERE asset_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_refs_character ON project_refs(project_id, character_id) WHERE character_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS work_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL, project_name TEXT NOT NULL DEFAULT '',
  alias TEXT NOT NULL, channel_id TEXT NOT NULL, message_id TEXT,
  state TEXT NOT NULL DEFAULT 'sent', handover_text TEXT NOT NULL,
  ticket_id TEXT, error TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  CHECK (state IN ('sent','accepted','running','ready','failed')));
CREATE INDEX IF NOT EXISTS idx_jobs_project ON work_jobs(project_id, created_at);
CREATE TABLE IF NOT EXISTS work_job_seq (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  last INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS project_outputs (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL, rel_path TEXT NOT NULL, abs_path TEXT NOT NULL,
  bytes INTEGER NOT NULL, duration_ms INTEGER, width INTEGER, height INTEGER,
  source_job_id TEXT, source_ticket TEXT,
  created_at TEXT NOT NULL,
  missing INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS idx_outputs_project_rel  ON project_outputs(project_id, rel_path);
CREATE INDEX        IF NOT EXISTS idx_outputs_project_time ON project_outputs(project_id, created_at DESC);
CREATE TABLE IF NOT EXISTS design_templates (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, category TEXT NOT NULL,
  builtin INTEGER NOT NULL, author TEXT NOT NULL,
  mtime TEXT NOT NULL, path TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_design_templates_cat ON design_templates(category, builtin);
CREATE TABLE IF NOT EXISTS design_jobs (
  id TEXT PRIMARY KEY,
  project_id TEXT,
  category TEXT NOT NULL DEFAULT 'ec',
  kind TEXT NOT NULL DEFAULT 'ecommerce',
  cloned_from TEXT,
  product_asset_id TEXT, product_name TEXT,
  vars_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'queued',
  total INTEGER NOT NULL,
  ok_count INTEGER NOT NULL DEFAULT 0, fail_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL, started_at TEXT, ended_at TEXT,
  error TEXT,
  CHECK (status IN ('queued','running','done','cancelled')),
  CHECK (json_valid(vars_json)));
CREATE TABLE IF NOT EXISTS design_job_items (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL, template_id TEXT NOT NULL, shot_index INTEGER NOT NULL,
  prompt TEXT NOT NULL, size TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  pending_path TEXT, asset_id TEXT, error_code TEXT, error_message TEXT, ms INTEGER,
  CHECK (status IN ('queued','running','ok','fail','cancelled')));
CREATE INDEX IF NOT EXISTS idx_design_job_items_job ON design_job_items(job_id);
CREATE TABLE IF NOT EXISTS design_sets (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL, folder_rel TEXT NOT NULL, set_json_rel TEXT NOT NULL,
  created_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_design_sets_job ON design_sets(job_id);
CREATE TABLE IF NOT EXISTS design_set_excluded (
  set_id TEXT NOT NULL, item_id TEXT NOT NULL, created_at TEXT NOT NULL,
  PRIMARY KEY (set_id, item_id));
CREATE INDEX IF NOT EXISTS idx_design_set_excluded_set ON design_set_excluded(set_id);
)sql";

// These run after migrate for two reasons. The first index needs design_jobs.kind, which an older
// file gets only there, and the unique one on assets would vanish with the old table if a rebuild
// came later. If two live rows share category, folder and sha256, the unique index cannot be built
// and the open fails.
constexpr const char* kLateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_design_jobs_kind_time ON design_jobs(kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_design_job_items_job_status ON design_job_items(job_id, status);
CREATE UNIQUE INDEX IF NOT EXISTS idx_assets_live_sha ON assets(category, folder, sha256) WHERE deleted_at IS NULL;
)sql";

// table and column say what to look for, and add is the complete statement that supplies it. The
// statement is not built from the two names, so the three have to be kept in agreement.
struct ColumnStep {
  const char* table;
  const char* column;
  const char* add;
};
// SQLite adds a NOT NULL column to a table only with a non-null default, which the existing rows
// then show: older design jobs become 'ecommerce'. The definitions match those in kSchemaRest, so
// new and upgraded files end up with the same columns.
constexpr ColumnStep kColumnSteps[] = {
    {"projects", "model_provider", "ALTER TABLE projects ADD COLUMN model_provider TEXT NOT NULL DEFAULT ''"},
    {"projects", "model_name", "ALTER TABLE projects ADD COLUMN model_name TEXT NOT NULL DEFAULT ''"},
    {"projects", "render_route", "ALTER TABLE projects ADD COLUMN render_route TEXT NOT NULL DEFAULT ''"},
    {"design_jobs", "kind", "ALTER TABLE design_jobs ADD COLUMN kind TEXT NOT NULL DEFAULT 'ecommerce'"},
    {"design_jobs", "cloned_from", "ALTER TABLE design_jobs ADD COLUMN cloned_from TEXT"},
};

// Whether `assets` still carries the table-level UNIQUE of older files (an automatic
// index of origin "u").
Result<bool> assets_has_table_unique(SqliteDb& db) {
  // SQLite marks an index with origin "u" when a UNIQUE constraint made it, "c" for CREATE INDEX
  // and "pk" for a primary key. idx_assets_live_sha is unique too but has origin "c", so it does
  // not set off a rebuild.
  auto stmt = db.prepare("PRAGMA index_list(assets)");
  if (!stmt) return std::unexpected(fmt::format("查 assets 的索引失败：{}", stmt.error().text()));
  int origin = -1;
  for (int i = 0; i < stmt->column_count(); ++i) {
    if (stmt->column_name(i) == "origin") origin = i;
  }
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读 assets 的索引失败：{}", row.error().text()));
    if (!*row) return false;
    if (origin >= 0 && stmt->column_text(origin) == "u") return true;
  }
}

// What a file still lacks. Entry i of missing belongs to step i of kColumnSteps, so the array
// grows with that table by itself.
struct Gaps {
  std::array<bool, std::size(kColumnSteps)> missing{};
  bool assets_unique = false;
  bool any() const {
    for (bool m : missing) {
      if (m) return true;
    }
    return assets_unique;
  }
};

// Only reads, so it can run on each open and again inside the transaction. A failed lookup is
// returned as an error and never taken for a missing column.
Result<Gaps> find_gaps(SqliteDb& db) {
  Gaps gaps;
  for (std::size_t i = 0; i < std::size(kColumnSteps); ++i) {
    OSTREL_TRY(has, column_exists(db, kColumnSteps[i].table, kColumnSteps[i].column));
    gaps.missing[i] = !*has;
  }
  OSTREL_TRY(unique, assets_has_table_unique(db));
  gaps.assets_unique = *unique;
  return gaps;
}

// SQLite cannot drop a table-level UNIQUE in place, so the rows are copied into a new table that
// takes over the old name. The old table has to go before the rename, as two tables cannot share a
// name. Call it inside a transaction, as migrate does: between the drop and the rename there is no
// assets table.
Result<void> rebuild_assets(SqliteDb& db) {
  auto fail = [](const core::SqliteError& e) { return std::unexpected(fmt::format("升级素材表失败：{}", e.text())); };
  if (auto r = db.exec("DROP TABLE IF EXISTS assets_rebuild"); !r) return fail(r.error());
  if (auto r = db.exec(fmt::format(fmt::runtime(kAssetsTable), "assets_rebuild")); !r) return fail(r.error());
  if (auto r = db.exec(fmt::format("INSERT INTO assets_rebuild ({0}) SELECT {0} FROM assets", kAssetColumns)); !r)
    return fail(r.error());
  if (auto r = db.exec("DROP TABLE assets"); !r) return fail(r.error());
  if (auto r = db.exec("ALTER TABLE assets_rebuild RENAME TO assets"); !r) return fail(r.error());
  // Dropping the old table took its indexes along, and the schema batch that made them has already
  // run for this open, so these two are made again here. idx_assets_live_sha is left to
  // kLateIndexes.
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_assets_folder ON assets(category, folder, deleted_at);"
                       "CREATE INDEX IF NOT EXISTS idx_assets_sha ON assets(sha256);");
      !r)
    return fail(r.error());
  return {};
}

// Checks without writing; only when something is missing does it take the write lock,
// look again (another connection may have done it meanwhile) and add what is still
// missing, all in one transaction.
Result<void> migrate(SqliteDb& db) {
  OSTREL_TRY(gaps, find_gaps(db));
  if (!gaps->any()) return {};
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(fmt::format("开升级事务失败：{}", tx.error().text()));
  // The first answer was read before the transaction began and may be stale. Acting on it after
  // another connection had added model_name would run the ALTER a second time, which SQLite
  // refuses as a duplicate column.
  gaps = find_gaps(db);
  if (!gaps) return std::unexpected(gaps.error());
  for (std::size_t i = 0; i < std::size(kColumnSteps); ++i) {
    if (!gaps->missing[i]) continue;
    if (auto r = db.exec(kColumnSteps[i].add); !r) {
      return std::unexpected(
          fmt::format("补列 {}.{} 失败：{}", kColumnSteps[i].table, kColumnSteps[i].column, r.error().text()));
    }
  }
  // The column steps touch projects and design_jobs, the rebuild only assets, so neither depends
  // on the other having run first.
  if (gaps->assets_unique) {
    if (auto r = rebuild_assets(db); !r) return r;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("存升级事务失败：{}", r.error().text()));
  return {};
}

}  // namespace

std::span<const AssetCategory> asset_categories() { return kCategories; }

// The match is exact and case-sensitive: "scene" is found, "Scene" is not. The pointer leads into
// the constant table and stays valid for the whole run; an unknown key gives null, which callers
// must check.
const AssetCategory* parse_asset_category(std::string_view key) {
  for (const auto& c : kCategories) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// Only names the file and creates nothing. open_work_db builds the same path from its own
// literals, so the two have to be changed together.
fs::path work_db_path(const fs::path& root) { return root / ".ostrel-work" / "index.db"; }

Result<bool> column_exists(SqliteDb& db, std::string_view table, std::string_view column) {
  // Only the fixed table names of this file ever reach this text.
  auto stmt = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(fmt::format("查 {} 的列失败：{}", table, stmt.error().text()));
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读 {} 的列失败：{}", table, row.error().text()));
    if (!*row) return false;
    // Column 1 of a table_info row is the column's name; column 0 is its position.
    if (stmt->column_text(1) == column) return true;
  }
}

// Makes the folder and the file if needed and brings the schema up to date before handing out the
// connection. The order is fixed: the tables must exist before migrate looks for gaps, and the
// late indexes need what migrate adds. A failure at any step returns an error and no connection.
Result<SqliteDb> open_work_db(const fs::path& root) {
  fs::path dir = root / ".ostrel-work";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    // ENOTDIR stands in for the case where creating the folder reported no error but the path is
    // still not a directory, so the message has a cause to show.
    int err = ec ? ec.value() : ENOTDIR;
    return std::unexpected(fmt::format("建 {} 失败：{}", core::display_path(dir), core::os_error_text(err)));
  }
  fs::path file = dir / "index.db";
  auto db = SqliteDb::open(
      file,
      {.mode = core::SqliteOpen::Mode::ReadWriteCreate, .busy_timeout = std::chrono::milliseconds(3000), .wal = false});
  if (!db) {
    return std::unexpected(fmt::format("打开索引库 {} 失败：{}", core::display_path(file), db.error().text()));
  }
  // The statements are conditional, so a batch cut short by a busy file is simply run
  // again: another connection's long write must not fail every open behind it.
  std::string schema = fmt::format(fmt::runtime(kAssetsTable), "assets") + kSchemaRest;
  // Only a busy error is tried again, three attempts in all; another error ends the loop at once.
  // Each attempt may itself wait out the 3000 ms busy timeout, so a lock held throughout delays
  // the failure by about 3 x 3 = 9 seconds.
  for (int attempt = 1;; ++attempt) {
    auto r = db->exec(schema);
    if (r) break;
    if (!r.error().busy() || attempt == 3) {
      return std::unexpected(fmt::format("建表失败（{}）：{}", core::display_path(file), r.error().text()));
    }
  }
  OSTREL_CHECK(migrate(*db));
  if (auto r = db->exec(kLateIndexes); !r) return std::unexpected(fmt::format("建成品索引失败：{}", r.error().text()));
  // The connection sits inside the result variable, so it must be moved out explicitly; a plain
  // return of *db would ask for a copy.
  return std::move(*db);
}

}  // namespace ostrel::work
