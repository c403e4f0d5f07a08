// What the page lists of finished design work: recent jobs per kind, one job's detail,
// and whether a job can be made again from what it stored.
#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

constexpr std::string_view kKinds[] = {"ecommerce", "set", "free", "tryon", "poster"};

bool is_text(const core::SqliteStatement& s, int c) { return s.column_type(c) == core::SqliteType::Text; }
bool is_opt_text(const core::SqliteStatement& s, int c) {
  return is_text(s, c) || s.column_type(c) == core::SqliteType::Null;
}
bool is_int(const core::SqliteStatement& s, int c) { return s.column_type(c) == core::SqliteType::Integer; }

// Unreadable JSON turns into an empty object, so callers have no parse error to handle. The result
// can still be an array or a plain value, which is why they test is_object before looking up keys.
Json parse_vars(const std::string& text) {
  auto v = core::parse_json(text);
  return v ? std::move(*v) : Json::object();
}

// Takes a byte count from a set file as a signed number. The unsigned test comes first because
// is_number_integer is true for unsigned values too; a count above INT64_MAX becomes 0 instead of
// wrapping to a negative. Fractions, strings and null also give 0: 2048 stays 2048, 2048.5 gives
// 0.
std::int64_t json_bytes(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// `sql` prepared with `key` bound as ?1; "{what}失败：{}" when the prepare fails.
Result<core::SqliteStatement> prepared(SqliteDb& db, std::string_view sql, std::string_view key,
                                       std::string_view what) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("{}失败：{}", what, stmt.error().text()));
  (void)stmt->bind_text(1, key);
  return std::move(*stmt);
}

// Steps to the next row: false after the last, "{what}失败：{}" when the step fails.
Result<bool> next_row(core::SqliteStatement& stmt, std::string_view what) {
  auto row = stmt.step();
  if (!row) return std::unexpected(fmt::format("{}失败：{}", what, row.error().text()));
  return *row;
}

// A statement already stepped once. Its columns may be read only when found is true, and they are
// read from stmt itself, so the struct has to outlive those reads.
struct FirstRow {
  core::SqliteStatement stmt;
  bool found;
};

// For lookups that need at most one row: prepares, steps once and hands the statement over still
// standing on that row. No match is not an error here; the caller looks at found and decides.
Result<FirstRow> first_row(SqliteDb& db, std::string_view sql, std::string_view key, std::string_view what) {
  OSTREL_TRY(stmt, prepared(db, sql, key, what));
  OSTREL_TRY(found, next_row(*stmt, what));
  return FirstRow{std::move(*stmt), *found};
}

// Selects the jobs of one scope, bound as ?1. A job matches by its kind column; an ecommerce row
// also matches by the kind in its vars or, when vars has none, by a personAssetId for tryon and by
// a setTemplateId or a non-empty scenes list for set. The closing NOT takes rows that belong to
// set, tryon or free out of the ecommerce scope. Example: an ecommerce row whose vars say set is
// listed under set and not under ecommerce; one with empty vars stays under ecommerce.
constexpr const char* kScopeFilter =
    "( j.kind = ?1 OR (j.kind = 'ecommerce' AND json_extract(j.vars_json, '$.kind') = ?1) OR (j.kind = 'ecommerce' AND "
    "json_extract(j.vars_json, '$.kind') IS NULL AND ?1 = 'tryon' AND json_extract(j.vars_json, '$.personAssetId') IS NOT "
    "NULL) OR (j.kind = 'ecommerce' AND json_extract(j.vars_json, '$.kind') IS NULL AND ?1 = 'set' AND "
    "(json_extract(j.vars_json, '$.setTemplateId') IS NOT NULL OR COALESCE(json_array_length(j.vars_json, '$.scenes'), 0) "
    "> 0)) ) AND NOT ( ?1 = 'ecommerce' AND j.kind = 'ecommerce' AND ( COALESCE(json_extract(j.vars_json, '$.kind'), '') "
    "IN ('set','tryon','free') OR (json_extract(j.vars_json, '$.kind') IS NULL AND ( json_extract(j.vars_json, "
    "'$.personAssetId') IS NOT NULL OR json_extract(j.vars_json, '$.setTemplateId') IS NOT NULL OR "
    "COALESCE(json_array_length(j.vars_json, '$.scenes'), 0) > 0)) ) )";

}  // namespace

bool parse_design_job_kind(std::string_view word) {
  for (auto k : kKinds) {
    if (word == k) return true;
  }
  return false;
}

// Lets the vars refine the kind column. A recognised kind in vars wins; then a string
// personAssetId means tryon, then a non-empty scenes array or any setTemplateId means set;
// otherwise the column stands. The order matters: vars with both personAssetId and scenes give
// tryon. An unknown word in vars is passed over, so a column of ecommerce with an unknown kind and
// one scene gives set.
std::string effective_design_kind(std::string_view kind_column, const Json& vars) {
  if (!vars.is_object()) return std::string(kind_column);
  if (auto it = vars.find("kind");
      it != vars.end() && it->is_string() && parse_design_job_kind(it->get<std::string>())) {
    return it->get<std::string>();
  }
  if (auto it = vars.find("personAssetId"); it != vars.end() && it->is_string()) return "tryon";
  if (auto it = vars.find("scenes"); it != vars.end() && it->is_array() && !it->empty()) return "set";
  if (vars.contains("setTemplateId")) return "set";
  return std::string(kind_column);
}

// The item ids that read_set_file_summary must not count as kept. No exclusions gives an empty
// result, and an id that is not text fails the load instead of being dropped.
Result<std::set<std::string>> load_excluded_item_ids(SqliteDb& db, std::string_view set_id) {
  auto stmt = db.prepare("SELECT item_id FROM design_set_excluded WHERE set_id = ?1");
  if (!stmt) return std::unexpected(fmt::format("查套图排除项失败：{}", stmt.error().text()));
  if (auto b = stmt->bind_text(1, set_id); !b)
    return std::unexpected(fmt::format("查套图排除项失败：{}", b.error().text()));
  std::set<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读套图排除项失败：{}", row.error().text()));
    if (!*row) break;
    if (!is_text(*stmt, 0)) return std::unexpected(std::string("读套图排除项失败：item_id 不是文本"));
    out.insert(stmt->column_text(0));
  }
  return out;
}

// Reads a set's JSON file and counts the pictures still kept. nullopt means the file cannot be
// used as a set: unreadable, not UTF-8, not an object, or without an items array. A poster whose
// picture is missing or not described gives a summary with nothing added instead. Both callers
// carry on after nullopt as if nothing were kept.
std::optional<SetFileSummary> read_set_file_summary(const fs::path& root, const fs::path& set_file,
                                                    const std::set<std::string>& excluded) {
  auto bytes = core::read_file(set_file);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  auto doc = core::parse_json(*bytes);
  if (!doc || !set_file.has_parent_path()) return std::nullopt;
  const fs::path folder = set_file.parent_path();
  if (!doc->is_object()) return std::nullopt;
  SetFileSummary summary;
  // A poster's set holds its one picture as `file`, not as a list of items.
  if (auto kind = doc->find("kind"); kind != doc->end() && *kind == "poster") {
    auto file = doc->find("file");
    if (file == doc->end() || !file->is_object()) return summary;
    auto name = file->find("name");
    if (name == file->end() || !name->is_string()) return summary;
    // The name is resolved by set_item_file against the set's folder; a name it rejects, or a file
    // no longer on disk, returns the summary without a kept picture.
    auto path = set_item_file(root, folder, name->get<std::string>());
    std::error_code ec;
    if (!path || !fs::is_regular_file(*path, ec)) return summary;
    summary.kept_count = 1;
    if (auto b = file->find("bytes"); b != file->end()) summary.kept_bytes = json_bytes(*b);
    summary.first_kept_path = core::utf8_lossy(path->string());
    return summary;
  }
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_array()) return std::nullopt;
  // Entries that are not objects, lack a text itemId or file, or name a path that set_item_file
  // rejects are skipped one by one, so a bad entry does not lose the rest.
  for (const Json& e : *items) {
    if (!e.is_object()) continue;
    auto id = e.find("itemId");
    auto file = e.find("file");
    if (id == e.end() || !id->is_string() || file == e.end() || !file->is_string()) continue;
    auto path = set_item_file(root, folder, file->get<std::string>());
    if (!path) continue;
    std::string text = core::utf8_lossy(path->string());
    // Recorded before the kept tests, so the detail can give a path even for an item that is
    // excluded, not filed or missing on disk. If an itemId appears twice, the later path replaces
    // the earlier one.
    summary.files_by_item[id->get<std::string>()] = text;
    auto state = e.find("state");
    bool filed = state != e.end() && state->is_string() && (*state == "imported" || *state == "skipped");
    std::error_code ec;
    // Kept means filed, not excluded and still a regular file. Of four filed entries with one
    // excluded and another deleted from disk, kept_count becomes 2. The error_code form makes a
    // failed check read as not there instead of throwing.
    if (!filed || excluded.contains(id->get<std::string>()) || !fs::is_regular_file(*path, ec)) continue;
    ++summary.kept_count;
    if (auto b = e.find("bytes"); b != e.end()) summary.kept_bytes += json_bytes(*b);
    if (!summary.first_kept_path) summary.first_kept_path = text;
  }
  return summary;
}

namespace {

// One result row of the recent query. It is filled by position, so the field order must follow the
// SELECT list; the set fields are null for a job without a set.
struct RecentRow {
  std::string id, kind;
  std::optional<std::string> product_name;
  std::string status;
  std::int64_t total, ok, fail;
  std::string created_at;
  std::optional<std::string> started_at, ended_at;
  std::string vars_json;
  std::optional<std::string> set_id, folder_rel, set_json_rel, first_pending;
  std::optional<std::int64_t> sum_ms;
};
// A listed job: its row and what was worked out from its vars and set file.
struct RecentOutput {
  // A reference, so the record must be turned into JSON while the rows vector is alive and
  // unchanged.
  const RecentRow& row;
  std::string kind;
  std::optional<std::int64_t> elapsed_ms;
  std::uint64_t kept_count;
  std::optional<std::string> thumb_path;
};
constexpr core::JsonRecord kRecentOutputJson{
    core::Field{"jobId", [](const RecentOutput& o) { return o.row.id; }},
    core::Field{"kind", &RecentOutput::kind},
    core::Field{"productName", [](const RecentOutput& o) { return o.row.product_name; }},
    core::Field{"status", [](const RecentOutput& o) { return o.row.status; }},
    core::Field{"createdAt", [](const RecentOutput& o) { return o.row.created_at; }},
    core::Field{"endedAt", [](const RecentOutput& o) { return o.row.ended_at; }},
    core::Field{"elapsedMs", &RecentOutput::elapsed_ms},
    core::Field{"total", [](const RecentOutput& o) { return o.row.total; }},
    core::Field{"okCount", [](const RecentOutput& o) { return o.row.ok; }},
    core::Field{"failCount", [](const RecentOutput& o) { return o.row.fail; }},
    core::Field{"keptCount", &RecentOutput::kept_count},
    core::Field{"hasSet", [](const RecentOutput& o) { return o.row.set_id.has_value(); }},
    core::Field{"setId", [](const RecentOutput& o) { return o.row.set_id; }},
    core::Field{"folderRel", [](const RecentOutput& o) { return o.row.folder_rel; }},
    core::Field{"setJsonRel", [](const RecentOutput& o) { return o.row.set_json_rel; }},
    core::Field{"thumbPath", &RecentOutput::thumb_path},
};

struct OutputItem {
  std::string id, template_id, template_name;
  std::int64_t shot_index;
  std::string size, status;
  std::int64_t attempts;
  std::string prompt;
  std::optional<std::string> pending_path, asset_id, abs_path, error_code, error_message;
  std::optional<std::int64_t> ms;
};
constexpr core::JsonRecord kOutputItemJson{
    core::Field{"id", &OutputItem::id},
    core::Field{"templateId", &OutputItem::template_id},
    core::Field{"templateName", &OutputItem::template_name},
    core::Field{"shotIndex", &OutputItem::shot_index},
    core::Field{"size", &OutputItem::size},
    core::Field{"status", &OutputItem::status},
    core::Field{"attempts", &OutputItem::attempts},
    core::Field{"prompt", &OutputItem::prompt},
    core::Field{"pendingPath", &OutputItem::pending_path},
    core::Field{"assetId", &OutputItem::asset_id},
    core::Field{"absPath", &OutputItem::abs_path},
    core::Field{"errorCode", &OutputItem::error_code},
    core::Field{"errorMessage", &OutputItem::error_message},
    core::Field{"ms", &OutputItem::ms},
};

// What the detail reply is written from. vars, summary and set refer to locals of
// load_design_output_detail, which builds the JSON before it returns.
struct OutputDetail {
  std::string job_id, kind, category;
  std::optional<std::string> cloned_from, product_name, product_asset_id, product_asset_path;
  const Json& vars;
  std::string model_name, status;
  std::int64_t total, ok_count, fail_count;
  std::optional<std::string> error;
  std::string created_at;
  std::optional<std::string> started_at, ended_at;
  std::optional<std::int64_t> elapsed_ms;
  const SetFileSummary& summary;
  const std::optional<DesignSet>& set;
  std::optional<std::string> folder_abs;
  std::vector<std::string> template_ids;
  OrderedJson items;
};
// A set's member, or null when the job has no set.
template <auto Member>
constexpr auto kSetMember =
    [](const OutputDetail& d) { return d.set ? std::optional<std::string>((*d.set).*Member) : std::nullopt; };
constexpr core::JsonRecord kOutputDetailJson{
    core::Field{"jobId", &OutputDetail::job_id},
    core::Field{"kind", &OutputDetail::kind},
    core::Field{"category", &OutputDetail::category},
    core::Field{"clonedFrom", &OutputDetail::cloned_from},
    core::Field{"productName", &OutputDetail::product_name},
    core::Field{"productAssetId", &OutputDetail::product_asset_id},
    core::Field{"productAssetPath", &OutputDetail::product_asset_path},
    core::Field{"vars",
                [](const OutputDetail& d) {
                  // Going through text turns the sorted Json into an OrderedJson. The replace
                  // handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would
                  // throw on it.
                  return OrderedJson::parse(d.vars.dump(-1, ' ', false, Json::error_handler_t::replace));
                }},
    core::Field{"modelName", &OutputDetail::model_name},
    core::Field{"status", &OutputDetail::status},
    core::Field{"total", &OutputDetail::total},
    core::Field{"okCount", &OutputDetail::ok_count},
    core::Field{"failCount", &OutputDetail::fail_count},
    core::Field{"error", &OutputDetail::error},
    core::Field{"createdAt", &OutputDetail::created_at},
    core::Field{"startedAt", &OutputDetail::started_at},
    core::Field{"endedAt", &OutputDetail::ended_at},
    core::Field{"elapsedMs", &OutputDetail::elapsed_ms},
    core::Field{"keptCount", [](const OutputDetail& d) { return d.summary.kept_count; }},
    core::Field{"keptBytes", [](const OutputDetail& d) { return d.summary.kept_bytes; }},
    core::Field{"hasSet", [](const OutputDetail& d) { return d.set.has_value(); }},
    core::Field{"setId", kSetMember<&DesignSet::id>},
    core::Field{"folderRel", kSetMember<&DesignSet::folder_rel>},
    core::Field{"setJsonRel", kSetMember<&DesignSet::set_json_rel>},
    core::Field{"folderAbs", &OutputDetail::folder_abs},
    core::Field{"templateIds", &OutputDetail::template_ids},
    core::Field{"items", &OutputDetail::items},
};

// The answer of check_clone_state. The ready field of the JSON is derived from block_code being
// empty, so block_code and block_text must be set together.
struct CloneState {
  std::string_view job_id;
  std::optional<std::string> block_code, block_text;
  std::vector<std::string> template_ids;
  OrderedJson template_names;
  std::int64_t total;
  std::optional<std::string> product_asset_path;
};
constexpr core::JsonRecord kCloneStateJson{
    core::Field{"jobId", &CloneState::job_id},
    core::Field{"ready", [](const CloneState& c) { return !c.block_code.has_value(); }},
    core::Field{"blockCode", &CloneState::block_code},
    core::Field{"blockText", &CloneState::block_text},
    core::Field{"templateIds", &CloneState::template_ids},
    core::Field{"templateNames", &CloneState::template_names},
    core::Field{"total", &CloneState::total},
    core::Field{"productAssetPath", &CloneState::product_asset_path},
};

}  // namespace

// Lists the recent jobs of one scope, newest first. One query fetches the rows, then each job with
// a set has its exclusions and set file read for the kept count and thumbnail. An unknown scope
// returns an empty list before the database is opened, not an error.
Result<OrderedJson> load_recent_design_outputs(const fs::path& root, std::string_view scope_in, std::uint32_t limit) {
  const std::string scope(core::trim(scope_in));
  if (!parse_design_job_kind(scope)) return OrderedJson::array();
  // Keeps the row limit within 1 to 200: 0 becomes 1, 50 stays 50, 1000 becomes 200.
  const std::int64_t clamped = limit == 0 ? 1 : std::min<std::uint32_t>(limit, 200);

  OSTREL_TRY(db, open_read_db(root));
  // The LEFT JOIN keeps jobs that have no set, with the three set columns null. The subqueries
  // give the pending path of the first ok item by shot_index and the total of the item times; SUM
  // is null when no item has a time.
  auto stmt = db->prepare(fmt::format(
      "SELECT j.id, j.kind, j.product_name, j.status, j.total, j.ok_count, j.fail_count, j.created_at, j.started_at, "
      "j.ended_at, j.vars_json, s.id, s.folder_rel, s.set_json_rel, (SELECT i.pending_path FROM design_job_items i "
      "WHERE i.job_id = j.id AND i.status = 'ok' ORDER BY i.shot_index ASC, i.id ASC LIMIT 1) AS first_pending, "
      "(SELECT SUM(i.ms) FROM design_job_items i WHERE i.job_id = j.id) AS sum_ms FROM design_jobs j LEFT JOIN "
      "design_sets s ON s.job_id = j.id WHERE {} ORDER BY j.created_at DESC, j.rowid DESC, s.rowid ASC LIMIT ?2",
      kScopeFilter));
  if (!stmt) return std::unexpected(fmt::format("查设计成品失败：{}", stmt.error().text()));
  if (auto b = stmt->bind_text(1, scope); !b)
    return std::unexpected(fmt::format("查设计成品失败：{}", b.error().text()));
  if (auto b = stmt->bind_int64(2, clamped); !b)
    return std::unexpected(fmt::format("查设计成品失败：{}", b.error().text()));

  std::vector<RecentRow> rows;
  while (true) {
    auto step = stmt->step();
    if (!step) return std::unexpected(fmt::format("读设计成品失败：{}", step.error().text()));
    if (!*step) break;
    const auto& s = *stmt;
    bool typed = is_text(s, 0) && is_text(s, 1) && is_opt_text(s, 2) && is_text(s, 3) && is_int(s, 4) && is_int(s, 5) &&
                 is_int(s, 6) && is_text(s, 7) && is_opt_text(s, 8) && is_opt_text(s, 9) && is_text(s, 10);
    for (int c = 11; c <= 14; ++c) typed = typed && is_opt_text(s, c);
    typed = typed && (is_int(s, 15) || s.column_type(15) == core::SqliteType::Null);
    if (!typed) return std::unexpected(std::string("读设计成品失败：列类型不对"));
    rows.push_back(RecentRow{s.column_text(0), s.column_text(1), s.column_opt_text(2), s.column_text(3),
                             s.column_int64(4), s.column_int64(5), s.column_int64(6), s.column_text(7),
                             s.column_opt_text(8), s.column_opt_text(9), s.column_text(10), s.column_opt_text(11),
                             s.column_opt_text(12), s.column_opt_text(13), s.column_opt_text(14),
                             s.column_opt_int64(15)});
  }

  OrderedJson out = OrderedJson::array();
  for (const RecentRow& r : rows) {
    Json vars = parse_vars(r.vars_json);
    // Starts from an ok item's pending path and is replaced by the first kept file if the set has
    // one; with neither it stays null.
    std::optional<std::string> thumb = r.first_pending;
    std::uint64_t kept = 0;
    if (r.set_id && r.set_json_rel) {
      OSTREL_TRY(excluded, load_excluded_item_ids(*db, *r.set_id));
      OSTREL_TRY(file, set_file_path(root, *r.set_json_rel));
      // A set file that cannot be used leaves kept at 0 and the thumbnail as it was, while a
      // failed exclusion query or a path that set_file_path rejects ends the whole call.
      if (auto summary = read_set_file_summary(root, *file, *excluded)) {
        kept = summary->kept_count;
        if (summary->first_kept_path) thumb = summary->first_kept_path;
      }
    }
    auto elapsed = elapsed_ms_between(r.started_at, r.ended_at);
    // Falls back on the summed item times when the two timestamps give no duration; a sum that is
    // null or 0 leaves elapsed empty. Items that ran side by side are added up, so two of 4000 ms
    // give 8000.
    if (!elapsed && r.sum_ms && *r.sum_ms > 0) elapsed = r.sum_ms;
    out.push_back(kRecentOutputJson.of(RecentOutput{r, effective_design_kind(r.kind, vars), elapsed, kept, thumb}));
  }
  return out;
}

// Collects the job row, product image, set and items into one reply. The set file is read before
// the items because each item looks up its path in summary.files_by_item.
Result<OrderedJson> load_design_output_detail(const fs::path& root, std::string_view job_id) {
  OSTREL_TRY(db, open_read_db(root));

  OSTREL_TRY(job, first_row(*db,
                            "SELECT id, kind, category, cloned_from, product_asset_id, product_name, vars_json, "
                            "status, total, ok_count, fail_count, error, created_at, started_at, ended_at FROM "
                            "design_jobs WHERE id = ?1",
                            job_id, "读设计任务"));
  if (!job->found) return std::unexpected(fmt::format("任务「{}」不存在", job_id));
  // j refers into job, whose statement stays on its row to the end; more columns are read from it
  // when detail is built.
  const auto& j = job->stmt;
  bool typed = is_text(j, 0) && is_text(j, 1) && is_text(j, 2) && is_text(j, 6) && is_text(j, 7) && is_int(j, 8) &&
               is_int(j, 9) && is_int(j, 10) && is_text(j, 12);
  for (int c : {3, 4, 5, 11, 13, 14}) typed = typed && is_opt_text(j, c);
  if (!typed) return std::unexpected(std::string("读设计任务失败：列类型不对"));
  const Json vars = parse_vars(j.column_text(6));
  const auto product_asset_id = j.column_opt_text(4);
  const auto started_at = j.column_opt_text(13), ended_at = j.column_opt_text(14);

  std::optional<std::string> product_path;
  if (product_asset_id) {
    // There is no filter on deleted_at, so the path of a product image marked deleted is still
    // shown.
    OSTREL_TRY(asset, first_row(*db, "SELECT abs_path FROM assets WHERE id = ?1", *product_asset_id, "读商品图"));
    if (asset->found) product_path = asset->stmt.column_text(0);
  }

  std::optional<DesignSet> set;
  std::optional<std::string> folder_abs;
  SetFileSummary summary;
  {
    OSTREL_TRY(row, first_row(*db,
                              "SELECT id, folder_rel, set_json_rel FROM design_sets WHERE job_id = ?1 ORDER BY "
                              "rowid LIMIT 1",
                              job_id, "读套图目录"));
    const auto& s = row->stmt;
    if (row->found) set = DesignSet{s.column_text(0), std::string(job_id), s.column_text(1), s.column_text(2), ""};
  }
  if (set) {
    OSTREL_TRY(file, set_file_path(root, set->set_json_rel));
    if (file->has_parent_path()) folder_abs = core::utf8_lossy(file->parent_path().string());
    OSTREL_TRY(excluded, load_excluded_item_ids(*db, set->id));
    if (auto s = read_set_file_summary(root, *file, *excluded)) summary = std::move(*s);
  }

  constexpr std::string_view kItems = "读设计任务项";
  OSTREL_TRY(items, prepared(*db,
                             "SELECT id, template_id, shot_index, prompt, size, status, attempts, pending_path, "
                             "asset_id, error_code, error_message, ms FROM design_job_items WHERE job_id = ?1 ORDER BY "
                             "rowid",
                             job_id, kItems));
  std::vector<std::string> template_ids;
  // Caches display names, so template_display_name runs once for each distinct template however
  // many shots share it.
  std::map<std::string, std::string> names;
  std::int64_t ms_sum = 0;
  OrderedJson list = OrderedJson::array();
  while (true) {
    OSTREL_TRY(row, next_row(*items, kItems));
    if (!*row) break;
    const auto& s = *items;
    bool ok = is_text(s, 0) && is_text(s, 1) && is_int(s, 2) && is_text(s, 3) && is_text(s, 4) && is_text(s, 5) &&
              is_int(s, 6) && (is_int(s, 11) || s.column_type(11) == core::SqliteType::Null);
    for (int c = 7; c <= 10; ++c) ok = ok && is_opt_text(s, c);
    if (!ok) return std::unexpected(std::string("读设计任务项失败：列类型不对"));
    std::string id = s.column_text(0), tpl = s.column_text(1);
    // The linear search keeps the ids unique in first-seen order, which a std::set would lose: b,
    // a, b gives b, a.
    if (std::find(template_ids.begin(), template_ids.end(), tpl) == template_ids.end()) template_ids.push_back(tpl);
    auto name = names.find(tpl);
    if (name == names.end()) name = names.emplace(tpl, template_display_name(root, tpl)).first;
    auto ms = s.column_opt_int64(11);
    if (ms) ms_sum += *ms;
    // Has to come before the OutputItem below, which moves id away. name->second is the map's own
    // copy, so moving tpl does not affect it.
    auto abs = summary.files_by_item.find(id);
    OutputItem item{std::move(id),
                    std::move(tpl),
                    name->second,
                    s.column_int64(2),
                    s.column_text(4),
                    s.column_text(5),
                    s.column_int64(6),
                    s.column_text(3),
                    s.column_opt_text(7),
                    s.column_opt_text(8),
                    abs == summary.files_by_item.end() ? std::nullopt : std::optional<std::string>(abs->second),
                    s.column_opt_text(9),
                    s.column_opt_text(10),
                    ms};
    list.push_back(kOutputItemJson.of(item));
  }
  auto elapsed = elapsed_ms_between(started_at, ended_at);
  // The same fallback as in the recent list, here from the items already read; a sum of 0 leaves
  // elapsed empty.
  if (!elapsed && ms_sum >= 1) elapsed = ms_sum;

  // The const operator[] must not be given a missing key, so contains is tested first. A model
  // that is absent or not text shows as kDefaultImageModel.
  const Json* model = vars.is_object() && vars.contains("model") ? &vars["model"] : nullptr;
  // Filled by position, so the order has to follow the OutputDetail fields and not the SELECT
  // list: product_name from column 5 goes ahead of product_asset_id from column 4.
  const OutputDetail detail{j.column_text(0),
                            effective_design_kind(j.column_text(1), vars),
                            j.column_text(2),
                            j.column_opt_text(3),
                            j.column_opt_text(5),
                            product_asset_id,
                            product_path,
                            vars,
                            model && model->is_string() ? model->get<std::string>() : std::string(kDefaultImageModel),
                            j.column_text(7),
                            j.column_int64(8),
                            j.column_int64(9),
                            j.column_int64(10),
                            j.column_opt_text(11),
                            j.column_text(12),
                            started_at,
                            ended_at,
                            elapsed,
                            summary,
                            set,
                            folder_abs,
                            std::move(template_ids),
                            std::move(list)};
  return kOutputDetailJson.of(detail);
}

// Says whether a stored job can be made again, without changing anything. A blocked job is still a
// successful reply, with blockCode and blockText filled; an unknown job or a failed read is an
// error.
Result<OrderedJson> check_clone_state(const fs::path& root, std::string_view job_id) {
  OSTREL_TRY(db, open_read_db(root));
  OSTREL_TRY(job,
             first_row(*db, "SELECT product_asset_id, vars_json FROM design_jobs WHERE id = ?1", job_id, "读源批次"));
  if (!job->found) return std::unexpected(fmt::format("任务「{}」不存在", job_id));
  const auto product_asset_id = job->stmt.column_opt_text(0);
  const Json vars = parse_vars(job->stmt.column_text(1));

  // A job that names no product image counts as present, so it is not blocked for lacking one.
  bool present = true;
  std::optional<std::string> recorded;
  if (product_asset_id) {
    OSTREL_TRY(asset,
               first_row(*db, "SELECT abs_path, deleted_at FROM assets WHERE id = ?1", *product_asset_id, "读商品图"));
    if (asset->found) {
      recorded = asset->stmt.column_text(0);
      std::error_code ec;
      // Both must hold: a row marked deleted blocks the clone even if its file is still on disk,
      // and a live row blocks it if the file is gone.
      present = asset->stmt.column_is_null(1) && fs::is_regular_file(*recorded, ec);
    } else {
      present = false;
      // With the row gone the job stays blocked; productAbsPath from vars only supplies a path for
      // the message and the reply.
      if (vars.is_object() && vars.contains("productAbsPath") && vars["productAbsPath"].is_string() &&
          !core::trim(vars["productAbsPath"].get_ref<const std::string&>()).empty()) {
        recorded = vars["productAbsPath"].get<std::string>();
      }
    }
  }

  constexpr std::string_view kItems = "读源批次条目";
  OSTREL_TRY(items, prepared(*db,
                             "SELECT template_id, shot_index, prompt, size FROM design_job_items WHERE job_id = ?1 "
                             "ORDER BY rowid",
                             job_id, kItems));
  std::vector<std::string> template_ids;
  std::int64_t total = 0;
  bool blank_prompt = false;
  while (true) {
    OSTREL_TRY(row, next_row(*items, kItems));
    if (!*row) break;
    if (!is_text(*items, 0) || !is_int(*items, 1) || !is_text(*items, 2) || !is_text(*items, 3)) {
      return std::unexpected(std::string("读源批次条目失败：列类型不对"));
    }
    ++total;
    std::string tpl = items->column_text(0);
    if (std::find(template_ids.begin(), template_ids.end(), tpl) == template_ids.end()) template_ids.push_back(tpl);
    // A prompt of only spaces counts as blank, and one such item among ten blocks the whole job.
    if (core::trim(items->column_text(2)).empty()) blank_prompt = true;
  }

  const Json* kind = vars.is_object() && vars.contains("kind") ? &vars["kind"] : nullptr;
  // Needs a recognised kind stored in vars itself; the fallbacks of effective_design_kind are not
  // used here.
  const bool kind_ok = kind && kind->is_string() && parse_design_job_kind(kind->get<std::string>());
  std::optional<std::string> code, text;
  // Only the first matching reason is reported. A missing product image hides an empty job, and an
  // empty job hides missing parameters: no items and no kind gives source_empty.
  if (!present) {
    code = "source_asset_missing";
    std::string_view shown = recorded ? core::trim(*recorded) : std::string_view();
    text = shown.empty() ? std::string("原来的商品图已经不在了（路径没记下来），换个商品图再试")
                         : fmt::format("原来的商品图已经不在了（{}），换个商品图再试", shown);
  } else if (total == 0) {
    code = "source_empty";
    text = "这一批没有可复制的镜头";
  } else if (blank_prompt || !kind_ok) {
    code = "clone_params_missing";
    text = "这条批次的参数没存全，无法原样复刻";
  }
  // Built before the return moves template_ids away; it holds one name for each id, in the same
  // order.
  OrderedJson names = OrderedJson::array();
  for (const auto& id : template_ids) names.push_back(template_display_name(root, id));
  return kCloneStateJson.of(CloneState{job_id, std::move(code), std::move(text), std::move(template_ids),
                                       std::move(names), total, std::move(recorded)});
}

}  // namespace ostrel::design
