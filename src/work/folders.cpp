// The library's folders: listing, create, rename with their rows, delete when empty.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "core/try.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// Keeps asset folders on disk and the rows of the assets table in step. The public calls first
// turn a category key and a raw path into a directory and a relative folder, refuse what breaks a
// rule, and only then touch disk or index. Listing reads subfolders from disk but assets from the
// database, and answers with a stamp a caller can hand back to skip an unchanged result. Renaming
// moves the directory before its rows, while deleting needs both the directory and the index to be
// empty.
struct Run {
  bool number;
  std::string_view text;
};

// Cuts a name into alternating digit and non-digit runs, so "img007b" gives "img", "7", "b". The
// runs are views into the argument, which has to outlive them. Leading zeros are dropped, and a
// run of zeros alone becomes an empty number, shorter than any other.
std::vector<Run> runs_of(std::string_view s) {
  std::vector<Run> out;
  std::size_t i = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < s.size()) {
    bool number = digit(s[i]);
    std::size_t j = i;
    while (j < s.size() && digit(s[j]) == number) ++j;
    std::string_view run = s.substr(i, j - i);
    if (number) {
      while (!run.empty() && run.front() == '0') run.remove_prefix(1);
    }
    out.push_back({number, run});
    i = j;
  }
  return out;
}

int cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

OrderedJson folder_json(std::string_view name, std::string_view rel, const fs::path& abs) {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["rel"] = rel;
  out["absPath"] = core::utf8_lossy(abs.string());
  out["depth"] = folder_depth(rel);
  return out;
}

std::string join_rel(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}/{}", parent, name);
}

// Rows of `folder` and below it. A byte-exact range, not LIKE: LIKE ignores ASCII case and
// `a/%` would take in the rows of `A/b`, a different folder on this filesystem. '0' is the
// byte after '/'.
constexpr const char* kSubtree = "(folder = ?2 OR (folder >= ?3 AND folder < ?4))";

// Fills ?2 to ?4 of kSubtree and leaves ?1 to the caller. For "a/b" the range runs from "a/b/" up
// to but not including "a/b0", so "a/b/c" falls inside while "a/bc" and "a/b-1" fall outside.
void bind_subtree(core::SqliteStatement& stmt, std::string_view folder) {
  (void)stmt.bind_text(2, folder);
  (void)stmt.bind_text(3, fmt::format("{}/", folder));
  (void)stmt.bind_text(4, fmt::format("{}0", folder));
}

struct Common {
  const AssetCategory* category;
  ResolvedFolder folder;
};

Result<Common> common(const fs::path& root, std::string_view key, std::string_view raw) {
  const AssetCategory* category = parse_asset_category(key);
  if (!category) return std::unexpected(fmt::format("未知素材类别「{}」", key));
  OSTREL_TRY(folder, resolve_asset_folder(root, category->folder, raw));
  return Common{category, std::move(*folder)};
}

// The name is cleaned before it is checked, so one that cleaning empties is refused too. Names
// with a leading dot are refused because list_assets skips them, and such a folder would never
// show up.
Result<std::string> folder_name_rule(std::string_view raw) {
  std::string name = clean_file_name(raw);
  if (name.empty() || name.starts_with('.'))
    return std::unexpected(std::string("文件夹要有名字（不能是空的、不能以点开头）"));
  return name;
}

// stat follows links and fails on one whose target is gone; lstat still sees the link itself, so a
// dangling link also counts as taking the name.
bool anything_at(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}

// A digest of everything a listing is made of, read straight from the rows: far cheaper
// than the listing itself, so an unchanged folder of thousands costs a scan, not a record.
// What was asked (the folder's place on disk, whether below it too) is part of it.
Result<std::string> listing_stamp(core::SqliteStatement& stmt, const fs::path& dir, bool recursive,
                                  const std::vector<std::string>& folders) {
  std::string bytes = recursive ? "listing/1 recursive\n" : "listing/1\n";
  // Each value is written with its length in front, so neighbours can't run together: "ab","c"
  // gives 2:ab1:c while "a","bc" gives 1:a2:bc.
  auto field = [&bytes](std::string_view v) {
    bytes += std::to_string(v.size());
    bytes += ':';
    bytes += v;
  };
  field(dir.string());
  for (const auto& f : folders) field(f);
  bytes += '|';
  const int columns = stmt.column_count();
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(fmt::format("查询失败：{}", row.error().text()));
    if (!*row) break;
    for (int c = 0; c < columns; ++c) {
      if (stmt.column_is_null(c)) {
        // NULL is written as a bare N, which keeps it apart from empty text, written as "0:".
        bytes += 'N';
      } else {
        field(stmt.column_text(c));
      }
    }
    bytes += '\n';
  }
  return core::sha256_hex(bytes);
}

}  // namespace

// Compares run by run and returns -1, 0 or 1. With "img2" and "img10" the text runs tie, then "2"
// is shorter than "10" and comes first. Numbers stay text throughout, so a long digit string can't
// overflow.
int natural_name_order(std::string_view a, std::string_view b) {
  auto ra = runs_of(a);
  auto rb = runs_of(b);
  for (std::size_t i = 0; i < std::min(ra.size(), rb.size()); ++i) {
    const Run& x = ra[i];
    const Run& y = rb[i];
    // Where one name has digits and the other has text, the digits sort first.
    if (x.number != y.number) return x.number ? -1 : 1;
    // With leading zeros gone, the longer number is the larger one, and equal lengths compare
    // correctly byte by byte.
    if (x.number && x.text.size() != y.text.size()) return x.text.size() < y.text.size() ? -1 : 1;
    if (int c = cmp(x.text, y.text); c != 0) return c;
  }
  if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
  // Names with equal runs can still differ in leading zeros, such as "a01" and "a1". The plain
  // byte comparison settles these, so 0 comes back only for identical names.
  return cmp(a, b);
}

// Counts the segments: empty or blank text is 0, "a" is 1, and "/a/b/" is 2 because outer slashes
// are stripped before counting.
std::size_t folder_depth(std::string_view folder) {
  std::string_view t = core::trim(folder);
  if (t.empty()) return 0;
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '/')) + 1;
}

// A listing creates the directory if it is missing, so a category that was never used lists as
// empty instead of failing.
Result<OrderedJson> list_assets(const fs::path& root, std::string_view key, std::string_view raw, bool recursive,
                                std::string_view since) {
  OSTREL_TRY(c, common(root, key, raw));
  const fs::path& dir = c->folder.dir;
  const std::string& folder = c->folder.folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !core::is_folder(dir)) {
    // ENOTDIR fills in when creation reported no error but the path still isn't a folder.
    return std::unexpected(
        fmt::format("建 {} 失败：{}", core::display_path(dir), core::os_error_text(ec ? ec.value() : ENOTDIR)));
  }
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("读 {} 失败：{}", core::display_path(dir), core::os_error_text(ec.value())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The entry's own type, as the directory read gave it: a category holds thousands of
    // files, and a stat of each would cost more than the rest of the listing.
    std::error_code sec;
    // Symbolic links are left out even when they point to a directory, and an entry whose type
    // can't be read is skipped without failing the listing.
    if (it->is_symlink(sec) || sec || !it->is_directory(sec) || sec) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    names.push_back(std::move(name));
  }
  // A directory read has no fixed order, and these names go into the stamp. Without sorting first,
  // the same folder could give a different stamp.
  std::stable_sort(names.begin(), names.end(), natural_name_less);
  OrderedJson folders = OrderedJson::array();
  for (const auto& n : names) folders.push_back(folder_json(n, join_rel(folder, n), dir / n));

  OSTREL_TRY(db, open_work_db(root));
  std::string sql = fmt::format("SELECT {} FROM assets WHERE category = ?1 AND deleted_at IS NULL", kAssetRowColumns);
  // At the category root a recursive listing is the whole category.
  if (!recursive) {
    // The bindings further down must follow the same three cases as this SQL: one folder uses ?2,
    // a subtree uses ?2 to ?4, and a recursive listing of the category root uses only ?1.
    sql += " AND folder = ?2";
  } else if (!folder.empty()) {
    sql += fmt::format(" AND {}", kSubtree);
  }
  auto stmt = db->prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("查询失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, key);
  if (!recursive) {
    (void)stmt->bind_text(2, folder);
  } else if (!folder.empty()) {
    bind_subtree(*stmt, folder);
  }
  // Both reads below see one snapshot, so the stamp always describes the rows sent with it.
  (void)db->exec("BEGIN");
  OSTREL_TRY(stamp, listing_stamp(*stmt, dir, recursive, names));
  std::size_t depth = folder_depth(folder);
  OrderedJson out = OrderedJson::object();
  out["category"] = key;
  out["folder"] = folder;
  out["depth"] = depth;
  out["stamp"] = *stamp;
  // The caller already holds this listing, so the answer carries only the category, folder, depth
  // and stamp with an unchanged flag, and no folders or assets.
  if (!since.empty() && since == *stamp) {
    (void)db->exec("COMMIT");
    out["unchanged"] = true;
    return out;
  }
  // Stamping stepped the statement to its end. Resetting lets the same query run again with its
  // bindings kept, this time to build the assets.
  stmt->reset();
  std::vector<Asset> assets;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("查询失败：{}", row.error().text()));
    if (!*row) break;
    auto a = asset_from_row(*stmt);
    if (!a) return std::unexpected(fmt::format("读行失败：{}", a.error()));
    assets.push_back(std::move(*a));
  }
  stmt->reset();
  (void)db->exec("COMMIT");
  std::stable_sort(assets.begin(), assets.end(),
                   [](const Asset& x, const Asset& y) { return natural_name_less(x.name, y.name); });
  out["folders"] = std::move(folders);
  json_write_asset_list_field(out, "assets", assets);
  // Agrees with the limit in create_folder: a child sits one level deeper, so the parent must be
  // above the deepest level allowed.
  out["canCreateFolder"] = depth < kMaxFolderDepth;
  out["depthWarn"] = depth >= 5;
  return out;
}

Result<OrderedJson> create_folder(const fs::path& root, std::string_view key, std::string_view parent,
                                  std::string_view raw_name) {
  OSTREL_TRY(c, common(root, key, parent));
  OSTREL_TRY(name, folder_name_rule(raw_name));
  const std::string& p = c->folder.folder;
  std::size_t depth = p.empty() ? 1 : folder_depth(p) + 1;
  if (depth > kMaxFolderDepth) return std::unexpected(fmt::format("最多 {} 层", kMaxFolderDepth));
  // Unlike a listing, creating doesn't make missing parents, and mkdir adds a single level.
  if (!core::is_folder(c->folder.dir)) return std::unexpected(fmt::format("上级文件夹不存在：{}", p));
  fs::path target = c->folder.dir / *name;
  if (anything_at(target)) return std::unexpected(std::string("这里已经有一个同名文件夹"));
  // mkdir fails if something took the name after the check above, so nothing existing is replaced.
  if (::mkdir(target.c_str(), 0777) != 0)
    return std::unexpected(fmt::format("建文件夹失败：{}", core::os_error_text(errno)));
  return folder_json(*name, join_rel(p, *name), target);
}

// Changes only the last segment of the path; a folder can't be moved to another parent this way.
Result<OrderedJson> rename_folder(const fs::path& root, std::string_view key, std::string_view path,
                                  std::string_view raw_name) {
  OSTREL_TRY(c, common(root, key, path));
  const std::string& old = c->folder.folder;
  const fs::path& old_dir = c->folder.dir;
  if (old.empty()) return std::unexpected(std::string("类别根不能改名"));
  if (!core::is_folder(old_dir)) return std::unexpected(fmt::format("这个文件夹不存在：{}", old));
  OSTREL_TRY(name, folder_name_rule(raw_name));
  auto slash = old.rfind('/');
  // For "a/b/c" renamed to "x" the prefix is "a/b" and the result "a/b/x". A top-level folder has
  // no slash and gets an empty prefix.
  std::string prefix = slash == std::string::npos ? std::string() : old.substr(0, slash);
  std::string renamed = join_rel(prefix, *name);
  // An unchanged name has to return here, or the check below would find the folder itself and
  // report a duplicate.
  if (renamed == old) return folder_json(*name, old, old_dir);
  fs::path new_dir = old_dir.parent_path() / *name;
  // POSIX rename may replace an empty directory, so a taken name has to be refused beforehand.
  if (anything_at(new_dir)) return std::unexpected(std::string("这里已经有一个同名文件夹"));
  if (::rename(old_dir.c_str(), new_dir.c_str()) != 0) {
    return std::unexpected(fmt::format("改名失败：{}", core::os_error_text(errno)));
  }
  // The rows follow the folder in one transaction; any failure puts the folder back.
  auto undo = [&](std::string text) -> Result<OrderedJson> {
    (void)::rename(new_dir.c_str(), old_dir.c_str());
    return std::unexpected(std::move(text));
  };
  auto db = open_work_db(root);
  if (!db) return undo(db.error());
  auto tx = core::SqliteTransaction::begin(*db);
  if (!tx) return undo(fmt::format("查询失败：{}", tx.error().text()));
  struct Row {
    std::string id, folder, stored;
  };
  // The matching rows are collected and the query closed before the first update, because the
  // updates change the very column the query selects on.
  std::vector<Row> rows;
  {
    auto stmt = db->prepare(fmt::format(
        "SELECT id, folder, stored_name FROM assets WHERE category = ?1 AND deleted_at IS NULL AND {}", kSubtree));
    if (!stmt) return undo(fmt::format("查询失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, key);
    bind_subtree(*stmt, old);
    while (true) {
      auto row = stmt->step();
      if (!row) return undo(fmt::format("查询失败：{}", row.error().text()));
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
    }
  }
  auto update = db->prepare("UPDATE assets SET folder=?1, rel_path=?2, abs_path=?3 WHERE id=?4");
  if (!update) return undo(fmt::format("更新索引失败：{}", update.error().text()));
  for (const auto& r : rows) {
    // With "a/b" renamed to "a/x", a row in "a/b/c" keeps its tail "/c" and becomes "a/x/c". The
    // tail starts with the slash, so none is added.
    std::string folder = r.folder == old ? renamed : renamed + r.folder.substr(old.size());
    std::string rel = fmt::format("素材/{}/{}/{}", c->category->folder, folder, r.stored);
    update->reset();
    (void)update->bind_text(1, folder);
    (void)update->bind_text(2, rel);
    (void)update->bind_text(3, core::utf8_lossy((root / fs::path(rel)).string()));
    (void)update->bind_text(4, r.id);
    if (auto u = update->run(); !u) return undo(fmt::format("更新索引失败：{}", u.error().text()));
  }
  // A failed commit also moves the directory back, since the rows would still hold the old paths.
  if (auto r = tx->commit(); !r) return undo(fmt::format("更新索引失败：{}", r.error().text()));
  return folder_json(*name, renamed, new_dir);
}

Result<void> delete_folder(const fs::path& root, std::string_view key, std::string_view path) {
  OSTREL_TRY(c, common(root, key, path));
  const std::string& folder = c->folder.folder;
  const fs::path& dir = c->folder.dir;
  if (folder.empty()) return std::unexpected(std::string("类别根不能删"));
  if (!core::is_folder(dir)) return std::unexpected(fmt::format("这个文件夹不存在：{}", folder));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("读目录失败：{}", core::os_error_text(ec.value())));
  // Any entry blocks the delete, including dot names and links that a listing leaves out.
  if (it != fs::directory_iterator()) return std::unexpected(std::string("这个文件夹不是空的（里面还有文件夹或素材）"));
  OSTREL_TRY(db, open_work_db(root));
  // The index is asked as well, because rows may still name this folder or one below it after
  // their files have gone. Rows with deleted_at set don't count.
  auto stmt = db->prepare(
      fmt::format("SELECT COUNT(*) FROM assets WHERE category = ?1 AND deleted_at IS NULL AND {}", kSubtree));
  if (!stmt) return std::unexpected(fmt::format("查询失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, key);
  bind_subtree(*stmt, folder);
  auto row = stmt->step();
  if (!row || !*row) return std::unexpected(fmt::format("查询失败：{}", row ? "no row" : row.error().text()));
  if (std::int64_t n = stmt->column_int64(0); n >= 1) {
    return std::unexpected(fmt::format("这个文件夹里还有 {} 个素材在索引里", n));
  }
  // rmdir refuses a directory with content, so a file that arrives after the checks is not lost.
  if (::rmdir(dir.c_str()) != 0) return std::unexpected(fmt::format("删文件夹失败：{}", core::os_error_text(errno)));
  return {};
}

}  // namespace ostrel::work
