// Projects: a row of `projects` and a folder under 项目 of the material root.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// project_json reads these by index, from id at 0 to updated_at at 12, and list_projects appends
// its count as column 13. Changing the list means changing those numbers.
constexpr const char* kColumns =
    "id, name, folder_name, format, description, assignee, rel_path, abs_path, model_provider, model_name, "
    "render_route, created_at, updated_at";

// Decodes one UTF-8 character; an invalid byte counts as one character of its own.
char32_t next_char(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte tells how many bytes follow. For `é`, C3 A9, one follows: C3 & 0x1F is 3,
  // shifted left by 6 is 0xC0, and adding 0x29 gives 0xE9.
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) return 0xFFFD;
  char32_t c = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (cb & 0x3F);
  }
  len = static_cast<std::size_t>(extra) + 1;
  return c;
}

// Control characters, path separators and the characters Windows forbids in file names.
bool dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '/':
    case '\\':
    case '*':
    case ':':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|': return true;
    default: return false;
  }
}

// A project as the page lists it: its row and how many references it holds.
struct Project {
  std::string id;
  std::string name;
  std::string folder_name;
  std::string format;
  std::string description;
  std::optional<std::string> assignee;
  std::string model_provider;
  std::string model_name;
  std::string render_route;
  std::string rel_path;
  std::string abs_path;
  std::string created_at;
  std::string updated_at;
  std::int64_t ref_count = 0;
};

// These keys are also used inside this code: update_project reads and writes them on the loaded
// object, and delete_project takes `absPath` from it. Renaming one means changing it there as
// well. `status` has no column and is the same for every project.
constexpr core::JsonRecord kProjectJson{
    core::Field{"id", &Project::id},
    core::Field{"name", &Project::name},
    core::Field{"folderName", &Project::folder_name},
    core::Field{"format", &Project::format},
    core::Field{"description", &Project::description},
    core::Field{"assignee", &Project::assignee},
    core::Field{"modelProvider", &Project::model_provider},
    core::Field{"modelName", &Project::model_name},
    core::Field{"renderRoute", &Project::render_route},
    core::Field{"relPath", &Project::rel_path},
    core::Field{"absPath", &Project::abs_path},
    core::Field{"createdAt", &Project::created_at},
    core::Field{"updatedAt", &Project::updated_at},
    core::Field{"refCount", &Project::ref_count},
    core::Field{"status", [](const Project&) { return "idle"; }},
};

// The absolute path is rebuilt from the root and the folder name, not read from the row.
OrderedJson project_json(const fs::path& root, const core::SqliteStatement& s, std::int64_t refs) {
  std::string folder = s.column_text(2);
  auto dir = project_dir(root, folder);
  return kProjectJson.of(Project{
      .id = s.column_text(0),
      .name = s.column_text(1),
      .folder_name = folder,
      .format = s.column_text(3),
      .description = s.column_text(4),
      .assignee = s.column_opt_text(5),
      .model_provider = s.column_text(8),
      .model_name = s.column_text(9),
      .render_route = s.column_text(10),
      .rel_path = s.column_text(6),
      .abs_path = dir ? core::display_path(*dir) : std::string(),
      .created_at = s.column_text(11),
      .updated_at = s.column_text(12),
      .ref_count = refs,
  });
}

Result<std::int64_t> count_project_refs(SqliteDb& db, const std::string& id) {
  auto stmt = db.prepare("SELECT COUNT(*) FROM project_refs WHERE project_id = ?1");
  if (!stmt) return std::unexpected(fmt::format("数参考素材失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("数参考素材失败：{}", row.error().text()));
  return *row ? stmt->column_int64(0) : 0;
}

// The live project with `id`, or none.
Result<std::optional<OrderedJson>> load_project(SqliteDb& db, const fs::path& root, const std::string& id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM projects WHERE id = ?1 AND deleted_at IS NULL", kColumns));
  if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查项目失败：{}", row.error().text()));
  if (!*row) return std::optional<OrderedJson>();
  // The count uses a statement of its own, so `stmt` is still on its row when project_json reads
  // it.
  OSTREL_TRY(refs, count_project_refs(db, id));
  return std::optional<OrderedJson>(project_json(root, *stmt, *refs));
}

// Both model fields, or neither: one without the other is never stored.
std::pair<std::string, std::string> model_pair(const std::optional<std::string>& provider,
                                               const std::optional<std::string>& name) {
  if (!provider || !name) return {"", ""};
  std::string p(core::trim(*provider));
  std::string n(core::trim(*name));
  if (p.empty() || n.empty()) return {"", ""};
  return {p, n};
}

// Has no deleted_at condition, so removed projects count too: their folders stay on disk and their
// names are not handed out again.
Result<bool> abs_path_taken(SqliteDb& db, const std::string& abs) {
  auto stmt = db.prepare("SELECT 1 FROM projects WHERE abs_path = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, abs);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查项目失败：{}", row.error().text()));
  return *row;
}

std::string failure(const fs::path& path, int err) {
  return fmt::format("建 {} 失败：{}", core::display_path(path), core::os_error_text(err));
}

}  // namespace

// Turns a title into a folder name: drops the characters `dropped` names, keeps at most 60 others,
// then trims the ends. `a/b: c..` becomes `ab c`. The result may be empty or start with a dot,
// which create_project refuses.
std::string clean_file_name(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = next_char(text, i, len);
    if (!dropped(c)) {
      // The limit counts kept characters, not bytes, so a multi-byte character is never cut in
      // half. It is tested before appending, so the 61st kept character ends the loop.
      if (count == 60) break;
      kept.append(text.substr(i, len));
      ++count;
    }
    i += len;
  }
  std::string_view out = core::trim(kept);
  while (out.ends_with('.')) out.remove_suffix(1);
  return std::string(core::trim_end_whitespace(out));
}

// Any other text becomes an empty string, not an error, so an unknown route is stored as no route.
std::string normalize_route(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t == "video" || t == "code" || t == "mixed") return std::string(t);
  return "";
}

// The one place that builds a project's path. The name has to pass is_plain_segment, since it may
// come from a database row; callers must handle the empty result.
std::optional<fs::path> project_dir(const fs::path& root, std::string_view folder_name) {
  if (!is_plain_segment(folder_name)) return std::nullopt;
  return root / "项目" / std::string(folder_name);
}

// Lists live projects, oldest first; rowid settles the order of those created at the same moment.
Result<OrderedJson> list_projects(const fs::path& root) {
  OSTREL_TRY(db, open_work_db(root));
  // The reference counts come with the rows: one query, not one per project.
  auto stmt = db->prepare(
      fmt::format("SELECT {}, (SELECT COUNT(*) FROM project_refs r WHERE r.project_id = projects.id) FROM projects "
                  "WHERE deleted_at IS NULL ORDER BY created_at ASC, rowid ASC",
                  kColumns));
  if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
  OrderedJson out = OrderedJson::array();
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读项目失败：{}", row.error().text()));
    if (!*row) break;
    // Column 13 is the count that the query adds after the 13 columns of kColumns.
    out.push_back(project_json(root, *stmt, stmt->column_int64(13)));
  }
  return out;
}

// Makes the folder first, then its subfolders and project.json, and inserts the row last. Each
// failure after the folder exists removes it again, so a row never appears without its folder
// having been made.
Result<OrderedJson> create_project(const fs::path& root, const ProjectInput& input) {
  if (input.format != "landscape" && input.format != "portrait") {
    return std::unexpected(fmt::format("格式只能是横版或竖版，收到：{}", input.format));
  }
  std::string name(core::trim(input.name));
  if (name.empty()) return std::unexpected(std::string("项目要有名字"));
  auto [provider, model] = model_pair(input.model_provider, input.model_name);
  std::string base = clean_file_name(name);
  if (base.empty() || base.starts_with('.'))
    return std::unexpected(std::string("项目要有名字（不能是空的、不能以点开头）"));

  // Opened before anything is created on disk, so a database that cannot be opened leaves no
  // folder behind.
  OSTREL_TRY(db, open_work_db(root));

  fs::path projects = root / "项目";
  std::error_code ec;
  fs::create_directories(projects, ec);
  if (ec) return std::unexpected(failure(projects / base, ec.value()));

  // The last component is made with a plain mkdir: a name someone else just took (EEXIST)
  // moves on to the next suffix, so the clean-up below only ever removes our own folder.
  std::string folder;
  fs::path dir;
  // Tries `Demo`, `Demo-2`, `Demo-3` and so on until a name is free both in the table and on disk.
  // Only the folder gets the suffix; the project keeps the name as entered.
  for (std::uint64_t n = 1;; ++n) {
    folder = n == 1 ? base : fmt::format("{}-{}", base, n);
    dir = projects / folder;
    OSTREL_TRY(taken, abs_path_taken(*db, core::display_path(dir)));
    if (*taken) continue;
    struct stat st{};
    // lstat sees a dangling link as well, so a name held by one is passed over like any other.
    if (::lstat(dir.c_str(), &st) == 0) continue;
    if (::mkdir(dir.c_str(), 0777) == 0) break;
    if (errno == EEXIST) continue;
    return std::unexpected(failure(dir, errno));
  }
  // May be called only once the loop above has ended with a successful mkdir: from then on `dir`
  // is a folder this call made.
  auto remove_ours = [&] {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  };
  for (const char* sub : {"assets", "output", "gen"}) {
    if (::mkdir((dir / sub).c_str(), 0777) != 0) {
      // errno is saved first, since removing the folder may overwrite it.
      int err = errno;
      remove_ours();
      return std::unexpected(failure(dir / sub, err));
    }
  }

  std::string now = now_iso8601();
  std::string id = new_work_id("pj");
  std::string rel = "项目/" + folder;
  std::string abs = core::display_path(dir);

  core::Json note = {{"_readme", "这是视频项目的便签文件，由「Ostrel · 工作 › 视频」按数据库重写；手改不会生效。"},
                     {"created_at", now},
                     {"folder_name", folder},
                     {"format", input.format},
                     {"id", id},
                     {"name", name},
                     {"version", 1}};
  std::string note_text;
  // dump can throw, and the folder already exists at this point, so the exception is turned into
  // an error after the clean-up instead of escaping.
  try {
    note_text = note.dump(2) + "\n";
  } catch (const std::exception& e) {
    remove_ours();
    return std::unexpected(fmt::format("生成 project.json 失败：{}", e.what()));
  }
  fs::path note_path = dir / "project.json";
  fs::path note_temp = dir / "project.json.tmp";
  // The note is written to a temporary file in the same folder and then renamed, so project.json
  // does not appear half-written. The step in the error tells which of the two paths to name in
  // the message.
  auto written = core::write_file_atomic(
      note_path, note_text, {.temp_path = note_temp, .mode = core::default_file_mode(), .create_parent = false});
  if (!written) {
    remove_ours();
    const auto& e = written.error();
    if (e.step == core::AtomicWriteError::Step::Rename) {
      return std::unexpected(
          fmt::format("落 {} 失败：{}", core::display_path(note_path), core::os_error_text(e.error.value())));
    }
    return std::unexpected(
        fmt::format("写 {} 失败：{}", core::display_path(note_temp), core::os_error_text(e.error.value())));
  }

  std::string description = input.description.value_or("");
  std::string route = normalize_route(input.render_route.value_or(""));
  auto insert = db->prepare(
      "INSERT INTO projects (id, name, folder_name, format, description, assignee, root_path, rel_path, abs_path, "
      "model_provider, model_name, render_route, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  // Shared by a failed prepare and a failed run; both come after the folder was filled, so both
  // have to remove it.
  auto fail_insert = [&](const core::SqliteError& e) {
    remove_ours();
    return std::unexpected(fmt::format("写项目表失败：{}", e.text()));
  };
  if (!insert) return fail_insert(insert.error());
  // The order is that of the column list in the INSERT. The sixth entry only holds the place of
  // assignee, which the loop binds as NULL instead of an empty text.
  const std::string values[] = {id,  name, folder,   input.format, description, "",  core::display_path(root),
                                rel, abs,  provider, model,        route,       now, now};
  for (int i = 0; i < 14; ++i) {
    if (i == 5) {
      (void)insert->bind_null(6);
    } else {
      (void)insert->bind_text(i + 1, values[i]);
    }
  }
  if (auto r = insert->run(); !r) return fail_insert(r.error());

  // Built from the same local values that were just inserted, which saves reading the row back. A
  // new project has no references, hence 0.
  return kProjectJson.of(Project{
      .id = id,
      .name = name,
      .folder_name = folder,
      .format = input.format,
      .description = description,
      .assignee = std::nullopt,
      .model_provider = provider,
      .model_name = model,
      .render_route = route,
      .rel_path = rel,
      .abs_path = abs,
      .created_at = now,
      .updated_at = now,
      .ref_count = 0,
  });
}

// Loads the project as JSON, changes the fields present in the patch and writes all editable
// columns back from that object, which is also the reply. Fields absent from the patch are
// rewritten with the value just loaded. Name, format and folder cannot be changed here.
Result<OrderedJson> update_project(const fs::path& root, const std::string& id, const ProjectPatch& patch) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(loaded, load_project(*db, root, id));
  if (!*loaded) return std::unexpected(fmt::format("项目不存在或已移除：{}", id));
  OrderedJson p = std::move(**loaded);
  if (patch.description) p["description"] = *patch.description;
  // A blank assignee clears the field: it becomes null in the reply and NULL in the table.
  if (patch.assignee) {
    std::string a(core::trim(*patch.assignee));
    p["assignee"] = a.empty() ? OrderedJson(nullptr) : OrderedJson(a);
  }
  if (patch.render_route) p["renderRoute"] = normalize_route(*patch.render_route);
  // The model changes only when the patch carries both fields. If either is blank, model_pair
  // empties both, which is how a chosen model is cleared.
  if (patch.model_provider && patch.model_name) {
    auto [provider, model] = model_pair(patch.model_provider, patch.model_name);
    p["modelProvider"] = provider;
    p["modelName"] = model;
  }
  std::string now = now_iso8601();
  p["updatedAt"] = now;
  auto stmt = db->prepare(
      "UPDATE projects SET description = ?1, assignee = ?2, model_provider = ?3, model_name = ?4, render_route = ?5, "
      "updated_at = ?6 WHERE id = ?7");
  if (!stmt) return std::unexpected(fmt::format("更新项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, p["description"].get<std::string>());
  // The bindings read the merged object, so they depend on the text fields being strings there;
  // assignee is the one that may be null.
  if (p["assignee"].is_null()) {
    (void)stmt->bind_null(2);
  } else {
    (void)stmt->bind_text(2, p["assignee"].get<std::string>());
  }
  (void)stmt->bind_text(3, p["modelProvider"].get<std::string>());
  (void)stmt->bind_text(4, p["modelName"].get<std::string>());
  (void)stmt->bind_text(5, p["renderRoute"].get<std::string>());
  (void)stmt->bind_text(6, now);
  (void)stmt->bind_text(7, id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("更新项目失败：{}", r.error().text()));
  return p;
}

// Only stamps deleted_at; the row, the folder and its files remain. The project leaves
// list_projects and can no longer be scanned or updated, while its indexed videos can still be
// listed and opened.
Result<OrderedJson> delete_project(const fs::path& root, const std::string& id) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(loaded, load_project(*db, root, id));
  // load_project finds live projects only, so removing the same project twice gives this error and
  // the first removal time stays.
  if (!*loaded) return std::unexpected(fmt::format("项目不存在或已移除：{}", id));
  auto stmt = db->prepare("UPDATE projects SET deleted_at = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(fmt::format("移除项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, now_iso8601());
  (void)stmt->bind_text(2, id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("移除项目失败：{}", r.error().text()));
  OrderedJson out = OrderedJson::object();
  out["removed"] = true;
  // Taken from the object loaded before the update, so the page can tell the user where the kept
  // files are.
  out["absPath"] = (**loaded)["absPath"];
  out["filesKept"] = true;
  return out;
}

}  // namespace ostrel::work
