// Project references: an ordered list of assets and characters per project, with dense
// positions 0..n-1, and its export as refs.json in the project's folder.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "work/internal.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

// Written into refs.json under "_readme", since JSON has no comment syntax to hold such a note for
// whoever opens the file.
constexpr std::string_view kRefsReadme =
    "这是视频项目的完整参考列表，由「Ostrel · 工作 › 视频」在交接消息被 1600 字截断时写出；手改不会生效。";
// Shared answer of remove, move and role change when the reference id has no row in the given
// project. An id that belongs to another project gets the same answer.
constexpr std::string_view kRefGone = "这条参考不在列表里（可能已经移除了）";

// One row of project_refs. asset_id and character_id mirror nullable columns: add_project_refs
// fills exactly one of them, chosen by kind, and leaves the other empty.
struct ProjectRef {
  std::string id;
  std::string project_id;
  std::string kind;
  std::optional<std::string> asset_id;
  std::optional<std::string> character_id;
  std::string role;
  std::int64_t sort_order = 0;
  std::string created_at;
};

// Reads a project's references in display order and fails as a whole on the first bad row, so
// callers never work on a partial list. A project without references gives an empty vector, not an
// error.
Result<std::vector<ProjectRef>> load_project_refs(SqliteDb& db, std::string_view project_id) {
  // created_at and then rowid break ties between equal sort_order values, so the order is fully
  // determined. Renumbering relies on this: it turns the order read here into the stored
  // positions.
  auto stmt = db.prepare(
      "SELECT id, project_id, kind, asset_id, character_id, role, sort_order, created_at FROM project_refs "
      "WHERE project_id=?1 ORDER BY sort_order ASC, created_at ASC, rowid ASC");
  if (!stmt) return std::unexpected(fmt::format("查参考素材失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, project_id);
  std::vector<ProjectRef> out;
  while (true) {
    // step() has three outcomes: an error, a row, or the end of the results. The error has to be
    // tested before the inner bool is read.
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读参考素材失败：{}", row.error().text()));
    if (!*row) break;
    auto text_ok = [&](int c) { return stmt->column_type(c) == core::SqliteType::Text; };
    // The columns left out of this check, 3 and 4, are the two optional ids. Everything else must
    // have the exact type, so a NULL role or a text sort_order is reported instead of being
    // silently converted.
    if (!text_ok(0) || !text_ok(1) || !text_ok(2) || !text_ok(5) || !text_ok(7) ||
        stmt->column_type(6) != core::SqliteType::Integer) {
      return std::unexpected(std::string("读参考素材失败：列类型不对"));
    }
    ProjectRef r;
    r.id = stmt->column_text(0);
    r.project_id = stmt->column_text(1);
    r.kind = stmt->column_text(2);
    // A NULL id stays an empty optional, which keeps it distinct from an empty string.
    if (text_ok(3)) r.asset_id = stmt->column_text(3);
    if (text_ok(4)) r.character_id = stmt->column_text(4);
    r.role = stmt->column_text(5);
    r.sort_order = stmt->column_int64(6);
    r.created_at = stmt->column_text(7);
    out.push_back(std::move(r));
  }
  return out;
}

// Cuts only the last extension: "a.tar.gz" becomes "a.tar". A name whose only dot comes first,
// such as ".env", is kept whole, because cutting there would leave an empty label.
std::string stem_for_label(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Gives the category's folder name as its label. A key that parse_asset_category does not
// recognise is shown unchanged, so the label never fails.
std::string category_label(std::string_view key) {
  const AssetCategory* c = parse_asset_category(key);
  return std::string(c ? c->folder : key);
}

// Builds a breadcrumb of category, folder segments and file stem. With category label C, folder
// "a/b" and name "tree.png" the result is "C › a › b › tree".
std::string asset_label(const Asset& a) {
  std::string out = category_label(a.category);
  std::size_t start = 0;
  std::string_view folder = a.folder;
  // The bound is <= so that an empty folder, or one ending in a slash, still enters the loop and
  // leaves through the break below.
  while (start <= folder.size()) {
    auto slash = folder.find('/', start);
    auto end = slash == std::string_view::npos ? folder.size() : slash;
    // Empty segments are dropped, so "a//b" and "a/b/" both read as "a › b".
    if (end > start) out += fmt::format(" › {}", folder.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out + fmt::format(" › {}", stem_for_label(a.name));
}

// An asset or a character seen from the material root, which its absolute paths are rebuilt from.
struct AssetAt {
  // Both members are references, so the view must not outlive the root and asset it was made from.
  // The functions here build it as a temporary for a single of() call.
  const fs::path& root;
  const Asset& asset;
};
// Same lifetime rule as AssetAt, with a character in place of the asset.
struct CharacterAt {
  const fs::path& root;
  const Character& character;
};

// Turns a pointer to an Asset member into a getter that a JSON field can take. It returns a
// reference into the asset itself, not into the view, so nothing is copied and the reference stays
// valid once the view is gone.
template <auto Member>
constexpr auto kAssetMember = [](const AssetAt& v) -> const auto& { return v.asset.*Member; };
template <auto Member>
constexpr auto kCharacterMember = [](const CharacterAt& v) -> const auto& { return v.character.*Member; };
// Yields a getter that ignores its input and returns fixed text. Only the pointer is captured, so
// pass string literals or other text that lives as long as the program.
constexpr auto text_key(const char* text) {
  return [text](const auto&) { return text; };
}
// Fills keys that have no meaning for one kind of reference, so that the key is still present with
// a null value.
constexpr auto kNull = [](const auto&) { return nullptr; };
constexpr auto kEmptyList = [](const auto&) { return OrderedJson::array(); };

// Reads "voice_id" out of the asset's free-form extras. It gives null when extras is not an
// object, or when the key is absent, not a string or blank.
constexpr auto kVoiceIdOfExtras = [](const AssetAt& v) {
  const auto& extras = v.asset.extras;
  if (extras.is_object()) {
    auto it = extras.find("voice_id");
    // Trimming serves only the blank test. The value returned below keeps any surrounding spaces.
    if (it != extras.end() && it->is_string() && !core::trim(it->get_ref<const std::string&>()).empty()) {
      return OrderedJson(it->get<std::string>());
    }
  }
  // Both returns are wrapped in OrderedJson because a lambda with a deduced return type needs the
  // same type on every path.
  return OrderedJson(nullptr);
};

// A character's portrait or voice inside its reference.
constexpr core::JsonRecord kMediaSummaryJson{
    core::Field{"name", kAssetMember<&Asset::name>},
    core::Field{"relPath", kAssetMember<&Asset::rel_path>},
    core::Field{"absPath", [](const AssetAt& v) { return asset_abs_text(v.root, v.asset).value_or(""); }},
    core::Field{"mediaKind", kAssetMember<&Asset::media_kind>},
    core::Field{"bytes", kAssetMember<&Asset::bytes>},
    core::Field{"width", kAssetMember<&Asset::width>},
    core::Field{"height", kAssetMember<&Asset::height>},
    core::Field{"durationMs", kAssetMember<&Asset::duration_ms>},
    core::Field{"voiceId", kVoiceIdOfExtras},
};

// An absent portrait or voice becomes null rather than an object with empty fields, and
// refs_export_text tests for that null.
OrderedJson media_summary(const fs::path& root, const std::optional<Asset>& a) {
  return a ? kMediaSummaryJson.of(AssetAt{root, *a}) : OrderedJson(nullptr);
}

// The reference's own row, before the keys of what it points at.
constexpr core::JsonRecord kRefHeadJson{
    core::Field{"id", &ProjectRef::id},
    core::Field{"projectId", &ProjectRef::project_id},
    core::Field{"kind", &ProjectRef::kind},
    core::Field{"assetId", &ProjectRef::asset_id},
    core::Field{"characterId", &ProjectRef::character_id},
    core::Field{"role", &ProjectRef::role},
    core::Field{"sortOrder", &ProjectRef::sort_order},
    core::Field{"createdAt", &ProjectRef::created_at},
};

// An asset and a character answer the same keys, so the page reads both alike.
constexpr core::JsonRecord kAssetDetailJson{
    core::Field{"name", kAssetMember<&Asset::name>},
    core::Field{"category", kAssetMember<&Asset::category>},
    core::Field{"categoryLabel", [](const AssetAt& v) { return category_label(v.asset.category); }},
    core::Field{"folder", kAssetMember<&Asset::folder>},
    core::Field{"mediaKind", kAssetMember<&Asset::media_kind>},
    core::Field{"absPath", [](const AssetAt& v) { return asset_abs_text(v.root, v.asset); }},
    core::Field{"relPath", kAssetMember<&Asset::rel_path>},
    core::Field{"source", [](const AssetAt& v) { return asset_label(v.asset); }},
    core::Field{"portrait", kNull},
    core::Field{"voice", kNull},
    core::Field{"voiceId", kNull},
    core::Field{"missing", kEmptyList},
    core::Field{"width", kAssetMember<&Asset::width>},
    core::Field{"height", kAssetMember<&Asset::height>},
    core::Field{"durationMs", kAssetMember<&Asset::duration_ms>},
    core::Field{"consistencyNote", text_key("")},
};

// Must carry the same key set as kAssetDetailJson: a key added to one record belongs in the other
// too. What a character lacks is filled with fixed text or null, and its paths are those of its
// portrait.
constexpr core::JsonRecord kCharacterDetailJson{
    core::Field{"name", kCharacterMember<&Character::name>},
    core::Field{"category", text_key("role")},
    core::Field{"categoryLabel", text_key("角色")},
    core::Field{"folder", text_key("")},
    core::Field{"mediaKind", text_key("character")},
    core::Field{"absPath",
                [](const CharacterAt& v) {
                  // No portrait means no path. This stays an empty optional, unlike
                  // kMediaSummaryJson, where a path that can't be built becomes an empty string.
                  const auto& p = v.character.portrait;
                  return p ? asset_abs_text(v.root, *p) : std::nullopt;
                }},
    core::Field{"relPath",
                [](const CharacterAt& v) {
                  const auto& p = v.character.portrait;
                  // The explicit optional gives both branches of the conditional a common type,
                  // which a plain string and nullopt do not have.
                  return p ? std::optional<std::string>(p->rel_path) : std::nullopt;
                }},
    core::Field{"source", [](const CharacterAt& v) { return fmt::format("角色 › {}", v.character.name); }},
    core::Field{"portrait", [](const CharacterAt& v) { return media_summary(v.root, v.character.portrait); }},
    core::Field{"voice", [](const CharacterAt& v) { return media_summary(v.root, v.character.voice); }},
    core::Field{"voiceId", kCharacterMember<&Character::voice_id>},
    core::Field{"missing", kCharacterMember<&Character::missing>},
    core::Field{"width", kNull},
    core::Field{"height", kNull},
    core::Field{"durationMs", kNull},
    core::Field{"consistencyNote", kCharacterMember<&Character::consistency_note>},
};

// Merges the row's own keys with those of the asset. The two records share no key, so update()
// only adds and the order of the calls decides nothing but key order: the row's keys come first.
OrderedJson asset_detail(const fs::path& root, const ProjectRef& r, const Asset& a) {
  OrderedJson d = kRefHeadJson.of(r);
  d.update(kAssetDetailJson.of(AssetAt{root, a}));
  return d;
}

OrderedJson character_detail(const fs::path& root, const ProjectRef& r, const Character& c) {
  OrderedJson d = kRefHeadJson.of(r);
  d.update(kCharacterDetailJson.of(CharacterAt{root, c}));
  return d;
}

// Tells whether the project already holds this item, giving back the item's own id, not the id of
// the reference row. It is also the check on kind: anything but "asset" or "character" is an
// error, which lets add_project_refs treat whatever is not a character as an asset.
Result<std::optional<std::string>> existing_ref(SqliteDb& db, std::string_view project_id, const RefItem& item) {
  const char* sql = nullptr;
  if (item.kind == "asset") {
    sql = "SELECT 1 FROM project_refs WHERE project_id=?1 AND asset_id=?2";
  } else if (item.kind == "character") {
    sql = "SELECT 1 FROM project_refs WHERE project_id=?1 AND character_id=?2";
  } else {
    return std::unexpected(fmt::format("参考类型只能是素材或角色，收到：{}", item.kind));
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("查重失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, project_id);
  (void)stmt->bind_text(2, item.id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查重失败：{}", row.error().text()));
  return *row ? std::optional<std::string>(item.id) : std::nullopt;
}

// Turns the plain false of project_is_live into an error, for callers that cannot go on without
// the project.
Result<void> require_live_project(SqliteDb& db, std::string_view project_id) {
  OSTREL_TRY(live, project_is_live(db, project_id));
  if (!*live) return std::unexpected(fmt::format("项目不存在或已移除：{}", project_id));
  return {};
}

}  // namespace

// Exact comparison with kRefRoles; case or surrounding spaces make a role unknown.
bool is_ref_role(std::string_view text) {
  return std::find(std::begin(kRefRoles), std::end(kRefRoles), text) != std::end(kRefRoles);
}

// Maps a category key to the role a new reference gets when the caller names none or an unknown
// one. Unlisted categories fall to the last line, so a result is guaranteed.
std::string_view default_ref_role(std::string_view key) {
  if (key == "character") return "主体";
  if (key == "scene") return "场景";
  if (key == "prop") return "物品";
  if (key == "voice") return "音色";
  if (key == "music") return "配乐";
  return "其他";
}

// False covers both a project that never existed and one whose deleted_at is set. An error means
// only that the query itself failed.
Result<bool> project_is_live(SqliteDb& db, std::string_view project_id) {
  auto stmt = db.prepare("SELECT 1 FROM projects WHERE id = ?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, project_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("查项目失败：{}", row.error().text()));
  return *row;
}

// Joins each reference with the asset or character it points at, keeping the stored order. The
// mutating functions return this list too, so a caller gets the state after its change without a
// second request.
Result<OrderedJson> build_ref_details(SqliteDb& db, const fs::path& root, std::string_view project_id) {
  OSTREL_TRY(refs, load_project_refs(db, project_id));
  OrderedJson out = OrderedJson::array();
  for (const auto& r : *refs) {
    if (r.kind == "character") {
      if (!r.character_id) continue;
      OSTREL_TRY(c, load_character_by_id(db, *r.character_id));
      // A reference whose target can't be found is left out without an error. Its row keeps its
      // position, so the sortOrder values can skip: with the middle one of three gone, the result
      // shows 0 and 2.
      if (*c) out.push_back(character_detail(root, r, **c));
    } else {
      if (!r.asset_id) continue;
      OSTREL_TRY(a, load_asset_by_id(db, *r.asset_id));
      if (*a) out.push_back(asset_detail(root, r, **a));
    }
  }
  return out;
}

// Rewrites positions as 0..n-1 in the current order: 0, 2, 3 after a removal become 0, 1, 2. It is
// one UPDATE per row and opens no transaction itself, so callers run it inside theirs to keep a
// half-renumbered list from being stored.
Result<void> renumber_project_refs(SqliteDb& db, std::string_view project_id) {
  OSTREL_TRY(refs, load_project_refs(db, project_id));
  auto stmt = db.prepare("UPDATE project_refs SET sort_order = ?1 WHERE id = ?2");
  if (!stmt) return std::unexpected(fmt::format("重排参考素材失败：{}", stmt.error().text()));
  for (std::size_t i = 0; i < refs->size(); ++i) {
    // One prepared statement serves all rows; SQLite needs a reset before a statement that has run
    // can be bound again.
    stmt->reset();
    (void)stmt->bind_int64(1, static_cast<std::int64_t>(i));
    (void)stmt->bind_text(2, (*refs)[i].id);
    if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("重排参考素材失败：{}", r.error().text()));
  }
  return {};
}

// The liveness check comes first so that a removed project is reported as such instead of looking
// like one with no references.
Result<OrderedJson> list_project_refs(const fs::path& root, std::string_view project_id) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_CHECK(require_live_project(*db, project_id));
  return build_ref_details(*db, root, project_id);
}

// Appends items in the order given and returns the full list along with the ids that were skipped
// as already present. Duplicates are not errors, while an unknown kind, a missing target or an
// incomplete character ends the whole call.
Result<OrderedJson> add_project_refs(const fs::path& root, std::string_view project_id,
                                     const std::vector<RefItem>& items) {
  OSTREL_TRY(db, open_work_db(root));
  OSTREL_CHECK(require_live_project(*db, project_id));
  OrderedJson skipped = OrderedJson::array();
  {
    // Every insert and the renumbering commit together: a bad item keeps none of the call.
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("写参考素材失败：{}", tx.error().text()));
    std::int64_t next = 0;
    {
      // MAX over no rows is NULL, and NULL + 1 stays NULL, so COALESCE makes the first position 0.
      // The aggregate returns one row even for an empty list, which is why a missing row counts as
      // a failure below.
      auto stmt = db->prepare("SELECT COALESCE(MAX(sort_order) + 1, 0) FROM project_refs WHERE project_id = ?1");
      if (!stmt) return std::unexpected(fmt::format("查参考末尾失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, project_id);
      auto row = stmt->step();
      if (!row || !*row) return std::unexpected(fmt::format("查参考末尾失败：{}", row ? "no row" : row.error().text()));
      next = stmt->column_int64(0);
    }
    for (const auto& item : items) {
      // The query runs on the connection that does the inserts, so it also sees items added
      // earlier in this call: given the same asset twice, the first is inserted and the second is
      // skipped.
      OSTREL_TRY(dup, existing_ref(*db, project_id, item));
      if (*dup) {
        skipped.push_back(item.id);
        continue;
      }
      std::optional<std::string> asset_id, character_id;
      std::string role;
      if (item.kind == "character") {
        OSTREL_TRY(c, load_character_by_id(*db, item.id));
        if (!*c) return std::unexpected(std::string("这个角色不在库里（可能已经删了）"));
        // A character may be referenced only once its status is "complete". The error lists what
        // is missing, joined with "、", so the user knows what to add.
        if ((*c)->status != "complete") {
          std::string missing;
          for (const auto& m : (*c)->missing) missing += (missing.empty() ? "" : "、") + m;
          return std::unexpected(fmt::format("角色「{}」还没绑齐（缺 {}），不能被项目引用", (*c)->name, missing));
        }
        // An absent or unknown role falls back to the default instead of failing, whereas
        // set_project_ref_role rejects an unknown one.
        role = item.role && is_ref_role(*item.role) ? *item.role : "主体";
        character_id = (*c)->id;
      } else {
        OSTREL_TRY(a, load_asset_by_id(*db, item.id));
        if (!*a) return std::unexpected(std::string("这个素材不在库里（可能已经删了）"));
        role = item.role && is_ref_role(*item.role) ? *item.role : std::string(default_ref_role((*a)->category));
        asset_id = (*a)->id;
      }
      auto stmt = db->prepare(
          "INSERT INTO project_refs (id, project_id, kind, asset_id, character_id, role, sort_order, created_at) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
      if (!stmt) return std::unexpected(fmt::format("写参考素材失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, new_work_id("rf"));
      (void)stmt->bind_text(2, project_id);
      (void)stmt->bind_text(3, item.kind);
      (void)stmt->bind_opt_text(4, asset_id);
      (void)stmt->bind_opt_text(5, character_id);
      (void)stmt->bind_text(6, role);
      (void)stmt->bind_int64(7, next);
      (void)stmt->bind_text(8, now_iso8601());
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("写参考素材失败：{}", r.error().text()));
      // Advances only after an insert, so skipped items use up no position.
      ++next;
    }
    // Closes gaps left in the older rows, which MAX + 1 alone would carry along.
    OSTREL_CHECK(renumber_project_refs(*db, project_id));
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("写参考素材失败：{}", r.error().text()));
  }
  OSTREL_TRY(refs, build_ref_details(*db, root, project_id));
  OrderedJson out = OrderedJson::object();
  out["refs"] = std::move(*refs);
  out["skipped"] = std::move(skipped);
  return out;
}

// Deletes by reference id and project id together, so an id from another project removes nothing
// and is answered with kRefGone.
Result<OrderedJson> remove_project_ref(const fs::path& root, std::string_view project_id, std::string_view ref_id) {
  OSTREL_TRY(db, open_work_db(root));
  {
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("删参考素材失败：{}", tx.error().text()));
    auto stmt = db->prepare("DELETE FROM project_refs WHERE id = ?1 AND project_id = ?2");
    if (!stmt) return std::unexpected(fmt::format("删参考素材失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, ref_id);
    (void)stmt->bind_text(2, project_id);
    if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("删参考素材失败：{}", r.error().text()));
    // changes() reports on the most recent write, so it has to be read before the renumbering runs
    // its own updates.
    if (db->changes() == 0) return std::unexpected(std::string(kRefGone));
    OSTREL_CHECK(renumber_project_refs(*db, project_id));
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("删参考素材失败：{}", r.error().text()));
  }
  return build_ref_details(*db, root, project_id);
}

// Moves one reference to to_index, counted in the finished list, and rewrites all positions. The
// list is read inside the transaction, so the order being rearranged is the one being replaced.
Result<OrderedJson> move_project_ref(const fs::path& root, std::string_view project_id, std::string_view ref_id,
                                     std::int64_t to_index) {
  OSTREL_TRY(db, open_work_db(root));
  {
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("移动参考素材失败：{}", tx.error().text()));
    OSTREL_TRY(refs, load_project_refs(*db, project_id));
    std::vector<std::string> ids;
    for (const auto& r : *refs) ids.push_back(r.id);
    auto at = std::find(ids.begin(), ids.end(), ref_id);
    if (at == ids.end()) return std::unexpected(std::string(kRefGone));
    // Copied out first, because erase() invalidates the iterator and removes the string it points
    // at.
    std::string moving = *at;
    ids.erase(at);
    std::int64_t n = static_cast<std::int64_t>(refs->size());
    // The reference was found, so n is at least 1 and the range is valid. After the erase n - 1
    // ids remain, so the largest target is exactly end(). Moving a to 2 in a, b, c, d gives b, c,
    // d and then b, c, a, d; -5 is taken as 0 and 99 as 3.
    std::int64_t target = std::clamp<std::int64_t>(to_index, 0, n - 1);
    ids.insert(ids.begin() + target, moving);
    auto stmt = db->prepare("UPDATE project_refs SET sort_order = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(fmt::format("移动参考素材失败：{}", stmt.error().text()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      stmt->reset();
      (void)stmt->bind_int64(1, static_cast<std::int64_t>(i));
      (void)stmt->bind_text(2, ids[i]);
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("移动参考素材失败：{}", r.error().text()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("移动参考素材失败：{}", r.error().text()));
  }
  return build_ref_details(*db, root, project_id);
}

// Checks the role before opening the database and names the allowed values in the error. Position
// and target stay untouched, so a single UPDATE without a renumbering is enough.
Result<OrderedJson> set_project_ref_role(const fs::path& root, std::string_view project_id, std::string_view ref_id,
                                         std::string_view role) {
  if (!is_ref_role(role)) {
    std::string all;
    for (auto r : kRefRoles) all += (all.empty() ? "" : " / ") + std::string(r);
    return std::unexpected(fmt::format("角色只能是：{}", all));
  }
  OSTREL_TRY(db, open_work_db(root));
  auto stmt = db->prepare("UPDATE project_refs SET role = ?1 WHERE id = ?2 AND project_id = ?3");
  if (!stmt) return std::unexpected(fmt::format("改角色失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, role);
  (void)stmt->bind_text(2, ref_id);
  (void)stmt->bind_text(3, project_id);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("改角色失败：{}", r.error().text()));
  if (db->changes() == 0) return std::unexpected(std::string(kRefGone));
  return build_ref_details(*db, root, project_id);
}

// Builds the file's text from the output of build_ref_details. The time is passed in, so the text
// depends on the arguments alone. Keys are read with at(), which throws when one is absent, so
// both detail records must keep providing those used here.
std::string refs_export_text(std::string_view project_id, const OrderedJson& refs, std::string_view exported_at) {
  // OrderedJson and core::Json are separate types, so nested values are carried over by dumping
  // and parsing them again.
  auto media = [](const OrderedJson& m) -> core::Json {
    if (m.is_null()) return nullptr;
    return core::Json::parse(m.dump());
  };
  core::Json list = core::Json::array();
  std::int64_t index = 0;
  for (const auto& r : refs) {
    core::Json e = core::Json::object();
    e["absPath"] = core::Json::parse(r.at("absPath").dump());
    e["consistencyNote"] = r.at("consistencyNote").get<std::string>();
    e["durationMs"] = core::Json::parse(r.at("durationMs").dump());
    e["height"] = core::Json::parse(r.at("height").dump());
    // Counts the exported entries from 0. It follows the place in this array, not sortOrder, so it
    // has no gaps when a reference was left out.
    e["index"] = index++;
    e["kind"] = r.at("kind").get<std::string>();
    e["name"] = r.at("name").get<std::string>();
    e["portrait"] = media(r.at("portrait"));
    e["role"] = r.at("role").get<std::string>();
    e["source"] = r.at("source").get<std::string>();
    e["voice"] = media(r.at("voice"));
    // A null voiceId is exported as an empty string, so the field is a string in every entry;
    // absPath, width, height and durationMs may stay null.
    e["voiceId"] = r.at("voiceId").is_string() ? r.at("voiceId").get<std::string>() : std::string();
    e["width"] = core::Json::parse(r.at("width").dump());
    list.push_back(std::move(e));
  }
  core::Json doc = core::Json::object();
  doc["_readme"] = kRefsReadme;
  // The count must be taken before the list is moved into the document below.
  doc["count"] = list.size();
  doc["exportedAt"] = exported_at;
  doc["projectId"] = project_id;
  doc["refs"] = std::move(list);
  return core::to_pretty(doc) + "\n";
}

// Writes refs.json into the project's folder and returns its path as text. The folder is checked
// and the references are read before anything is created, so a failure in those steps leaves the
// disk as it was.
Result<std::string> export_project_refs(const fs::path& root, std::string_view project_id) {
  OSTREL_TRY(db, open_work_db(root));
  std::string folder_name;
  {
    // The folder is rebuilt from the root and the project's folder name, never taken
    // from the row's cached abs_path.
    auto stmt = db->prepare("SELECT folder_name FROM projects WHERE id = ?1 AND deleted_at IS NULL");
    if (!stmt) return std::unexpected(fmt::format("查项目失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, project_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("查项目失败：{}", row.error().text()));
    if (!*row) return std::unexpected(fmt::format("项目不存在或已移除：{}", project_id));
    folder_name = stmt->column_text(0);
  }
  auto dir = project_dir(root, folder_name);
  // The root is canonicalised as well, so that a symlink in the root's own path does not make the
  // comparison below fail.
  fs::path base = core::canonical_lenient(root) / "项目";
  // The resolved directory must equal the plain join of base and name. A name containing "..", or
  // a folder that is a symlink to another place, resolves to a different path and is refused.
  // Names with a leading dot are refused outright.
  if (!dir || folder_name.starts_with('.') || core::canonical_lenient(*dir) != base / folder_name) {
    return std::unexpected(fmt::format("项目目录不合法：{}", folder_name));
  }
  OSTREL_TRY(refs, list_project_refs(root, project_id));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return std::unexpected(fmt::format("建 {} 失败：{}", core::display_path(*dir), core::os_error_text(ec.value())));
  std::string text = refs_export_text(project_id, *refs, now_iso8601());
  fs::path file = *dir / "refs.json";
  // The temporary file sits in the same folder as its target, and its fixed name means that
  // successive exports reuse it.
  OSTREL_CHECK(core::write_through_temp(file, *dir / "refs.json.tmp", text));
  // The path is converted to UTF-8 for the caller, so bytes that are not valid UTF-8 may not
  // survive; the file itself was written under the unconverted path.
  return core::utf8_lossy(file.string());
}

}  // namespace ostrel::work
