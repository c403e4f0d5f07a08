// Planning a template-based design job: every template compiled, scene chips expanded,
// copy modes applied, at most 24 images, the job and its items written in one transaction.
#include <fmt/format.h>

#include <algorithm>

#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"
#include "design/job_rows.h"

namespace ostrel::design {

namespace {

// Turns a request for design images into stored job rows. plan_design_job compiles each chosen
// template, passes every compiled shot through plan_shot_items to collect planned items, then
// checks the total, builds the vars snapshot and hands the rows to write_job. An item's position
// in that list is its identity: the rows and the per-index maps in the snapshot both count from
// it, so the list must not be reordered in between. design_set_request is a front step for image
// sets: it checks chips, modes and product picture and returns an input for plan_design_job
// without writing a job.
struct PlannedItem {
  std::string template_id;
  std::string prompt;
  std::string size;
  std::string role;
  std::string copy_mode;
};

// Joins violations as "field：message" with "；" between them, so all compile faults of a template
// reach the user in one message.
std::string join_compile_errors(const Violations& v) {
  std::string out;
  for (const auto& e : v) out += (out.empty() ? "" : "；") + e.field + "：" + e.message;
  return out;
}

// Appends one or two items for a compiled shot, or fails without appending any. The mode is
// "overlay" unless the first slot of this role recommends another, and a non-blank entry in
// copy_modes overrides both.
Result<void> plan_shot_items(const Template& t, const StringMap& copy_modes, const std::string& prompt,
                             const std::string& size, const std::string& role, std::vector<PlannedItem>& items) {
  std::string mode = "overlay";
  for (const auto& s : t.slots) {
    if (s.role == role) {
      mode = std::string(core::trim(s.recommend));
      break;
    }
  }
  if (auto it = copy_modes.find(role); it != copy_modes.end() && !core::trim(it->second).empty()) {
    mode = std::string(core::trim(it->second));
  }
  if (mode == "overlay") {
    items.push_back({t.id, prompt, size, role, "overlay"});
    return {};
  }
  if (mode != "painted" && mode != "both") {
    return std::unexpected(fmt::format(
        "copy_mode_invalid: 镜头「{}」的文案方式「{}」不认识（只能是 overlay / painted / both）", role, mode));
  }
  // Reached only for "painted" and "both", so a spec shot passes with "overlay" alone.
  if (role == "spec") return std::unexpected(std::string("spec_painted_forbidden：参数表格没法画准，请用留白后叠字"));
  std::string kept;
  // Sentences that forbid text in the picture would contradict the painted instruction added
  // below, so they are dropped from the painted prompt only.
  for (const auto& sentence : split_sentences(prompt)) {
    if (sentence.find("不要出现任何文字") == std::string::npos && sentence.find("不要新增文字") == std::string::npos) {
      kept += sentence;
    }
  }
  std::string painted(core::trim(kept));
  // Tested before the instruction is appended; afterwards the prompt could no longer be empty and
  // the model would get the instruction without a subject.
  if (painted.empty())
    return std::unexpected(std::string("prompt_empty：去掉「不要出现文字」后 prompt 空了，没法画字"));
  painted += kPaintedInstruction;
  // "both" yields two items that each count toward the image limit: first the untouched prompt for
  // overlay, then the painted one.
  if (mode == "both") items.push_back({t.id, prompt, size, role, "overlay"});
  items.push_back({t.id, painted, size, role, "painted"});
  return {};
}

// Keys the batch engine and the output views read: the page may not set them.
bool reserved_extra(std::string_view key) {
  // The suffix tests cover a family of names: "productAbsPath" and "productAssetId" are both
  // refused from the page, while "productName" is not.
  return key == "kind" || key == "folder" || key == "model" || key.ends_with("AbsPath") || key.ends_with("AssetId");
}

// The keys the plan itself puts into a job's vars, over the page's own vars of those names.
struct PlanVars {
  // Holds references and a view into the caller's locals, so a PlanVars must not outlive the call
  // that serialises it.
  const CreateJobInput& in;
  std::string_view kind;
  const std::vector<PlannedItem>& items;
};
// An item's member under its index, as text.
template <auto Member>
constexpr auto kByIndex = [](const PlanVars& p) {
  // Two items with modes overlay and painted give {"0":"overlay","1":"painted"}.
  Json out = Json::object();
  for (std::size_t i = 0; i < p.items.size(); ++i) out[std::to_string(i)] = p.items[i].*Member;
  return out;
};
constexpr core::JsonRecord kPlanVarsJson{
    core::Field{"kind", &PlanVars::kind},
    core::Field{"copyModes", kByIndex<&PlannedItem::copy_mode>},
    core::Field{"roles", kByIndex<&PlannedItem::role>},
    core::Field{"scenes", [](const PlanVars& p) { return p.in.scenes; }},
    core::Field{"templateIds", [](const PlanVars& p) { return p.in.template_ids; }},
};

}  // namespace

Result<DesignJob> plan_design_job(const fs::path& root, const CreateJobInput& in, ExtrasFrom extras_from) {
  if (in.template_ids.empty()) return std::unexpected(std::string("至少选一个模块再开始生成"));
  auto style_id = in.vars.find("styleId");
  OSTREL_TRY(style, load_style(root, style_id == in.vars.end() ? std::string() : style_id->second));
  std::vector<PlannedItem> items;
  for (const auto& id : in.template_ids) {
    OSTREL_TRY(loaded, load_present_template(root, id, kReloadTemplates));
    const Template& t = *loaded;
    bool has_scene_slot = std::any_of(t.slots.begin(), t.slots.end(), [](const Slot& s) { return s.role == "scene"; });
    // Without a scene slot, or without chips, one empty scene stands in, so the template is still
    // compiled exactly once.
    std::vector<std::string> scene_values =
        has_scene_slot && !in.scenes.empty() ? in.scenes : std::vector<std::string>{std::string()};
    auto compile_with = [&](const std::string& scene) -> Result<std::vector<CompiledShot>> {
      // A fresh copy for each compile keeps one scene's value from leaking into the next; an empty
      // scene leaves the page's own "scene" var in force.
      StringMap vars = in.vars;
      if (!scene.empty()) vars["scene"] = scene;
      auto shots = compile_template(t, vars, *style);
      if (!shots) return std::unexpected(join_compile_errors(shots.error()));
      return std::move(*shots);
    };
    // Further scenes contribute just their first scene shot, since the other shots are taken from
    // the first scene's compile. With slots hero, scene, spec and chips A, B, C, all overlay, the
    // items are hero, scene A, scene B, scene C, spec.
    std::vector<std::pair<std::string, std::string>> extra_scenes;
    for (std::size_t i = 1; i < scene_values.size(); ++i) {
      OSTREL_TRY(shots, compile_with(scene_values[i]));
      for (const auto& s : *shots) {
        if (s.role && *s.role == "scene") {
          extra_scenes.emplace_back(s.prompt, s.size);
          break;
        }
      }
    }
    OSTREL_TRY(shots, compile_with(scene_values.front()));
    for (const auto& s : *shots) {
      std::string role = s.role.value_or("");
      OSTREL_CHECK(plan_shot_items(t, in.copy_modes, s.prompt, s.size, role, items));
      if (role == "scene") {
        for (const auto& [prompt, size] : extra_scenes) {
          if (auto r = plan_shot_items(t, in.copy_modes, prompt, size, "scene", items); !r) {
            return std::unexpected(r.error());
          }
        }
      }
    }
  }
  // Counted only now because scenes and "both" multiply the items: five shots with three chips
  // make seven items, and fourteen if every one is "both".
  OSTREL_CHECK(check_planned_image_count(items.size()));
  for (const auto& [key, value] : in.extras) {
    if (extras_from == ExtrasFrom::page && reserved_extra(key))
      return std::unexpected(fmt::format("extras 里不能放保留键「{}」", key));
  }
  std::string category = in.category ? std::string(core::trim(*in.category)) : std::string();
  if (category.empty()) category = "ec";
  std::string kind = in.kind ? std::string(core::trim(*in.kind)) : std::string();
  // The default kind follows the category, so the category has to be settled first.
  if (kind.empty()) kind = category == "set" ? "set" : "ecommerce";
  // Later writes win: the page's vars, then the plan's own keys, then the extras. As extras come
  // last, reserved keys from the page were refused above.
  Json snapshot = Json::object();
  for (const auto& [k, v] : in.vars) snapshot[k] = v;
  snapshot.update(kPlanVarsJson.of<Json>(PlanVars{in, kind, items}));
  for (const auto& [k, v] : in.extras) snapshot[k] = v;
  std::string vars_json = core::to_compact(snapshot);

  // Opened after all planning checks, so a refused plan leaves no rows behind.
  OSTREL_TRY(db, work::open_work_db(root));
  std::vector<JobItemRow> rows;
  rows.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The index stored here matches the text keys of copyModes and roles in the snapshot.
    rows.push_back({items[i].template_id, static_cast<std::int64_t>(i), items[i].prompt, items[i].size});
  }
  JobRow row{in.project_id, category, kind, in.product_asset_id, in.product_name, std::move(vars_json)};
  return write_job(*db, row, rows);
}

// The extras built here include keys that reserved_extra refuses, so the result must go to
// plan_design_job with an extras_from other than page.
Result<CreateJobInput> design_set_request(const fs::path& root, const DesignSetCreateInput& in) {
  OSTREL_TRY(loaded, load_present_template(root, in.template_id, kReloadTemplates));
  const Template& t = *loaded;
  if (t.category != "set" || t.slots.empty()) {
    return std::unexpected(fmt::format("「{}」不是套图模板（category 必须是 set 且有 slots）", t.name));
  }
  std::vector<std::string> scenes;
  for (const auto& raw : in.scenes) {
    std::string chip(core::trim(raw));
    if (chip.empty()) continue;
    // Chips are trimmed, blanks skipped and repeats dropped in first-seen order, so "A", " A " and
    // "" give one scene. An unknown chip ends the request and the message lists the valid ones.
    if (std::find(t.scenes.begin(), t.scenes.end(), chip) == t.scenes.end()) {
      std::string all;
      for (const auto& s : t.scenes) all += (all.empty() ? "" : " / ") + s;
      return std::unexpected(fmt::format("unknown_scene: 场景「{}」不在模板的 scenes 里（可选：{}）", chip, all));
    }
    if (std::find(scenes.begin(), scenes.end(), chip) == scenes.end()) scenes.push_back(chip);
  }
  StringMap modes;
  for (const auto& [role, raw] : in.copy_modes) {
    std::string mode(core::trim(raw));
    // A blank mode is left out, which lets the slot's recommended mode apply during planning.
    if (mode.empty()) continue;
    if (mode != "overlay" && mode != "painted" && mode != "both") {
      return std::unexpected(fmt::format(
          "copy_mode_invalid: 镜头「{}」的文案方式「{}」不认识（只能是 overlay / painted / both）", role, mode));
    }
    // plan_shot_items looks modes up by role and would silently ignore one that matches no shot,
    // so an unknown role is reported here.
    if (std::none_of(t.slots.begin(), t.slots.end(), [&](const Slot& s) { return s.role == role; })) {
      return std::unexpected(fmt::format("unknown_role: 模板里没有 role=「{}」的镜头", role));
    }
    if (role == "spec" && mode == "painted") {
      return std::unexpected(std::string("spec_painted_forbidden: 参数表格没法画准，请用留白后叠字"));
    }
    modes[role] = mode;
  }
  OSTREL_TRY(db, work::open_work_db(root));
  OSTREL_TRY(product, load_role_image(*db, root, in.product_asset_id, "prop", "商品图"));
  std::string name = in.product_name ? std::string(core::trim(*in.product_name)) : std::string();
  // A blank product name falls back to the picture's cleaned file name.
  if (name.empty()) name = work::clean_file_name(product->name);
  CreateJobInput out;
  out.template_ids = {t.id};
  out.scenes = scenes;
  out.project_id = in.project_id;
  out.category = "set";
  out.product_asset_id = product->asset_id;
  out.product_name = name;
  out.kind = "set";
  // The var is set only when there is a name, so templates see an absent key rather than an empty
  // value.
  if (!name.empty()) out.vars["product_name"] = name;
  if (in.style_id && !core::trim(*in.style_id).empty()) out.vars["styleId"] = std::string(core::trim(*in.style_id));
  out.copy_modes = modes;
  out.extras = {{"productAbsPath", product->abs_path},
                {"productAssetId", product->asset_id},
                {"productSha256", product->sha256},
                {"productName", name},
                {"setTemplateId", t.id}};
  return out;
}

}  // namespace ostrel::design
