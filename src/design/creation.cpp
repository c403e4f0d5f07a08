// Free-prompt and try-on jobs: every input checked before anything is written, the job
// and its items in one transaction. Reference images are stored as asset ids; the paths
// beside them are only for the page and the output views, never what the engine sends.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"
#include "design/job_rows.h"

namespace ostrel::design {

namespace {

// Makes an absent value and a blank one the same empty string, so callers need only one test
// before applying a default.
std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(core::trim(*v)) : std::string(); }

// Loads the model list on each call and needs an exact, case-sensitive match.
bool model_is_listed(std::string_view model) {
  auto models = imagegen::load_image_models();
  return std::any_of(models.begin(), models.end(), [&](const imagegen::ImageModel& m) { return m.model == model; });
}

// The variables a try-on template gets: its declared names filled with their defaults,
// then every blank entry dropped.
StringMap tryon_template_vars(const Template& t, const StringMap& base, const std::string& product_name) {
  StringMap vars = base;
  for (const auto& name : t.vars) {
    // The lookup inserts an empty entry for a declared name the caller did not send, so a missing
    // and a blank value both go on to the defaults. A value the user filled in is kept.
    std::string& value = vars[name];
    if (!core::trim(value).empty()) continue;
    if (name == "scene") {
      value = "城市街道，行人稀疏";
    } else if (name == "framing") {
      value = "全身";
    } else if (name == "person_ratio") {
      value = "70";
    } else if (name == "product_name") {
      value = product_name;
    }
  }
  // Names without a default are still blank here. Removing them matters because compile_template
  // checks every key it gets, even blank ones: a declared selling_points left in the map would be
  // reported as var_unknown.
  std::erase_if(vars, [](const auto& e) { return core::trim(e.second).empty(); });
  return vars;
}

// What a free job's vars record: the request as checked, and the reference image if any.
struct FreeVars {
  // Holds references only, so it is meant to live just for the call that turns it into JSON, while
  // the checked values are still in scope.
  const std::string& prompt;
  const std::string& aspect;
  const std::string& size;
  const std::string& model;
  const std::string& folder;
  const std::optional<std::string>& reference_asset_id;
  const std::optional<std::string>& ref_abs_path;
};
constexpr core::JsonRecord kFreeVarsJson{
    core::Field{"kind", [](const FreeVars&) { return "free"; }},
    core::Field{"prompt", [](const FreeVars& v) { return v.prompt; }},
    core::Field{"aspect", [](const FreeVars& v) { return v.aspect; }},
    core::Field{"size", [](const FreeVars& v) { return v.size; }},
    core::Field{"model", [](const FreeVars& v) { return v.model; }},
    core::Field{"folder", [](const FreeVars& v) { return v.folder; }},
    core::Field{"referenceAssetId", [](const FreeVars& v) { return v.reference_asset_id; }},
    core::Field{"refAbsPath", [](const FreeVars& v) { return v.ref_abs_path; }},
    core::Field{"scenes", [](const FreeVars&) { return Json::array(); }},
    core::Field{"templateIds", [](const FreeVars&) { return Json::array(); }},
};

// What a try-on job's vars record: the two images it sends, where the person came from,
// and the template values it compiled with.
struct TryonVars {
  // This is the aspect the user asked for and stays empty if none was given; the items then carry
  // the sizes of their own shots.
  const std::optional<std::string>& aspect;
  const std::optional<std::string>& character_id;
  const std::string& model;
  const RoleImage& person;
  const RoleImage& product;
  const std::vector<std::string>& template_ids;
  const StringMap& vars;
};
constexpr core::JsonRecord kTryonVarsJson{
    core::Field{"aspect", [](const TryonVars& v) { return v.aspect; }},
    core::Field{"characterId", [](const TryonVars& v) { return v.character_id; }},
    core::Field{"kind", [](const TryonVars&) { return "tryon"; }},
    core::Field{"model", [](const TryonVars& v) { return v.model; }},
    core::Field{"personAbsPath", [](const TryonVars& v) { return v.person.abs_path; }},
    core::Field{"personAssetId", [](const TryonVars& v) { return v.person.asset_id; }},
    core::Field{"personName", [](const TryonVars& v) { return v.person.name; }},
    core::Field{"personSha256", [](const TryonVars& v) { return v.person.sha256; }},
    core::Field{"productAbsPath", [](const TryonVars& v) { return v.product.abs_path; }},
    core::Field{"productAssetId", [](const TryonVars& v) { return v.product.asset_id; }},
    core::Field{"productSha256", [](const TryonVars& v) { return v.product.sha256; }},
    core::Field{"scenes", [](const TryonVars&) { return Json::array(); }},
    core::Field{"templateIds", [](const TryonVars& v) { return v.template_ids; }},
    core::Field{"vars",
                [](const TryonVars& v) {
                  Json out = Json::object();
                  for (const auto& [k, value] : v.vars) out[k] = value;
                  return out;
                }},
};

}  // namespace

// Writes the job row, then its items, and commits only after the last one, so any failure returns
// before the commit. The job id is made first because every item row refers to it. Callers must
// have finished their checks: nothing in the rows is validated here.
Result<DesignJob> write_job(SqliteDb& db, const JobRow& row, const std::vector<JobItemRow>& items) {
  std::string job_id = work::new_work_id("dj");
  std::string created_at = work::now_iso8601();
  {
    auto tx = core::SqliteTransaction::begin(db);
    if (!tx) return std::unexpected(fmt::format("开事务失败：{}", tx.error().text()));
    // total is taken from the number of items, so it matches the rows inserted below. The status
    // and the two counters are fixed in the statement: a new job starts queued with nothing done.
    auto job = db.prepare(
        "INSERT INTO design_jobs (id, project_id, category, kind, product_asset_id, product_name, vars_json, status, "
        "total, ok_count, fail_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8, 0, 0, ?9)");
    if (!job) return std::unexpected(fmt::format("写 design_jobs 失败：{}", job.error().text()));
    (void)job->bind_text(1, job_id);
    (void)job->bind_opt_text(2, row.project_id);
    (void)job->bind_text(3, row.category);
    (void)job->bind_text(4, row.kind);
    (void)job->bind_opt_text(5, row.product_asset_id);
    (void)job->bind_opt_text(6, row.product_name);
    (void)job->bind_text(7, row.vars_json);
    (void)job->bind_int64(8, static_cast<std::int64_t>(items.size()));
    (void)job->bind_text(9, created_at);
    if (auto r = job->run(); !r) return std::unexpected(fmt::format("写 design_jobs 失败：{}", r.error().text()));
    auto item = db.prepare(
        "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, attempts) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, 'queued', 0)");
    if (!item) return std::unexpected(fmt::format("写 design_job_items 失败：{}", item.error().text()));
    for (const auto& planned : items) {
      // The one prepared statement serves all items. SQLite refuses new bindings on a statement
      // that has been stepped and not reset, so the reset must come before the binds.
      item->reset();
      (void)item->bind_text(1, work::new_work_id("di"));
      (void)item->bind_text(2, job_id);
      (void)item->bind_text(3, planned.template_id);
      (void)item->bind_int64(4, planned.shot_index);
      (void)item->bind_text(5, planned.prompt);
      (void)item->bind_text(6, planned.size);
      if (auto r = item->run(); !r)
        return std::unexpected(fmt::format("写 design_job_items 失败：{}", r.error().text()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("提交任务失败：{}", r.error().text()));
  }
  // Read back after the commit, once the block has ended the transaction and both statements, so
  // the caller gets the job as stored.
  return load_design_job(db, job_id);
}

// Checks what needs no database first, then opens it for the reference image, and writes only
// through write_job at the very end. A refused request therefore leaves no rows behind.
Result<DesignJob> create_free_job(const fs::path& root, const CreateFreeInput& in) {
  std::string prompt(core::trim(in.prompt));
  // Counted on the trimmed prompt, so surrounding blanks neither help reach the minimum nor use up
  // the maximum.
  std::size_t chars = core::char_count(prompt);
  if (chars < 2) return std::unexpected(std::string("写点什么再生成（至少 2 个字）"));
  if (chars > imagegen::kMaxPromptChars) {
    return std::unexpected(fmt::format("提示词最多 {} 字，现在 {} 字", imagegen::kMaxPromptChars, chars));
  }
  // A free prompt is copied into its items without passing through compile_prompt, so a
  // placeholder would reach the engine unfilled.
  if (prompt.find("{{") != std::string::npos || prompt.find("}}") != std::string::npos) {
    return std::unexpected(std::string("提示词里不能出现 {{ 或 }}（那是模板变量）"));
  }
  // The default of 4 applies only when no count was sent; an explicit 0 is refused.
  std::uint32_t count = in.count.value_or(4);
  if (count < 1 || count > kMaxFreeImages) {
    return std::unexpected(fmt::format("张数要在 {}~{} 之间，这次是 {} 张", 1, kMaxFreeImages, count));
  }
  std::string aspect = trimmed(in.aspect);
  if (aspect.empty()) aspect = "1:1";
  // Proves that the aspect is a known one. The resulting size is only recorded in the job's vars;
  // the items carry the aspect itself.
  auto size = imagegen::aspect_to_image_size(aspect);
  if (!size) return std::unexpected(size.error().message);
  std::string category_key = trimmed(in.category);
  if (category_key.empty()) category_key = "prop";
  auto category = work::require_generatable_category(category_key);
  if (!category) return std::unexpected(category.error().message);
  std::string folder(core::trim(in.folder.value_or("")));
  while (folder.starts_with('/')) folder.erase(0, 1);
  while (folder.ends_with('/')) folder.pop_back();
  // Slashes at both ends are already gone, so "/a/b/" is tested as "a/b". Only the success of the
  // lookup matters here; the folder is recorded as text in the job's vars.
  if (auto resolved = work::resolve_asset_folder(root, (*category)->folder, folder); !resolved) {
    return std::unexpected(resolved.error());
  }
  std::string model = trimmed(in.model);
  if (model.empty()) model = kDefaultImageModel;
  // The default model goes through the same test, so it too must be in the list.
  if (!model_is_listed(model)) return std::unexpected(fmt::format("不是可用的图片模型：{}", model));

  OSTREL_TRY(db, work::open_work_db(root));
  std::optional<std::string> ref_id;
  std::optional<std::string> ref_path;
  // With no id, both reference values stay empty and the job is made from the prompt alone.
  if (std::string id = trimmed(in.reference_asset_id); !id.empty()) {
    auto asset = work::load_asset_by_id(*db, id);
    if (!asset) return std::unexpected(fmt::format("读参考图失败：{}", asset.error()));
    if (!*asset) return std::unexpected(std::string("参考图找不到了（可能被删了），重新选一张"));
    if ((*asset)->media_kind != "image") return std::unexpected(std::string("参考图必须是一张图片"));
    // The file that would leave the machine: the row's rel_path inside its own category
    // folder, at most 8 MiB, as the engine checks again when it runs.
    auto image = load_role_image(*db, root, id, (*asset)->category, "参考图");
    if (!image) {
      // The missing-file case is recognised by this piece of the error text from load_role_image.
      // If that wording changes, the user gets the raw error in place of this message.
      if (image.error().find("_missing_file: ") != std::string::npos) {
        return std::unexpected(std::string("参考图文件不在磁盘上了，重新选一张"));
      }
      return std::unexpected(image.error());
    }
    ref_id = id;
    ref_path = image->abs_path;
  }

  const Json vars = kFreeVarsJson.of<Json>(FreeVars{prompt, aspect, *size, model, folder, ref_id, ref_path});
  std::vector<JobItemRow> items;
  // One item per image, all with the same prompt: a count of 3 gives indexes 0, 1 and 2. The size
  // column gets the aspect, such as "1:1".
  for (std::uint32_t i = 0; i < count; ++i) items.push_back({"free", static_cast<std::int64_t>(i), prompt, aspect});
  JobRow row{in.project_id, category_key, "free", std::nullopt, "自由生图", core::to_compact(vars)};
  return write_job(*db, row, items);
}

// Settles the person and the product first, then the model, aspect and style, then compiles each
// chosen template into items. One bad template fails the whole request, and nothing is written
// until all have compiled.
Result<DesignJob> create_tryon_job(const fs::path& root, const CreateTryonInput& in) {
  OSTREL_TRY(db, work::open_work_db(root));
  std::string person_id = trimmed(in.person_asset_id);
  std::string character_id = trimmed(in.character_id);
  // Exactly one source must be given. This test and the next refuse neither and both, so the code
  // below never has to choose between them.
  if (person_id.empty() && character_id.empty()) {
    return std::unexpected(std::string("bad_request: 先选一个人物：素材库里的一张人像，或一个已建好的固定角色"));
  }
  if (!person_id.empty() && !character_id.empty()) {
    return std::unexpected(
        std::string("bad_request: 人物只能选一种来源：一张人物素材，或一个固定角色（不要两个都给）"));
  }
  std::optional<std::string> character;
  if (!character_id.empty()) {
    OSTREL_TRY(loaded, work::load_character_by_id(*db, character_id));
    // Two levels of result: a failed query has already returned above, while an empty optional
    // here means that no such character exists.
    if (!*loaded)
      return std::unexpected(fmt::format("character_not_found: 角色「{}」不存在（可能被删了）", character_id));
    const work::Character& c = **loaded;
    // A character without a portrait cannot be tried on. The message lists the parts it lacks, or
    // names the portrait itself when that list is empty.
    if (!c.portrait) {
      std::string missing;
      for (const auto& m : c.missing) missing += (missing.empty() ? "" : "、") + m;
      if (missing.empty()) missing = "人物图";
      return std::unexpected(fmt::format(
          "character_incomplete: 角色「{}」还不完整，缺：{}；先去素材里给它定一张人像再试穿", c.name, missing));
    }
    // From here a character is handled like a picked picture: its portrait goes through the same
    // loading and checks. The character's id is kept only for the job's record.
    person_id = c.portrait->id;
    character = c.id;
  }
  OSTREL_TRY(person, load_role_image(*db, root, person_id, "character", "人物素材"));
  OSTREL_TRY(product, load_role_image(*db, root, in.product_asset_id, "prop", "商品图"));
  std::string model = trimmed(in.model);
  if (model.empty()) model = kDefaultImageModel;
  if (!model_is_listed(model)) return std::unexpected(fmt::format("不是可用的图片模型：{}", model));
  std::optional<std::string> aspect;
  // An aspect is optional here. If given, it must be a known one and replaces the size of every
  // shot; if not, each shot keeps its own.
  if (std::string a = trimmed(in.aspect); !a.empty()) {
    if (auto size = imagegen::aspect_to_image_size(a); !size) return std::unexpected(size.error().message);
    aspect = a;
  }
  // Takes the name up to its first dot, so "red.dress.png" gives "red"; without a dot the whole
  // name is used. The cut to 40 characters matches the length limit compile_template sets for a
  // variable.
  std::string product_name = core::cut_chars(std::string_view(product->name).substr(0, product->name.find('.')), 40);
  StringMap base = in.vars;
  // Filled in here and not only per template, so that the values used are also in the vars the job
  // records. The defaults for scene and product_name are added to each template's own copy and do
  // not appear in that record.
  for (const char* key : {"framing", "person_ratio"}) {
    if (auto it = base.find(key); it == base.end() || core::trim(it->second).empty()) {
      base[key] = std::string_view(key) == "framing" ? "全身" : "70";
    }
  }
  if (in.template_ids.empty()) return std::unexpected(std::string("至少选一个试穿模块再开始生成"));
  auto style_id = base.find("styleId");
  OSTREL_TRY(style, load_style(root, style_id == base.end() ? std::string() : style_id->second));

  std::vector<JobItemRow> items;
  for (const auto& id : in.template_ids) {
    OSTREL_TRY(loaded, load_present_template(root, id, kReloadTemplates));
    const Template& t = *loaded;
    if (t.category != "tryon")
      return std::unexpected(fmt::format("template_not_tryon: 模板「{}」不是试穿模板", t.name));
    // Every template starts again from base, so defaults filled in for one do not carry over to
    // the next.
    auto shots = compile_template(t, tryon_template_vars(t, base, product_name), *style);
    if (!shots) {
      std::string joined;
      for (const auto& v : shots.error()) joined += (joined.empty() ? "" : "；") + v.field + "：" + v.message;
      return std::unexpected(fmt::format("template_invalid: 模板「{}」编译失败：{}", t.name, joined));
    }
    // A try-on item's index counts within its own template.
    for (std::size_t i = 0; i < shots->size(); ++i) {
      items.push_back({t.id, static_cast<std::int64_t>(i), (*shots)[i].prompt, aspect.value_or((*shots)[i].size)});
    }
  }
  // Can only be checked after compiling, since one template may give several shots: five templates
  // with five shots each make 25 items and are refused.
  OSTREL_CHECK(check_planned_image_count(items.size()));

  const Json vars =
      kTryonVarsJson.of<Json>(TryonVars{aspect, character, model, *person, *product, in.template_ids, base});
  // A try-on job belongs to no project and is filed under "prop", the category its product image
  // was loaded from.
  JobRow row{std::nullopt, "prop", "tryon", product->asset_id, product_name, core::to_compact(vars)};
  return write_job(*db, row, items);
}

}  // namespace ostrel::design
