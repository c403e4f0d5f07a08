// The poster set commit: the rendered PNG as a numbered version file in the poster's set
// folder, its asset, the job's set row and the poster set file. Runs under the job's
// commit lock (commit_design_job hands poster jobs over here).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json_fields.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"
#include "design/filed_asset.h"

namespace ostrel::design {

namespace {

// The category goes into the asset rows, while the folder name is part of the paths on disk and of
// the stored relative paths. The two are not interchangeable.
constexpr std::string_view kPosterCategory = "poster";
constexpr std::string_view kPosterFolder = "海报";

// A variable that is a text with something in it, as written.
std::optional<std::string> filled_text(const Json& vars, const char* key) {
  if (!vars.is_object()) return std::nullopt;
  auto it = vars.find(key);
  // Blank text counts as missing, so the caller's fallback applies, but the returned text is not
  // trimmed: three spaces give nullopt, while " Sale " comes back with its spaces.
  if (it == vars.end() || !it->is_string() || core::trim(it->get<std::string>()).empty()) return std::nullopt;
  return it->get<std::string>();
}

// lstat looks at the entry itself, so a dangling symlink counts as existing and its version number
// is not taken for free.
bool exists_no_follow(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Files the first item of the job and can be run again for the same job: the set found by job id,
// an identical version file and a live asset with the same content are each reused. The order is
// copy, rows, set file, commit, and each stage has its own cleanup on failure.
Result<CommitResult> commit_poster_job(const fs::path& root, SqliteDb& db, const DesignJob& job) {
  if (job.items.empty()) return std::unexpected(std::string("海报任务没有 item（不该发生）"));
  const DesignJobItem& item = job.items.front();
  if (!item.pending_path || core::trim(*item.pending_path).empty()) {
    return std::unexpected(std::string("海报 PNG 路径丢了（可能被清理过），重新生成一次"));
  }
  fs::path pending(*item.pending_path);
  if (!exists_no_follow(pending))
    return std::unexpected(std::string("海报 PNG 已经不在了（可能被清理过），重新生成一次"));
  // The row's path is copied into the library: it must name a file inside the material tree.
  if (!inside_material_tree(root, pending))
    return std::unexpected(fmt::format("套图记录的路径不合法：{}", *item.pending_path));
  const Json& vars = job.vars;
  // Each name falls back to the next source: the job's variable, then the item's template id or
  // the template's display name. A poster without its own name takes the template's name, which
  // also names a new folder.
  std::string template_id = filled_text(vars, "templateId").value_or(item.template_id);
  std::string template_name = filled_text(vars, "templateName").value_or(template_display_name(root, template_id));
  std::string poster_name = filled_text(vars, "posterName").value_or(template_name);

  std::string set_id, folder_rel, set_json_rel;
  fs::path dir;
  bool new_folder = false;
  OSTREL_TRY(existing, find_set_by_job(db, job.id));
  // A set already stored for this job keeps its id and folder, so a repeated commit does not open
  // a second folder.
  if (*existing) {
    set_id = (*existing)->id;
    folder_rel = (*existing)->folder_rel;
    set_json_rel = (*existing)->set_json_rel;
    OSTREL_TRY(path, set_folder_path(root, kPosterFolder, folder_rel));
    dir = *path;
  } else {
    OSTREL_TRY(allocated, allocate_set_folder(root, kPosterFolder, "", poster_name));
    folder_rel = allocated->folder_rel;
    dir = allocated->dir;
    set_json_rel = fmt::format("素材/{}/{}/.set.json", kPosterFolder, folder_rel);
    set_id = work::new_work_id("ds");
    // Lets the cleanup below remove the folder. It stays false for a reused folder, which may hold
    // earlier versions.
    new_folder = true;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("建海报文件夹 {} 失败：{}", core::display_path(dir), core::os_error_text(ec.value())));
  }
  // A folder this call reserved goes again when nothing was filed into it.
  auto fail = [&](std::string error) -> Result<CommitResult> {
    // Plain remove deletes only an empty folder, so a file that has appeared in it meanwhile is
    // kept.
    if (new_folder) fs::remove(dir, ec);
    return std::unexpected(std::move(error));
  };
  auto digest = work::sha256_file(pending);
  if (!digest) return fail(digest.error());

  std::string file_name;
  fs::path target;
  bool copied_here = false;
  // Walks the version numbers up to the first free one and stops early at a file with the same
  // content. If v1 differs and v2 matches, v2 is reused and nothing is copied; if v1 differs and
  // v2 is absent, the PNG becomes v2.
  for (int n = 1; n <= 99 && file_name.empty(); ++n) {
    std::string candidate = fmt::format("海报-v{}.png", n);
    fs::path at = dir / candidate;
    if (!exists_no_follow(at)) {
      // Taken by creating it; a commit beside this one moves on to the next number.
      if (auto copied = copy_exclusive(pending, at); copied) {
        // A set value here is the error of the copy, not its success. file_exists means another
        // commit took the name after the check above.
        if (copied == std::errc::file_exists) continue;
        return fail(fmt::format("复制海报到 {} 失败：{}", core::display_path(at), core::os_error_text(copied.value())));
      }
      file_name = candidate;
      target = at;
      copied_here = true;
      break;
    }
    struct stat st{};
    // A folder or symlink under a version name uses up that number but is never compared or
    // reused.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // copied_here stays false for a match, so undo does not delete a file that was there before
    // this call.
    if (auto same = work::sha256_file(at); same && same->sha256 == digest->sha256) {
      file_name = candidate;
      target = at;
    }
  }
  if (file_name.empty()) return fail(std::string("同一海报文件夹里版本太多了"));
  // From here a failure also takes back the copy this call made, so a retry does not
  // file the poster a second time; the rows go in one transaction.
  auto undo = [&](std::string error) -> Result<CommitResult> {
    if (copied_here) ::unlink(target.c_str());
    // By now a new folder may hold the copy and the set file, so plain remove would no longer do.
    // In a reused folder only the copy made by this call is unlinked.
    if (new_folder) fs::remove_all(dir, ec);
    return std::unexpected(std::move(error));
  };
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return undo(fmt::format("开事务失败：{}", tx.error().text()));

  work::ImageSize size = work::image_size_from_header(work::read_file_head(target));
  std::string rel_path = fmt::format("素材/{}/{}/{}", kPosterFolder, folder_rel, file_name);
  // Deleted rows are included so that their content is found too. There are three cases: a live
  // asset lends its id and is not written, a deleted one is written again under its old id, and
  // unknown content gets a new id.
  auto found = work::find_asset_by_content(db, kPosterCategory, folder_rel, digest->sha256, work::DeletedRows::Include);
  if (!found) return undo(found.error());
  std::string asset_id;
  if (*found && !(*found)->deleted) {
    asset_id = (*found)->asset.id;
  } else {
    // New content, or content of a deleted asset: written (or revived) so the library shows it.
    Json extras = Json::object();
    extras["backgroundCacheKey"] = core::member_or(vars, "backgroundCacheKey", nullptr);
    extras["degraded"] = core::member_or(vars, "degraded", false);
    extras["exportScale"] = core::member_or(vars, "exportScale", nullptr);
    extras["jobId"] = job.id;
    extras["kind"] = "poster";
    extras["renderMs"] = core::member_or(vars, "renderMs", nullptr);
    extras["templateId"] = template_id;
    extras["templateName"] = template_name;
    const work::Asset asset = generated_image_asset({.id = *found ? (*found)->asset.id : work::new_work_id("as"),
                                                     .category = std::string(kPosterCategory),
                                                     .folder = folder_rel,
                                                     .name = file_name,
                                                     .rel_path = rel_path,
                                                     .file = target},
                                                    *digest, size);
    // The last argument tells the writer whether a row with this id is already there.
    if (auto w = imagegen::write_filed_asset_row(db, asset, core::to_compact(extras), found->has_value()); !w) {
      return undo(fmt::format("写 assets 失败：{}", w.error()));
    }
    asset_id = asset.id;
  }

  auto known = set_id_by_job(db, job.id);
  if (!known) return undo(fmt::format("读 design_sets 失败：{}", known.error()));
  // A row that exists for the job is left as it is, including its creation time.
  if (!*known) {
    if (auto w = upsert_set_row(db, DesignSet{set_id, job.id, folder_rel, set_json_rel, work::now_iso8601()}); !w) {
      return undo(w.error());
    }
  }

  // These are the twelve keys that poster_job_vars sets itself. What remains is the page's own
  // content: {"kind": "poster", "headline": "Sale"} leaves {"headline": "Sale"} as copy. A new
  // built-in key must be added here too, or it ends up among the copy.
  static const char* const kReserved[] = {"kind",         "line",           "canvas",           "degraded",
                                          "renderMs",     "templateId",     "posterName",       "exportScale",
                                          "templateName", "backgroundKind", "backgroundReason", "backgroundCacheKey"};
  Json copy = Json::object();
  if (vars.is_object()) {
    for (const auto& [k, v] : vars.items()) {
      if (std::find(std::begin(kReserved), std::end(kReserved), k) == std::end(kReserved)) copy[k] = v;
    }
  }
  Json file = {{"name", file_name},
               {"relPath", rel_path},
               {"bytes", digest->bytes},
               {"sha256", digest->sha256},
               {"width", core::or_null<Json>(size.width)},
               {"height", core::or_null<Json>(size.height)}};
  Json doc = Json::object();
  doc["background"] = {{"cacheKey", core::member_or(vars, "backgroundCacheKey", nullptr)},
                       {"degraded", core::member_or(vars, "degraded", false)},
                       {"kind", core::member_or(vars, "backgroundKind", nullptr)},
                       {"reason", core::member_or(vars, "backgroundReason", nullptr)}};
  doc["canvas"] = core::member_or(vars, "canvas", nullptr);
  doc["copy"] = std::move(copy);
  doc["createdAt"] = work::now_iso8601();
  // The set file falls back to 2 when the job has no scale, while the asset's extras above store
  // null for the same gap.
  doc["exportScale"] = core::member_or(vars, "exportScale", 2);
  doc["file"] = std::move(file);
  doc["folder"] = folder_rel;
  doc["jobId"] = job.id;
  doc["kind"] = "poster";
  doc["line"] = core::member_or(vars, "line", "compose");
  doc["model"] = std::string(kDefaultImageModel);
  doc["renderMs"] = core::member_or(vars, "renderMs", 0);
  doc["schema"] = 2;
  doc["setId"] = set_id;
  doc["templateId"] = template_id;
  doc["templateName"] = template_name;
  doc["title"] = folder_rel;
  auto set_file = set_file_path(root, set_json_rel);
  if (!set_file) return undo(set_file.error());
  // Written before the commit, so the rows are not committed when this file could not be stored.
  if (auto w = write_set_file(*set_file, doc); !w) return undo(w.error());
  if (auto c = tx->commit(); !c) return undo(fmt::format("提交海报失败：{}", c.error().text()));

  // Nothing below reports an error, so undo is no longer needed. The item counts as imported even
  // when an existing version file and asset were reused.
  CommitResult out;
  out.set_id = set_id;
  out.job_id = job.id;
  out.folder_rel = folder_rel;
  out.folder_abs = core::utf8_lossy(dir.string());
  out.set_json_rel = set_json_rel;
  out.imported = 1;
  CommitItem ci;
  ci.item_id = item.id;
  ci.shot_index = 0;
  ci.template_id = template_id;
  ci.template_name = template_name;
  ci.status = "imported";
  ci.file_name = file_name;
  ci.asset_id = asset_id;
  ci.sha256 = digest->sha256;
  if (size.width) ci.width = *size.width;
  if (size.height) ci.height = *size.height;
  ci.bytes = digest->bytes;
  out.items.push_back(std::move(ci));
  return out;
}

}  // namespace ostrel::design
