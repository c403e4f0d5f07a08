// Characters: a portrait and a voice from the library under one name, mirrored into
// 素材/角色/<folder>/character.json. The database is the truth; the projection is rewritten
// from it and never read back.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

// Lists, creates, updates and soft-deletes character rows, and writes each row out as JSON in its
// own folder after a save or during a listing. A row becomes a Character in read_character_row,
// which also loads the bound assets and derives the status; create and update therefore reload the
// row they wrote and build both the projection and the reply from that reload. A database error
// ends a save, while a projection that can't be written afterwards is only a warning in the reply.
// The last segment of folder_rel ties a row to its folder, and character_folder_path checks it
// before the folder is written to or moved.
const char* const kCharacterRowColumns =
    "id, name, description, portrait_asset_id, voice_asset_id, voice_id, consistency_note, folder_rel, created_at, "
    "updated_at";

namespace {

constexpr std::string_view kProjectionReadme =
    "这是固定角色的投影文件，由「Ostrel · 素材 › 角色」按数据库重写；手改不会生效。不放图片/音频副本。";
constexpr std::string_view kNoFolder = "这个角色还没有投影目录名";

// A projection folder name must be one plain name that cannot climb or hide.
bool is_projection_name(std::string_view name) { return is_plain_segment(name) && !name.starts_with('.'); }

// Counts projects, not references: a project that refers to the character three times counts once.
// Projects marked deleted are left out by the join.
Result<std::int64_t> count_referencing_projects(SqliteDb& db, std::string_view id) {
  auto stmt = db.prepare(
      "SELECT COUNT(DISTINCT r.project_id) FROM project_refs r JOIN projects p ON p.id = r.project_id "
      "WHERE r.character_id = ?1 AND p.deleted_at IS NULL");
  if (!stmt) return std::unexpected(fmt::format("查询角色失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查询角色失败：{}", row.error().text()));
  return *row ? stmt->column_int64(0) : 0;
}

// Turns a missing asset and one of the wrong category into errors, so a voice can't be stored as a
// portrait or the reverse. The label is used only in the messages.
Result<Asset> load_bound_asset(SqliteDb& db, std::string_view id, std::string_view category, std::string_view label) {
  OSTREL_TRY(asset, load_asset_by_id(db, id));
  if (!*asset) return std::unexpected(fmt::format("{}不在库里（可能刚被删了）", label));
  if ((*asset)->category != category) {
    return std::unexpected(
        fmt::format("选中的素材是「{}」，不是{}（需要 category={}）", (*asset)->name, label, category));
  }
  return std::move(**asset);
}

OrderedJson save_result(const Character& c, const std::vector<std::string>& warnings) {
  OrderedJson out = OrderedJson::object();
  out["character"] = write_character_json(c);
  OrderedJson w = OrderedJson::array();
  for (const auto& t : warnings) w.push_back(t);
  out["warnings"] = std::move(w);
  return out;
}

// An empty string counts as absent, so a caller can send "" to leave a binding out. A string of
// spaces is not empty and goes on to the asset lookup.
std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// voice_id_asset is the id of the voice's asset row, while voice_id is the string held in that
// asset's extras. The second can be null even when the first is set.
struct Bound {
  std::optional<std::string> portrait_id;
  std::optional<std::string> voice_id_asset;
  std::optional<std::string> voice_id;
};

// An asset that isn't given stays null here and is then stored as NULL, so an update that leaves
// out the voice removes the old binding.
Result<Bound> bind_assets(SqliteDb& db, const CharacterInput& in) {
  Bound b;
  if (auto id = given(in.portrait_asset_id)) {
    OSTREL_TRY(a, load_bound_asset(db, *id, "character", "人物图"));
    b.portrait_id = a->id;
  }
  if (auto id = given(in.voice_asset_id)) {
    OSTREL_TRY(a, load_bound_asset(db, *id, "voice", "音色"));
    b.voice_id_asset = a->id;
    // The id is copied into the character's own row on save; read_character_row later takes it
    // from that column, not from the asset.
    b.voice_id = voice_id_from_extras(*a);
  }
  return b;
}

// An unreadable file reads as empty text. Projection text is never empty, so the comparison in
// write_character_projection then fails and the file is written.
std::string read_whole(const fs::path& p) {
  auto text = core::read_file(p);
  return text ? std::move(*text) : std::string();
}

}  // namespace

// Gives null when the category is unknown or asset_file_path yields no path, so callers must
// handle an asset without a usable location.
std::optional<std::string> asset_abs_text(const fs::path& root, const Asset& asset) {
  const AssetCategory* category = parse_asset_category(asset.category);
  if (!category) return std::nullopt;
  auto file = asset_file_path(root, *category, asset.rel_path);
  if (!file) return std::nullopt;
  return core::utf8_lossy(file->string());
}

// The column numbers below follow the order of kCharacterRowColumns, so the two must change
// together. The statement must already stand on a row. Further queries run on the same connection
// while the caller's statement is still open.
Result<Character> read_character_row(SqliteDb& db, const core::SqliteStatement& row) {
  Character c;
  // NULL or any other type than text makes the whole read fail, rather than passing as an empty id
  // or name.
  auto required = [&](int col, std::string& out) {
    if (row.column_type(col) != core::SqliteType::Text) return false;
    out = row.column_text(col);
    return true;
  };
  if (!required(0, c.id) || !required(1, c.name) || !required(2, c.description) || !required(8, c.created_at) ||
      !required(9, c.updated_at)) {
    return std::unexpected(std::string("角色行的列类型不对"));
  }
  auto portrait_id = row.column_opt_text(3);
  auto voice_id_asset = row.column_opt_text(4);
  c.voice_id = row.column_opt_text(5);
  auto note = row.column_opt_text(6);
  c.folder_rel = row.column_opt_text(7).value_or("");
  // A blank note is replaced only in the value returned; the row keeps what it had.
  c.consistency_note = note && !core::trim(*note).empty() ? *note : std::string(kDefaultConsistencyNote);
  if (portrait_id) {
    // An id whose asset can't be found is not an error: the portrait stays empty and is reported
    // through missing below. A failed query does end the read.
    OSTREL_TRY(a, load_asset_by_id(db, *portrait_id));
    c.portrait = std::move(*a);
  }
  if (voice_id_asset) {
    OSTREL_TRY(a, load_asset_by_id(db, *voice_id_asset));
    c.voice = std::move(*a);
  }
  // Status follows from the assets actually loaded, not from the ids in the row. A row with both
  // ids whose voice asset is gone gets missing = ["音色"] and status "incomplete".
  if (!c.portrait) c.missing.push_back("人物图");
  if (!c.voice) c.missing.push_back("音色");
  c.status = c.missing.empty() ? "complete" : "incomplete";
  OSTREL_TRY(refs, count_referencing_projects(db, c.id));
  c.project_refs = *refs;
  return c;
}

// The two layers mean different things: an error is a failed query or a malformed row, while an
// empty optional is an id that is unknown or marked deleted.
Result<std::optional<Character>> load_character_by_id(SqliteDb& db, std::string_view id) {
  auto stmt =
      db.prepare(fmt::format("SELECT {} FROM characters WHERE id=?1 AND deleted_at IS NULL", kCharacterRowColumns));
  if (!stmt) return std::unexpected(fmt::format("查询角色失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查询角色失败：{}", row.error().text()));
  if (!*row) return std::optional<Character>();
  OSTREL_TRY(c, read_character_row(db, *stmt));
  return std::optional<Character>(std::move(*c));
}

// Writes an explicit null, so the key stays in the reply when there is no asset.
constexpr auto kAssetOrNull = [](const std::optional<Asset>& a) {
  return a ? write_asset_json(*a) : OrderedJson(nullptr);
};
// The shape of the replies, with camelCase keys. The projection has its own table,
// kProjectionJson, with snake_case keys, so a new field appears only in the table it is added to.
constexpr core::JsonRecord kCharacterJson{
    core::Field{"id", &Character::id},
    core::Field{"name", &Character::name},
    core::Field{"description", &Character::description},
    core::Field{"consistencyNote", &Character::consistency_note},
    core::Field{"portrait", [](const Character& c) { return kAssetOrNull(c.portrait); }},
    core::Field{"voice", [](const Character& c) { return kAssetOrNull(c.voice); }},
    core::Field{"voiceId", &Character::voice_id},
    core::Field{"status", &Character::status},
    core::Field{"missing", &Character::missing},
    core::Field{"folderRel", &Character::folder_rel},
    core::Field{"projectRefs", &Character::project_refs},
    core::Field{"createdAt", &Character::created_at},
    core::Field{"updatedAt", &Character::updated_at},
};

OrderedJson write_character_json(const Character& c) { return kCharacterJson.of(c); }

// Accepts only a non-blank string and returns it trimmed: " v1 " gives "v1", while a number, a
// blank string or extras that are not an object give null. The object check has to come before the
// lookup by key.
std::optional<std::string> voice_id_from_extras(const Asset& asset) {
  if (!asset.extras.is_object()) return std::nullopt;
  auto it = asset.extras.find("voice_id");
  if (it == asset.extras.end() || !it->is_string()) return std::nullopt;
  std::string_view t = core::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

fs::path characters_dir(const fs::path& root) { return root / "素材" / "角色"; }

// Refuses a leading dot here because character_folder_path would refuse such a folder later, when
// the row had already been saved.
Result<std::string> character_folder_name(std::string_view name) {
  std::string cleaned = clean_file_name(name);
  if (cleaned.empty() || cleaned.starts_with('.')) {
    return std::unexpected(std::string("角色要有名字（不能是空的、不能以点开头）"));
  }
  return cleaned;
}

// Takes the first name not present on disk: with "Anna" and "Anna-2" there, "Anna" yields
// "Anna-3". Nothing is created here; the name becomes taken on disk once the projection is
// written.
Result<std::string> allocate_character_folder(const fs::path& root, std::string_view name) {
  auto base = character_folder_name(name);
  if (!base) return base;
  fs::path dir = characters_dir(root);
  std::string candidate = *base;
  for (int n = 2; core::exists_following(dir / candidate); ++n) candidate = fmt::format("{}-{}", *base, n);
  return candidate;
}

// "素材/角色/Anna" gives "Anna", and text without a slash comes back whole. A trailing slash gives an
// empty string, which the callers treat as having no folder.
std::string last_path_segment(std::string_view text) {
  auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// The name is checked before it is joined to a path, so ".." is refused without touching the disk.
// Null means the folder must not be used; it does not mean that the folder is missing.
std::optional<fs::path> character_folder_path(const fs::path& root, std::string_view folder_name) {
  if (!is_projection_name(folder_name)) return std::nullopt;
  fs::path folder = characters_dir(root) / std::string(folder_name);
  // The folder itself may be missing; what exists of it must sit right under 素材/角色 of
  // the root, so a linked 角色 or a linked projection folder cannot send writes elsewhere.
  fs::path base = core::canonical_lenient(root) / "素材" / "角色";
  // The root is resolved on both sides, so a root that is itself reached through a link still
  // matches. A link below it that leads elsewhere makes the sides differ.
  if (core::canonical_lenient(folder) != base / std::string(folder_name)) return std::nullopt;
  return folder;
}

// Works on text alone and never looks at the disk. For folder "Anna" and "素材/图/a.png" only "素材" is
// shared, so k is 1, two folder segments are left to climb, and the result is "../../图/a.png".
std::string relative_material_path(std::string_view folder_name, std::string_view material_path) {
  auto split = [](std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
      auto slash = s.find('/', start);
      out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  };
  std::vector<std::string_view> from = {"素材", "角色", folder_name};
  std::vector<std::string_view> to = split(material_path);
  std::size_t k = 0;
  while (k < from.size() && k < to.size() && from[k] == to[k]) ++k;
  std::string out;
  for (std::size_t i = k; i < from.size(); ++i) out += "../";
  for (std::size_t i = k; i < to.size(); ++i) {
    if (i > k) out += "/";
    out += to[i];
  }
  return out;
}

// A media file as the projection names it: relative to the character's own folder.
core::Json projected_media(const Character& c, const Asset& a) {
  return {{"rel", relative_material_path(last_path_segment(c.folder_rel), a.rel_path)}, {"sha256", a.sha256}};
}

// Every value comes from the character or is constant, with no time of writing, so an unchanged
// character gives the same text each time. The check for an unchanged file in
// write_character_projection relies on this.
constexpr core::JsonRecord kProjectionJson{
    core::Field{"_readme", [](const Character&) { return kProjectionReadme; }},
    core::Field{"description", &Character::description},
    core::Field{"id", &Character::id},
    core::Field{"name", &Character::name},
    core::Field{"portrait",
                [](const Character& c) { return c.portrait ? projected_media(c, *c.portrait) : core::Json(nullptr); }},
    core::Field{"updated_at", &Character::updated_at},
    core::Field{"version", [](const Character&) { return 1; }},
    core::Field{"voice",
                [](const Character& c) {
                  // Without a loaded voice asset the whole entry is null, even if the row still
                  // holds a voice_id.
                  if (!c.voice) return core::Json(nullptr);
                  core::Json v = projected_media(c, *c.voice);
                  v["voice_id"] = core::or_null<core::Json>(c.voice_id);
                  return v;
                }},
};

std::string character_projection_text(const Character& c) {
  return core::to_pretty(kProjectionJson.of<core::Json>(c)) + "\n";
}

// A blank folder name and one that character_folder_path refuses give the same error. Missing
// parent folders are created, so this also restores a folder that was removed by hand.
Result<void> write_character_projection(const fs::path& root, const Character& c) {
  std::string name = last_path_segment(c.folder_rel);
  if (core::trim(name).empty()) return std::unexpected(std::string(kNoFolder));
  auto folder = character_folder_path(root, name);
  if (!folder) return std::unexpected(std::string(kNoFolder));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  // The second test covers a path that exists but is not a folder while ec is clear; ENOTDIR then
  // stands in for the error code that is lacking.
  if (ec || !core::is_folder(*folder)) {
    return std::unexpected(
        fmt::format("建 {} 失败：{}", core::display_path(*folder), core::os_error_text(ec ? ec.value() : ENOTDIR)));
  }
  std::string text = character_projection_text(c);
  fs::path final_path = *folder / "character.json";
  // The listing rewrites every projection; an unchanged one is left as it is.
  if (read_whole(final_path) == text) return {};
  // The temporary file sits beside its target, on the same file system, where a rename can replace
  // character.json in one step.
  return core::write_through_temp(final_path, *folder / "character.json.tmp", text);
}

// Not a pure read: it also gives a folder to rows that lack one and refreshes the projections.
// Failures in that second part are dropped, so the list is still returned, and the next listing
// tries again.
Result<OrderedJson> list_characters(const fs::path& root) {
  OSTREL_TRY(db, open_work_db(root));
  std::vector<Character> list;
  {
    // This statement lives in its own block so that the scan of the table is finished and closed
    // before the loop below updates rows in it.
    auto stmt = db->prepare(fmt::format("SELECT {} FROM characters WHERE deleted_at IS NULL", kCharacterRowColumns));
    if (!stmt) return std::unexpected(fmt::format("查询角色失败：{}", stmt.error().text()));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("读角色行失败：{}", row.error().text()));
      if (!*row) break;
      OSTREL_TRY(c, read_character_row(*db, *stmt));
      list.push_back(std::move(*c));
    }
  }
  for (auto& c : list) {
    if (core::trim(c.folder_rel).empty()) {
      // Each projection is written before the next character is handled, so its new folder is on
      // disk when the next name is chosen. Two folderless characters that are both called "Anna"
      // get "Anna" and "Anna-2".
      if (auto folder = allocate_character_folder(root, c.name)) {
        std::string rel = "素材/角色/" + *folder;
        auto stmt = db->prepare("UPDATE characters SET folder_rel=?1 WHERE id=?2");
        if (stmt) {
          (void)stmt->bind_text(1, rel);
          (void)stmt->bind_text(2, c.id);
          // folder_rel changes in memory only once the row holds it. If the update fails it stays
          // blank, and the projection is refused rather than written to a folder that no row
          // names.
          if (stmt->run()) c.folder_rel = rel;
        }
      }
    }
    (void)write_character_projection(root, c);
  }
  // Characters whose names compare equal keep the order in which the query returned them.
  std::stable_sort(list.begin(), list.end(),
                   [](const Character& a, const Character& b) { return natural_name_less(a.name, b.name); });
  OrderedJson out = OrderedJson::array();
  for (const auto& c : list) out.push_back(write_character_json(c));
  return out;
}

// Input is checked before the database is opened, and the assets before the row is written, so a
// refused request leaves no row and no folder behind.
Result<OrderedJson> create_character(const fs::path& root, const CharacterInput& in) {
  std::string name = clean_file_name(in.name);
  if (name.empty()) return std::unexpected(std::string("角色要有名字"));
  if (!given(in.portrait_asset_id) && !given(in.voice_asset_id)) {
    return std::unexpected(std::string("至少选一个人物图或音色；两样都没有就不是角色"));
  }
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(bound, bind_assets(*db, in));
  // The name is picked before the insert because the row stores it. The folder itself appears only
  // with the projection, after the row is in.
  OSTREL_TRY(folder, allocate_character_folder(root, name));
  std::string id = new_work_id("ch");
  std::string now = now_iso8601();
  // ?9 fills both timestamps, so a new character starts with created_at equal to updated_at.
  auto stmt = db->prepare(
      "INSERT INTO characters (id, name, description, portrait_asset_id, voice_asset_id, voice_id, consistency_note, "
      "folder_rel, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)");
  if (!stmt) return std::unexpected(fmt::format("写角色失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, id);
  (void)stmt->bind_text(2, name);
  (void)stmt->bind_text(3, in.description.value_or(""));
  (void)stmt->bind_opt_text(4, bound->portrait_id);
  (void)stmt->bind_opt_text(5, bound->voice_id_asset);
  (void)stmt->bind_opt_text(6, bound->voice_id);
  (void)stmt->bind_text(7, kDefaultConsistencyNote);
  (void)stmt->bind_text(8, "素材/角色/" + *folder);
  (void)stmt->bind_text(9, now);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("写角色失败：{}", r.error().text()));
  OSTREL_TRY(saved, load_character_by_id(*db, id));
  if (!*saved) return std::unexpected(std::string("角色刚写入却读不出来"));
  std::vector<std::string> warnings;
  // The row is already stored at this point, so a failure here must not be reported as a failed
  // creation. The next listing tries the projection again.
  if (auto w = write_character_projection(root, **saved); !w) {
    warnings.push_back(fmt::format("角色已建好，但写 character.json 失败：{}", w.error()));
  }
  return save_result(**saved, warnings);
}

// Replaces the editable fields as a whole instead of merging them: a description left out becomes
// empty, and an asset left out is unbound. Callers must send the values they want to keep.
Result<OrderedJson> update_character(const fs::path& root, std::string_view id, const CharacterInput& in) {
  std::string name = clean_file_name(in.name);
  if (name.empty()) return std::unexpected(std::string("角色要有名字"));
  if (!given(in.portrait_asset_id) && !given(in.voice_asset_id)) {
    return std::unexpected(std::string("至少留一个人物图或音色；两样都清掉就不是角色了"));
  }
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(current, load_character_by_id(*db, id));
  if (!*current) return std::unexpected(std::string("这个角色不在库里（可能已经删了）"));
  OSTREL_TRY(bound, bind_assets(*db, in));
  std::string note = in.consistency_note && !core::trim(*in.consistency_note).empty()
                         ? std::string(core::trim(*in.consistency_note))
                         : std::string(kDefaultConsistencyNote);
  // Compares the cleaned name with the stored one, so input that differs only in what
  // clean_file_name removes does not move the folder.
  bool renamed = name != (*current)->name;
  std::string old_folder = last_path_segment((*current)->folder_rel);
  std::string new_folder = old_folder;
  if (core::trim(old_folder).empty()) {
    // No folder yet: one from the name, as the listing would give it.
    OSTREL_TRY(folder, allocate_character_folder(root, name));
    new_folder = *folder;
  } else if (renamed) {
    OSTREL_TRY(base, character_folder_name(name));
    fs::path dir = characters_dir(root);
    new_folder = *base;
    if (new_folder != old_folder) {
      // Stopping at the old folder keeps the character's own folder from counting as taken. If it
      // lives in "Anna-2" and is renamed to "Anna" while "Anna" exists, the loop reaches "Anna-2"
      // and stays there; without that test it would move on to "Anna-3".
      for (int n = 2; core::exists_following(dir / new_folder) && new_folder != old_folder; ++n) {
        new_folder = fmt::format("{}-{}", *base, n);
      }
    }
  }
  auto stmt = db->prepare(
      "UPDATE characters SET name=?1, description=?2, portrait_asset_id=?3, voice_asset_id=?4, voice_id=?5, "
      "consistency_note=?6, folder_rel=?7, updated_at=?8 WHERE id=?9");
  if (!stmt) return std::unexpected(fmt::format("改角色失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, name);
  (void)stmt->bind_text(2, in.description.value_or(""));
  (void)stmt->bind_opt_text(3, bound->portrait_id);
  (void)stmt->bind_opt_text(4, bound->voice_id_asset);
  (void)stmt->bind_opt_text(5, bound->voice_id);
  (void)stmt->bind_text(6, note);
  (void)stmt->bind_text(7, "素材/角色/" + new_folder);
  (void)stmt->bind_text(8, now_iso8601());
  (void)stmt->bind_text(9, id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("改角色失败：{}", r.error().text()));
  std::vector<std::string> warnings;
  // The folder moves only after the row has been updated, so a failed update leaves the row and
  // the folder agreeing on the old name.
  if (renamed && !core::trim(old_folder).empty() && new_folder != old_folder) {
    auto from = character_folder_path(root, old_folder);
    auto to = character_folder_path(root, new_folder);
    // If the old folder is missing or either path is refused, there is nothing to move. The
    // projection write below creates the new folder if its path is allowed.
    if (from && to && core::is_folder(*from)) {
      // The rename carries along everything in the folder, not just character.json. If it fails,
      // the old folder stays as it is, and the projection is written under the new name that the
      // row already holds.
      if (::rename(from->c_str(), to->c_str()) != 0) {
        warnings.push_back(
            fmt::format("角色已改名，但目录没能跟着改（{}）；下次打开会按新名字补一个", core::os_error_text(errno)));
      }
    }
  }
  OSTREL_TRY(saved, load_character_by_id(*db, id));
  if (!*saved) return std::unexpected(std::string("角色刚更新却读不出来"));
  if (auto w = write_character_projection(root, **saved); !w) {
    warnings.push_back(fmt::format("角色已保存，但写 character.json 失败：{}", w.error()));
  }
  return save_result(**saved, warnings);
}

// Without force, a character used by live projects is left untouched, and the answer is deleted =
// false with those projects listed, so the caller can ask and call again with force. A deleted
// character keeps its row, marked by deleted_at.
Result<OrderedJson> delete_character(const fs::path& root, std::string_view id, bool force) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_TRY(current, load_character_by_id(*db, id));
  if (!*current) return std::unexpected(std::string("这个角色不在库里（可能已经删了）"));
  OrderedJson projects = OrderedJson::array();
  {
    auto stmt = db->prepare(
        "SELECT p.id, p.name, MIN(p.created_at) FROM project_refs r JOIN projects p ON p.id = r.project_id "
        "WHERE r.character_id = ?1 AND p.deleted_at IS NULL GROUP BY p.id ORDER BY MIN(p.created_at), MIN(p.rowid)");
    if (!stmt) return std::unexpected(fmt::format("查项目引用失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("读项目引用失败：{}", row.error().text()));
      if (!*row) break;
      OrderedJson p = OrderedJson::object();
      p["id"] = stmt->column_text(0);
      p["name"] = stmt->column_text(1);
      projects.push_back(std::move(p));
    }
  }
  auto answer = [](bool deleted, OrderedJson refs) {
    OrderedJson out = OrderedJson::object();
    out["deleted"] = deleted;
    out["projectRefs"] = std::move(refs);
    return out;
  };
  // References from deleted projects alone do not stop the deletion, because the query above skips
  // those projects.
  if (!projects.empty() && !force) return answer(false, std::move(projects));

  // The row, its references and the renumbering go together or not at all; only then is
  // the folder moved, so a failure never leaves a live character without its folder.
  {
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("标记删除失败：{}", tx.error().text()));
    auto mark = db->prepare("UPDATE characters SET deleted_at=?1, updated_at=?1 WHERE id=?2");
    if (!mark) return std::unexpected(fmt::format("标记删除失败：{}", mark.error().text()));
    (void)mark->bind_text(1, now_iso8601());
    (void)mark->bind_text(2, id);
    if (auto r = mark->run(); !r) return std::unexpected(fmt::format("标记删除失败：{}", r.error().text()));
    std::vector<std::string> affected;
    {
      // The projects must be collected before the references are deleted, since afterwards nothing
      // tells which ones need renumbering. Unlike the query above, this one includes deleted
      // projects.
      auto stmt = db->prepare("SELECT DISTINCT project_id FROM project_refs WHERE character_id = ?1");
      if (!stmt) return std::unexpected(fmt::format("查悬空引用失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, id);
      while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(fmt::format("读悬空引用失败：{}", row.error().text()));
        if (!*row) break;
        affected.push_back(stmt->column_text(0));
      }
    }
    auto del = db->prepare("DELETE FROM project_refs WHERE character_id = ?1");
    if (!del) return std::unexpected(fmt::format("清悬空引用失败：{}", del.error().text()));
    (void)del->bind_text(1, id);
    if (auto r = del->run(); !r) return std::unexpected(fmt::format("清悬空引用失败：{}", r.error().text()));
    // Runs after the delete and before the commit, so the renumbering sees only the references
    // that remain and is stored together with their removal.
    for (const auto& p : affected) {
      OSTREL_CHECK(renumber_project_refs(*db, p));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("标记删除失败：{}", r.error().text()));
  }

  // Uses the character loaded at the start, because load_character_by_id no longer finds the row
  // once it is marked deleted.
  std::string folder_name = last_path_segment((*current)->folder_rel);
  auto folder = core::trim(folder_name).empty() ? std::nullopt : character_folder_path(root, folder_name);
  if (folder && core::is_folder(*folder)) {
    fs::path trash = trash_dir(root);
    std::error_code ec;
    fs::create_directories(trash, ec);
    // The id in the name keeps two characters that used the same folder name, one after the other,
    // from colliding in the trash.
    fs::path target = trash / fmt::format("角色-{}-{}", id, folder_name);
    // Never removed recursively: the folder may hold what the user put there.
    if (ec || ::rename(folder->c_str(), target.c_str()) != 0) {
      // The deletion is already committed, so a failed move is only logged and the answer still
      // says deleted. ec is reported if creating the trash folder failed, otherwise errno from the
      // rename.
      log::warn("ostrelai_lib::work::characters", "character delete: 投影目录 {} 没能移进回收站（{}），留在原处",
                core::display_path(*folder), core::os_error_text(ec ? ec.value() : errno));
    }
  }
  return answer(true, OrderedJson::array());
}

}  // namespace ostrel::work
