// Moving, renaming and deleting assets: the file first, then its row; a failed row write
// puts the file back. Files are always found from the root and the row's rel_path.
#include <fmt/format.h>

#include <cerrno>

#include "core/fs.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// Runs `sql` with `texts` bound as ?1, ?2, …; the database's error text when it fails.
std::optional<std::string> update_error(SqliteDb& db, std::string_view sql,
                                        std::initializer_list<std::string_view> texts) {
  // None means only that the statement ran. An UPDATE that matched no row also counts as success
  // here, so callers that care look at db.changes() afterwards.
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt.error().text();
  int i = 1;
  for (std::string_view t : texts) (void)stmt->bind_text(i++, t);
  if (auto r = stmt->run(); !r) return r.error().text();
  return std::nullopt;
}

OrderedJson fail(std::string_view code, std::string message) {
  OrderedJson out = OrderedJson::object();
  out["code"] = code;
  out["message"] = std::move(message);
  return out;
}

OrderedJson fail_file(std::string_view code, std::string message, std::string_view file) {
  OrderedJson out = fail(code, std::move(message));
  out["fileName"] = file;
  return out;
}

// The characters field is present in every delete failure, as an empty array unless bound
// characters are the reason.
OrderedJson fail_delete(std::string_view code, std::string message, OrderedJson characters = OrderedJson::array()) {
  OrderedJson out = fail(code, std::move(message));
  out["characters"] = std::move(characters);
  return out;
}

// The file's path inside the category folder with every link resolved, or none when it
// resolves outside it (a crafted row, a linked sub-folder).
std::optional<fs::path> confined(const fs::path& p, const fs::path& category_root) {
  // The base is resolved as well, since a resolved path would not lie under a root that is itself
  // reached through a link. The category folder itself is refused, which is why move_asset skips
  // this check when the target is empty. Callers here use the result only as a yes or no.
  fs::path base = core::canonical_lenient(category_root);
  fs::path resolved = core::canonical_lenient(p);
  if (resolved == base || !core::is_within(resolved, base)) return std::nullopt;
  return resolved;
}

// Cuts at the last dot only: "a.tar.gz" gives "a.tar". A leading dot does not start an extension,
// so ".env" stays whole; extension_of follows the same rule and gives none for it.
std::string file_stem_of(std::string_view component) {
  auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(component);
  return std::string(component.substr(0, dot));
}

std::optional<std::string> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "素材" has six bytes and counts
// as 2.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// Lies under the same root as the assets, so a delete can normally move the file here with a plain
// rename.
fs::path trash_dir(const fs::path& root) { return root / ".ostrel-work" / ".trash"; }

// Moves one file to another folder of the same category, keeping its file name. Everything that
// can refuse the move is checked before the disk is touched; then the file is renamed and its row
// follows. A file without a row is moved too and is answered with indexed false. The status is
// "moved", or "unchanged" when it already lies in the target folder.
RecordResult move_asset(const fs::path& root, std::string_view key, std::string_view from_rel,
                        std::string_view to_rel_dir) {
  // The key is what rows store as their category, while category->folder is the directory name on
  // disk; the two are not interchangeable.
  const AssetCategory* category = parse_asset_category(key);
  if (!category) return std::unexpected(fail("unknown_category", fmt::format("未知素材类别「{}」", key)));
  auto from = normalize_folder_rel(from_rel);
  if (!from) {
    return std::unexpected(
        fail("invalid_path", fmt::format("源路径不合法「{}」：不能是绝对路径，也不能有 .. 或空段", from_rel)));
  }
  // An empty path stands for the category folder itself, which is a valid target but not a file to
  // move.
  if (from->empty()) return std::unexpected(fail("invalid_path", "源路径不能为空：要指向一个文件"));
  auto to = normalize_folder_rel(to_rel_dir);
  if (!to) {
    return std::unexpected(
        fail("invalid_path", fmt::format("目标文件夹不合法「{}」：不能是绝对路径，也不能有 .. 或空段", to_rel_dir)));
  }
  if (folder_depth(*to) > kMaxFolderDepth)
    return std::unexpected(fail("too_deep", fmt::format("最多 {} 层", kMaxFolderDepth)));
  // "a/b.png" splits into from_dir "a" and file "b.png"; a file directly in the category folder
  // has an empty from_dir, the same form rows use in their folder column.
  auto slash = from->rfind('/');
  std::string from_dir = slash == std::string::npos ? std::string() : from->substr(0, slash);
  std::string file = slash == std::string::npos ? *from : from->substr(slash + 1);
  fs::path cat_root = category_dir(root, *category);
  fs::path src = cat_root / folder_rel_to_path(*from);
  auto not_found = [&] {
    return std::unexpected(fail("not_found", fmt::format("源文件不在磁盘上了：素材/{}/{}", category->folder, *from)));
  };
  // A source that exists but resolves outside the category folder is reported just like a missing
  // one.
  if (!core::is_file(src) || !confined(src, cat_root)) return not_found();
  auto dst_folder = resolve_asset_folder(root, category->folder, *to);
  if (!dst_folder) return std::unexpected(fail("internal", dst_folder.error()));
  // A linked sub-folder must not carry the file out of the category folder either.
  if (!to->empty() && !confined(dst_folder->dir, cat_root)) {
    return std::unexpected(
        fail("invalid_path", fmt::format("目标文件夹不合法「{}」：不能是绝对路径，也不能有 .. 或空段", to_rel_dir)));
  }
  fs::path dst = dst_folder->dir / file;
  std::string to_rel = to->empty() ? file : fmt::format("{}/{}", *to, file);
  std::string rel_path = fmt::format("素材/{}/{}", category->folder, to_rel);
  std::string abs_text = core::utf8_lossy((root / fs::path(rel_path)).string());
  auto db = open_work_db(root);
  if (!db) return std::unexpected(fail("internal", db.error()));
  // Stays none when the file lies on disk without a live row; the duplicate check and the row
  // update are then skipped.
  std::optional<std::pair<std::string, std::string>> row;  // id, sha256
  std::string row_name;
  {
    auto stmt = db->prepare(
        "SELECT id, sha256, name FROM assets WHERE category=?1 AND folder=?2 AND stored_name=?3 AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(fail("internal", fmt::format("查素材失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, key);
    (void)stmt->bind_text(2, from_dir);
    (void)stmt->bind_text(3, file);
    auto r = stmt->step();
    if (!r) return std::unexpected(fail("internal", fmt::format("查素材失败：{}", r.error().text())));
    if (*r) {
      row = std::make_pair(stmt->column_text(0), stmt->column_text(1));
      row_name = stmt->column_text(2);
    }
  }
  // Captures by reference, so it must run while these locals are alive. The name is the row's
  // display name when there is one, otherwise the file name.
  auto answer = [&](std::string_view status) {
    OrderedJson out = OrderedJson::object();
    out["status"] = status;
    out["category"] = key;
    out["fromRel"] = *from;
    out["toDir"] = *to;
    out["toRel"] = to_rel;
    out["name"] = row ? row_name : file;
    out["storedName"] = file;
    out["relPath"] = rel_path;
    out["absPath"] = abs_text;
    out["indexed"] = row.has_value();
    if (row) out["sha256"] = row->second;
    return out;
  };
  // Must come before the conflict test: here dst is the source file itself and would be reported
  // as a name conflict.
  if (from_dir == *to) return answer("unchanged");
  // The second test catches a link whose target is gone, which does not exist when followed.
  // Without these tests rename would silently replace whatever holds the name.
  if (core::exists_following(dst) || fs::is_symlink(dst)) {
    return std::unexpected(
        fail_file("name_conflict", fmt::format("目标文件夹里已有同名文件「{}」，先改名再移动", file), file));
  }
  // The same content under another name in the target folder refuses the move. The hash comes from
  // the row, not from reading the file, so only indexed files can be compared.
  if (row) {
    auto stmt = db->prepare(
        "SELECT name FROM assets WHERE category=?1 AND folder=?2 AND sha256=?3 AND deleted_at IS NULL LIMIT 1");
    if (!stmt) return std::unexpected(fail("internal", fmt::format("查重失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, key);
    (void)stmt->bind_text(2, *to);
    (void)stmt->bind_text(3, row->second);
    auto r = stmt->step();
    if (!r) return std::unexpected(fail("internal", fmt::format("查重失败：{}", r.error().text())));
    if (*r) {
      return std::unexpected(fail_file(
          "duplicate_content",
          fmt::format("目标文件夹里已经有一份内容相同的文件（{}），不用再搬一次", stmt->column_text(0)), file));
    }
  }
  // The folder is made only after the checks above have passed, so a name conflict or duplicate
  // does not get this far.
  std::error_code ec;
  fs::create_directories(dst_folder->dir, ec);
  if (ec) return std::unexpected(fail("internal", fmt::format("建文件夹失败：{}", core::os_error_text(ec.value()))));
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    return std::unexpected(fail("internal", fmt::format("移动失败：{}", core::os_error_text(errno))));
  }
  if (!row) return answer("moved");
  // The name and stored_name columns are left alone because a move keeps the file name. The
  // deleted_at condition makes a row deleted since the lookup match nothing.
  std::optional<std::string> error =
      update_error(*db, "UPDATE assets SET folder=?1, rel_path=?2, abs_path=?3 WHERE id=?4 AND deleted_at IS NULL",
                   {*to, rel_path, abs_text, row->first});
  // The row still describes the old place, so the file goes back there.
  if (error) {
    (void)::rename(dst.c_str(), src.c_str());
    return std::unexpected(fail("internal", fmt::format("更新索引失败：{}", *error)));
  }
  // Zero changes means the row was deleted between the lookup and the update. update_error does
  // not report that, so it is caught here and the file is put back.
  if (db->changes() != 1) {
    (void)::rename(dst.c_str(), src.c_str());
    return std::unexpected(fail("not_found", "这个素材刚被删掉了，移动没有生效"));
  }
  return answer("moved");
}

// Gives an asset a new base name within its folder. The stored name is the first 8 characters of
// the hash, a dash, the cleaned name and the old extension. With a hash starting "1a2b3c4d" and a
// stored name ending in ".png", typing "new.jpg" gives stored name "1a2b3c4d-new.png" and display
// name "new.png", provided cleaning leaves "new" as it is. The file is renamed first, then the
// row, and the answer is the row read back.
RecordResult rename_asset(const fs::path& root, std::string_view id, std::string_view new_base_name) {
  auto db = open_work_db(root);
  if (!db) return std::unexpected(fail("internal", db.error()));
  auto loaded = load_asset_by_id(*db, id);
  if (!loaded) return std::unexpected(fail("internal", loaded.error()));
  if (!*loaded) return std::unexpected(fail("not_found", "这个素材不在库里（可能已经删了）"));
  const Asset& asset = **loaded;
  const AssetCategory* category = parse_asset_category(asset.category);
  if (!category) return std::unexpected(fail("internal", fmt::format("未知素材类别「{}」", asset.category)));
  std::string_view t = core::trim(new_base_name);
  if (t.empty()) return std::unexpected(fail("invalid_name", "名字不能为空"));
  // Counted in characters after trimming, not in bytes; exactly 120 still passes.
  if (char_count(t) > 120) return std::unexpected(fail("invalid_name", "名字太长：最多 120 个字"));
  std::string text = core::utf8_lossy(t);
  std::string stem = text;
  {
    // Of a typed path only the last real component counts: "a/b.png" gives the stem "b", and the
    // empty part after a trailing slash is skipped. When the last component is "..", the whole
    // text stays the stem.
    fs::path p(text);
    std::string last;
    for (const auto& part : p) {
      std::string s = part.string();
      if (!s.empty() && s != "." && s != "/") last = s;
    }
    if (!last.empty() && last != "..") stem = file_stem_of(last);
  }
  std::string core_name = clean_file_name(stem);
  // A view into core_name, which must stay unchanged as long as c is used. Trimming the dots at
  // both ends prevents hidden names and a doubled dot before the extension, and leaves nothing of
  // a name made of dots alone.
  std::string_view c = core_name;
  while (c.starts_with('.')) c.remove_prefix(1);
  while (c.ends_with('.')) c.remove_suffix(1);
  if (c.empty()) return std::unexpected(fail("invalid_name", "名字不合法：不能只有标点，也不能是 . 或 .."));
  // Taken from the stored name, so a rename cannot change the file type, whatever extension was
  // typed.
  auto ext = extension_of(asset.stored_name);
  std::string sha8 = asset.sha256.substr(0, 8);
  std::string stored = ext ? fmt::format("{}-{}.{}", sha8, c, *ext) : fmt::format("{}-{}", sha8, c);
  std::string name = ext ? fmt::format("{}.{}", c, *ext) : std::string(c);
  // Returns before the conflict checks, because the file found under that name would be the
  // asset's own. Nothing is written in this case.
  if (stored == asset.stored_name) return write_asset_json(asset);
  std::string dir_rel = asset.folder.empty() ? fmt::format("素材/{}", category->folder)
                                             : fmt::format("素材/{}/{}", category->folder, asset.folder);
  std::string new_rel = fmt::format("{}/{}", dir_rel, stored);
  fs::path new_abs = root / fs::path(new_rel);
  {
    // Looks for another live row holding the name, even if its file is gone from disk; the asset's
    // own id is left out. The disk test further down covers the reverse, a file that has no row.
    auto stmt = db->prepare(
        "SELECT name FROM assets WHERE category=?1 AND folder=?2 AND stored_name=?3 AND deleted_at IS NULL AND id <> ?4");
    if (!stmt) return std::unexpected(fail("internal", fmt::format("查重失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, asset.category);
    (void)stmt->bind_text(2, asset.folder);
    (void)stmt->bind_text(3, stored);
    (void)stmt->bind_text(4, asset.id);
    auto r = stmt->step();
    if (!r) return std::unexpected(fail("internal", fmt::format("查重失败：{}", r.error().text())));
    if (*r) {
      return std::unexpected(fail("name_conflict", fmt::format("这个文件夹里已经有一个叫「{}」的素材（{}），换个名字",
                                                               stored, stmt->column_text(0))));
    }
  }
  if (core::exists_following(new_abs) || fs::is_symlink(new_abs)) {
    return std::unexpected(
        fail("name_conflict", fmt::format("这个文件夹里已经有一个叫「{}」的文件，换个名字", stored)));
  }
  // The file is the root joined with the row's rel_path, never the cached abs_path.
  auto file = asset_file_path(root, *category, asset.rel_path);
  // The new path lies in the same folder as the old one, so checking it also catches a linked
  // sub-folder that leads out of the category. The row's abs_path serves only as text for the
  // message when no path could be built.
  if (!file || !core::is_file(*file) || !confined(new_abs, category_dir(root, *category))) {
    std::string shown = file ? core::utf8_lossy(file->string()) : asset.abs_path;
    return std::unexpected(fail("file_missing", fmt::format("这个素材的文件已经不在磁盘上了：{}", shown)));
  }
  if (::rename(file->c_str(), new_abs.c_str()) != 0) {
    return std::unexpected(fail("internal", fmt::format("改名失败：{}", core::os_error_text(errno))));
  }
  // The folder column is not touched, since the file stays in its folder; both names and both
  // paths change together.
  std::optional<std::string> error = update_error(
      *db, "UPDATE assets SET name=?1, stored_name=?2, rel_path=?3, abs_path=?4 WHERE id=?5 AND deleted_at IS NULL",
      {name, stored, new_rel, core::utf8_lossy(new_abs.string()), asset.id});
  if (error) {
    (void)::rename(new_abs.c_str(), file->c_str());
    return std::unexpected(fail("internal", fmt::format("更新索引失败：{}", *error)));
  }
  // As in move_asset, no changed row means the asset was deleted meanwhile, so the file gets its
  // old name back.
  if (db->changes() != 1) {
    (void)::rename(new_abs.c_str(), file->c_str());
    return std::unexpected(fail("not_found", "这个素材刚被删掉了，改名没有生效"));
  }
  // `asset` still holds the values from before the update, so the row is loaded again for the
  // answer.
  auto again = load_asset_by_id(*db, asset.id);
  if (!again) return std::unexpected(fail("internal", again.error()));
  if (!*again) return std::unexpected(fail("internal", "改名成功但读不回这一条"));
  return write_asset_json(**again);
}

// Moves the file to the trash and marks the row as deleted; the row itself stays in the table. The
// delete is refused while a live project refers to the asset or a live character uses it, and both
// checks run before the file is touched. Success is a JSON null.
RecordResult delete_asset(const fs::path& root, std::string_view id) {
  auto db = open_work_db(root);
  if (!db) return std::unexpected(fail_delete("internal", db.error()));
  std::string category_key, rel_path, abs_path;
  {
    auto stmt = db->prepare("SELECT category, rel_path, abs_path FROM assets WHERE id=?1 AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(fail_delete("internal", fmt::format("查询失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, id);
    auto r = stmt->step();
    if (!r) return std::unexpected(fail_delete("internal", fmt::format("查询失败：{}", r.error().text())));
    if (!*r) return std::unexpected(fail_delete("not_found", "这个素材不在库里（可能已经删了）"));
    category_key = stmt->column_text(0);
    rel_path = stmt->column_text(1);
    abs_path = stmt->column_text(2);
  }
  {
    // Grouping names a project once even if it refers to the asset several times, and the oldest
    // project comes first. Deleted projects do not block the delete.
    auto stmt = db->prepare(
        "SELECT p.id, p.name, MIN(p.created_at) FROM project_refs r JOIN projects p ON p.id = r.project_id "
        "WHERE r.asset_id = ?1 AND p.deleted_at IS NULL GROUP BY p.id ORDER BY MIN(p.created_at)");
    if (!stmt) return std::unexpected(fail_delete("internal", fmt::format("查项目引用失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, id);
    std::string names;
    while (true) {
      auto r = stmt->step();
      if (!r) return std::unexpected(fail_delete("internal", fmt::format("读项目引用失败：{}", r.error().text())));
      if (!*r) break;
      names += fmt::format("「{}」", stmt->column_text(1));
    }
    if (!names.empty()) {
      return std::unexpected(fail_delete(
          "referenced_by_project",
          fmt::format("这张素材是项目{}的参考素材，先到那些项目里「从参考里移除」（不会删素材）再删。", names)));
    }
  }
  {
    // One asset can serve as portrait or as voice, and either use blocks the delete. The ids and
    // names collected below go back with the failure, next to the message that lists them.
    auto stmt = db->prepare(
        "SELECT id, name FROM characters WHERE deleted_at IS NULL AND (portrait_asset_id = ?1 OR voice_asset_id = ?1) "
        "ORDER BY created_at");
    if (!stmt) return std::unexpected(fail_delete("internal", fmt::format("查角色绑定失败：{}", stmt.error().text())));
    (void)stmt->bind_text(1, id);
    OrderedJson list = OrderedJson::array();
    std::string names;
    while (true) {
      auto r = stmt->step();
      if (!r) return std::unexpected(fail_delete("internal", fmt::format("读角色绑定失败：{}", r.error().text())));
      if (!*r) break;
      OrderedJson c = OrderedJson::object();
      c["id"] = stmt->column_text(0);
      c["name"] = stmt->column_text(1);
      names += fmt::format("「{}」", stmt->column_text(1));
      list.push_back(std::move(c));
    }
    if (!list.empty()) {
      std::string who =
          list.size() == 1 ? fmt::format("{}这个角色", names) : fmt::format("{}这 {} 个角色", names, list.size());
      return std::unexpected(fail_delete(
          "bound_by_character", fmt::format("这张素材是{}在用的，先到 素材 › 角色 里解绑或换图。", who), list));
    }
  }
  fs::path trash = trash_dir(root);
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec)
    return std::unexpected(fail_delete("internal", fmt::format("建回收站失败：{}", core::os_error_text(ec.value()))));
  // Only a file inside its category folder is moved; a row pointing elsewhere skips the file.
  std::optional<fs::path> file;
  // With an unknown category the file stays none, and only the row is marked.
  if (const AssetCategory* category = parse_asset_category(category_key)) {
    file = asset_file_path(root, *category, rel_path);
  }
  std::optional<fs::path> trashed;
  // A file that is already gone is no error, so its row can still be deleted.
  if (file && core::exists_following(*file)) {
    std::string last = file->filename().string();
    // The id in front keeps equal file names apart: id "42" and "cat.png" give "42-cat.png". A
    // last component that is not a plain segment is replaced by the id, giving "42-42".
    fs::path dst = trash / fmt::format("{}-{}", id, is_plain_segment(last) ? core::utf8_lossy(last) : std::string(id));
    // A rename fails between file systems, for example, so the file is then copied. The original
    // is removed only once the copy has succeeded, and a copy already lying at that name is
    // overwritten.
    if (::rename(file->c_str(), dst.c_str()) != 0) {
      fs::copy_file(*file, dst, fs::copy_options::overwrite_existing, ec);
      if (ec)
        return std::unexpected(
            fail_delete("internal", fmt::format("移到回收站失败：{}", core::os_error_text(ec.value()))));
      fs::remove(*file, ec);
      if (ec)
        return std::unexpected(
            fail_delete("internal", fmt::format("删除原文件失败：{}", core::os_error_text(ec.value()))));
    }
    // Remembered for the undo below; it stays none when no file was moved.
    trashed = dst;
  }
  std::optional<std::string> error =
      update_error(*db, "UPDATE assets SET deleted_at=?1 WHERE id=?2", {now_iso8601(), id});
  if (error) {
    // The row stays live, so its file comes back out of the trash.
    if (trashed) (void)::rename(trashed->c_str(), file->c_str());
    return std::unexpected(fail_delete("internal", fmt::format("标记删除失败：{}", *error)));
  }
  return OrderedJson(nullptr);
}

}  // namespace ostrel::work
