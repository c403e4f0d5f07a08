// Filing the kept candidates of a design job into its design set.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"
#include "design/filed_asset.h"

namespace ostrel::design {

namespace {

// Commits of one job wait for each other: they share the set folder, its file and the row.
class JobCommitLock {
 public:
  // Two locks are taken in turn. The table's mutex covers only the lookup and is released before
  // the wait for the job's own mutex, so a long commit of one job does not hold up the others.
  explicit JobCommitLock(std::string_view job_id) {
    {
      std::lock_guard guard(table_mutex());
      auto& table = locks();
      // Drops entries whose mutex nobody holds or waits for any more, so the table does not grow
      // with every job ever committed.
      for (auto it = table.begin(); it != table.end();) it = it->second.expired() ? table.erase(it) : std::next(it);
      auto& slot = table[std::string(job_id)];
      // The table keeps only a weak reference; holders and waiters own the mutex. A second commit
      // of the same job therefore finds the live mutex here, while a new or expired slot gives
      // null and gets a fresh one.
      mutex_ = slot.lock();
      if (!mutex_) {
        mutex_ = std::make_shared<std::mutex>();
        slot = mutex_;
      }
    }
    mutex_->lock();
  }
  // The body runs before mutex_ is released, so the mutex still exists while it is being unlocked.
  ~JobCommitLock() { mutex_->unlock(); }
  // A copy would unlock the same mutex a second time.
  JobCommitLock(const JobCommitLock&) = delete;
  JobCommitLock& operator=(const JobCommitLock&) = delete;

 private:
  static std::mutex& table_mutex() {
    static std::mutex m;
    return m;
  }
  // To be touched only while table_mutex() is held.
  static std::map<std::string, std::weak_ptr<std::mutex>>& locks() {
    static std::map<std::string, std::weak_ptr<std::mutex>> table;
    return table;
  }
  std::shared_ptr<std::mutex> mutex_;
};

// Uses whichever of code and message exist: "E1" with "bad" gives "E1: bad", "E1" with a blank
// message gives "E1", and neither gives the fixed text. Trimming only tests for blankness; the
// message is passed on as stored.
std::string generation_error(const DesignJobItem& item) {
  std::string_view message = item.error_message ? core::trim(*item.error_message) : std::string_view();
  if (item.error_code && !message.empty()) return fmt::format("{}: {}", *item.error_code, *item.error_message);
  if (item.error_code) return *item.error_code;
  if (!message.empty()) return *item.error_message;
  return "生成失败";
}

}  // namespace

// Copies into a name nobody holds: EEXIST means the name was taken meanwhile.
std::error_code copy_exclusive(const fs::path& from, const fs::path& to) {
  // The source is opened before the target is created, so an unreadable source leaves no empty
  // file behind.
  auto source = core::open_regular_file(from);
  if (!source) return source.error();
  const core::UniqueFd& in = source->fd;
  // O_EXCL makes the test for the name and its creation a single step, so two writers cannot both
  // get it, and a symbolic link under that name is not followed.
  core::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  // Returns without unlinking: a file that already has this name belongs to someone else.
  if (!out) return {errno, std::generic_category()};
  std::error_code ec;
  if (int err = core::copy_fd(in.get(), out.get())) ec = {err, std::generic_category()};
  // Closing can report a write error that came late, so it counts as part of the copy.
  if (!ec) ec = out.close();
  if (ec) ::unlink(to.c_str());
  return ec;
}

namespace {

// An asset row to write once the files are in place.
struct PlannedRow {
  // With revive set, the asset carries the id of a deleted row that is to be used again instead of
  // a new one.
  work::Asset asset;
  std::string extras;
  bool revive = false;
};

std::string strip_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace

// Works in three stages: settle the set and its folder, walk the items while copying files and
// planning rows, then write the rows, the set file and the set row around one transaction. Once
// abort is defined, every failure goes through it, so the files are taken back while the
// transaction stays uncommitted.
Result<CommitResult> commit_design_job(const fs::path& root, std::string_view job_id,
                                       const std::vector<std::string>& item_ids) {
  // Taken before the job is loaded, so a second commit that waited here reads the asset ids the
  // first one wrote and skips those items.
  JobCommitLock lock(job_id);
  // Repeated ids collapse, and ids that are not in this job have no effect, since only the job's
  // own items are walked.
  const std::set<std::string> kept(item_ids.begin(), item_ids.end());

  OSTREL_TRY(db, work::open_work_db(root));
  OSTREL_TRY(loaded, load_design_job(*db, job_id));
  const DesignJob& job = *loaded;

  const Json* kind_member = job.vars.is_object() && job.vars.contains("kind") ? &job.vars["kind"] : nullptr;
  const std::string kind_var = kind_member && kind_member->is_string() ? kind_member->get<std::string>() : "";
  // The poster commit runs inside this scope and so under the same job lock.
  if (job.kind == "poster" || kind_var == "poster") return commit_poster_job(root, *db, job);

  // A missing or non-text kind leaves both flags false, and the job is filed as an ordinary one
  // under "prop".
  const bool free = kind_var == "free", tryon = kind_var == "tryon";
  const std::string category_key = free ? job.category : "prop";
  const work::AssetCategory* category = work::parse_asset_category(category_key);
  if (!category) return std::unexpected(fmt::format("未知的素材类别：{}", category_key));
  const std::string category_folder(category->folder);

  std::string sub_folder, display_name;
  if (free) {
    // vars is known to be an object here, since kind_var could not be "free" otherwise.
    if (job.vars.contains("folder") && job.vars["folder"].is_string()) {
      // Blanks go first, then slashes at both ends: " /a/b/ " becomes "a/b", and "/" becomes
      // empty.
      std::string_view f = core::trim(job.vars["folder"].get_ref<const std::string&>());
      while (f.starts_with('/')) f.remove_prefix(1);
      while (f.ends_with('/')) f.remove_suffix(1);
      sub_folder = std::string(f);
    }
    display_name = "自由生图";
  } else {
    display_name = job.product_name.value_or("");
  }

  CommitResult result;
  result.job_id = job.id;
  DesignSet set;
  set.job_id = job.id;
  fs::path dir;
  bool made_folder = false;  // this call created the set folder: an abort takes it away again

  // A job that already has a set keeps filing into its stored folder; the sub-folder and display
  // name worked out above matter only for the first commit.
  OSTREL_TRY(existing, find_set_by_job(*db, job.id));
  if (*existing) {
    set = **existing;
    // Stored paths are checked again before use; a refused one ends the commit before any image is
    // copied.
    OSTREL_TRY(folder, set_folder_path(root, category_folder, set.folder_rel));
    OSTREL_CHECK(set_file_path(root, set.set_json_rel));
    dir = *folder;
  } else {
    OSTREL_TRY(allocated, allocate_set_folder(root, category_folder, sub_folder, display_name));
    set.id = work::new_work_id("ds");
    set.folder_rel = allocated->folder_rel;
    set.set_json_rel = fmt::format("素材/{}/{}/.set.json", category_folder, set.folder_rel);
    set.created_at = work::now_iso8601();
    dir = allocated->dir;
    made_folder = true;
  }
  {
    std::error_code ec;
    // Also brings back the folder of an existing set that has been removed. It returns true only
    // when it created something, so an abort does not try to remove a folder that was there
    // before.
    if (fs::create_directories(dir, ec)) made_folder = true;
    if (ec) {
      return std::unexpected(fmt::format("建套图文件夹 {} 失败：{}", dir.string(), core::os_error_text(ec.value())));
    }
  }
  result.set_id = set.id;
  result.folder_rel = set.folder_rel;
  // Text for the answer only: a path that is not valid UTF-8 may be altered by this, so file work
  // goes on using dir.
  result.folder_abs = core::utf8_lossy(dir.string());
  result.set_json_rel = set.set_json_rel;
  const fs::path set_file = root / work::folder_rel_to_path(set.set_json_rel);

  std::vector<fs::path> copied;
  // The earlier bytes are the fallback for an abort when no second link to the set file could be
  // made.
  std::optional<std::string> previous_set_file;
  std::optional<fs::path> kept_set_file;  // a second name of the earlier set file while the commit runs
  bool wrote_set_file = false;
  // Whatever this call put on disk goes again when it cannot finish: a retry then files
  // into the same folder (or a fresh one) without leaving copies behind.
  auto abort = [&](std::string error) -> Result<CommitResult> {
    std::error_code ec;
    // Only copies made by this call are listed; a matching file that was already in the folder
    // stays. Errors while cleaning up are dropped so that the caller gets the original one.
    for (const auto& f : copied) fs::remove(f, ec);
    if (wrote_set_file) {
      // The kept link goes back by a rename, which needs no space: an abort for a full
      // disk could not write the earlier bytes again.
      if (kept_set_file && ::rename(kept_set_file->c_str(), set_file.c_str()) == 0) {
        // The rename used the link up, so the removal below has nothing left to do.
        kept_set_file.reset();
      } else if (previous_set_file) {
        (void)core::write_file_atomic(set_file, *previous_set_file,
                                      core::AtomicWriteOptions{.mode = 0644, .fsync = false});
      } else {
        fs::remove(set_file, ec);
      }
    }
    if (kept_set_file) fs::remove(*kept_set_file, ec);
    // Comes last, since the copies, the set file and the kept link have to be gone before the
    // folder can be empty.
    if (made_folder) fs::remove(dir, ec);  // only when empty
    return std::unexpected(std::move(error));
  };

  std::map<std::string, std::string> names;
  // Looks a template's name up once, however many shots use it. A std::map does not move its
  // entries, so the returned reference survives later inserts.
  auto template_name = [&](const std::string& id) -> const std::string& {
    auto it = names.find(id);
    if (it != names.end()) return it->second;
    std::string name = free && id == "free" ? std::string("自由生图") : template_display_name(root, id);
    return names.emplace(id, std::move(name)).first->second;
  };

  const std::string model = recorded_model(job.vars);
  std::vector<PlannedRow> rows;
  // Rows are written only after the walk, so the database lookup cannot see an image planned
  // earlier in this call. This map catches such twins.
  std::map<std::string, std::string> filed_this_call;  // digest -> asset id

  for (const DesignJobItem& item : job.items) {
    CommitItem c;
    c.item_id = item.id;
    c.template_id = item.template_id;
    c.template_name = template_name(item.template_id);
    c.shot_index = item.shot_index;
    c.status = "not_kept";
    c.asset_id = item.asset_id;

    // The generation status decides first; whether the item was asked for matters only for one
    // that is "ok".
    if (item.status == "fail") {
      c.status = "failed";
      c.error = generation_error(item);
    } else if (item.status == "cancelled") {
      c.status = "cancelled";
    } else if (item.status != "ok") {
      c.status = "pending";
    } else {
      bool done = false;
      // An earlier commit may have filed this item. The row counts only if it is undeleted and
      // still in this category and folder; otherwise the candidate is treated as not yet filed.
      if (item.asset_id) {
        auto stmt = db->prepare(
            "SELECT stored_name, sha256, bytes, width, height FROM assets "
            "WHERE id = ?1 AND category = ?2 AND folder = ?3 AND deleted_at IS NULL");
        if (!stmt) return abort(fmt::format("读已入库图失败：{}", stmt.error().text()));
        (void)stmt->bind_text(1, *item.asset_id);
        (void)stmt->bind_text(2, category_key);
        (void)stmt->bind_text(3, set.folder_rel);
        auto row = stmt->step();
        if (!row) return abort(fmt::format("读已入库图失败：{}", row.error().text()));
        if (*row) {
          c.status = "skipped";
          c.file_name = stmt->column_text(0);
          c.sha256 = stmt->column_text(1);
          c.bytes = stmt->column_int64(2);
          if (!stmt->column_is_null(3)) c.width = stmt->column_int64(3);
          if (!stmt->column_is_null(4)) c.height = stmt->column_int64(4);
          done = true;
        }
      }
      const std::string pending = item.pending_path.value_or("");
      // Already filed, so it stays "skipped" even when this call did not ask to keep it.
      if (done) {
      } else if (!kept.contains(item.id)) {
        c.status = "not_kept";
      } else if (core::trim(pending).empty()) {
        // From here on a bad candidate fails alone and the walk goes on, whereas a database or
        // copy error aborts the whole commit.
        c.status = "failed";
        c.error = "候选图路径丢了（可能被清理过），重试这张再保留";
      } else if (std::error_code ec; !fs::is_regular_file(pending, ec)) {
        c.status = "failed";
        c.error = "候选图已经不在了（可能被清理过），重试这张再保留";
      } else if (!inside_material_tree(root, pending)) {
        // A candidate the engine wrote lies in the material tree; a row pointing elsewhere
        // must not pull an outside file into the library.
        c.status = "failed";
        c.error = "候选图不在素材目录里，重试这张再保留";
      } else if (auto digest = work::sha256_file(pending); !digest) {
        c.status = "failed";
        c.error = digest.error();
      } else if (auto twin = filed_this_call.find(digest->sha256); twin != filed_this_call.end()) {
        // The same bytes under a second item share the first one's asset, without another copy.
        // The digest declared in the earlier condition is still in scope in these later branches.
        c.status = "skipped";
        c.asset_id = twin->second;
        c.sha256 = digest->sha256;
        c.bytes = digest->bytes;
      } else {
        // Deleted rows are included on purpose: a live match means there is nothing to file, a
        // deleted one is revived below.
        auto found =
            work::find_asset_by_content(*db, category_key, set.folder_rel, digest->sha256, work::DeletedRows::Include);
        if (!found) return abort(found.error());
        if (*found && !(*found)->deleted) {
          c.status = "skipped";
          c.asset_id = (*found)->asset.id;
          c.sha256 = digest->sha256;
          c.bytes = digest->bytes;
        } else {
          // A new image, or the content of a deleted asset, which is brought back with
          // the file in place rather than left invisible in the library.
          std::string stem = work::clean_file_name(item.template_id);
          // With stem "cup", shot_index 0 and a digest starting "ab12cd34", this gives
          // "cup-01-ab12cd34.jpeg".
          const std::string first =
              fmt::format("{}-{:02}-{}.jpeg", stem, item.shot_index + 1, digest->sha256.substr(0, 8));
          const std::string first_stem = first.substr(0, first.find(".jpeg"));
          std::string name = first;
          // Tries the plain name, then "-2", "-3" and so on, each built from first_stem so the
          // suffixes do not pile up. The loop ends with a name that holds this image, or by an
          // abort.
          for (int n = 2;; ++n) {
            fs::path dest = dir / name;
            std::error_code ec;
            auto st = fs::symlink_status(dest, ec);
            // The status is that of the link itself, so a dangling link counts as taken. This look
            // is only a hint; copy_exclusive settles whether the name is free.
            if (ec || !fs::exists(st)) {
              auto copy_ec = copy_exclusive(pending, dest);
              if (!copy_ec) {
                copied.push_back(dest);
                break;
              }
              // EEXIST means the name was taken since the look above, so the next suffix is tried.
              if (copy_ec.value() != EEXIST) {
                return abort(
                    fmt::format("复制 {} 到套图文件夹失败：{}", pending, core::os_error_text(copy_ec.value())));
              }
            } else if (fs::is_regular_file(st)) {
              auto there = work::sha256_file(dest);
              // The same image is already there, perhaps from a commit that was cut off. It is
              // used as it is and not added to copied, so an abort leaves it alone.
              if (there && there->sha256 == digest->sha256) break;
            }
            name = fmt::format("{}-{}.jpeg", first_stem, n);
          }
          const fs::path dest = dir / name;
          work::ImageSize size = work::image_size_from_header(work::read_file_head(dest));
          PlannedRow planned;
          // A live match was handled above, so a row found at this point is a deleted one, and its
          // id is used again.
          planned.revive = found->has_value();
          planned.asset =
              generated_image_asset({.id = planned.revive ? (*found)->asset.id : work::new_work_id("as"),
                                     .category = category_key,
                                     .folder = set.folder_rel,
                                     .name = name,
                                     .rel_path = fmt::format("素材/{}/{}/{}", category_folder, set.folder_rel, name),
                                     .file = dest},
                                    *digest, size);
          const work::Asset& a = planned.asset;
          Json extras = {{"jobId", job.id},
                         {"setId", set.id},
                         {"templateId", item.template_id},
                         {"templateName", c.template_name},
                         {"shotIndex", item.shot_index},
                         {"prompt", item.prompt},
                         {"model", model},
                         {"ms", core::or_null<Json>(item.ms)}};
          if (tryon) {
            extras["synthetic"] = true;
            extras["kind"] = "tryon";
            // Both keys are written in any case, as null when the job lacks them.
            for (const char* key : {"personAssetId", "characterId"}) {
              extras[key] = job.vars.is_object() && job.vars.contains(key) ? job.vars[key] : Json(nullptr);
            }
          }
          // Invalid UTF-8, in the prompt for instance, is replaced here; the strict default would
          // throw in the middle of the commit.
          planned.extras = extras.dump(-1, ' ', false, Json::error_handler_t::replace);
          c.status = "imported";
          c.file_name = name;
          c.asset_id = a.id;
          c.sha256 = a.sha256;
          c.bytes = a.bytes;
          c.width = a.width;
          c.height = a.height;
          filed_this_call.emplace(a.sha256, a.id);
          // The reference a points into planned, so it must not be read after this move.
          rows.push_back(std::move(planned));
        }
      }
    }
    // Cancelled and pending items count as not kept: one imported, one failed, one pending and one
    // cancelled item give 1 imported, 1 failed and 2 not kept.
    if (c.status == "imported") {
      ++result.imported;
    } else if (c.status == "skipped") {
      ++result.skipped;
    } else if (c.status == "failed") {
      ++result.failed;
    } else {
      ++result.not_kept;
    }
    result.items.push_back(std::move(c));
  }

  {
    std::error_code ec;
    if (fs::exists(set_file, ec)) {
      auto bytes = core::read_file(set_file);
      if (bytes) previous_set_file = std::move(*bytes);
    }
  }
  // Can be built before the rows exist, since new asset ids were already given out during
  // planning.
  const Json set_doc = build_set_file(job, result, category_folder);

  // Only rows from here on: the write lock is held for as long as they take, not the copies.
  auto tx = core::SqliteTransaction::begin(*db);
  if (!tx) return abort(fmt::format("开事务失败：{}", tx.error().text()));
  for (const auto& planned : rows) {
    if (auto w = imagegen::write_filed_asset_row(*db, planned.asset, planned.extras, planned.revive); !w) {
      return abort(fmt::format("写 assets 失败：{}", strip_prefix(w.error(), "写索引失败：")));
    }
  }
  // Goes over the items, not the planned rows, so that twins and images already in the library get
  // their asset id too. The next commit looks items up by that id.
  for (const auto& c : result.items) {
    if (!c.asset_id) continue;
    auto stmt = db->prepare("UPDATE design_job_items SET asset_id = ?1 WHERE id = ?2 AND job_id = ?3");
    if (!stmt) return abort(fmt::format("回填 asset_id 失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, *c.asset_id);
    (void)stmt->bind_text(2, c.item_id);
    (void)stmt->bind_text(3, job.id);
    if (auto r = stmt->run(); !r) return abort(fmt::format("回填 asset_id 失败：{}", r.error().text()));
  }
  if (previous_set_file) {
    // ".set.json" gets the second name ".set.json.prev". The link has to be made before the new
    // set file is written, while the name still leads to the earlier one.
    fs::path keep = set_file;
    keep.replace_extension("json.prev");
    ::unlink(keep.c_str());  // one a killed commit left
    // A file system without hard links is no error; the bytes read above then serve for the way
    // back.
    if (::link(set_file.c_str(), keep.c_str()) == 0) kept_set_file = keep;
  }
  // Written before the database commit, so a failed write still stops the rows, and a failed
  // commit puts the earlier file back through abort.
  if (auto w = write_set_file(set_file, set_doc); !w) return abort(w.error());
  wrote_set_file = true;
  if (auto w = upsert_set_row(*db, set); !w) return abort(w.error());
  if (auto done = tx->commit(); !done) return abort(fmt::format("提交保留失败：{}", done.error().text()));
  // Nothing can fail after the commit, so the way back is no longer needed.
  if (kept_set_file) ::unlink(kept_set_file->c_str());
  return result;
}

}  // namespace ostrel::design
