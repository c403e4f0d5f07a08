// The index of a project's finished videos (its output folder), their bytes for inline
// playing and the desktop's player. Paths are rebuilt from the current root and a row's
// relative parts and must stay inside the project's output folder: rows travel with the
// root and count as outside input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/media_type.h"
#include "core/text.h"
#include "core/time.h"
#include "core/try.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// One parameter of the scan's statements: text, integer, or an integer that may be NULL.
using Bound = std::variant<std::string_view, std::int64_t, std::optional<std::int64_t>, std::nullptr_t>;

// Runs `sql` with `values` bound as ?1, ?2, …; "<what>失败：…" when it fails.
Result<void> run_values(SqliteDb& db, std::string_view sql, std::initializer_list<Bound> values,
                        std::string_view what) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("{}失败：{}", what, stmt.error().text()));
  int i = 1;
  // Values bind by position, so their order in the braces must match ?1, ?2, … of the SQL. The
  // text values are views, which is enough because the statement also runs inside this call.
  for (const Bound& v : values) {
    if (const auto* t = std::get_if<std::string_view>(&v))
      (void)stmt->bind_text(i, *t);
    else if (const auto* n = std::get_if<std::int64_t>(&v))
      (void)stmt->bind_int64(i, *n);
    else if (const auto* o = std::get_if<std::optional<std::int64_t>>(&v))
      (void)stmt->bind_opt_int64(i, *o);
    else
      (void)stmt->bind_null(i);
    ++i;
  }
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("{}失败：{}", what, r.error().text()));
  return {};
}

// list_project_outputs reads these columns by index, from id at 0 to missing at 11. A column added
// or moved here shifts the numbers there.
constexpr const char* kColumns =
    "id, project_id, rel_path, abs_path, bytes, duration_ms, width, height, source_job_id, source_ticket, created_at, "
    "missing";
// The window, in milliseconds, in which a new file is credited to a job: from 5 minutes before the
// job was created to 30 minutes after its last update. A job created at 10:00 and updated at 10:20
// covers files modified from 09:55 to 10:50.
constexpr std::int64_t kBeforeJob = 300'000;
constexpr std::int64_t kAfterJob = 1'800'000;

// A video found on disk by the scan. The modification time is held twice: whole seconds become the
// row's created_at text, milliseconds are compared with the job window.
struct OutputFile {
  std::string name;
  fs::path path;
  std::int64_t bytes;
  std::int64_t mtime_sec;
  std::int64_t mtime_ms;
};

// The job a newly found file may be credited to, with its times in milliseconds so that they
// compare directly with OutputFile::mtime_ms.
struct SourceJob {
  std::string id;
  std::optional<std::string> ticket;
  std::int64_t created_ms;
  std::int64_t updated_ms;
};

// The extensions whose headers probe_video_header is asked to read. Other video types are indexed
// as well, with duration and picture size left NULL.
bool probed(std::string_view ext) { return ext == "mp4" || ext == "mov" || ext == "m4v"; }

// The output folder of a live or removed project with that id.
Result<std::optional<fs::path>> project_folder(SqliteDb& db, const fs::path& root, const std::string& project_id,
                                               bool live_only) {
  auto stmt = db.prepare(live_only ? "SELECT folder_name FROM projects WHERE id = ?1 AND deleted_at IS NULL"
                                   : "SELECT folder_name FROM projects WHERE id = ?1");
  if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, project_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查项目失败：{}", row.error().text()));
  // An unknown id, a folder name that project_dir refuses and a folder that leads elsewhere all
  // give an empty optional; only a database failure is an error. Callers have to test both levels.
  if (!*row) return std::optional<fs::path>();
  auto dir = project_dir(root, stmt->column_text(0));
  if (!dir) return std::optional<fs::path>();
  // A project folder that is a link out of 项目 is not followed.
  std::error_code ec;
  fs::path real = fs::canonical(*dir, ec);
  // This applies only when the folder resolves. One that is gone from disk still yields its path,
  // so a scan can find its output folder absent and mark the rows missing.
  if (!ec && real.parent_path() != fs::canonical(root / "项目", ec)) return std::optional<fs::path>();
  return dir;
}

// Checks the text of the path only and never touches the disk, so it also serves rows whose file
// is gone. The prefix `output/` is 7 characters long, hence substr(7).
bool plain_output_rel(std::string_view rel) { return rel.starts_with("output/") && is_plain_segment(rel.substr(7)); }

// The file of `rel_path` ("output/<plain name>") inside the project folder, when it
// resolves to a regular file that really lies in that output folder.
std::optional<fs::path> confined_output(const fs::path& project, std::string_view rel_path) {
  if (!rel_path.starts_with("output/")) return std::nullopt;
  std::string_view name = rel_path.substr(7);
  if (!is_plain_segment(name)) return std::nullopt;
  std::error_code pec;
  // The output folder has to sit directly in the project folder once links are resolved; if
  // `output` is itself a link to some other place, nothing in it is served.
  if (fs::canonical(project / "output", pec).parent_path() != fs::canonical(project, pec)) return std::nullopt;
  std::error_code ec;
  fs::path output = fs::canonical(project / "output", ec);
  if (ec) return std::nullopt;
  // canonical needs an existing file and follows links, so a deleted file gives none, and a link
  // counts by its target: one that points to a neighbour in the same folder passes, one that
  // points out of it does not.
  fs::path file = fs::canonical(project / "output" / std::string(name), ec);
  if (ec || file.parent_path() != output) return std::nullopt;
  return file;
}

// The project's newest job without an error; older jobs are not considered. A failed query or an
// unreadable creation time counts as no job, so the scan goes on and indexes its files without a
// source.
std::optional<SourceJob> find_source_job(SqliteDb& db, const std::string& project_id) {
  auto stmt = db.prepare(
      "SELECT id, ticket_id, created_at, updated_at FROM work_jobs WHERE project_id = ?1 AND error IS NULL "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1");
  if (!stmt) return std::nullopt;
  (void)stmt->bind_text(1, project_id);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto created = core::parse_rfc3339_millis(stmt->column_text(2));
  if (!created) return std::nullopt;
  auto updated = core::parse_rfc3339_millis(stmt->column_text(3));
  // An unreadable update time falls back to the creation time, which ends the window 30 minutes
  // after the job was created.
  SourceJob job{stmt->column_text(0), std::nullopt, *created, updated.value_or(*created)};
  if (!stmt->column_is_null(1)) job.ticket = stmt->column_text(1);
  return job;
}

// What one pass over the output folder learned. The scan needs the two doubt markers, `unreadable`
// and `complete`, to tell a deleted file from one it merely could not see.
struct Listing {
  std::vector<OutputFile> files;
  // Names seen but not examinable: their rows are not marked missing on their account.
  std::unordered_set<std::string> unreadable;
  // False when the folder exists but could not be read through: nothing is marked missing.
  bool complete = true;
};

// Lists the regular, non-hidden files of the folder itself whose extension is a known video type.
// Subfolders are not entered and links are not listed.
Listing list_output_folder(const fs::path& output) {
  Listing out;
  DIR* dir = ::opendir(output.c_str());
  if (dir == nullptr) {
    // A folder that is not there holds nothing; one that cannot be read is unknown.
    out.complete = errno == ENOENT || errno == ENOTDIR;
    return out;
  }
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on each round because lstat below may have left a value in it.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) out.complete = false;
      break;
    }
    std::string raw = entry->d_name;
    if (raw.empty() || raw.starts_with('.')) continue;
    // The stored name is made valid UTF-8 for the database and JSON, while `raw` keeps the exact
    // bytes needed to reach the file.
    std::string name = core::utf8_lossy(raw);
    auto ext = lower_extension(name);
    if (!ext || !core::video_type_of(*ext)) continue;
    struct stat st{};
    fs::path path = output / raw;
    if (::lstat(path.c_str(), &st) != 0) {
      out.unreadable.insert("output/" + name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::int64_t sec = st.st_mtim.tv_sec;
    // For example 1700000000 s and 250000000 ns give 1700000000250 ms.
    std::int64_t ms = sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out.files.push_back({name, path, static_cast<std::int64_t>(st.st_size), sec, std::max<std::int64_t>(ms, 0)});
  }
  ::closedir(dir);
  // readdir has no defined order; sorting by name makes new rows get inserted in the same order
  // whatever the file system returns.
  std::sort(out.files.begin(), out.files.end(),
            [](const OutputFile& a, const OutputFile& b) { return a.name < b.name; });
  return out;
}

// The part of a row needed to reach its file. `bytes` and `missing` date from the last scan, so
// they can only serve as early checks before the file itself is examined.
struct OutputRow {
  std::string abs_path;  // as stored; not used to reach the file
  std::string rel_path;
  std::string project_id;
  std::int64_t bytes;
  bool missing;
};

// No row with that id is an empty optional, not an error; the callers turn it into their own
// message.
Result<std::optional<OutputRow>> load_output(SqliteDb& db, const std::string& id) {
  auto stmt = db.prepare("SELECT abs_path, rel_path, project_id, bytes, missing FROM project_outputs WHERE id = ?1");
  if (!stmt) return std::unexpected(fmt::format("查成品失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查成品失败：{}", row.error().text()));
  if (!*row) return std::optional<OutputRow>();
  return std::optional<OutputRow>(OutputRow{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                            stmt->column_int64(3), stmt->column_int64(4) != 0});
}

// A finished video of a project as the page lists it.
struct Output {
  std::string id;
  std::string project_id;
  std::string rel_path;
  std::string abs_path;
  std::int64_t bytes = 0;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> source_job_id;
  std::optional<std::string> source_ticket;
  std::string created_at;
  bool missing = false;
};

// The JSON keys the page reads, tied to the members of Output. A new member does not appear on the
// page until it has a Field here.
constexpr core::JsonRecord kOutputJson{
    core::Field{"id", &Output::id},
    core::Field{"projectId", &Output::project_id},
    core::Field{"relPath", &Output::rel_path},
    core::Field{"absPath", &Output::abs_path},
    core::Field{"bytes", &Output::bytes},
    core::Field{"durationMs", &Output::duration_ms},
    core::Field{"width", &Output::width},
    core::Field{"height", &Output::height},
    core::Field{"sourceJobId", &Output::source_job_id},
    core::Field{"sourceTicket", &Output::source_ticket},
    core::Field{"createdAt", &Output::created_at},
    core::Field{"missing", &Output::missing},
};

}  // namespace

// The text after the last dot, lowercased and without the dot: `Clip.MP4` gives `mp4` and
// `a.b.mov` gives `mov`. `.mp4`, `clip.` and `clip` have none, because a dot in first or last
// place does not count.
std::optional<std::string> lower_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return core::ascii_lower(ext);
}

// Reads the index only, without looking at the disk: `missing` is what the last scan stored.
// Removed projects are accepted too, since project_folder is called with live_only false.
Result<OrderedJson> list_project_outputs(const fs::path& root, const std::string& project_id) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(folder, project_folder(*db, root, project_id, false));
  auto stmt = db->prepare(fmt::format(
      "SELECT {} FROM project_outputs WHERE project_id = ?1 ORDER BY created_at DESC, rowid DESC", kColumns));
  if (!stmt) return std::unexpected(fmt::format("查成品失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, project_id);
  OrderedJson out = OrderedJson::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读成品失败：{}", row.error().text()));
    if (!*row) break;
    // Column numbers follow kColumns. The relative path is taken first because the absolute one is
    // built from it before it is moved into the record.
    std::string rel = stmt->column_text(2);
    // Computed from the current root; a row's own abs_path is never handed on.
    std::string abs = *folder && plain_output_rel(rel) ? core::display_path(**folder / rel) : std::string();
    out.push_back(kOutputJson.of(Output{
        .id = stmt->column_text(0),
        .project_id = stmt->column_text(1),
        .rel_path = std::move(rel),
        .abs_path = std::move(abs),
        .bytes = stmt->column_int64(4),
        .duration_ms = stmt->column_opt_int64(5),
        .width = stmt->column_opt_int64(6),
        .height = stmt->column_opt_int64(7),
        .source_job_id = stmt->column_opt_text(8),
        .source_ticket = stmt->column_opt_text(9),
        .created_at = stmt->column_text(10),
        .missing = stmt->column_int64(11) != 0,
    }));
  }
  return out;
}

// Brings the rows of a live project in line with its output folder and returns the fresh list.
// Rows are never deleted here: a file that vanished is flagged missing, and one that comes back
// under the same name gets its old row, id and source again.
Result<OrderedJson> scan_project_outputs(const fs::path& root, const std::string& project_id) {
  std::int64_t added = 0;
  std::int64_t newly_missing = 0;
  {
    OSTREL_TRY(db, open_work_db(root));
    OSTREL_TRY(folder, project_folder(*db, root, project_id, true));
    if (!*folder) return std::unexpected(fmt::format("项目不存在或已移除：{}", project_id));
    // The folder is read before the transaction begins, so the directory walk does not lengthen
    // it.
    Listing listing = list_output_folder(**folder / "output");

    // The stored values a file is compared with, to decide between no write, a plain update and a
    // new probe.
    struct Known {
      std::int64_t bytes;
      std::string abs_path;
      std::string created_at;
      bool missing;
    };
    // Keyed by rel_path, the same `output/<name>` text that is built for each file below.
    std::unordered_map<std::string, Known> known;
    // One transaction for the scan's writes: one commit instead of one per file, and a
    // scan that fails half-way leaves the index as it was.
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("更新成品失败：{}", tx.error().text()));
    {
      auto stmt = db->prepare(
          "SELECT rel_path, bytes, abs_path, created_at, missing FROM project_outputs WHERE project_id = ?1");
      if (!stmt) return std::unexpected(fmt::format("查成品失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, project_id);
      while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fmt::format("读成品失败：{}", row.error().text()));
        if (!*row) break;
        known[stmt->column_text(0)] = {stmt->column_int64(1), stmt->column_text(2), stmt->column_text(3),
                                       stmt->column_int64(4) != 0};
      }
    }
    auto source = find_source_job(*db, project_id);

    for (const auto& file : listing.files) {
      std::string rel = "output/" + file.name;
      std::string abs = core::display_path(file.path);
      std::string created = time_text(file.mtime_sec);
      std::string ext = lower_extension(file.name).value_or("");
      auto it = known.find(rel);
      // A changed size is the sign that the video has to be probed again. With the same size, or a
      // type that is not probed, duration and picture size stay as they are.
      if (it != known.end() && (it->second.bytes == file.bytes || !probed(ext))) {
        const Known& k = it->second;
        // Nothing differs, so nothing is written; a scan of an unchanged folder issues no UPDATE.
        // After the root has moved, abs_path differs and the row is refreshed.
        if (k.bytes == file.bytes && k.abs_path == abs && k.created_at == created && !k.missing) continue;
        OSTREL_CHECK(run_values(*db,
                                "UPDATE project_outputs SET abs_path = ?1, bytes = ?2, created_at = ?3, missing = 0 "
                                "WHERE project_id = ?4 AND rel_path = ?5",
                                {abs, file.bytes, created, project_id, rel}, "更新成品"));
        continue;
      }
      // A file that cannot be parsed gives empty fields, which are stored as NULL; it is indexed
      // all the same.
      VideoHeaderInfo info = probed(ext) ? probe_video_header(file.path) : VideoHeaderInfo{};
      if (it != known.end()) {
        // Same name but another size: the row keeps its id and its source job, and the measured
        // values are replaced, with NULL where the new probe found none.
        OSTREL_CHECK(run_values(*db,
                                "UPDATE project_outputs SET abs_path = ?1, bytes = ?2, duration_ms = ?3, width = ?4, "
                                "height = ?5, created_at = ?6, missing = 0 WHERE project_id = ?7 AND rel_path = ?8",
                                {abs, file.bytes, info.duration_ms, info.width, info.height, created, project_id, rel},
                                "更新成品"));
        continue;
      }
      // The source is decided once, when the row is inserted. The updates above leave it alone, so
      // a later job does not take over older files.
      bool linked =
          source && file.mtime_ms >= source->created_ms - kBeforeJob && file.mtime_ms <= source->updated_ms + kAfterJob;
      auto stmt = db->prepare(
          "INSERT INTO project_outputs (id, project_id, rel_path, abs_path, bytes, duration_ms, width, height, "
          "source_job_id, source_ticket, created_at, missing) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0)");
      if (!stmt) return std::unexpected(fmt::format("写成品失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, new_work_id("ou"));
      (void)stmt->bind_text(2, project_id);
      (void)stmt->bind_text(3, rel);
      (void)stmt->bind_text(4, abs);
      (void)stmt->bind_int64(5, file.bytes);
      (void)stmt->bind_opt_int64(6, info.duration_ms);
      (void)stmt->bind_opt_int64(7, info.width);
      (void)stmt->bind_opt_int64(8, info.height);
      if (linked) {
        (void)stmt->bind_text(9, source->id);
        (void)stmt->bind_opt_text(10, source->ticket);
      } else {
        (void)stmt->bind_null(9);
        (void)stmt->bind_null(10);
      }
      (void)stmt->bind_text(11, created);
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("写成品失败：{}", r.error().text()));
      ++added;
    }

    // Names present on disk, in rel_path form. Rows without one of these are candidates for the
    // missing flag.
    std::unordered_set<std::string> seen;
    for (const auto& f : listing.files) seen.insert("output/" + f.name);
    std::vector<std::string> gone;
    {
      auto stmt = db->prepare("SELECT id, rel_path, missing FROM project_outputs WHERE project_id = ?1");
      if (!stmt) return std::unexpected(fmt::format("查成品失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, project_id);
      // An incomplete listing skips this loop altogether, as a file that was not listed may still
      // exist. Ids are gathered first and updated afterwards, so the query is not stepped while
      // its table changes.
      while (listing.complete) {
        auto row = stmt->step();
        if (!row) break;
        if (!*row) break;
        std::string rel = stmt->column_text(1);
        if (seen.contains(rel) || listing.unreadable.contains(rel)) continue;
        if (stmt->column_int64(2) == 0) gone.push_back(stmt->column_text(0));
      }
    }
    for (const auto& id : gone) {
      auto stmt = db->prepare("UPDATE project_outputs SET missing = 1 WHERE id = ?1 AND missing = 0");
      if (!stmt) return std::unexpected(fmt::format("标记成品丢失失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, id);
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("标记成品丢失失败：{}", r.error().text()));
      // The `missing = 0` condition together with changes() counts only rows that really switched,
      // so `missing` in the result means newly missing, not the total.
      if (db->changes() == 1) ++newly_missing;
    }
    // The flags, inserts and updates take effect together here; any earlier return leaves them
    // uncommitted.
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("更新成品失败：{}", r.error().text()));
  }
  // Runs after the block above has closed, when the commit is done and its connection is out of
  // scope, because list_project_outputs opens the database itself.
  OSTREL_TRY(outputs, list_project_outputs(root, project_id));
  OrderedJson out = OrderedJson::object();
  out["projectId"] = project_id;
  out["outputs"] = std::move(*outputs);
  out["added"] = added;
  out["missing"] = newly_missing;
  return out;
}

// Goes from id to row, to project folder, to confined file. The stored missing flag is not
// consulted: whether the file resolves now decides. Files of removed projects stay reachable,
// because removal keeps them on disk.
Result<fs::path> output_file_path(const fs::path& root, const std::string& id) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(row, load_output(*db, id));
  if (!*row) return std::unexpected(fmt::format("成品不存在：{}", id));
  OSTREL_TRY(folder, project_folder(*db, root, (*row)->project_id, false));
  if (!*folder) return std::unexpected(fmt::format("成品不存在：{}", id));
  auto file = confined_output(**folder, (*row)->rel_path);
  if (!file) return std::unexpected(fmt::format("成品不存在：{}", id));
  return *file;
}

// Returns the whole video as a `data:` URL. Base64 takes 4 characters for 3 bytes, so the text is
// about a third larger than the file and both are in memory at once; kMediaLimit bounds that.
Result<std::string> project_output_media(const fs::path& root, const std::string& id) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(row, load_output(*db, id));
  if (!*row) return std::unexpected(fmt::format("成品不存在：{}", id));
  if ((*row)->missing) return std::unexpected(std::string("文件已经不在磁盘上了"));
  auto too_large = [](std::int64_t bytes) {
    return std::unexpected(fmt::format("文件太大（{} MB），请用系统播放器打开", bytes / (1024 * 1024)));
  };
  // The stored size turns away a large file before the disk is touched; the size is checked again
  // on the open file.
  if ((*row)->bytes > kMediaLimit) return too_large((*row)->bytes);
  OSTREL_TRY(file, output_file_path(root, id));
  // The path is already resolved, so O_NOFOLLOW refuses a link put in its place since then.
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the S_ISREG check then rejects.
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fmt::format("读文件失败：{}", core::os_error_text(errno)));
  core::UniqueFd owned(fd);
  struct stat st{};
  // fstat on the descriptor describes the very file that is read below, even if the name now
  // belongs to another one.
  if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("读文件失败：{}", core::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("成品不存在：{}", id));
  // The file as it is now, not as the last scan saw it.
  if (st.st_size > kMediaLimit) return too_large(st.st_size);
  const auto size = static_cast<std::size_t>(st.st_size);
  auto read = core::read_fd(fd, size);
  if (!read) return std::unexpected(fmt::format("读文件失败：{}", core::os_error_text(read.error().value())));
  std::string& bytes = *read;
  // The file may grow while it is read; the result is held to the size that passed the limit.
  if (bytes.size() > size) bytes.resize(size);
  const auto type = core::video_type_of(lower_extension(file->filename().string()).value_or(""));
  return fmt::format("data:{};base64,{}", type.value_or("application/octet-stream"), core::base64_encode(bytes));
}

Result<std::string> open_project_output(const fs::path& root, const std::string& id, const Opener& open) {
  OSTREL_TRY(file, output_file_path(root, id));
  std::error_code ec;
  auto ext = lower_extension(file->filename().string());
  // The extension is tested on the resolved name. A link `a.mp4` to `a.sh` in the same folder
  // passes confined_output but stops here, so only video names reach the opener.
  if (!fs::is_regular_file(*file, ec) || !ext || !core::video_type_of(*ext)) {
    return std::unexpected(fmt::format("成品不存在：{}", id));
  }
  if (auto opened = open(*file); !opened) return std::unexpected(fmt::format("打不开：{}", opened.error()));
  return core::display_path(*file);
}

Result<std::string> open_project_output_dir(const fs::path& root, const std::string& id, const Opener& open) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(row, load_output(*db, id));
  if (!*row) return std::unexpected(fmt::format("成品不存在：{}", id));
  OSTREL_TRY(folder, project_folder(*db, root, (*row)->project_id, false));
  // Only the folder has to exist, not the file; it must be the project's own output folder.
  std::error_code ec;
  fs::path dir = *folder && plain_output_rel((*row)->rel_path) ? fs::canonical(**folder / "output", ec) : fs::path();
  // Order matters: `ec` still holds the result of resolving `output` when it is tested, and the
  // later calls overwrite it. The parent comparison refuses an `output` that is a link to another
  // place.
  if (dir.empty() || ec || dir.parent_path() != fs::canonical(**folder, ec) || !fs::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("成品不存在：{}", id));
  }
  if (auto opened = open(dir); !opened) return std::unexpected(fmt::format("打不开文件夹：{}", opened.error()));
  return core::display_path(dir);
}

}  // namespace ostrel::work
