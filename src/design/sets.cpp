// Design sets: the set folder and its row, the set file, the commit answer, and the
// checks every path taken from a set row or a set file goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/time.h"
#include "design/design.h"

namespace ostrel::design {

using core::json_member;
using core::or_null;

namespace {

// The stamp is local time cut to the minute, twelve digits around a dash, so two commits within
// the same minute share a stamp and allocate_set_folder has to tell them apart.
std::string minute_stamp() { return core::local_strftime(std::chrono::system_clock::now(), "%Y%m%d-%H%M"); }

// The message quotes the recorded text, not the disk path built from it, for both set_folder_path
// and set_file_path.
std::string bad_record(std::string_view what) { return fmt::format("套图记录的路径不合法：{}", what); }

// Every component of `path` after resolving links as far as the path exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and only normalises the
  // rest, so a path to something not yet written can be checked too.
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

}  // namespace

// A model that is missing, not a string or empty falls back to kDefaultImageModel, so the result
// is not taken from a bad value in vars.
std::string recorded_model(const Json& vars) {
  const Json* model = json_member(vars, "model");
  if (model && model->is_string() && !model->get<std::string>().empty()) return model->get<std::string>();
  return std::string(kDefaultImageModel);
}

// The keys come from the JsonShape table of CommitResult, so a change to the answer's keys is made
// there and not here.
OrderedJson write_commit_result_json(const CommitResult& r) { return core::JsonShape<CommitResult>::table.of(r); }

// paths from rows and set files

bool is_plain_file_name(std::string_view name) {
  // Refusing a leading dot covers ".", ".." and hidden names in one test.
  if (name.empty() || name.starts_with('.')) return false;
  // The explicit length 3 keeps the NUL in the set of refused characters; without it the literal
  // would end at the NUL and only the two slashes would be refused.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Compares component by component, not as text: with base "素材", a sibling such as "素材2/a" fails at
// the first differing component, though a text prefix test would accept it. The base folder itself
// counts as inside.
bool inside_material_tree(const fs::path& root, const fs::path& path) {
  // Both sides are resolved, so a root that is reached through a link still matches, and a link
  // inside the tree that leads elsewhere is compared by where it ends up.
  fs::path base = resolved(root / "素材");
  fs::path target = resolved(path);
  auto b = base.begin(), t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return true;
}

// Builds the absolute folder of a set from its category folder and the recorded relative path. Any
// refusal returns the bad_record message.
Result<fs::path> set_folder_path(const fs::path& root, std::string_view category_folder, std::string_view folder_rel) {
  auto norm = work::normalize_folder_rel(folder_rel);
  // The recorded text must already be in normal form: a value that normalising would change is
  // refused, not repaired. An empty one is refused because it would name the category folder
  // itself.
  if (!norm || norm->empty() || *norm != folder_rel) return std::unexpected(bad_record(folder_rel));
  fs::path dir = root / "素材" / fs::path(std::string(category_folder)) / work::folder_rel_to_path(*norm);
  // The text test says nothing about links on disk, so the built path is checked again after
  // resolving.
  if (!inside_material_tree(root, dir)) return std::unexpected(bad_record(folder_rel));
  return dir;
}

// Unlike set_folder_path, the recorded text here starts at the root and carries the "素材/" prefix
// itself.
Result<fs::path> set_file_path(const fs::path& root, std::string_view set_json_rel) {
  bool ok = set_json_rel.starts_with("素材/") && set_json_rel.find('\\') == std::string_view::npos &&
            set_json_rel.find('\0') == std::string_view::npos;
  std::size_t start = 0;
  // Walks the segments between slashes and stops at the first bad one. For "素材/a//b" the segments
  // are "素材", "a" and an empty one, which refuses the path; a trailing slash gives an empty last
  // segment and is refused as well. If the tests above failed, the loop does not run.
  while (ok) {
    auto slash = set_json_rel.find('/', start);
    std::string_view seg =
        set_json_rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") ok = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ok) return std::unexpected(bad_record(set_json_rel));
  fs::path file = root / work::folder_rel_to_path(set_json_rel);
  if (!inside_material_tree(root, file)) return std::unexpected(bad_record(set_json_rel));
  return file;
}

// Joins a single file name to a set folder. A refused name gives nullopt rather than a message, so
// the caller decides how to treat that item.
std::optional<fs::path> set_item_file(const fs::path& root, const fs::path& folder, std::string_view name) {
  if (!is_plain_file_name(name)) return std::nullopt;
  fs::path file = folder / std::string(name);
  if (!inside_material_tree(root, file)) return std::nullopt;
  return file;
}

// the folder and the row

Result<SetFolder> allocate_set_folder(const fs::path& root, std::string_view category_folder,
                                      std::string_view sub_folder, std::string_view display_name) {
  // The name is cleaned before the stamp is added, and the default "套图" steps in twice: once for a
  // blank name, and again when cleaning and stripping the leading dots leave nothing.
  std::string base(core::trim(display_name));
  if (base.empty()) base = "套图";
  base = work::clean_file_name(base);
  std::string_view b = base;
  while (b.starts_with('.')) b.remove_prefix(1);
  // The view points into base, so the trimmed part is copied into a new string before base is
  // replaced.
  base = std::string(core::trim(b));
  if (base.empty()) base = "套图";

  // Taken once, so all candidates of this call share one stamp even if the minute turns while the
  // loop runs.
  const std::string stamp = minute_stamp();
  auto sub = work::normalize_folder_rel(sub_folder);
  if (!sub) return std::unexpected(fmt::format("文件夹路径不合法「{}」", sub_folder));

  fs::path parent = root / "素材" / fs::path(std::string(category_folder)) / work::folder_rel_to_path(*sub);
  std::error_code ec;
  // Folders that already exist are no error here; only the last level, the set folder itself, must
  // be new.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("建 {} 失败：{}", parent.string(), core::os_error_text(ec.value())));

  // The first candidate has no number, later ones count from 2: "杯子-stamp", then "杯子-stamp-2", up
  // to "杯子-stamp-99". After that the call gives up with a message asking for another name.
  for (int i = 1; i <= 99; ++i) {
    std::string candidate = i == 1 ? fmt::format("{}-{}", base, stamp) : fmt::format("{}-{}-{}", base, stamp, i);
    candidate = work::clean_file_name(candidate);
    if (candidate.empty() || candidate == ".." || candidate.starts_with('.')) continue;
    fs::path dir = parent / candidate;
    // The mkdir is the reservation: a commit running beside this one cannot get the same name.
    if (::mkdir(dir.c_str(), 0777) != 0) {
      // Only a taken name moves on to the next candidate; another error, such as a missing
      // permission, would hit each candidate alike and is returned at once.
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("建套图文件夹 {} 失败：{}", dir.string(), core::os_error_text(errno)));
    }
    // The first member is relative to the category folder and uses forward slashes, for example
    // "夏季/杯子-stamp"; the second is the full path of the folder, which now exists.
    return SetFolder{sub->empty() ? candidate : fmt::format("{}/{}", *sub, candidate), dir};
  }
  return std::unexpected(std::string("同名套图文件夹太多了，换个商品名再保留"));
}

// Three outcomes: an error if the database fails, an empty optional if the job has no set, and the
// set otherwise. If several rows carry the job, the one with the lowest rowid is taken, as in
// set_id_by_job.
Result<std::optional<DesignSet>> find_set_by_job(SqliteDb& db, std::string_view job_id) {
  auto stmt = db.prepare(
      "SELECT id, folder_rel, set_json_rel, created_at FROM design_sets WHERE job_id = ?1 ORDER BY rowid LIMIT 1");
  if (!stmt) return std::unexpected(fmt::format("读套图集失败：{}", stmt.error().text()));
  if (auto b = stmt->bind_text(1, job_id); !b)
    return std::unexpected(fmt::format("读套图集失败：{}", b.error().text()));
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("读套图集失败：{}", row.error().text()));
  if (!*row) return std::optional<DesignSet>();
  return std::optional<DesignSet>(DesignSet{stmt->column_text(0), std::string(job_id), stmt->column_text(1),
                                            stmt->column_text(2), stmt->column_text(3)});
}

// Errors are the bare database text without the prefix that the other lookups add.
Result<std::optional<std::string>> set_id_by_job(SqliteDb& db, std::string_view job_id) {
  auto stmt = db.prepare("SELECT id FROM design_sets WHERE job_id = ?1 ORDER BY rowid LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error().text());
  (void)stmt->bind_text(1, job_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Here a missing row is an error with its own message, not an empty optional as in
// find_set_by_job.
Result<DesignSet> find_design_set(SqliteDb& db, std::string_view set_id) {
  auto stmt = db.prepare("SELECT job_id, folder_rel, set_json_rel, created_at FROM design_sets WHERE id = ?1");
  if (!stmt) return std::unexpected(fmt::format("读套图失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, set_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("读套图失败：{}", row.error().text()));
  if (!*row) return std::unexpected(fmt::format("这套图不存在（可能已被删）：{}", set_id));
  // The four columns must be stored as text. A NULL or a number fails the read instead of passing
  // into the set in converted form.
  for (int c = 0; c < 4; ++c) {
    if (stmt->column_type(c) != core::SqliteType::Text) return std::unexpected(std::string("读套图失败：列不是文本"));
  }
  return DesignSet{std::string(set_id), stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                   stmt->column_text(3)};
}

// On a known id only the two paths are replaced; job_id and created_at keep what the first insert
// stored, whatever the given set holds.
Result<void> upsert_set_row(SqliteDb& db, const DesignSet& set) {
  auto stmt = db.prepare(
      "INSERT INTO design_sets (id, job_id, folder_rel, set_json_rel, created_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET folder_rel = excluded.folder_rel, set_json_rel = excluded.set_json_rel");
  if (!stmt) return std::unexpected(fmt::format("写 design_sets 失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, set.id);
  (void)stmt->bind_text(2, set.job_id);
  (void)stmt->bind_text(3, set.folder_rel);
  (void)stmt->bind_text(4, set.set_json_rel);
  (void)stmt->bind_text(5, set.created_at);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("写 design_sets 失败：{}", r.error().text()));
  return {};
}

// Replaces the file in one step: the text goes to a temporary beside the target, which is then
// renamed over it.
Result<void> write_set_file(const fs::path& target, const Json& value) {
  std::string text;
  try {
    // The text is complete before anything on disk is touched, so a value that cannot be
    // serialised leaves the target as it was.
    text = value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("清单序列化失败：{}", e.what()));
  }
  fs::path tmp = target;
  // Only the last extension is replaced, so "set.json" becomes "set.json.tmp" in the same folder,
  // which keeps the rename within one file system.
  tmp.replace_extension("json.tmp");
  auto failed = [&](int err) {
    return std::unexpected(fmt::format("写 {} 失败：{}", tmp.string(), core::os_error_text(err)));
  };
  // A stale temporary (or a link planted there) goes first; the exclusive open then
  // never writes through anything but a file of our own.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(errno);
  core::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return failed(errno);
  if (int err = core::write_all_fd(fd.get(), text); err != 0) {
    (void)fd.close();  // the write failed already; the file goes
    ::unlink(tmp.c_str());
    return failed(err);
  }
  // Closing can report a write error that the writes did not, so it is checked before the rename
  // puts the file in place.
  if (auto ec = fd.close(); ec) {
    ::unlink(tmp.c_str());
    return failed(ec.value());
  }
  // rename swaps the name in one step: a reader finds the old file or the whole new one, not a
  // partial text.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(fmt::format("替换 {} 失败：{}", target.string(), core::os_error_text(errno)));
  }
  return {};
}

// the set file

std::optional<std::int64_t> elapsed_ms_between(const std::optional<std::string>& start,
                                               const std::optional<std::string>& end) {
  // A missing or unreadable stamp, or an end before its start, gives nullopt. Equal stamps give 0,
  // which is a valid result.
  if (!start || !end) return std::nullopt;
  auto a = core::parse_rfc3339_millis(*start);
  auto b = core::parse_rfc3339_millis(*end);
  if (!a || !b || *b < *a) return std::nullopt;
  return *b - *a;
}

// Needs result.items to line up with job.items by position, since both are read with the same
// index below.
Json build_set_file(const DesignJob& job, const CommitResult& result, std::string_view category_folder) {
  const Json& vars = job.vars;
  const std::string kind_var = core::get_string(vars, "kind").value_or("");
  const bool free = kind_var == "free", tryon = kind_var == "tryon", set = kind_var == "set";
  const Json* copy_modes = json_member(vars, "copyModes");
  // The modes are keyed by the shot index as decimal text, so shot 0 looks up "0". A missing or
  // non-text entry means no mode.
  auto copy_mode_of = [&](std::int64_t shot) -> std::optional<std::string> {
    if (!copy_modes || !copy_modes->is_object()) return std::nullopt;
    auto it = copy_modes->find(std::to_string(shot));
    if (it == copy_modes->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Falls back to the id when no committed item carries the template.
  auto name_of = [&](const std::string& template_id) {
    for (const auto& c : result.items) {
      if (c.template_id == template_id) return c.template_name;
    }
    return template_id;
  };

  // Keeps the ids in order of first use: items with a, b, a give a, b. A sorted set would lose
  // that order.
  std::vector<std::string> distinct;
  for (const auto& i : job.items) {
    if (std::find(distinct.begin(), distinct.end(), i.template_id) == distinct.end()) distinct.push_back(i.template_id);
  }

  Json doc = Json::object();
  doc["schema"] = 2;
  doc["setId"] = result.set_id;
  doc["jobId"] = job.id;
  doc["title"] = result.folder_rel;
  doc["folder"] = result.folder_rel;
  doc["productName"] = core::or_null<Json>(job.product_name);
  doc["sourceAsset"] = core::or_null<Json>(job.product_asset_id);
  doc["vars"] = vars.is_object() ? vars : Json::object();
  doc["model"] = recorded_model(vars);
  doc["createdAt"] = work::now_iso8601();
  doc["jobCreatedAt"] = job.created_at;

  // Stays an empty array for a free job. Shots are listed only for set and tryon jobs; templates
  // of other kinds get just id and name.
  Json templates = Json::array();
  if (!free) {
    for (const auto& id : distinct) {
      Json t = Json::object();
      t["id"] = id;
      t["name"] = name_of(id);
      if (set || tryon) {
        Json shots = Json::array();
        for (const auto& i : job.items) {
          if (i.template_id != id) continue;
          auto mode = copy_mode_of(i.shot_index);
          shots.push_back(Json{{"shotIndex", i.shot_index},
                               {"size", i.size},
                               {"prompt", i.prompt},
                               {"copyMode", core::or_null<Json>(mode)}});
        }
        t["shots"] = std::move(shots);
      }
      templates.push_back(std::move(t));
    }
  }
  doc["templates"] = std::move(templates);

  Json items = Json::array();
  std::int64_t ms_sum = 0;
  for (std::size_t n = 0; n < job.items.size(); ++n) {
    const DesignJobItem& i = job.items[n];
    const CommitItem& c = result.items[n];
    // The summed item times are a fallback for durationMs, used when the job's own stamps give no
    // span.
    if (i.ms) ms_sum += *i.ms;
    Json e = Json::object();
    e["itemId"] = i.id;
    e["templateId"] = i.template_id;
    e["templateName"] = c.template_name;
    e["shotIndex"] = i.shot_index;
    e["state"] = c.status;
    e["size"] = i.size;
    e["prompt"] = i.prompt;
    e["ms"] = core::or_null<Json>(i.ms);
    if (auto mode = copy_mode_of(i.shot_index)) e["copyMode"] = *mode;
    // The label counts from 1 while shotIndex counts from 0, so index 0 becomes "free-1".
    if (free) {
      e["shot"] = fmt::format("free-{}", i.shot_index + 1);
      if (c.file_name) e["rel"] = fmt::format("素材/{}/{}/{}", category_folder, result.folder_rel, *c.file_name);
    }
    // These keys are left out when the item has no value, unlike ms above, which is written as
    // null.
    if (c.file_name) e["file"] = *c.file_name;
    if (c.asset_id) e["assetId"] = *c.asset_id;
    if (c.sha256) e["sha256"] = *c.sha256;
    if (c.width) e["width"] = *c.width;
    if (c.height) e["height"] = *c.height;
    if (c.bytes) e["bytes"] = *c.bytes;
    if (c.error) e["error"] = *c.error;
    items.push_back(std::move(e));
  }
  doc["items"] = std::move(items);

  // An empty kind_var has two causes: if vars holds an empty string, that empty kind is kept; if
  // kind is missing or not a string, job.kind is used.
  doc["kind"] = kind_var.empty()
                    ? (json_member(vars, "kind") && json_member(vars, "kind")->is_string() ? kind_var : job.kind)
                    : kind_var;
  const Json* scenes = json_member(vars, "scenes");
  doc["scenes"] = scenes && scenes->is_array() ? *scenes : Json::array();
  const Json* ids = json_member(vars, "templateIds");
  // The list in vars is copied as it stands; only without one do the ids found on the items take
  // its place.
  if (ids && ids->is_array()) {
    doc["templateIds"] = *ids;
  } else {
    doc["templateIds"] = distinct;
  }
  auto elapsed = elapsed_ms_between(job.started_at, job.ended_at);
  // A span of 0 from the stamps is kept, as the optional has a value. Without a span, a sum of 0
  // is written as null rather than as a duration.
  if (!elapsed && ms_sum >= 1) elapsed = ms_sum;
  doc["durationMs"] = core::or_null<Json>(elapsed);

  // The members below belong to one kind each; any other kind ends with the common ones. Missing
  // references are written as null, so their keys are still there.
  if (free) {
    doc["kind"] = "free";
    doc["prompt"] = core::get_string(vars, "prompt").value_or("");
    doc["aspect"] = core::get_string(vars, "aspect").value_or("");
    doc["size"] = core::get_string(vars, "size").value_or("");
    doc["referenceAssetId"] = core::member_or(vars, "referenceAssetId", nullptr);
  } else if (set) {
    doc["kind"] = "set";
    doc["templateId"] = core::member_or(vars, "setTemplateId", nullptr);
  } else if (tryon) {
    doc["kind"] = "tryon";
    doc["person"] = Json{{"assetId", core::member_or(vars, "personAssetId", nullptr)},
                         {"sha256", core::member_or(vars, "personSha256", nullptr)},
                         {"name", core::member_or(vars, "personName", nullptr)}};
    doc["product"] = Json{{"assetId", core::member_or(vars, "productAssetId", nullptr)},
                          {"sha256", core::member_or(vars, "productSha256", nullptr)}};
    doc["characterId"] = core::member_or(vars, "characterId", nullptr);
  }
  return doc;
}

}  // namespace ostrel::design
