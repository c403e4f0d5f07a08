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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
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

// ---- job records ----

struct DesignJobItem {
  std::string id;
  std::string template_id;
  std::int64_t shot_index = 0;
  std::string size;
  std::string status;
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

// design_job_get / design_job_cancel, and the database half of design_job_retry_item.
Result<OrderedJson> get_design_job(const fs::path& root, std::string_view job_id);
Result<OrderedJson> cancel_design_job(const fs::path& root, std::string_view job_id);
Result<DesignJob> reset_failed_item(const fs::path& root, std::string_view job_id, std::string_view item_id);

// Closes a job that has nothing queued or running left; runs inside the caller's
// transaction when there is one.
Result<void> finish_job_if_drained(SqliteDb& db, std::string_view job_id);

// ---- templates ----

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
// None when the file is absent; "模板 id「{}」不合法", "读 {} 失败：{}", "模板 {} 不合法：{}".
Result<std::optional<Template>> load_template_by_id(const fs::path& root, std::string_view id);
std::string template_display_name(const fs::path& root, std::string_view id);

// ---- compilation ----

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

// ---- the template store ----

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

// ---- job planning ----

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
// Plans the items of every template and writes the job and its items in one transaction.
Result<DesignJob> plan_design_job(const fs::path& root, const CreateJobInput& input);
// design_set_create's checks and the request they give.
Result<CreateJobInput> design_set_request(const fs::path& root, const DesignSetCreateInput& input);

// ---- commands' bodies ----

Result<OrderedJson> list_design_templates(const fs::path& root, std::string_view category);
Result<OrderedJson> validation_report(const fs::path& root, const std::optional<std::string>& category);
Result<OrderedJson> compile_for_page(const fs::path& root, std::string_view template_id, const StringMap& vars);

// ---- role images ----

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

// ---- the image generator ----

using ImageGenOutcome = std::expected<imagegen::ImageGenResult, imagegen::ImageGenFailure>;
// generate_images' shape: the material root, the request, the reference image files.
using ImageGenerator =
    std::function<core::Task<ImageGenOutcome>(fs::path root, imagegen::ImageGenParams params, std::vector<fs::path> references)>;
// The generator the application runs with (see generator.cpp).
ImageGenerator production_image_generator();

// ---- the batch engine ----

struct EngineOptions {
  std::size_t workers = 3;
  // How long an outcome keeps being retried while the database is busy.
  std::chrono::milliseconds record_patience = std::chrono::seconds(30);
};

// The generator every worker calls; replaceable (tests script it).
void set_image_generator(ImageGenerator generator);
void set_engine_options(EngineOptions options);

// True when an engine with an open queue exists afterwards; false only once the process
// runtime has stopped.
bool ensure_batch_engine();
// Closes the queue: workers finish their item and exit; the next ensure builds anew.
void stop_batch_engine();
// Messages waiting in the queue (for tests and benchmarks).
std::size_t queued_messages();

Result<void> send_batch_items(const fs::path& root, std::string_view job_id, const std::vector<std::string>& item_ids);
Result<void> enqueue_queued_items(const fs::path& root, std::string_view job_id);

// Runs one message to completion on the caller's task (the workers' body).
core::Task<void> run_batch_item(fs::path root, std::string job_id, std::string item_id);

// ---- restart recovery ----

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

}  // namespace ostrel::design
