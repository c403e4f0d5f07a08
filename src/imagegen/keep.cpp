// Keeping generated candidates as assets of their folder.
#include <fmt/format.h>

#include <set>

#include "core/fs.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "core/try.h"
#include "imagegen/imagegen.h"

namespace ostrel::imagegen {

namespace {

// Also a signal: commit_generation_job compares each failure text with this one, and a candidate
// that is merely absent does not stop the job folder from being removed. Other failure texts must
// therefore differ from it.
constexpr std::string_view kMissing = "临时文件不见了";

// The name without its last extension; the whole name when its only dot leads it.
std::string stem_of(std::string_view name) {
  // Cuts at the last dot only: "3.jpg" gives "3", "a.tar.gz" gives "a.tar", and ".png" comes back
  // whole.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

}  // namespace

// Writes one asset row, either as a new row or over a deleted one that keeps its id. The revive
// branch leaves category, folder and sha256 alone, because those three are what file_into_folder
// found the row by. Binding results are dropped; prepare and run are the steps whose failure is
// reported.
std::expected<void, std::string> write_filed_asset_row(core::SqliteDb& db, const work::Asset& asset,
                                                       std::string_view extras, bool revive) {
  // Both statements share the numbers ?1 to ?12, so one run of binds serves either; the three
  // values only the insert needs are numbered 13 to 15 even though they stand earlier in its list.
  // The VALUES order has to follow work::kAssetRowColumns, so a column added or moved there needs
  // the same change here.
  auto stmt =
      revive ? db.prepare(
                   "UPDATE assets SET name=?2, stored_name=?3, rel_path=?4, abs_path=?5, bytes=?6, media_kind=?7, "
                   "width=?8, height=?9, duration_ms=NULL, extras=?10, source=?11, created_at=?12, deleted_at=NULL "
                   "WHERE id=?1")
             : db.prepare(fmt::format(
                   "INSERT INTO assets ({}) VALUES (?1,?13,?14,?2,?3,?4,?5,?15,?6,?7,?8,?9,NULL,?10,?11,?12)",
                   work::kAssetRowColumns));
  if (!stmt) return std::unexpected(fmt::format("写索引失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, asset.id);
  (void)stmt->bind_text(2, asset.name);
  (void)stmt->bind_text(3, asset.stored_name);
  (void)stmt->bind_text(4, asset.rel_path);
  (void)stmt->bind_text(5, asset.abs_path);
  (void)stmt->bind_int64(6, asset.bytes);
  (void)stmt->bind_text(7, asset.media_kind);
  (void)stmt->bind_opt_int64(8, asset.width);
  (void)stmt->bind_opt_int64(9, asset.height);
  (void)stmt->bind_text(10, extras);
  (void)stmt->bind_text(11, asset.source);
  (void)stmt->bind_text(12, asset.created_at);
  // The update has no parameters 13 to 15, so they are bound for the insert alone.
  if (!revive) {
    (void)stmt->bind_text(13, asset.category);
    (void)stmt->bind_text(14, asset.folder);
    (void)stmt->bind_text(15, asset.sha256);
  }
  if (auto ran = stmt->run(); !ran) return std::unexpected(fmt::format("写索引失败：{}", ran.error().text()));
  // An UPDATE that matches no row still succeeds in SQLite. The change count is what tells that
  // the deleted row went away between the lookup and this write.
  if (revive && db.changes() == 0) return std::unexpected(std::string("写索引失败：素材行不见了"));
  return {};
}

// Files one candidate under the category and folder of the request and writes its row. The digest
// must be that of the candidate's bytes: it decides whether the content is already there, goes
// into the stored name and is saved in the row. The result says whether a row was inserted,
// revived or left as it was.
std::expected<FiledAsset, std::string> file_into_folder(core::SqliteDb& db, const FileIntoFolder& request,
                                                        const fs::path& candidate, const work::FileDigest& digest) {
  // Deleted rows count too: the folder's digests are unique over every row, so a new
  // row for a deleted one's content could never be written.
  OSTREL_TRY(found, work::find_asset_by_content(db, request.category->key, request.folder, digest.sha256,
                                                work::DeletedRows::Include));
  // A live row with the same content ends the call before any file is touched, so the candidate
  // stays where it is and the caller gets the existing asset.
  if (*found && !(*found)->deleted) {
    FiledAsset skipped;
    skipped.how = FiledAsset::How::Skipped;
    skipped.asset = std::move((*found)->asset);
    return skipped;
  }

  std::string stored = work::stored_name_for(digest.sha256, request.name, request.extension);
  bool present = false;
  // Looks for a free name in the folder. A regular file with the same digest is taken over as it
  // stands, so the content is not stored twice; anything else under the name, a link or a
  // directory included, counts as occupied. symlink_status looks at the entry itself, so even a
  // dangling link occupies its name.
  for (int counter = 2;; ++counter) {
    std::error_code ec;
    auto status = fs::symlink_status(request.dir / stored, ec);
    if (ec || !fs::exists(status)) break;
    if (fs::is_regular_file(status)) {
      auto there = work::sha256_file(request.dir / stored);
      if (there && there->sha256 == digest.sha256) {
        present = true;
        break;
      }
    }
    stored = fmt::format("{}-{}.{}", stem_of(stored), counter, request.extension);
  }
  // The path relative to the library root, without an empty component when the asset sits directly
  // in the category's folder. The loop above probed request.dir while the file goes to root plus
  // this path, so the caller must pass a dir that names the same directory.
  const std::string rel = request.folder.empty()
                              ? fmt::format("素材/{}/{}", request.category->folder, stored)
                              : fmt::format("素材/{}/{}/{}", request.category->folder, request.folder, stored);
  const fs::path target = request.root / fs::path(rel);

  bool placed = false;  // this call put the file there
  if (!present) {
    std::error_code rename_ec, copy_ec;
    // A rename cannot cross file systems, so a failed one falls back to copying and then removing
    // the candidate. With move unset the candidate is only copied and stays in its place.
    if (request.move) fs::rename(candidate, target, rename_ec);
    if (!request.move || rename_ec) {
      fs::copy_file(candidate, target, fs::copy_options::none, copy_ec);
      if (copy_ec) {
        std::error_code ignored;
        fs::remove(target, ignored);
        if (!request.move) return std::unexpected(fmt::format("复制到素材库失败：{}", error_text(copy_ec)));
        return std::unexpected(
            fmt::format("移动到素材库失败：{}；复制也失败：{}", error_text(rename_ec), error_text(copy_ec)));
      }
      if (request.move) {
        std::error_code ignored;
        fs::remove(candidate, ignored);
      }
    }
    placed = true;
  }
  // A row that cannot be written leaves the candidate where it was, so keeping it can be
  // tried again; the asset folder gets no file without a row.
  auto undo = [&] {
    // A file that was already there under this digest was not made by this call, so it stays even
    // when the row fails.
    if (!placed) return;
    std::error_code ec;
    if (request.move) fs::rename(target, candidate, ec);
    if (!request.move || ec) fs::remove(target, ec);
  };

  // Read from the target, because after a move the candidate's path no longer exists. A dimension
  // the header does not yield stays unset in the asset.
  ImageSize size = image_size_from_header(work::read_file_head(target));
  work::Asset asset;
  asset.category = std::string(request.category->key);
  asset.folder = request.folder;
  asset.name = request.name;
  asset.stored_name = stored;
  asset.rel_path = rel;
  asset.abs_path = core::utf8_lossy(target.string());
  asset.sha256 = digest.sha256;
  asset.bytes = digest.bytes;
  asset.media_kind = std::string(work::media_kind_text(request.category->kind));
  if (size.width) asset.width = *size.width;
  if (size.height) asset.height = *size.height;
  auto extras = core::parse_json(request.extras);
  asset.extras = extras ? *extras : core::Json::object();
  asset.source = request.source;
  asset.created_at = request.created_at;

  // A live match has already returned above, so a row found here is a deleted one. Its id is used
  // again, and whatever refers to the asset by id finds it once more.
  const bool revive = found->has_value();
  asset.id = revive ? (*found)->asset.id : work::new_work_id("as");
  if (auto written = write_filed_asset_row(db, asset, request.extras, revive); !written) {
    undo();
    return std::unexpected(written.error());
  }
  FiledAsset out;
  out.how = revive ? FiledAsset::How::Revived : FiledAsset::How::Inserted;
  out.asset = std::move(asset);
  return out;
}

namespace {

// The candidate indexes of this job already kept as live assets, one entry per row.
std::expected<std::vector<std::uint64_t>, ImageGenFailure> kept_indexes_of(core::SqliteDb& db,
                                                                           std::string_view job_id) {
  // The job is recognised by the gen object that commit_generation_job stores in extras.
  // json_valid is there because json_extract raises an error on malformed text, and one such row
  // would otherwise fail the whole query.
  auto stmt = db.prepare(
      "SELECT extras FROM assets WHERE deleted_at IS NULL AND json_valid(extras) "
      "AND json_extract(extras, '$.gen.jobId') = ?1 ORDER BY rowid");
  if (!stmt) return std::unexpected(ImageGenFailure{"local_io", fmt::format("查已入库失败：{}", stmt.error().text())});
  (void)stmt->bind_text(1, job_id);
  std::vector<std::uint64_t> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(ImageGenFailure{"local_io", fmt::format("读已入库失败：{}", row.error().text())});
    if (!*row) break;
    auto extras = core::parse_json(stmt->column_text(0));
    // A row whose extras lack a usable gen.index is passed over and does not fail the commit.
    // Negative indexes are dropped as well, since candidates count from 0.
    if (!extras || !extras->is_object()) continue;
    auto gen = extras->find("gen");
    if (gen == extras->end() || !gen->is_object()) continue;
    auto index = gen->find("index");
    if (index == gen->end() || !index->is_number_integer()) continue;
    if (index->is_number_unsigned()) {
      out.push_back(index->get<std::uint64_t>());
    } else if (index->get<std::int64_t>() >= 0) {
      out.push_back(static_cast<std::uint64_t>(index->get<std::int64_t>()));
    }
  }
  return out;
}

// The first regular file of the job folder named <index>.<anything> (or <index>).
std::optional<fs::path> candidate_file(const fs::path& job_dir, std::uint64_t index) {
  // Names are compared as text: index 3 matches "3.jpg", "3.png" and "3", but not "03.jpg" or
  // "3.tar.gz", whose stem is "3.tar".
  const std::string wanted = std::to_string(index);
  std::error_code ec;
  fs::directory_iterator it(job_dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = it->path().filename().string();
    if (stem_of(name) != wanted) continue;
    // The entry itself: a link placed in the job folder is never filed as a picture.
    std::error_code type_ec;
    // is_regular_file follows links and would accept a link to a picture, hence the separate
    // is_symlink test before it.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec) || type_ec) continue;
    return it->path();
  }
  return std::nullopt;
}

}  // namespace

// Files the chosen candidates of one job as assets, then removes the job folder together with the
// candidates that were not chosen. A problem with a single candidate is listed under "failed" and
// the rest go on; an error is returned just for what concerns the whole call. An empty
// keep_indexes discards the job.
std::expected<core::OrderedJson, ImageGenFailure> commit_generation_job(std::string_view job_id,
                                                                        const std::vector<std::uint64_t>& keep_indexes,
                                                                        std::string_view category_key,
                                                                        const std::optional<std::string>& folder_arg) {
  auto root = work::require_material_root();
  if (!root) return std::unexpected(ImageGenFailure{"local_io", root.error()});
  // The id becomes a path component below, and remove_all runs on that path, so its shape is
  // checked before the path is built.
  if (!is_generation_job_id(job_id)) return std::unexpected(ImageGenFailure{"bad_request", "jobId 形状不对"});
  OSTREL_TRY(category, require_generatable_category(category_key));
  auto resolved = resolve_asset_folder(*root, (*category)->folder, folder_arg.value_or(""));
  if (!resolved) return std::unexpected(ImageGenFailure{"local_io", resolved.error()});
  const fs::path job_dir = resolved->dir / ".pending" / std::string(job_id);
  auto db = work::open_work_db(*root);
  if (!db) return std::unexpected(ImageGenFailure{"local_io", db.error()});

  // Read before anything is filed, so that a repeated commit counts its earlier assets as skipped
  // and does not report their moved files as missing.
  OSTREL_TRY(already, kept_indexes_of(*db, job_id));
  const std::set<std::uint64_t> kept_before(already->begin(), already->end());

  core::OrderedJson out = core::OrderedJson::object();
  out["jobId"] = job_id;
  std::error_code ec;
  // With the folder gone, the rows alone answer. If indexes 0 and 2 were kept and 2 and 3 are
  // asked for, the count is 1 and the call succeeds; asking for 3 alone gives job_missing. An
  // empty request succeeds with nothing skipped, so discarding a job twice is no error.
  if (!fs::is_directory(job_dir, ec)) {
    std::set<std::uint64_t> asked(keep_indexes.begin(), keep_indexes.end());
    std::uint64_t count = 0;
    if (!keep_indexes.empty()) {
      for (auto index : *already) count += asked.contains(index) ? 1 : 0;
      if (count == 0) {
        return std::unexpected(
            ImageGenFailure{"job_missing", "这个生成任务已经不在了（可能已经保留过，或临时文件被清理）"});
      }
    }
    out["kept"] = core::OrderedJson::array();
    out["skipped"] = count;
    out["failed"] = core::OrderedJson::array();
    out["pendingRemoved"] = true;
    return out;
  }
  fs::create_directories(resolved->dir, ec);
  if (ec) {
    return std::unexpected(ImageGenFailure{
        "local_io", fmt::format("建 {} 失败：{}", core::display_path(resolved->dir), core::os_error_text(ec.value()))});
  }

  // The record supplies only descriptive values. When job.json is unreadable or not an object, the
  // candidates are still filed, with empty texts, n as 0 and the fallback name.
  core::Json record = core::Json::object();
  if (auto text = core::read_file(job_dir / "job.json", 1u << 20)) {
    if (auto parsed = core::parse_json(*text); parsed && parsed->is_object()) record = std::move(*parsed);
  }
  const std::string prompt = core::get_string(record, "prompt").value_or("");
  std::string_view trimmed = core::trim(prompt);
  FileIntoFolder request;
  request.root = *root;
  request.category = *category;
  request.folder = resolved->folder;
  request.dir = resolved->dir;
  // The display name takes the first 12 characters of the trimmed prompt, and candidates of one
  // commit share it. The stored file name is worked out separately, from the digest too.
  request.name = trimmed.empty() ? std::string("gen-素材") : fmt::format("gen-{}", core::first_chars(trimmed, 12));
  request.created_at = work::now_iso8601();
  // This goes into every row's extras. kept_indexes_of later searches by its jobId and by the
  // index added per candidate, so renaming either key would make earlier commits invisible.
  const core::Json gen_base = {{"aspect", core::get_string(record, "aspectRatio").value_or("")},
                               {"jobId", std::string(job_id)},
                               {"model", core::get_string(record, "model").value_or("")},
                               {"n", core::get_uint64(record, "n").value_or(0)},
                               {"prompt", prompt},
                               {"provider", core::get_string(record, "provider").value_or("")}};

  core::OrderedJson kept = core::OrderedJson::array();
  core::OrderedJson failed = core::OrderedJson::array();
  std::uint64_t skipped = 0;
  bool keep_folder = false;
  for (std::uint64_t index : keep_indexes) {
    auto fail = [&](std::string error) {
      // A real failure, such as a copy or a row that could not be written, keeps the job folder so
      // that the commit can be repeated. A missing file gives nothing to repeat.
      if (error != kMissing) keep_folder = true;
      core::OrderedJson entry = core::OrderedJson::object();
      entry["index"] = index;
      entry["error"] = std::move(error);
      failed.push_back(std::move(entry));
    };
    if (kept_before.contains(index)) {
      ++skipped;  // kept by an earlier commit of this job
      continue;
    }
    auto file = candidate_file(job_dir, index);
    if (!file) {
      fail(std::string(kMissing));
      continue;
    }
    auto digest = work::sha256_file(*file);
    if (!digest) {
      fail(digest.error());
      continue;
    }
    std::string ext = core::ascii_lower(file->extension().string());
    // extension() includes the dot: ".PNG" becomes "png". A file named just "3" or "3." falls back
    // to "jpg".
    request.extension = ext.size() > 1 ? ext.substr(1) : std::string("jpg");
    core::Json gen = gen_base;
    gen["index"] = index;
    // The replace handler substitutes invalid UTF-8, which may come in with the prompt; the
    // default handler would throw.
    request.extras = core::Json{{"gen", std::move(gen)}}.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    auto filed = file_into_folder(*db, request, *file, *digest);
    if (!filed) {
      fail(filed.error());
      continue;
    }
    // Content already live in the folder under another job or index. Nothing was written, so it
    // counts as skipped and is not listed as kept.
    if (filed->how == FiledAsset::How::Skipped) {
      ++skipped;
      continue;
    }
    kept.push_back(work::write_asset_json(filed->asset));
  }
  bool removed = false;
  // One failure other than a missing file keeps the whole folder, the unchosen candidates
  // included. A removal that fails is not an error of the commit; it shows only as pendingRemoved
  // being false.
  if (!keep_folder) {
    fs::remove_all(job_dir, ec);  // links are removed, never followed
    removed = !ec;
  }
  out["kept"] = std::move(kept);
  out["skipped"] = skipped;
  out["failed"] = std::move(failed);
  out["pendingRemoved"] = removed;
  return out;
}

}  // namespace ostrel::imagegen
