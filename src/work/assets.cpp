// Asset records, stored names, hashing, image headers, folder paths and import.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "core/try.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

// The order is a contract. asset_from_row reads these sixteen columns by index 0 to 15,
// insert_dropped_row binds its values in the same sequence, and find_asset_by_content appends a
// flag that it reads at index 16. A column added or moved here has to be matched in all three.
const char* const kAssetRowColumns =
    "id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, width, height, "
    "duration_ms, extras, source, created_at";

namespace {

// Caps how much of a file is read to find a picture's size. A JPEG whose frame header lies beyond
// this prefix is recorded without width and height.
constexpr std::size_t kHeadLimit = 64 * 1024;

// The casts matter where char is signed: a byte such as 0xFF would otherwise widen to a negative
// number and spoil the sum. Bytes 0x04 0x38 give 4 * 256 + 56 = 1080. None of these readers checks
// bounds, so the caller must have checked the length.
std::uint32_t be16(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 8) | static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) | (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) {
  return le16(b, at) | (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

// A PNG has an 8-byte signature, a 4-byte chunk length and then the chunk type at offset 12. The
// caller guarantees 16 bytes. Width and height are checked apart, so a head cut at 20 to 23 bytes
// still gives the width.
ImageSize png_size(std::string_view b) {
  ImageSize out;
  if (b.substr(12, 4) != "IHDR") return out;
  if (b.size() >= 20) out.width = be32(b, 16);
  if (b.size() >= 24) out.height = be32(b, 20);
  return out;
}

// Frame headers, which carry the picture size, use markers C0 to CF. C4, C8 and CC fall in that
// range but are not frame headers (C4 holds Huffman tables), so reading a size from them would
// give nonsense.
bool is_sof(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the marker segments from the start until a frame header turns up, skipping the others by
// their stated length. Data that ends early or has an impossible length gives an empty size, not
// an error.
ImageSize jpeg_size(std::string_view b) {
  if (b.size() < 6) return {};
  // Skips the two-byte start marker that image_size_from_header has already matched.
  std::size_t i = 2;
  while (i + 3 < b.size()) {
    // Not at a marker, so move on one byte at a time until the next 0xFF.
    if (static_cast<unsigned char>(b[i]) != 0xFF) {
      ++i;
      continue;
    }
    // A marker may be preceded by any number of 0xFF fill bytes; j ends on the first byte that
    // differs, which is the marker code.
    std::size_t j = i + 1;
    while (j < b.size() && static_cast<unsigned char>(b[j]) == 0xFF) ++j;
    if (j >= b.size()) return {};
    auto m = static_cast<unsigned char>(b[j]);
    std::size_t p = j + 1;
    // These markers (restart, start and end of image, TEM) stand alone with no length field.
    // Reading a length after them would take unrelated bytes for a size and jump to the wrong
    // place.
    if ((m >= 0xD0 && m <= 0xD9) || m == 0x01) {
      i = p;
      continue;
    }
    if (p + 1 >= b.size()) return {};
    if (is_sof(m)) {
      // p is at the segment length: two bytes of length, one of sample precision, then height at p
      // + 3 and width at p + 5. The last byte read is p + 6. Height comes first in the file, but
      // ImageSize takes width first.
      if (p + 6 >= b.size()) return {};
      return {be16(b, p + 5), be16(b, p + 3)};
    }
    // The length counts its own two bytes, so anything under 2 is invalid, and 0 would never get
    // past this field. With a marker at 2, p is 4, and a length of 16 puts the next marker at 20.
    std::uint32_t len = be16(b, p);
    if (len < 2) return {};
    i = p + len;
  }
  return {};
}

// The fourth letter of the first chunk's name selects one of three layouts. The caller guarantees
// the 16 bytes that b[15] needs; each layout then checks its own length.
ImageSize webp_size(std::string_view b) {
  if (b.substr(12, 3) != "VP8") return {};
  char t = b[15];
  // Lossy form: each side is 14 bits, and the top two bits of each 16-bit field are a scaling
  // hint, which the mask drops.
  if (t == ' ' && b.size() >= 30) return {le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  if (t == 'L' && b.size() >= 25) {
    // Lossless form: both sides are stored less one, packed as 14 bits each into one little-endian
    // word. For 1920 by 1080 the low 14 bits hold 1919 and the next 14 hold 1079.
    std::uint32_t v = le32(b, 21);
    return {(v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1};
  }
  // Extended form: the canvas sides are 24-bit numbers, again stored less one.
  if (t == 'X' && b.size() >= 30) return {1 + le24(b, 24), 1 + le24(b, 27)};
  return {};
}

OrderedJson rejected_item(const std::string& path, std::string reason) {
  OrderedJson item = OrderedJson::object();
  item["status"] = "rejected";
  item["path"] = path;
  item["reason"] = std::move(reason);
  return item;
}

// The shared shape for "ok" and "duplicate" items. The reason key is left out altogether when
// there is none, so readers must not expect it to be present.
OrderedJson found_item(std::string_view status, const std::string& path, const std::string& id, const std::string& name,
                       const std::string& rel, const std::string& sha, std::optional<std::string> reason) {
  OrderedJson item = OrderedJson::object();
  item["status"] = status;
  item["path"] = path;
  item["id"] = id;
  item["name"] = name;
  item["relPath"] = rel;
  item["sha256"] = sha;
  if (reason) item["reason"] = *reason;
  return item;
}

std::string join_exts(const AssetCategory& c) {
  std::string out;
  for (auto e : c.extensions) {
    if (!out.empty()) out += " / ";
    out += e;
  }
  return out;
}

// The stem of a stored name: everything before its last dot.
std::string stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// The hidden sibling a copy is written under, ".<stored name>.import-<pid>-<8 hex>".
fs::path import_temp_path(const fs::path& to) {
  // The copy sits in the target's own folder because a hard link cannot cross file systems.
  // parse_import_mark takes this name apart again, so the two formats have to change together; the
  // pid in it tells a later sweep whose import it was.
  return to.parent_path() /
         fmt::format(".{}.import-{}-{}", to.filename().string(), ::getpid(), core::uuid_v4().substr(0, 8));
}

// Copies the open source through a hidden sibling, so no half-written file ever carries a
// stored name, and links the whole copy under its stored name. The copy takes the
// source's permission bits, as a plain copy would. The sibling stays, as the mark of an
// import in flight, until the row is written (the caller removes it): a start that finds
// one whose writer is gone knows the copy under the same inode is its import's, and
// whole. On a file system without hard links the copy is renamed into place unmarked.
// The mark, or none.
std::expected<std::optional<fs::path>, std::string> copy_into_place(const core::RegularFile& from, const fs::path& to) {
  fs::path tmp = import_temp_path(to);
  // O_EXCL together with O_NOFOLLOW means the temporary file is newly made here and never an
  // existing file or a link. The process umask still applies to the mode.
  core::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, from.st.st_mode & 0777));
  if (!out) return std::unexpected(core::os_error_text(errno));
  auto fail = [&](int err) {
    (void)out.close();  // the copy failed already; the file goes
    ::unlink(tmp.c_str());
    return std::unexpected(core::os_error_text(err));
  };
  if (int err = core::copy_fd(from.fd.get(), out.get())) return fail(err);
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // after this succeeds.
  if (auto closed = out.close()) {
    ::unlink(tmp.c_str());
    return std::unexpected(core::os_error_text(closed.value()));
  }
  std::error_code ec;
  std::optional<fs::path> mark = tmp;
  // link fails when the target name already exists, so a file that took the name after the
  // caller's check is not overwritten. The copy and its mark then share one inode, which
  // mark_found later relies on.
  if (::link(tmp.c_str(), to.c_str()) != 0) {
    int err = errno;
    // These errors mean that no hard link can be made here. Any other one, such as EEXIST for a
    // taken name, fails the copy.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
      fs::rename(tmp, to, ec);
      // The rename has used up the hidden name, so there is no mark left for the caller to remove.
      mark.reset();
    } else {
      ec.assign(err, std::generic_category());
    }
  }
  if (ec) {
    ::unlink(tmp.c_str());
    return std::unexpected(core::os_error_text(ec.value()));
  }
  return mark;
}

// The row of a file imported into `folder` under `stored` (sizes read from the copy), as
// "dropped": its id, or the database's text.
Result<std::string> insert_dropped_row(SqliteDb& db, const AssetCategory& category, const std::string& folder,
                                       const std::string& name, const std::string& stored, const std::string& rel,
                                       const fs::path& abs, const FileDigest& digest, const std::string& ext) {
  // Only pictures and mp4 or mov clips are looked into. Audio, text and webm files keep null sizes
  // and duration, and a picture whose header can't be read is still recorded, with null sizes.
  std::string_view kind = media_kind_for(category, ext);
  std::optional<std::int64_t> width, height, duration;
  if (kind == "image") {
    ImageSize size = image_size_from_header(read_file_head(abs));
    if (size.width) width = *size.width;
    if (size.height) height = *size.height;
  } else if (ext == "mp4" || ext == "mov") {
    VideoHeaderInfo info = probe_video_header(abs);
    width = info.width;
    height = info.height;
    duration = info.duration_ms;
  }
  std::string id = new_work_id("as");
  // Sixteen columns but fourteen parameters: extras and source are written as literals. The
  // doubled braces are fmt's escape for a plain {} in the SQL, an empty JSON object.
  auto stmt = db.prepare(
      fmt::format("INSERT INTO assets ({}) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'{{}}','dropped',?14)",
                  kAssetRowColumns));
  if (!stmt) return std::unexpected(stmt.error().text());
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, category.key);
  (void)stmt->bind_text(3, folder);
  (void)stmt->bind_text(4, name);
  (void)stmt->bind_text(5, stored);
  (void)stmt->bind_text(6, rel);
  (void)stmt->bind_text(7, core::utf8_lossy(abs.string()));
  (void)stmt->bind_text(8, digest.sha256);
  (void)stmt->bind_int64(9, digest.bytes);
  (void)stmt->bind_text(10, kind);
  (void)stmt->bind_opt_int64(11, width);
  (void)stmt->bind_opt_int64(12, height);
  (void)stmt->bind_opt_int64(13, duration);
  (void)stmt->bind_text(14, now_iso8601());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error().text());
  return id;
}

// Reads through the open descriptor; the path is there only for the error message. import_assets
// depends on this to hash the very file it opened.
Result<FileDigest> sha256_fd(int fd, const fs::path& shown) {
  auto digest = core::sha256_fd(fd);
  if (!digest)
    return std::unexpected(
        fmt::format("读 {} 失败：{}", core::display_path(shown), core::os_error_text(digest.error().value())));
  return FileDigest{std::move(digest->sha256), static_cast<std::int64_t>(digest->bytes)};
}

}  // namespace

// Checks each column's stored type before using it, since SQLite lets a column hold a value of
// another type. One wrong type fails the whole row, so no half-filled record gets out.
Result<Asset> asset_from_row(const core::SqliteStatement& row) {
  auto text = [&](int c, std::string& out) {
    if (row.column_type(c) != core::SqliteType::Text) return false;
    out = row.column_text(c);
    return true;
  };
  // A null counts as valid and leaves the field unset; a value that is neither null nor integer
  // makes the row fail.
  auto opt_int = [&](int c, std::optional<std::int64_t>& out) {
    core::SqliteType t = row.column_type(c);
    if (t == core::SqliteType::Null) return true;
    if (t != core::SqliteType::Integer) return false;
    out = row.column_int64(c);
    return true;
  };
  Asset a;
  std::string extras;
  bool ok = text(0, a.id) && text(1, a.category) && text(2, a.folder) && text(3, a.name) && text(4, a.stored_name) &&
            text(5, a.rel_path) && text(6, a.abs_path) && text(7, a.sha256) &&
            row.column_type(8) == core::SqliteType::Integer && text(9, a.media_kind) && opt_int(10, a.width) &&
            opt_int(11, a.height) && opt_int(12, a.duration_ms) && text(13, extras) && text(14, a.source) &&
            text(15, a.created_at);
  if (!ok) return std::unexpected(std::string("素材行的列类型不对"));
  a.bytes = row.column_int64(8);
  auto parsed = core::parse_json(extras);
  // Text that isn't valid JSON becomes an empty object, so damaged extras don't make the asset
  // itself unreadable.
  a.extras = parsed ? std::move(*parsed) : core::Json::object();
  return a;
}

// Three outcomes to keep apart: an error when the database or the row is bad, an empty optional
// when no live row has this id, and the asset. A row marked as deleted counts as not found.
Result<std::optional<Asset>> load_asset_by_id(SqliteDb& db, std::string_view id) {
  auto stmt = db.prepare(fmt::format("SELECT {} FROM assets WHERE id=?1 AND deleted_at IS NULL", kAssetRowColumns));
  if (!stmt) return std::unexpected(fmt::format("查素材失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查素材失败：{}", row.error().text()));
  if (!*row) return std::optional<Asset>();
  auto a = asset_from_row(*stmt);
  if (!a) return std::unexpected(fmt::format("查素材失败：{}", a.error()));
  return std::optional<Asset>(std::move(*a));
}

// Maps the record to the keys the page sees, in this order. extras is held in a different JSON
// type from the output, so it is converted by writing it out and parsing it again.
constexpr core::JsonRecord kAssetJson{
    core::Field{"id", &Asset::id},
    core::Field{"category", &Asset::category},
    core::Field{"folder", &Asset::folder},
    core::Field{"name", &Asset::name},
    core::Field{"storedName", &Asset::stored_name},
    core::Field{"relPath", &Asset::rel_path},
    core::Field{"absPath", &Asset::abs_path},
    core::Field{"sha256", &Asset::sha256},
    core::Field{"bytes", &Asset::bytes},
    core::Field{"mediaKind", &Asset::media_kind},
    core::Field{"width", &Asset::width},
    core::Field{"height", &Asset::height},
    core::Field{"durationMs", &Asset::duration_ms},
    core::Field{"extras", [](const Asset& a) { return OrderedJson::parse(a.extras.dump()); }},
    core::Field{"source", &Asset::source},
    core::Field{"createdAt", &Asset::created_at},
};

OrderedJson write_asset_json(const Asset& a) { return kAssetJson.of(a); }

void json_write_asset_list_field(OrderedJson& object, std::string_view key, const std::vector<Asset>& assets) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : assets) list.push_back(write_asset_json(a));
  object[std::string(key)] = std::move(list);
}

// Builds "<first 8 of the hash>-<stem>.<ext>": for a hash starting 3fa9c1d2 and the name "a.b.png"
// it gives "3fa9c1d2-a.b.png", provided clean_file_name leaves the stem alone. settle_copy relies
// on this layout when it checks the prefix and drops nine characters to get the name back.
std::string stored_name_for(std::string_view sha256, std::string_view source_name, std::string_view extension) {
  std::string prefix(sha256.substr(0, 8));
  std::string_view last = source_name;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  std::string stem;
  if (!last.empty() && last != "." && last != "..") {
    // A dot in first place does not start an extension, so ".env" stays whole here and loses its
    // dot below.
    auto dot = last.rfind('.');
    stem = std::string(dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot));
  }
  stem = clean_file_name(stem);
  // Outer dots go, so "a..png" doesn't become "a..png" again with a doubled dot. If nothing is
  // left, the name falls back to "asset".
  std::string_view s = stem;
  while (s.starts_with('.')) s.remove_prefix(1);
  while (s.ends_with('.')) s.remove_suffix(1);
  return fmt::format("{}-{}.{}", prefix, s.empty() ? std::string_view("asset") : s, extension);
}

Result<FileDigest> sha256_file(const fs::path& path) {
  auto file = core::open_regular_file(path);
  if (!file)
    return std::unexpected(fmt::format("打不开 {}：{}", core::display_path(path), core::os_error_text(file.error())));
  return sha256_fd(file->fd.get(), path);
}

// A failure gives an empty string, which image_size_from_header turns into an unknown size.
// Callers therefore can't tell an unreadable file from an empty one.
std::string read_file_head(const fs::path& path) {
  auto file = core::open_regular_file(path);
  if (!file) return {};
  auto head = core::read_fd(file->fd.get(), kHeadLimit - 1);
  return head ? std::move(*head) : std::string();
}

// Goes by the leading bytes, not the extension, so a PNG named .jpg is still measured. The 16-byte
// minimum is what lets png_size and webp_size look at offset 12 without substr throwing.
ImageSize image_size_from_header(std::string_view b) {
  if (b.size() >= 16 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return png_size(b);
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    return jpeg_size(b);
  }
  if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return webp_size(b);
  return {};
}

// Returns the cleaned path, an empty string for the category's own folder, or nothing when the
// path is refused. "a/b/" becomes "a/b" and "/" becomes empty, while "/a", "a//b" and "a/../b" are
// refused.
std::optional<std::string> normalize_folder_rel(std::string_view raw) {
  std::string_view t = core::trim(raw);
  while (t.starts_with('/')) t.remove_prefix(1);
  while (t.ends_with('/')) t.remove_suffix(1);
  if (t.empty()) return std::string();
  if (raw.starts_with('/')) return std::nullopt;
  if (raw.find('\\') != std::string_view::npos || raw.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  while (true) {
    auto slash = t.find('/', start);
    std::string_view seg = t.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment comes from a doubled slash. The dot test covers "." and ".." as well as
    // hidden names, so a folder can't climb out of its category or collide with the hidden import
    // marks.
    if (seg.empty() || seg.starts_with('.')) return std::nullopt;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(t);
}

// Joins segment by segment and skips empty ones. No piece carries a slash, which matters because
// appending an absolute path would replace everything joined so far.
fs::path folder_rel_to_path(std::string_view folder) {
  fs::path out;
  std::size_t start = 0;
  while (start < folder.size()) {
    auto slash = folder.find('/', start);
    auto end = slash == std::string_view::npos ? folder.size() : slash;
    if (end > start) out /= std::string(folder.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Only works out the path and creates nothing. Depth is the number of slashes plus one, so "a/b/c"
// counts as 3; Sweeper::walk stops at the same limit, so it reaches any folder accepted here.
Result<ResolvedFolder> resolve_asset_folder(const fs::path& root, std::string_view category_folder,
                                            std::string_view raw) {
  auto folder = normalize_folder_rel(raw);
  if (!folder) return std::unexpected(fmt::format("文件夹路径不合法「{}」", raw));
  if (!folder->empty() &&
      static_cast<std::size_t>(std::count(folder->begin(), folder->end(), '/')) + 1 > kMaxFolderDepth) {
    return std::unexpected(fmt::format("最多 {} 层", kMaxFolderDepth));
  }
  fs::path dir = root / "素材" / std::string(category_folder);
  if (!folder->empty()) dir /= folder_rel_to_path(*folder);
  return ResolvedFolder{*folder, dir};
}

std::expected<const AssetCategory*, ImageGenFailure> require_generatable_category(std::string_view key) {
  if (key == "character" || key == "scene" || key == "prop") return parse_asset_category(key);
  return std::unexpected(
      ImageGenFailure{"bad_category", fmt::format("只有 人物 / 场景 / 物品 能生成图片（收到「{}」）", key)});
}

// Content is matched within one category and one folder, so the same file may exist once in each
// of several folders. With deleted rows included, live ones sort first because the deleted test
// yields 0 for them, and rowid then picks the oldest entry.
Result<std::optional<ContentMatch>> find_asset_by_content(SqliteDb& db, std::string_view category,
                                                          std::string_view folder, std::string_view sha256,
                                                          DeletedRows deleted) {
  auto stmt = db.prepare(
      fmt::format("SELECT {}, deleted_at IS NOT NULL FROM assets WHERE category=?1 AND folder=?2 AND sha256=?3{} "
                  "ORDER BY deleted_at IS NOT NULL, rowid LIMIT 1",
                  kAssetRowColumns, deleted == DeletedRows::Skip ? " AND deleted_at IS NULL" : ""));
  if (!stmt) return std::unexpected(fmt::format("查重失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, category);
  (void)stmt->bind_text(2, folder);
  (void)stmt->bind_text(3, sha256);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查重失败：{}", row.error().text()));
  if (!*row) return std::optional<ContentMatch>();
  auto asset = asset_from_row(*stmt);
  if (!asset) return std::unexpected(fmt::format("查重失败：{}", asset.error()));
  return std::optional<ContentMatch>(ContentMatch{std::move(*asset), stmt->column_int64(16) != 0});
}

// Returns the extension in lower case, so "Photo.PNG" gives "png" where the category lists it. An
// empty name, a name without a dot or one whose only dot comes first gives nothing; import_assets
// uses this to turn away names it has blanked.
std::optional<std::string> match_category_extension(const AssetCategory& category, std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto e : category.extensions) {
    if (e == ext) return ext;
  }
  return std::nullopt;
}

// These words are stored in the media_kind column and compared as text in insert_dropped_row, so
// changing one would affect rows already written.
std::string_view media_kind_text(MediaKind kind) {
  switch (kind) {
    case MediaKind::Image: return "image";
    case MediaKind::Audio: return "audio";
    case MediaKind::Video: return "video";
    case MediaKind::Text: return "text";
  }
  return "image";
}

// A scene clip is recorded as video with its probed size, not under its category's image
// kind: every reader goes by the kind, so as "image" the library would draw the clip as a
// picture and ask for its thumbnail, and a free design job would send it to the image
// model as a reference picture.
std::string_view media_kind_for(const AssetCategory& category, std::string_view extension) {
  if (extension == "mp4" || extension == "mov" || extension == "webm") return "video";
  return media_kind_text(category.kind);
}

fs::path category_dir(const fs::path& root, const AssetCategory& category) {
  return root / "素材" / std::string(category.folder);
}

std::optional<fs::path> asset_file_path(const fs::path& root, const AssetCategory& category,
                                        std::string_view rel_path) {
  // The prefix ends in a slash, so a category whose folder name merely begins with this one's does
  // not match. A path that is nothing but the prefix names the folder, not a file, and is refused.
  std::string prefix = fmt::format("素材/{}/", category.folder);
  if (!rel_path.starts_with(prefix) || rel_path.size() == prefix.size()) return std::nullopt;
  if (rel_path.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path file = root / fs::path(std::string(rel_path));
  // Both sides are resolved before comparing, so neither ".." nor a link inside the category can
  // lead out of it. The path returned is the unresolved one.
  fs::path base = core::canonical_lenient(category_dir(root, category));
  fs::path resolved = core::canonical_lenient(file);
  if (resolved == base || !core::is_within(resolved, base)) return std::nullopt;
  return file;
}

// Handles the paths one after another, and each gets exactly one item, so the three counts add up
// to the length of the list. A problem with one file rejects that file and goes on; a bad category
// or folder, a database that won't open or a failed duplicate lookup ends the whole call with an
// error.
Result<OrderedJson> import_assets(const fs::path& root, const std::vector<std::string>& paths,
                                  std::string_view category_key, std::string_view folder_raw,
                                  const PathAdmitted& admitted) {
  const AssetCategory* category = parse_asset_category(category_key);
  if (!category) return std::unexpected(fmt::format("未知素材类别「{}」", category_key));
  OSTREL_TRY(folder, resolve_asset_folder(root, category->folder, folder_raw));
  std::error_code ec;
  fs::create_directories(folder->dir, ec);
  if (ec || !fs::is_directory(folder->dir)) {
    return std::unexpected(
        fmt::format("建 {} 失败：{}", core::display_path(folder->dir), core::os_error_text(ec ? ec.value() : ENOTDIR)));
  }
  OSTREL_TRY(db, open_work_db(root));
  OrderedJson items = OrderedJson::array();
  int imported = 0, duplicates = 0, rejected = 0;
  auto reject = [&](const std::string& p, std::string reason) {
    items.push_back(rejected_item(p, std::move(reason)));
    ++rejected;
  };
  for (const std::string& p : paths) {
    fs::path src(p);
    if (p.empty() || !src.is_absolute() || !admitted(src)) {
      reject(p, fmt::format("这个文件不是拖进来或选中的，不能导入：{}", p));
      continue;
    }
    std::string last = src.filename().string();
    // A name that isn't a plain segment is blanked. It then has no extension and is turned down by
    // the format check below.
    std::string name = is_plain_segment(last) ? last : std::string();
    // Opened once without blocking and checked on the descriptor; hash and copy read
    // that same descriptor, so a name swapped for a FIFO cannot stall the import.
    auto source = core::open_regular_file(src);
    if (!source) {
      const std::error_code& ec = source.error();
      if (ec == std::errc::is_a_directory) {
        reject(p, "这是一个文件夹。批量导入文件夹是 P1，现在请把文件拖进来。");
      } else if (core::is_not_regular_file(ec)) {
        reject(p, fmt::format("这不是普通文件（可能是管道、套接字或设备），不能导入：{}", p));
      } else if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        reject(p, fmt::format("找不到这个文件：{}", p));
      } else {
        reject(p, fmt::format("打不开 {}：{}", p, core::os_error_text(ec)));
      }
      continue;
    }
    const struct stat& st = source->st;
    auto ext = match_category_extension(*category, name);
    if (!ext) {
      reject(p, fmt::format("「{}」不是「{}」能用的格式。可以拖：{}", name.empty() ? p : name, category->folder,
                            join_exts(*category)));
      continue;
    }
    // Checked before hashing, so an oversized file is refused without being read through.
    if (st.st_size > kImportLimit) {
      reject(p,
             fmt::format("文件 {} MB，超过单文件上限 {} MB", st.st_size / (1024 * 1024), kImportLimit / (1024 * 1024)));
      continue;
    }
    auto digest = sha256_fd(source->fd.get(), src);
    if (!digest) {
      reject(p, digest.error());
      continue;
    }
    // Rows marked as deleted are skipped, so a file whose entry was deleted can be imported again.
    OSTREL_TRY(dup, find_asset_by_content(*db, category->key, folder->folder, digest->sha256, DeletedRows::Skip));
    if (*dup) {
      items.push_back(found_item("duplicate", p, (*dup)->asset.id, name, (*dup)->asset.rel_path, digest->sha256,
                                 "已在素材库（当前文件夹里已有内容相同的文件）"));
      ++duplicates;
      continue;
    }
    std::string stored = stored_name_for(digest->sha256, name, *ext);
    // Looks for a free name or a file there with the same content. If "3fa9c1d2-a.png" holds
    // something else, the next tries are "3fa9c1d2-a-2.png" and then "3fa9c1d2-a-2-3.png", since
    // each suffix is added to the previous try.
    bool present = false;
    for (int k = 2;; ++k) {
      fs::path target = folder->dir / stored;
      std::error_code sec;
      // Looks at the entry itself, so a dangling link counts as a taken name. An error also ends
      // the search, and the copy that follows reports what is wrong.
      auto status = fs::symlink_status(target, sec);
      if (sec || !fs::exists(status)) break;
      if (fs::is_regular_file(status)) {
        auto there = sha256_file(target);
        if (there && there->sha256 == digest->sha256) {
          present = true;
          break;
        }
      }
      stored = fmt::format("{}-{}.{}", stem_of(stored), k, *ext);
    }
    std::string rel = folder->folder.empty() ? fmt::format("素材/{}/{}", category->folder, stored)
                                             : fmt::format("素材/{}/{}/{}", category->folder, folder->folder, stored);
    fs::path abs = root / fs::path(rel);
    bool copied = false;
    std::optional<fs::path> mark;
    if (!present) {
      auto c = copy_into_place(*source, abs);
      if (!c) {
        reject(p, fmt::format("复制到素材库失败：{}", c.error()));
        continue;
      }
      mark = std::move(*c);
      copied = true;
    }
    // The row is written while the mark still exists. If the process dies between the copy and
    // this insert, the mark lets the next sweep find the copy; removing it earlier would leave a
    // file that nothing points to.
    auto id = insert_dropped_row(*db, *category, folder->folder, name, stored, rel, abs, *digest, *ext);
    std::error_code ignored;
    if (mark) fs::remove(*mark, ignored);
    if (!id) {
      // Only a file copied by this call is taken back. One that was already there stays, even
      // though its row could not be written.
      if (copied) fs::remove(abs, ignored);
      reject(p, fmt::format("写索引失败：{}", id.error()));
      continue;
    }
    items.push_back(
        found_item("ok", p, *id, name, rel, digest->sha256,
                   copied ? std::nullopt : std::optional<std::string>("文件已存在且内容一致，只补了一条索引")));
    ++imported;
  }
  OrderedJson out = OrderedJson::object();
  out["items"] = std::move(items);
  out["imported"] = imported;
  out["duplicates"] = duplicates;
  out["rejected"] = rejected;
  return out;
}

namespace {

// In seconds. A mark without a pid gives no way to ask whether its writer lives, so it counts as
// abandoned once it has been untouched for an hour.
constexpr std::int64_t kUnmarkedMarkAge = 3600;

struct ImportMark {
  std::string stored;
  std::optional<std::uint32_t> pid;  // none: a mark of an earlier version
};

bool all_hex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".<stored>.import-<pid>-<8 hex>", or the earlier ".<stored>.import-<8 hex>".
std::optional<ImportMark> parse_import_mark(std::string_view name) {
  constexpr std::string_view tag = ".import-";
  if (!name.starts_with('.')) return std::nullopt;
  // Searches from the end because the stored name may itself contain the tag. A position below 2
  // would leave no stored name between the leading dot and the tag.
  auto at = name.rfind(tag);
  if (at == std::string_view::npos || at < 2) return std::nullopt;
  std::string_view tail = name.substr(at + tag.size());
  ImportMark mark{std::string(name.substr(1, at - 1)), std::nullopt};
  if (tail.size() == 8 && all_hex(tail)) return mark;
  auto dash = tail.find('-');
  // For the tail "4711-1234abcd" the length is 13 and the dash is at 4, so 13 - 4 - 1 = 8
  // characters remain, as required.
  if (dash == std::string_view::npos || tail.size() - dash - 1 != 8 || !all_hex(tail.substr(dash + 1)))
    return std::nullopt;
  std::string_view digits = tail.substr(0, dash);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  mark.pid = core::parse_u32(digits);
  // A pid too large for 32 bits means this is not a mark. Returning it without a pid would put it
  // under the one-hour rule instead.
  if (!mark.pid) return std::nullopt;
  return mark;
}

// Holds references to the root and the result, so it must not outlive the sweep that made it. walk
// finds the marks, mark_found decides about each one, and settle_copy deals with a copy that has
// no row.
struct Sweeper {
  const fs::path& root;
  ImportSweep& out;
  std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  // Opened at the first mark to settle: a start with nothing to settle never waits for it.
  std::optional<SqliteDb> opened;
  // Set when the database can't be opened; db() then doesn't try again, and the sweep ends with
  // this text. A failed query is not kept here: it just leaves that mark and its copy in place.
  std::optional<std::string> failure;

  SqliteDb* db() {
    if (!opened && !failure) {
      auto db = open_work_db(root);
      if (db)
        opened = std::move(*db);
      else
        failure = db.error();
    }
    return opened ? &*opened : nullptr;
  }

  bool writer_gone(const ImportMark& mark, const struct stat& st) const {
    if (!mark.pid) return st.st_mtim.tv_sec + kUnmarkedMarkAge < ::time(nullptr);
    // A mark with this process's own pid is left alone, since it may belong to an import running
    // right now.
    return *mark.pid != self && core::temp_writer_gone(*mark.pid, st.st_mtim);
  }

  Result<bool> has_row(const std::string& rel) {
    SqliteDb* db = this->db();
    if (!db) return std::unexpected(*failure);
    auto stmt = db->prepare("SELECT 1 FROM assets WHERE rel_path=?1 AND deleted_at IS NULL LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    (void)stmt->bind_text(1, rel);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    return *row;
  }

  // A copy under the mark's inode that has no row: its row when whole and new to the
  // folder, else it goes. False when the database failed (both names then stay).
  bool settle_copy(int dir, const AssetCategory& category, const std::string& folder, const std::string& stored,
                   const std::string& rel) {
    fs::path abs = root / fs::path(rel);
    auto digest = sha256_file(abs);
    auto ext = match_category_extension(category, stored);
    // A stored name starts with eight characters of its content's hash and a dash, so hashing the
    // file again shows whether it is complete: "3fa9c1d2-a.png" must hash to 3fa9c1d2 and so on.
    // The length test comes before stored[8] is read and ensures a name remains after the ninth
    // character.
    bool whole =
        digest && ext && stored.size() > 9 && stored[8] == '-' && digest->sha256.starts_with(stored.substr(0, 8));
    if (whole) {
      SqliteDb* db = this->db();
      if (!db) return false;
      auto dup = find_asset_by_content(*db, category.key, folder, digest->sha256, DeletedRows::Skip);
      if (!dup) return false;
      if (!*dup) {
        // The source's original name was not kept, so the new row takes the cleaned one from the
        // stored name.
        auto id = insert_dropped_row(*db, category, folder, stored.substr(9), stored, rel, abs, *digest, *ext);
        if (id) {
          out.adopted.push_back(rel);
          return true;
        }
        // Someone wrote its row meanwhile (an import of the same file).
        auto row = has_row(rel);
        // True only if a row now exists, in which case the mark has done its work. Otherwise both
        // names stay.
        return row && *row;
      }
    }
    // Reached when the copy is not whole, or when the folder already has a live row with the same
    // content.
    if (::unlinkat(dir, stored.c_str(), 0) == 0) out.removed.push_back(rel);
    return true;
  }

  void mark_found(int dir, const AssetCategory& category, const std::string& folder, const std::string& name,
                  const ImportMark& mark, const struct stat& st) {
    std::string base =
        folder.empty() ? fmt::format("素材/{}/", category.folder) : fmt::format("素材/{}/{}/", category.folder, folder);
    struct stat copy{};
    // A matching inode and device prove that the stored name is a hard link to this very mark and
    // not another file of that name. Without that proof only the mark is removed, as when the
    // writer died before linking.
    bool linked = mark.pid && ::fstatat(dir, mark.stored.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(copy.st_mode) && copy.st_ino == st.st_ino && copy.st_dev == st.st_dev;
    if (linked) {
      std::string rel = base + mark.stored;
      auto row = has_row(rel);
      if (!row) return;
      if (!*row && !settle_copy(dir, category, folder, mark.stored, rel)) return;
    }
    // The mark goes last. The returns above keep it, so a copy that could not be settled is found
    // again by the next sweep.
    if (::unlinkat(dir, name.c_str(), 0) == 0) out.removed.push_back(base + name);
  }

  void walk(int dir, const AssetCategory& category, const std::string& folder, std::size_t depth) {
    std::vector<std::string> names;
    // closedir also closes the descriptor it was given, so it gets a duplicate and the caller's
    // stays open. All names are gathered before any is handled, because settling removes entries
    // from this same folder.
    if (DIR* listing = ::fdopendir(::dup(dir))) {
      while (dirent* entry = ::readdir(listing)) {
        std::string_view n = entry->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(listing);
    }
    for (const std::string& name : names) {
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The category folder is depth 0. Hidden folders are passed over because
        // normalize_folder_rel refuses them, so no import can have put a copy there.
        if (depth >= kMaxFolderDepth || name.starts_with('.')) continue;
        // Opened relative to the parent and without following links, so a folder swapped for a
        // link after the check above is not entered.
        core::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub) walk(sub.get(), category, folder.empty() ? name : folder + "/" + name, depth + 1);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      auto mark = parse_import_mark(name);
      if (mark && writer_gone(*mark, st)) mark_found(dir, category, folder, name, *mark, st);
    }
  }
};

}  // namespace

// Returns the copies that were given a row and the files removed. With no material folder there is
// nothing to do and the result is empty; a category whose folder can't be opened is skipped.
Result<ImportSweep> sweep_interrupted_imports(const fs::path& root) {
  ImportSweep out;
  std::error_code ec;
  if (!fs::is_directory(root / "素材", ec)) return out;
  Sweeper sweeper{root, out};
  for (const AssetCategory& category : asset_categories()) {
    core::UniqueFd dir(::open(category_dir(root, category).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) sweeper.walk(dir.get(), category, "", 0);
  }
  if (sweeper.failure) return std::unexpected(*sweeper.failure);
  return out;
}

}  // namespace ostrel::work
