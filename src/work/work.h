#pragma once
// The work library: the material root the user chose, its folder tree and work database
// `.ostrel-work/index.db`, projects, work jobs (handovers to local agents), the index of
// a project's finished videos and the methodology index. Every operation reads the
// settings file and opens its own database connection: nothing is cached, so a change
// of root switches every command at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/sqlite.h"

namespace ostrel::shell {
class AppHandle;
}

namespace ostrel::work {

namespace fs = std::filesystem;
using core::OrderedJson;
using core::SqliteDb;

// Errors are the page's texts.
template <typename T>
using Result = std::expected<T, std::string>;

// folders and conventions

// OSTREL_APP_DIR when set and not empty, else the data root: holds work-settings.json.
fs::path app_dir_or_default();
fs::path work_settings_path();
// Local RFC 3339 with whole seconds and a numeric offset (never "Z").
std::string now_iso8601();
std::string time_text(std::int64_t unix_seconds);
// "<prefix>-" and 8 hex digits of a fresh UUID v4.
std::string new_work_id(std::string_view prefix);

// material categories

enum class MediaKind { Image, Audio, Video, Text };
struct AssetCategory {
  std::string_view key;
  std::string_view folder;  // under 素材
  std::span<const std::string_view> extensions;
  MediaKind kind;
};
// The seven categories in their fixed order.
std::span<const AssetCategory> asset_categories();
// Exact, case-sensitive key match.
const AssetCategory* parse_asset_category(std::string_view key);

// work database

// Creates `.ostrel-work` and `index.db` when missing, runs the schema, the migration and
// the late indexes; an up-to-date file is not written.
Result<SqliteDb> open_work_db(const fs::path& root);
Result<bool> column_exists(SqliteDb& db, std::string_view table, std::string_view column);
fs::path work_db_path(const fs::path& root);

// settings and the material root

struct WorkSettings {
  std::optional<std::string> material_root;
  std::optional<std::string> material_root_confirmed_at;
  std::optional<std::string> image_model;
  std::uint32_t version = 0;
};

// Never fails: a missing or damaged file reads as empty settings.
WorkSettings load_work_settings();
Result<void> save_work_settings(const WorkSettings& settings);
// The text the settings file holds for `settings` (two-space indent, final newline).
std::string work_settings_text(const WorkSettings& settings);

// "~" and "~/..." against the home folder; anything else as it stands (trimmed).
fs::path expand_home_path(std::string_view text);
bool paths_equal(const fs::path& a, const fs::path& b);

enum class RootFault {
  NotChosen,
  NotAbsolute,
  NotFound,
  NotDirectory,
  FilesystemRoot,
  HomeFolder,
  InsideAppFolder,
  ContainsPrivateFolder,
  PrivateFolder,
  NotPicked,
  NotWritable,
};
struct MaterialRootError {
  RootFault fault;
  std::string message;
};

// Absolute, exists (links followed), a directory, and (resolved) passes check_not_private.
std::expected<void, MaterialRootError> validate_material_root(std::string_view text);
// Refuses a root that lies in a hidden or private folder of home (core::kPrivateHomeFolders)
// or in one of the program's folders (core::program_folders), or that equals or contains
// the home folder, a program folder or a private folder.
std::expected<void, MaterialRootError> check_not_private(const fs::path& canonical);
// The stored root, checked; "还没有设置素材目录" when there is none.
Result<fs::path> require_material_root();

// The root the work page suggests (~/Videos/Ostrel工作区), expanded.
fs::path suggested_material_root();
OrderedJson build_work_settings_status();
// work_settings_set: the status after the change. Only a folder the native folder dialog
// answered this run (shell::folder_was_picked), or the stored root again, is accepted.
Result<OrderedJson> set_material_root(const shell::AppHandle* app, std::string_view input);
// work_root_init.
Result<OrderedJson> init_work_root();

// The folder tree and the database; the design templates' installer runs when one is set.
Result<void> ensure_work_tree(const fs::path& root);
using TemplateInstaller = std::function<Result<void>(SqliteDb&, const fs::path& root)>;
void set_template_installer(TemplateInstaller installer);

// the asset scope

// Points the page's asset protocol and file scope at `root` (canonical), replacing the
// previous root; answers the canonical root.
Result<fs::path> sync_asset_scope(const fs::path& root);
// The root currently granted, if any.
std::optional<fs::path> granted_material_root();
// The start-up step: grants the stored root when it passes the checks; logs only.
void grant_asset_scope_on_start();
// Whether the page may show `path` by its asset address; a path outside the root gets the
// same answer whether it exists or not.
OrderedJson check_material_file(std::string_view path);
// A text file of the root (no hidden name on the way), up to 1 MiB.
OrderedJson read_material_text(std::string_view path);
Result<std::string> asset_scope_sync_command();

// projects

// A typed name made fit for a file or folder name; may be empty.
std::string clean_file_name(std::string_view text);
std::string normalize_route(std::string_view text);
// root/项目/<folder_name> when the name is one plain segment.
std::optional<fs::path> project_dir(const fs::path& root, std::string_view folder_name);

struct ProjectInput {
  std::string name;
  std::string format;
  std::optional<std::string> description;
  std::optional<std::string> model_provider;
  std::optional<std::string> model_name;
  std::optional<std::string> render_route;
};
struct ProjectPatch {
  std::optional<std::string> description;
  std::optional<std::string> assignee;
  std::optional<std::string> model_provider;
  std::optional<std::string> model_name;
  std::optional<std::string> render_route;
};

Result<OrderedJson> list_projects(const fs::path& root);
Result<OrderedJson> create_project(const fs::path& root, const ProjectInput& input);
Result<OrderedJson> update_project(const fs::path& root, const std::string& id, const ProjectPatch& patch);
Result<OrderedJson> delete_project(const fs::path& root, const std::string& id);

// work jobs

struct WorkJobInput {
  std::optional<std::string> id;
  std::string project_id;
  std::optional<std::string> project_name;
  std::string alias;
  std::string channel_id;
  std::optional<std::string> message_id;
  std::string handover_text;
};
struct WorkJobPatch {
  std::optional<std::string> state;
  std::optional<std::string> message_id;
  std::optional<std::string> ticket_id;
  std::optional<std::string> channel_id;
  std::optional<std::string> error;
};

// The number of a `wk-` id that counts for allocation: exactly "wk-", at least five
// ASCII digits, within a signed 64-bit integer.
std::optional<std::int64_t> work_job_number(std::string_view id);
std::string format_work_job_id(std::int64_t number);

OrderedJson list_assignees(const fs::path& data_root);
Result<std::string> allocate_work_job_id(const fs::path& root);
Result<OrderedJson> add_work_job(const fs::path& root, const WorkJobInput& input);
Result<OrderedJson> list_work_jobs(const fs::path& root, const std::optional<std::string>& project_id);
Result<OrderedJson> update_work_job(const fs::path& root, const std::string& id, const WorkJobPatch& patch);
Result<bool> delete_work_job(const fs::path& root, const std::string& id);

// project outputs

struct VideoHeaderInfo {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
};
// MP4-family headers (mvhd duration, first tkhd with a picture size); never fails.
VideoHeaderInfo probe_video_header(const fs::path& path);

std::optional<std::string> lower_extension(std::string_view name);

constexpr std::int64_t kMediaLimit = 16 * 1024 * 1024;

Result<OrderedJson> scan_project_outputs(const fs::path& root, const std::string& project_id);
Result<OrderedJson> list_project_outputs(const fs::path& root, const std::string& project_id);
Result<std::string> project_output_media(const fs::path& root, const std::string& id);
// The output's file, rebuilt from the current root and the row's relative parts and
// confined to the project's output folder.
Result<fs::path> output_file_path(const fs::path& root, const std::string& id);

// Opens a path with the desktop's default application (through the shell's opener on
// the GTK thread when an application runs).
using Opener = std::function<std::expected<void, std::string>(const fs::path&)>;
Result<std::string> open_project_output(const fs::path& root, const std::string& id, const Opener& open);
Result<std::string> open_project_output_dir(const fs::path& root, const std::string& id, const Opener& open);

// assets

constexpr std::size_t kMaxFolderDepth = 8;
constexpr std::int64_t kImportLimit = 512ll * 1024 * 1024;

// One live row of `assets`.
struct Asset {
  std::string id;
  std::string category;
  std::string folder;
  std::string name;
  std::string stored_name;
  std::string rel_path;
  std::string abs_path;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string media_kind;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> duration_ms;
  core::Json extras = core::Json::object();
  std::string source;
  std::string created_at;
};

// The 16 columns every asset query selects, in asset_from_row's order.
extern const char* const kAssetRowColumns;
Result<Asset> asset_from_row(const core::SqliteStatement& row);
// The live asset with this id; "查素材失败：{}" on a database error.
Result<std::optional<Asset>> load_asset_by_id(SqliteDb& db, std::string_view id);
// Keys in the record's order; extras embedded as a value.
OrderedJson write_asset_json(const Asset& asset);
void json_write_asset_list_field(OrderedJson& object, std::string_view key, const std::vector<Asset>& assets);
// "<sha8>-<stem>.<extension>".
std::string stored_name_for(std::string_view sha256, std::string_view source_name, std::string_view extension);

struct FileDigest {
  std::string sha256;  // 64 lowercase hex digits
  std::int64_t bytes = 0;
};
// "打不开 {}：{}" / "读 {} 失败：{}".
Result<FileDigest> sha256_file(const fs::path& path);
// At most 64 KiB; empty when the file cannot be read.
std::string read_file_head(const fs::path& path);

struct ImageSize {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const ImageSize&) const = default;
};
// PNG IHDR, JPEG start-of-frame, RIFF/WEBP (VP8, VP8L, VP8X); never reads past `bytes`.
ImageSize image_size_from_header(std::string_view bytes);

// The folder inside a category: trimmed, '/' stripped at both ends; none when refused.
std::optional<std::string> normalize_folder_rel(std::string_view raw);
fs::path folder_rel_to_path(std::string_view folder);
struct ResolvedFolder {
  std::string folder;  // normalised, "" = the category root
  fs::path dir;        // root/素材/<category folder>/<folder>
};
Result<ResolvedFolder> resolve_asset_folder(const fs::path& root, std::string_view category_folder,
                                            std::string_view raw);

struct ImageGenFailure {
  std::string code;
  std::string message;
  bool operator==(const ImageGenFailure&) const = default;
};
std::expected<const AssetCategory*, ImageGenFailure> require_generatable_category(std::string_view key);

struct ContentMatch {
  Asset asset;
  bool deleted = false;
};
enum class DeletedRows { Skip, Include };
// The row with this category, folder and digest: the first live one, else with
// DeletedRows::Include the first deleted one; "查重失败：{}".
Result<std::optional<ContentMatch>> find_asset_by_content(SqliteDb& db, std::string_view category,
                                                          std::string_view folder, std::string_view sha256,
                                                          DeletedRows deleted);
// The lowercase extension of `name` when the category accepts it.
std::optional<std::string> match_category_extension(const AssetCategory& category, std::string_view name);
// The media kind a file of this category and extension is stored with: scene clips are video.
std::string_view media_kind_for(const AssetCategory& category, std::string_view extension);
std::string_view media_kind_text(MediaKind kind);

// The category folder root/素材/<category folder>, and an asset file rebuilt from the root
// and its row's rel_path, which must lie inside that folder (links resolved); none otherwise.
fs::path category_dir(const fs::path& root, const AssetCategory& category);
std::optional<fs::path> asset_file_path(const fs::path& root, const AssetCategory& category, std::string_view rel_path);

// asset_import. `admitted` says whether the page may hand over a path (the page file scope).
using PathAdmitted = std::function<bool(const fs::path&)>;
Result<OrderedJson> import_assets(const fs::path& root, const std::vector<std::string>& paths,
                                  std::string_view category, std::string_view folder, const PathAdmitted& admitted);

// What a kill left of imports, settled at start. An import copies under a hidden mark,
// ".<stored name>.import-<pid>-<8 hex>", links the whole copy under its stored name and
// removes the mark once the row is written. A mark whose writer is gone (see
// core::temp_writer_gone; marks of this process are in flight and left alone) means:
// the copy under the same inode has no row yet — it gets one when its content still
// matches the digest its name begins with and the folder holds that content nowhere
// else, or goes; or the copy never got its name — the mark goes. Marks without a pid,
// left by earlier versions, go once an hour old. Only those names in the category folders
// are looked at, no link followed. `adopted` and `removed` are rel paths.
struct ImportSweep {
  std::vector<std::string> adopted;
  std::vector<std::string> removed;
};
Result<ImportSweep> sweep_interrupted_imports(const fs::path& root);

// listing and folders

// Digit runs compare by value (leading zeros dropped, then digits), text runs by bytes,
// a number run before a text run; ties fall back to fewer runs, then the whole bytes.
int natural_name_order(std::string_view a, std::string_view b);
inline bool natural_name_less(std::string_view a, std::string_view b) { return natural_name_order(a, b) < 0; }
std::size_t folder_depth(std::string_view folder);

// Every listing carries a `stamp` of its folders and rows; given the stamp of the listing
// the caller already holds (`since`) and nothing changed, it answers `unchanged` instead
// of the rows.
Result<OrderedJson> list_assets(const fs::path& root, std::string_view category, std::string_view folder,
                                bool recursive, std::string_view since = {});
Result<OrderedJson> create_folder(const fs::path& root, std::string_view category, std::string_view parent,
                                  std::string_view name);
Result<OrderedJson> rename_folder(const fs::path& root, std::string_view category, std::string_view path,
                                  std::string_view name);
Result<void> delete_folder(const fs::path& root, std::string_view category, std::string_view path);

// move, rename, delete

// These three fail with a record {code, message, ...} in the page's order.
using RecordResult = std::expected<OrderedJson, OrderedJson>;
RecordResult move_asset(const fs::path& root, std::string_view category, std::string_view from_rel,
                        std::string_view to_rel_dir);
RecordResult rename_asset(const fs::path& root, std::string_view id, std::string_view new_base_name);
RecordResult delete_asset(const fs::path& root, std::string_view id);
// root/.ostrel-work/.trash; creates nothing.
fs::path trash_dir(const fs::path& root);

// The page's absPath of an asset: the root joined with its rel_path when that lies inside
// its category folder; none for a row pointing elsewhere.
std::optional<std::string> asset_abs_text(const fs::path& root, const Asset& asset);

// characters

// Used wherever a character's consistency note is blank.
inline constexpr std::string_view kDefaultConsistencyNote =
    "这就是同一个人，五条片子都用这张脸和这个音色，不许换脸换声。";

struct Character {
  std::optional<Asset> portrait;
  std::optional<Asset> voice;
  std::string id;
  std::string name;
  std::string description;
  std::string consistency_note;
  std::string status;                // "complete" or "incomplete"
  std::vector<std::string> missing;  // "人物图", then "音色"
  std::string folder_rel;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> voice_id;
  std::int64_t project_refs = 0;  // live projects that reference the character
};

// The ten columns read_character_row expects.
extern const char* const kCharacterRowColumns;
Result<Character> read_character_row(SqliteDb& db, const core::SqliteStatement& row);
// The live character with this id; "查询角色失败：{}" on a database error.
Result<std::optional<Character>> load_character_by_id(SqliteDb& db, std::string_view id);
OrderedJson write_character_json(const Character& character);
// A voice asset's extras.voice_id, trimmed, when it is a non-blank string.
std::optional<std::string> voice_id_from_extras(const Asset& asset);

// root/素材/角色, where the projection folders live.
fs::path characters_dir(const fs::path& root);
// The cleaned name as a folder name; refused when empty or dot-leading.
Result<std::string> character_folder_name(std::string_view name);
// The first free folder name under characters_dir: name, name-2, name-3 ...
Result<std::string> allocate_character_folder(const fs::path& root, std::string_view name);
std::string last_path_segment(std::string_view text);
// The projection folder of a character: one plain name, resolving directly under
// root/素材/角色 (links resolved); none otherwise.
std::optional<fs::path> character_folder_path(const fs::path& root, std::string_view folder_name);
// From 素材/角色/<folder> to a path relative to the root ("../../人物/a.png").
std::string relative_material_path(std::string_view folder_name, std::string_view material_path);
// The text of character.json for a character.
std::string character_projection_text(const Character& character);
// Writes character.json through a temporary sibling; unchanged content is not rewritten.
Result<void> write_character_projection(const fs::path& root, const Character& character);

Result<OrderedJson> list_characters(const fs::path& root);
struct CharacterInput {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> portrait_asset_id;
  std::optional<std::string> voice_asset_id;
  std::optional<std::string> consistency_note;
};
Result<OrderedJson> create_character(const fs::path& root, const CharacterInput& input);
Result<OrderedJson> update_character(const fs::path& root, std::string_view id, const CharacterInput& input);
Result<OrderedJson> delete_character(const fs::path& root, std::string_view id, bool force);

// project references

inline constexpr std::string_view kRefRoles[] = {"主体", "场景", "物品", "音色", "配乐", "风格", "其他"};
bool is_ref_role(std::string_view text);
std::string_view default_ref_role(std::string_view category_key);

struct RefItem {
  std::string kind;
  std::string id;
  std::optional<std::string> role;
};

// The project's live list of references (ProjectRefDetail objects, in position order).
Result<OrderedJson> build_ref_details(SqliteDb& db, const fs::path& root, std::string_view project_id);
Result<bool> project_is_live(SqliteDb& db, std::string_view project_id);
// Rewrites the project's positions to 0..n-1 in their current order.
Result<void> renumber_project_refs(SqliteDb& db, std::string_view project_id);
Result<OrderedJson> list_project_refs(const fs::path& root, std::string_view project_id);
Result<OrderedJson> add_project_refs(const fs::path& root, std::string_view project_id,
                                     const std::vector<RefItem>& items);
Result<OrderedJson> remove_project_ref(const fs::path& root, std::string_view project_id, std::string_view ref_id);
Result<OrderedJson> move_project_ref(const fs::path& root, std::string_view project_id, std::string_view ref_id,
                                     std::int64_t to_index);
Result<OrderedJson> set_project_ref_role(const fs::path& root, std::string_view project_id, std::string_view ref_id,
                                         std::string_view role);
// The text of refs.json for a reference list.
std::string refs_export_text(std::string_view project_id, const OrderedJson& refs, std::string_view exported_at);
// Writes refs.json into root/项目/<folder name>; answers its path.
Result<std::string> export_project_refs(const fs::path& root, std::string_view project_id);

// image styles

struct Style {
  std::string id;
  std::string name;
  std::string num;
  std::string source;
  std::string prompt_fragment;
  bool subject_agnostic = false;
  std::string scope = "video";
  std::optional<std::string> preview;
  std::optional<std::string> preview_url;
  bool degraded = false;
  std::optional<std::string> variant_note;
  std::uint32_t version = 0;
};
// root/.ostrel-work/templates/styles.
fs::path styles_dir(const fs::path& root);
// Strict: required keys, exact types, no key twice; the error names the key.
Result<Style> read_style_json(std::string_view text);
// work_style_list: every style file read and checked, then filtered by `scope`.
Result<OrderedJson> list_styles(const fs::path& root, std::string_view scope);

// methodology

OrderedJson methodology_index();

}  // namespace ostrel::work
