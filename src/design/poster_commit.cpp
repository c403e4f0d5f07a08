// The poster commit: the page's rendered PNG becomes a finished poster job (one item,
// already ok) that is filed into the poster category at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// Names the folder and file made for one commit. The folder carries the job id, and commit_poster
// writes that same id into the job row.
struct PendingPoster {
  std::string job_id;
  fs::path dir;
  fs::path file;
};

// <root>/素材/海报/.pending/<job id>/poster.png in a folder made for this commit alone; a
// job id whose folder exists already is drawn again.
Result<PendingPoster> write_pending_poster(const fs::path& root, std::string_view png) {
  fs::path pending = poster_category_dir(root) / ".pending";
  std::error_code ec;
  fs::create_directories(pending, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("建候选目录 {} 失败：{}", core::display_path(pending), core::os_error_text(ec.value())));
  }
  // A taken id leads to another round, at most eight in all; a different mkdir error ends the call
  // at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string job_id = work::new_work_id("dj");
    fs::path dir = pending / job_id;
    // mkdir fails with EEXIST on an existing folder, where create_directories would accept it. So
    // the folder belongs to this call, and the remove_all below cannot take another commit's PNG.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(
          fmt::format("建候选目录 {} 失败：{}", core::display_path(dir), core::os_error_text(errno)));
    }
    fs::path file = dir / "poster.png";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    int err = fd < 0 ? errno : core::write_all_fd(fd, png);
    // The descriptor is closed even after a failed write. A close error counts only when the write
    // succeeded, so the first error is the one reported.
    if (fd >= 0 && ::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      fs::remove_all(dir, ec);
      return std::unexpected(fmt::format("写候选 PNG 失败：{}", core::os_error_text(err)));
    }
    return PendingPoster{job_id, dir, file};
  }
  return std::unexpected(
      fmt::format("建候选目录 {} 失败：{}", core::display_path(pending), core::os_error_text(EEXIST)));
}

}  // namespace

// Builds what the job row stores as vars_json. commit_poster_job reads the same keys back, so a
// renamed key has to change in both places.
Json poster_job_vars(const PosterCommitInput& in, const Template& t, const work::ImageSize& png_size) {
  Json vars = Json::object();
  vars["kind"] = "poster";
  vars["templateId"] = in.template_id;
  vars["templateName"] = t.name;
  vars["posterName"] = t.name;
  vars["line"] = in.line.value_or("compose");
  vars["backgroundCacheKey"] = core::or_null<Json>(in.cache_key);
  vars["backgroundKind"] = core::or_null<Json>(in.background_kind);
  vars["backgroundReason"] = core::or_null<Json>(in.reason);
  vars["degraded"] = in.degraded.value_or(false);
  vars["exportScale"] = in.export_scale.value_or(2);
  vars["renderMs"] = in.render_ms.value_or(0);
  Json canvas = Json::object();
  // A template with a canvas object decides alone: a missing or non-numeric side becomes null and
  // is not filled from the PNG. With canvas {"width": 1080} and a 2160x2880 PNG the result is
  // width 1080, height null. Without a canvas object it is 2160 and 2880.
  auto dimension = [&](const char* key, const std::optional<std::uint32_t>& own) -> Json {
    if (t.canvas && t.canvas->is_object()) {
      auto it = t.canvas->find(key);
      if (it != t.canvas->end() && it->is_number()) return Json::parse(it->dump());
      return nullptr;
    }
    return core::or_null<Json>(own);
  };
  canvas["width"] = dimension("width", png_size.width);
  canvas["height"] = dimension("height", png_size.height);
  vars["canvas"] = std::move(canvas);
  // The page's values replace the built-in ones of the same key.
  for (const auto& [k, v] : in.vars) vars[k] = v;
  return vars;
}

Result<OrderedJson> commit_poster(const fs::path& root, const PosterCommitInput& in) {
  // Decoding and the template lookup come before the write, so bad input returns without leaving a
  // folder behind.
  OSTREL_TRY(png, decode_png_base64(in.png_base64));
  work::ImageSize size = work::image_size_from_header(*png);
  OSTREL_TRY(t, load_poster_template(root, in.template_id));
  OSTREL_TRY(pending, write_pending_poster(root, *png));
  std::string item_id = work::new_work_id("di");
  std::string now = work::now_iso8601();
  std::string vars_json = core::to_compact(poster_job_vars(in, *t, size));
  std::string prompt = "poster";
  if (t->background && t->background->is_object()) {
    if (auto it = t->background->find("prompt"); it != t->background->end() && it->is_string()) {
      prompt = it->get<std::string>();
    }
  }
  // Used for failures between writing the PNG and committing the rows, while no committed row
  // points at the folder. The cleanup's own error is dropped so that the caller sees the first
  // one.
  auto abandon = [&](std::string error) -> Result<OrderedJson> {
    std::error_code ec;
    fs::remove_all(pending->dir, ec);
    return std::unexpected(std::move(error));
  };
  {
    auto db = work::open_work_db(root);
    if (!db) return abandon(db.error());
    // Both rows or neither: a done poster job without its item could never be filed.
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return abandon(fmt::format("开事务失败：{}", tx.error().text()));
    // The job starts out finished: total 1, ok 1, fail 0, and one timestamp for created, started
    // and ended. With its item stored as ok, the restart settlement does not select it.
    auto job = db->prepare(
        "INSERT INTO design_jobs (id, project_id, category, kind, product_asset_id, product_name, vars_json, status, "
        "total, ok_count, fail_count, created_at, started_at, ended_at) VALUES (?1, NULL, 'poster', 'poster', NULL, ?2, "
        "?3, 'done', 1, 1, 0, ?4, ?4, ?4)");
    if (!job) return abandon(fmt::format("写 design_jobs 失败：{}", job.error().text()));
    (void)job->bind_text(1, pending->job_id);
    (void)job->bind_text(2, t->name);
    (void)job->bind_text(3, vars_json);
    (void)job->bind_text(4, now);
    if (auto r = job->run(); !r) return abandon(fmt::format("写 design_jobs 失败：{}", r.error().text()));
    // pending_path is where commit_poster_job later takes the PNG from. The size is text such as
    // 2160x2880, with 0 for a side the header did not give.
    auto item = db->prepare(
        "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, attempts, pending_path, "
        "ms) VALUES (?1, ?2, ?3, 0, ?4, ?5, 'ok', 1, ?6, ?7)");
    if (!item) return abandon(fmt::format("写 design_job_items 失败：{}", item.error().text()));
    (void)item->bind_text(1, item_id);
    (void)item->bind_text(2, pending->job_id);
    (void)item->bind_text(3, in.template_id);
    (void)item->bind_text(4, prompt);
    (void)item->bind_text(5, fmt::format("{}x{}", size.width.value_or(0), size.height.value_or(0)));
    (void)item->bind_text(6, core::utf8_lossy(pending->file.string()));
    (void)item->bind_int64(7, in.render_ms.value_or(0));
    if (auto r = item->run(); !r) return abandon(fmt::format("写 design_job_items 失败：{}", r.error().text()));
    if (auto r = tx->commit(); !r) return abandon(fmt::format("提交任务失败：{}", r.error().text()));
  }
  // The rows are committed by now and the block above has released its database handle. A failure
  // here keeps the pending folder, because the item row names the file in it.
  OSTREL_TRY(committed, commit_design_job(root, pending->job_id, {item_id}));
  OrderedJson out = OrderedJson::object();
  out["commit"] = write_commit_result_json(*committed);
  out["kind"] = "poster";
  out["cacheKey"] = core::or_null(in.cache_key);
  out["degraded"] = in.degraded.value_or(false);
  out["reason"] = core::or_null(in.reason);
  return out;
}

}  // namespace ostrel::design
