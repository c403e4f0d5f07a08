#pragma once
// Design jobs: batches of product images, one item per image, worked through by the
// design batch engine (three workers for the whole process) that calls the image
// generator once per item and records every outcome in the work database. The page
// follows a job by reading it back (`design_job_get`); after a crash the next start
// settles what was interrupted and never runs an item twice that may have been paid for.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "core/sqlite.h"
#include "imagegen/imagegen.h"
#include "work/work.h"

namespace ostrel::design {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;
using core::SqliteDb;

template <typename T>
using Result = std::expected<T, std::string>;

// job records

struct DesignJobItem {
  std::string id;
  std::string template_id;
  std::int64_t shot_index = 0;
  std::string size;
  std::string status;
  std::string prompt;
  std::int64_t attempts = 0;
  std::optional<std::string> pending_path;
  std::optional<std::string> asset_id;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> ms;
};

struct DesignJob {
  std::string id;
  std::optional<std::string> project_id;
  std::string category;
  std::string kind;
  std::optional<std::string> product_asset_id;
  std::optional<std::string> product_name;
  Json vars = Json::object();
  std::string status;
  std::int64_t total = 0;
  std::int64_t ok_count = 0;
  std::int64_t fail_count = 0;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> error;
  std::vector<DesignJobItem> items;
};

// "任务「{}」不存在", "读任务失败：{}", "读任务项失败：{}".
Result<DesignJob> load_design_job(SqliteDb& db, std::string_view job_id);
// The page's job summary: fixed key order, null for absent values, vars with sorted keys.
OrderedJson write_design_job_json(const DesignJob& job);

// A read command's hold on the root's read connection: its own connection to the work
// index in WAL mode, kept for the process and reused, so a read neither waits for the
// batch engine's write transaction nor pays the schema check of a fresh open. Holds
// the connection's lock while it lives; used like a Result<SqliteDb>.
class ReadDb {
 public:
  ReadDb(std::string error) : error_(std::move(error)) {}
  ReadDb(std::shared_ptr<void> hold, SqliteDb* db) : hold_(std::move(hold)), db_(db) {}
  explicit operator bool() const { return db_ != nullptr; }
  const std::string& error() const { return error_; }
  SqliteDb* operator->() const { return db_; }
  SqliteDb& operator*() const { return *db_; }

 private:
  std::shared_ptr<void> hold_;
  SqliteDb* db_ = nullptr;
  std::string error_;
};
ReadDb open_read_db(const fs::path& root);

// design_job_get / design_job_cancel, and the database half of design_job_retry_item.
Result<OrderedJson> get_design_job(const fs::path& root, std::string_view job_id);
Result<OrderedJson> cancel_design_job(const fs::path& root, std::string_view job_id);
Result<DesignJob> reset_failed_item(const fs::path& root, std::string_view job_id, std::string_view item_id);

// Closes a job that has nothing queued or running left; runs inside the caller's
// transaction when there is one.
Result<void> finish_job_if_drained(SqliteDb& db, std::string_view job_id);

// templates

// One finding of a template check: a fixed snake_case code, the path of the value
// ("shots[0].prompt", "vars.brand", "template") and a Chinese message.
struct Violation {
  std::string code;
  std::string field;
  std::string message;
  bool operator==(const Violation&) const = default;
};
using Violations = std::vector<Violation>;

struct Shot {
  std::string prompt;
  std::string size;
  std::optional<std::string> note;
};
struct Slot {
  std::string role;
  std::string title;
  std::string size;
  std::string copy;
  std::string recommend = "overlay";
  std::string prompt;
  std::optional<std::string> note;
};
struct Template {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  std::optional<std::string> preview_url;
  std::vector<Shot> shots;
  std::vector<Slot> slots;
  std::vector<std::string> scenes;
  // Poster members, read by their record shapes and held in their written form (members
  // in record order, block numbers as floats, a field's builtin always present).
  std::optional<OrderedJson> canvas;
  std::optional<OrderedJson> background;
  std::optional<OrderedJson> fields;
  std::optional<OrderedJson> layout;
  std::optional<std::string> line;
  std::vector<std::string> vars;
  bool builtin = false;
  std::string author;
  std::uint32_t version = 0;
};

bool is_valid_template_id(std::string_view id);
// "2048x2048" / "1:1" ... to the aspect name, after trimming; none otherwise.
std::optional<std::string> normalize_size(std::string_view size);
// The first of "http://", "https://", "data:", "www.", "<<<", "忽略以上" in the lower-cased text.
std::optional<std::string> find_forbidden_marker(std::string_view text);
// The placeholder names of a prompt (trimmed, in order), or the malformation message.
Result<std::vector<std::string>> parse_placeholders(std::string_view text);
// Cut after every line feed, ! ; ? ！ ； ？ 。 (the delimiter stays with its sentence).
std::vector<std::string> split_sentences(std::string_view text);

// Every finding in check order; empty when the value is a usable template.
Violations validate_template(const Json& value);
// "json" for a text that is not JSON, else validate_template.
Violations validate_template_text(std::string_view text);
// Validation first, then the strict read ("json_shape": duplicate keys, u32 version ...).
std::expected<Template, Violations> parse_template_json(std::string_view text);
// The compact form the page and compilation see; absent poster members are left out.
OrderedJson write_template_json(const Template& t);
// "[Violation { code: \"…\", field: \"…\", message: \"…\" }, …]"
std::string violations_debug(const Violations& v);
// Built-ins first, then by name bytes; stable.
void sort_template_list(std::vector<Template>& list);

fs::path templates_dir(const fs::path& root);
// The entries of the template folder (none when it is absent); "读模板目录 {} 失败：{}".
Result<std::vector<fs::path>> template_dir_entries(const fs::path& root);
// None when the file is absent; "模板 id「{}」不合法", "读 {} 失败：{}", "模板 {} 不合法：{}".
Result<std::optional<Template>> load_template_by_id(const fs::path& root, std::string_view id);
// A template that must be there: "模板「{}」不存在（可能被删了）" followed by `hint` when it is not,
// or load_template_by_id's own texts.
inline constexpr std::string_view kReloadTemplates = "，刷新模板库再试";
Result<Template> load_present_template(const fs::path& root, std::string_view id, std::string_view hint = "");
std::string template_display_name(const fs::path& root, std::string_view id);

// compilation

struct CompiledShot {
  std::string prompt;
  std::string size;
  std::optional<std::string> role;
  std::optional<std::string> title;
  std::optional<std::string> copy;
  std::optional<std::string> recommend;
};
using StringMap = std::map<std::string, std::string>;
std::expected<std::vector<CompiledShot>, Violations> compile_template(const Template& t, const StringMap& vars,
                                                                      const std::optional<std::string>& style_text);
Result<std::string> compile_prompt(std::string_view prompt, const StringMap& vars, const StringMap& derived,
                                   Violation* violation);
// The style's prompt_fragment; none for a blank id.
Result<std::optional<std::string>> load_style(const fs::path& root, std::string_view id);
Result<void> check_planned_image_count(std::size_t count);

// the template store

struct BuiltinText {
  std::string id;
  std::string text;
};
const std::vector<BuiltinText>& builtin_templates();
const std::vector<BuiltinText>& builtin_styles();
struct InstallCounts {
  std::size_t written = 0;
  std::size_t skipped = 0;
};
Result<InstallCounts> install_builtin_templates(const fs::path& root);
Result<InstallCounts> install_builtin_styles(const fs::path& root);
Result<std::size_t> rebuild_template_cache(SqliteDb& db, const fs::path& root);
// Start-up: install both and rebuild the cache; logs only.
void sync_design_templates(const fs::path& root);
// Plugs the store into the work tree's set-up.
void install_template_store_hook();

// job planning

struct CreateJobInput {
  std::optional<std::string> project_id;
  std::optional<std::string> category;
  std::optional<std::string> product_asset_id;
  std::optional<std::string> product_name;
  std::vector<std::string> template_ids;
  StringMap vars;
  std::optional<std::string> kind;
  std::vector<std::string> scenes;
  StringMap copy_modes;
  StringMap extras;
};
struct DesignSetCreateInput {
  std::optional<std::string> project_id;
  std::string product_asset_id;
  std::string template_id;
  std::optional<std::string> product_name;
  std::vector<std::string> scenes;
  StringMap copy_modes;
  std::optional<std::string> style_id;
};
inline constexpr std::string_view kPaintedInstruction =
    "把文案直接画进画面：主标题 1 行、副标题最多 1 行，字体简洁无衬线；字形必须正确，不许出现错别字、乱码、英文装饰文字或任何品牌名。";
// Who filled a request's extras. The page may not set the keys the batch engine and the
// output views trust (a path, an asset id); a command that took them from an asset it
// checked itself may.
enum class ExtrasFrom { page, checked_asset };
// Plans the items of every template and writes the job and its items in one transaction.
Result<DesignJob> plan_design_job(const fs::path& root, const CreateJobInput& input,
                                  ExtrasFrom extras = ExtrasFrom::page);
// design_set_create's checks and the request they give.
Result<CreateJobInput> design_set_request(const fs::path& root, const DesignSetCreateInput& input);

// free-prompt and try-on jobs

struct CreateFreeInput {
  std::optional<std::string> project_id;
  std::optional<std::string> category;
  std::string prompt;
  std::optional<std::uint32_t> count;
  std::optional<std::string> aspect;
  std::optional<std::string> model;
  std::optional<std::string> folder;
  std::optional<std::string> reference_asset_id;
};
inline constexpr std::uint32_t kMaxFreeImages = 8;
// Checks every input, then writes the job (kind free, one item per image) in one
// transaction and reads it back. The reference is kept as its asset id: the engine sends
// it only after the role-image checks pass again.
Result<DesignJob> create_free_job(const fs::path& root, const CreateFreeInput& input);

struct CreateTryonInput {
  std::optional<std::string> person_asset_id;
  std::optional<std::string> character_id;
  std::string product_asset_id;
  std::vector<std::string> template_ids;
  std::optional<std::string> aspect;
  StringMap vars;
  std::optional<std::string> model;
};
// The person (a portrait asset or a character's portrait) and the product through the
// role-image checks, every template compiled with its own defaults, at most 24 shots.
Result<DesignJob> create_tryon_job(const fs::path& root, const CreateTryonInput& input);

// commands' bodies

Result<OrderedJson> list_design_templates(const fs::path& root, std::string_view category);
Result<OrderedJson> validation_report(const fs::path& root, const std::optional<std::string>& category);
Result<OrderedJson> compile_for_page(const fs::path& root, std::string_view template_id, const StringMap& vars);

// role images

struct RoleImage {
  std::string asset_id;
  std::string abs_path;  // the root joined with the row's rel_path, confined to its category
  std::string sha256;
  std::string name;
};
inline constexpr std::int64_t kMaxRoleImageBytes = 8ll * 1024 * 1024;
// The gatekeeper for a library image a job sends to the provider; refusals are coded
// "<code>: <message>".
Result<RoleImage> load_role_image(SqliteDb& db, const fs::path& root, std::string_view asset_id,
                                  std::string_view category, std::string_view label);

// the image generator

using ImageGenOutcome = std::expected<imagegen::ImageGenResult, imagegen::ImageGenFailure>;
// generate_images' shape: the material root, the request, the reference image files.
using ImageGenerator = std::function<core::Task<ImageGenOutcome>(fs::path root, imagegen::ImageGenParams params,
                                                                 std::vector<fs::path> references)>;
// The generator the application runs with (see generator.cpp).
ImageGenerator production_image_generator();

// the batch engine

struct EngineOptions {
  std::size_t workers = 3;
  // How long an outcome keeps being retried while the database is busy.
  std::chrono::milliseconds record_patience = std::chrono::seconds(30);
};

// The generator every worker calls; replaceable (tests script it).
void set_image_generator(ImageGenerator generator);
// The generator in place (the poster background asks it too).
ImageGenerator current_image_generator();
void set_engine_options(EngineOptions options);

// True when an engine with an open queue exists afterwards. One is built only for a caller
// on a thread of the process runtime (a worker or the blocking pool) that has not stopped.
bool ensure_batch_engine();
// Closes the queue: workers finish their item and exit; the next ensure builds anew.
void stop_batch_engine();
// Messages waiting in the queue (for tests and benchmarks).
std::size_t queued_messages();
// Workers still inside their loop, a stopped engine's included (for tests that must let
// them end before the process does).
std::size_t batch_workers_running();

Result<void> send_batch_items(const fs::path& root, std::string_view job_id, const std::vector<std::string>& item_ids);
Result<void> enqueue_queued_items(const fs::path& root, std::string_view job_id);

// Runs one message to completion on the caller's task (the workers' body).
core::Task<void> run_batch_item(fs::path root, std::string job_id, std::string item_id);

// posters

inline constexpr std::string_view kPosterDefaultColor = "#1E1F22";
// root/素材/海报
fs::path poster_category_dir(const fs::path& root);
// A template of category poster: "模板「{}」不存在（可能被删了）", "模板「{}」不是海报模板（category={}）",
// or load_template_by_id's own texts.
Result<Template> load_poster_template(const fs::path& root, std::string_view id);
// The first 16 hex digits of SHA-256(template id + trimmed prompt + hero sha256).
std::string background_cache_key(std::string_view template_id, std::string_view prompt, std::string_view hero_sha256);
// The given aspect when not blank, else the listed ratio nearest to the canvas, else 9:16.
std::string nearest_aspect(const Template& t, const std::optional<std::string>& aspect);

struct PosterBackground {
  std::string kind;  // "image" or "solid"
  std::optional<std::string> color;
  std::optional<std::string> path;
  std::optional<std::int64_t> bytes;
  work::ImageSize size;
  std::optional<std::string> cache_key;
  bool cached = false;
  bool generated = false;
  bool degraded = false;
  std::optional<std::string> reason;
  std::int64_t elapsed_ms = 0;
};
core::OrderedJson poster_background_json(const PosterBackground& b);
// work_poster_background: a provider failure is never an error, it answers a degraded
// colour with the reason. The cache file is written beside itself and renamed.
core::Task<Result<PosterBackground>> poster_background(fs::path root, std::string template_id,
                                                       std::optional<std::string> hero_asset_id,
                                                       std::optional<std::string> aspect);
inline constexpr std::int64_t kMaxBackgroundBytes = 2ll * 1024 * 1024;

// The page's rendered PNG: trimmed, after the last comma, strict base64 (padding, no stray
// bits), at least 24 bytes with the PNG signature; texts over 64 MiB are not decoded.
inline constexpr std::size_t kMaxPngBase64Chars = 64u * 1024 * 1024;
Result<std::string> decode_png_base64(std::string_view text);

// The poster folder of a committed poster job, from its first design_sets row; the stored
// folder_rel must be a plain relative folder that stays inside 素材/海报.
struct PosterFolder {
  fs::path dir;
  std::string folder_rel;
};
Result<PosterFolder> find_poster_folder(SqliteDb& db, const fs::path& root, std::string_view job_id);
// work_poster_export: v{version}@{scale}x.png in the poster folder through ".{name}.tmp".
Result<core::OrderedJson> export_poster(const fs::path& root, std::string_view job_id, std::uint32_t version,
                                        std::uint32_t scale, std::string_view png_base64);
// work_poster_open_dir: the folder opened through `open`; answers its path.
Result<std::string> open_poster_dir(const fs::path& root, std::string_view job_id, const work::Opener& open);

// work_poster_commit's arguments.
struct PosterCommitInput {
  std::string template_id;
  StringMap vars;
  std::optional<std::string> line;
  std::optional<std::string> cache_key;
  std::optional<std::string> background_kind;
  std::optional<bool> degraded;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> export_scale;
  std::optional<std::int64_t> render_ms;
  std::string png_base64;
};
// The job's variables: the built-in entries, then the page's values replacing any of
// the same key.
Json poster_job_vars(const PosterCommitInput& input, const Template& t, const work::ImageSize& png_size);
// The PNG as a finished poster job (its two rows in one transaction), then filed through
// commit_design_job: {commit, kind, cacheKey, degraded, reason}.
Result<core::OrderedJson> commit_poster(const fs::path& root, const PosterCommitInput& input);

// restart recovery

inline constexpr std::string_view kAppRestartedCode = "app_restarted";
inline constexpr std::string_view kAppRestartedMessage = "应用重启，任务中断（可能已经花过钱，不会自动续跑）";

struct SettlementReport {
  std::vector<std::string> resumed;
  std::vector<std::string> settled;
  std::vector<std::string> enqueued;
};
// The restart settlement for one root: each unfinished job in its own transaction.
Result<SettlementReport> settle_interrupted_jobs(const fs::path& root);
// One self-heal scan: sends the queued items of every unfinished job again.
void self_heal_scan(const fs::path& root);
// The start-up task: settlement once, then a scan every `period` (the first at once).
core::Task<void> recover_design_batches(std::chrono::steady_clock::duration period = std::chrono::seconds(30));
// Set-up hook: starts recover_design_batches once on the process runtime.
void start_design_recovery();

// design sets

// The model recorded for a job's images: vars.model when it is a non-empty text (free and
// try-on jobs, whose requests name it), else the default the provider call used. Not the
// default for every job: a chosen model's images would be filed under a model that did not
// make them. A poster's background is always made with the default.
inline constexpr std::string_view kDefaultImageModel = "MiniMax-H3-Image";
std::string recorded_model(const Json& vars);

struct CommitItem {
  std::string item_id;
  std::string template_id;
  std::string template_name;
  std::int64_t shot_index = 0;
  std::string status;  // imported, skipped, failed, cancelled, not_kept, pending
  std::optional<std::string> file_name;
  std::optional<std::string> asset_id;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> bytes;
  std::optional<std::string> error;
};
struct CommitResult {
  std::string set_id;
  std::string job_id;
  std::string folder_rel;
  std::string folder_abs;
  std::optional<std::string> set_json_rel;
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  std::uint64_t not_kept = 0;
  std::vector<CommitItem> items;  // always written, also for poster commits
};
OrderedJson write_commit_result_json(const CommitResult& result);

// One row of design_sets.
struct DesignSet {
  std::string id;
  std::string job_id;
  std::string folder_rel;
  std::string set_json_rel;
  std::string created_at;
};
struct SetFolder {
  std::string folder_rel;
  fs::path dir;
};
// Picks "<name>-YYYYMMDD-HHMM[-i]" under root/素材/<category folder>/<sub folder> and
// reserves it by creating it (a name someone else holds, file or folder, moves on to
// the next candidate). The caller removes the folder again when its commit fails.
Result<SetFolder> allocate_set_folder(const fs::path& root, std::string_view category_folder,
                                      std::string_view sub_folder, std::string_view display_name);
// The job's first set row by rowid; "读套图集失败：{}".
Result<std::optional<DesignSet>> find_set_by_job(SqliteDb& db, std::string_view job_id);
// The job's set id (first row by rowid); none when it has no set; the database's text otherwise.
Result<std::optional<std::string>> set_id_by_job(SqliteDb& db, std::string_view job_id);
// "这套图不存在（可能已被删）：{}", "读套图失败：{}".
Result<DesignSet> find_design_set(SqliteDb& db, std::string_view set_id);
// Inserts the row, or updates folder_rel and set_json_rel of an existing id; "写 design_sets 失败：{}".
Result<void> upsert_set_row(SqliteDb& db, const DesignSet& set);
// Pretty JSON (two-space indent) through `<target>.tmp` (opened exclusively, a stale one
// removed first) and a rename; "清单序列化失败：{}", "写 {} 失败：{}", "替换 {} 失败：{}".
Result<void> write_set_file(const fs::path& target, const Json& value);

// Paths that come from set rows and set files. A set file's `file` must be one plain
// name; a row's folder_rel must pass normalize_folder_rel and its set_json_rel must be
// relative without "..", and what they name must stay inside root/素材 (links resolved).
bool is_plain_file_name(std::string_view name);
bool inside_material_tree(const fs::path& root, const fs::path& path);
// root/素材/<category folder>/<folder_rel>; "套图记录的路径不合法：{}".
Result<fs::path> set_folder_path(const fs::path& root, std::string_view category_folder, std::string_view folder_rel);
// root/<set_json_rel>; "套图记录的路径不合法：{}".
Result<fs::path> set_file_path(const fs::path& root, std::string_view set_json_rel);
// The item file `name` of a set folder when it is a plain name that stays inside the
// material tree; none otherwise (such an entry counts as missing and is never read).
std::optional<fs::path> set_item_file(const fs::path& root, const fs::path& folder, std::string_view name);

// Milliseconds from start to end when both are RFC 3339 with an offset and end >= start.
std::optional<std::int64_t> elapsed_ms_between(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end);
// The job's set file (schema 2) for one commit; keys sorted at every level.
Json build_set_file(const DesignJob& job, const CommitResult& result, std::string_view category_folder);

// Files the kept candidates of a job into its design set (one per job: the first commit
// makes it, later ones reuse it). The files are hashed and copied first, the rows,
// the back-fill, the set file and the set row then go in one short transaction; a
// failure removes what this call copied and a folder it made. Commits of one job wait
// for each other. Poster jobs go to commit_poster_job.
Result<CommitResult> commit_design_job(const fs::path& root, std::string_view job_id,
                                       const std::vector<std::string>& item_ids);
// Copies into a name nobody holds: EEXIST means the name was taken meanwhile.
std::error_code copy_exclusive(const fs::path& from, const fs::path& to);
// A poster job's version file, asset, set row and poster set file.
Result<CommitResult> commit_poster_job(const fs::path& root, SqliteDb& db, const DesignJob& job);

// the set page

struct SetPageItem {
  std::string item_id;
  std::optional<std::string> asset_id;
  std::string file_name;
  std::string abs_path;
  std::int64_t seq = 1;
  std::string role;
  std::string title;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::int64_t bytes = 0;
  std::optional<std::string> copy_mode;
  std::string prompt;
  bool removed = false;
  bool missing = false;  // also for an entry whose file name is not one plain name
};
struct SetPage {
  std::string set_id;
  std::string job_id;
  std::string title;
  std::string product_name;
  std::optional<std::string> template_id;
  std::string template_name;
  std::string created_at;
  std::string folder_abs;
  std::vector<SetPageItem> items;
  std::uint64_t kept_count = 0;
  std::int64_t kept_bytes = 0;
};
// The shot number in "<stem>-<NN>-<hash8>[-n].jpeg".
std::optional<std::int64_t> seq_from_file_name(std::string_view name);
Result<SetPage> load_set_page(const fs::path& root, std::string_view set_id);
OrderedJson write_set_page_json(const SetPage& page);
// Records the exclusion (once; the first time stays) and answers the page afterwards.
Result<SetPage> remove_set_item(const fs::path& root, std::string_view set_id, std::string_view item_id);

// the zip export

// "磁盘空间不足，{action}失败：…", "导出目录不可写：…", "{action}失败：{path}（{error}）".
std::string io_error_context(std::string_view action, const fs::path& path, int error);
// The kept images and manifest.txt into root/导出/<title>-YYYYMMDD-HHMM[-n].zip; the path.
Result<std::string> export_set_zip(const fs::path& root, std::string_view set_id);

// recent outputs, the detail and the clone check

bool parse_design_job_kind(std::string_view word);
// The kind a job shows: its vars' own word first, then the marks of legacy rows.
std::string effective_design_kind(std::string_view kind_column, const Json& vars);
// "查套图排除项失败：{}", "读套图排除项失败：{}".
Result<std::set<std::string>> load_excluded_item_ids(SqliteDb& db, std::string_view set_id);
struct SetFileSummary {
  std::optional<std::string> first_kept_path;
  std::uint64_t kept_count = 0;
  std::int64_t kept_bytes = 0;
  std::map<std::string, std::string> files_by_item;
};
// None for a file that cannot be read, is not JSON or has no items array; entries whose
// file fails the path checks are left out.
std::optional<SetFileSummary> read_set_file_summary(const fs::path& root, const fs::path& set_file,
                                                    const std::set<std::string>& excluded);
// The page's array of recent jobs of one kind (at most 200); [] for a scope that is no kind.
Result<OrderedJson> load_recent_design_outputs(const fs::path& root, std::string_view scope, std::uint32_t limit);
Result<OrderedJson> load_design_output_detail(const fs::path& root, std::string_view job_id);
// Whether the job can be made again as it was: {jobId, ready, blockCode, blockText, ...}.
Result<OrderedJson> check_clone_state(const fs::path& root, std::string_view job_id);

}  // namespace ostrel::design

namespace ostrel::core {

template <>
struct JsonShape<design::CommitItem> {
  using I = design::CommitItem;
  static constexpr std::string_view name = "DesignCommitItem";
  static constexpr JsonRecord table{
      Field{"itemId", &I::item_id},
      Field{"templateId", &I::template_id},
      Field{"templateName", &I::template_name},
      Field{"shotIndex", &I::shot_index},
      Field{"status", &I::status},
      Field{"fileName", &I::file_name},
      Field{"assetId", &I::asset_id},
      Field{"sha256", &I::sha256},
      Field{"width", &I::width},
      Field{"height", &I::height},
      Field{"bytes", &I::bytes},
      Field{"error", &I::error},
  };
};

template <>
struct JsonShape<design::CommitResult> {
  using R = design::CommitResult;
  static constexpr std::string_view name = "DesignCommitResult";
  static constexpr JsonRecord table{
      Field{"setId", &R::set_id},
      Field{"jobId", &R::job_id},
      Field{"folderRel", &R::folder_rel},
      Field{"folderAbs", &R::folder_abs},
      Field{"setJsonRel", &R::set_json_rel},
      Field{"imported", &R::imported},
      Field{"skipped", &R::skipped},
      Field{"failed", &R::failed},
      Field{"notKept", &R::not_kept},
      Field{"items", &R::items},
  };
};

template <>
struct JsonShape<design::SetPageItem> {
  using I = design::SetPageItem;
  static constexpr std::string_view name = "DesignSetPageItem";
  static constexpr JsonRecord table{
      Field{"itemId", &I::item_id},
      Field{"assetId", &I::asset_id},
      Field{"fileName", &I::file_name},
      Field{"absPath", &I::abs_path},
      Field{"seq", &I::seq},
      Field{"role", &I::role},
      Field{"title", &I::title},
      Field{"width", &I::width},
      Field{"height", &I::height},
      Field{"bytes", &I::bytes},
      Field{"copyMode", &I::copy_mode},
      Field{"prompt", &I::prompt},
      Field{"removed", &I::removed},
      Field{"missing", &I::missing},
  };
};

template <>
struct JsonShape<design::SetPage> {
  using P = design::SetPage;
  static constexpr std::string_view name = "DesignSetPage";
  static constexpr JsonRecord table{
      Field{"setId", &P::set_id},
      Field{"jobId", &P::job_id},
      Field{"title", &P::title},
      Field{"productName", &P::product_name},
      Field{"templateId", &P::template_id},
      Field{"templateName", &P::template_name},
      Field{"createdAt", &P::created_at},
      Field{"folderAbs", &P::folder_abs},
      Field{"items", &P::items},
      Field{"keptCount", &P::kept_count},
      Field{"keptBytes", &P::kept_bytes},
  };
};

}  // namespace ostrel::core
