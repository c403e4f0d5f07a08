// A design set as the page shows it, and leaving single images out of it.
#include <algorithm>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

using core::json_member;
using core::or_null;

// Finds the image number in a file name. The extension is cut off, the rest is split at dashes,
// and the parts are searched from the right for one made of two or more digits. "shoe-03-1.png"
// splits into shoe, 03 and 1; the last part is dropped and the result is 3.
std::optional<std::int64_t> seq_from_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    auto dash = stem.find('-', start);
    segments.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // The last part is not considered, even if it is a number: "a-12-0007.png" gives 12, not 7. A
  // name without a dash keeps its single part, so "03.png" gives 3.
  if (segments.size() >= 2) segments.pop_back();
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    std::string_view seg = *it;
    if (seg.size() < 2 || !std::all_of(seg.begin(), seg.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::int64_t value = 0;
    bool overflow = false;
    for (char c : seg) {
      // Checks before multiplying, since signed overflow is undefined. A part too large for 64
      // bits is skipped, and the search goes on to its left.
      if (value > (INT64_MAX - (c - '0')) / 10) {
        overflow = true;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (!overflow) return value;
  }
  return std::nullopt;
}

// Builds the page from the set's database row, its JSON file and the list of removed items. A file
// that cannot be read or parsed is an error, while absent or oddly shaped members fall back to
// defaults.
Result<SetPage> load_set_page(const fs::path& root, std::string_view set_id) {
  OSTREL_TRY(db, work::open_work_db(root));
  OSTREL_TRY(set, find_design_set(*db, set_id));
  OSTREL_TRY(file, set_file_path(root, set->set_json_rel));

  auto bytes = core::read_file(*file);
  if (!bytes) {
    return std::unexpected(fmt::format("读套图清单 {} 失败：{}", file->string(), core::os_error_text(bytes.error())));
  }
  auto parsed = core::parse_json_described(*bytes);
  if (!parsed) {
    return std::unexpected(
        fmt::format("套图清单 {} 不是合法 JSON（{}）；这套图可能坏在磁盘上了", file->string(), parsed.error()));
  }
  // Valid JSON that is not an object counts as an empty one, which gives a page without items
  // rather than an error.
  const Json doc = parsed->is_object() ? std::move(*parsed) : Json::object();

  std::set<std::string> excluded;
  {
    auto stmt = db->prepare("SELECT item_id FROM design_set_excluded WHERE set_id = ?1");
    if (!stmt) return std::unexpected(fmt::format("读移除列表失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, set_id);
    while (true) {
      // Three outcomes: an error, false when the rows are used up, or true with a row to read.
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("读移除列表失败：{}", row.error().text()));
      if (!*row) break;
      excluded.insert(stmt->column_text(0));
    }
  }

  SetPage page;
  page.set_id = std::string(set_id);
  page.job_id = set->job_id;
  page.created_at = set->created_at;
  const fs::path folder = file->has_parent_path() ? file->parent_path() : root;
  page.folder_abs = core::utf8_lossy(folder.string());
  const Json* items = json_member(doc, "items");

  page.template_id = core::get_string(doc, "templateId");
  if (!page.template_id && items && items->is_array() && !items->empty())
    page.template_id = core::get_string((*items)[0], "templateId");
  const Json* templates = json_member(doc, "templates");
  if (templates && templates->is_array() && !templates->empty() && core::get_string((*templates)[0], "name")) {
    page.template_name = *core::get_string((*templates)[0], "name");
  } else {
    page.template_name = page.template_id.value_or("");
  }

  // Slot titles only improve the display, so a template that fails to load or no longer exists
  // leaves the map empty and the items fall back to their role.
  std::map<std::string, std::string> titles;
  if (page.template_id) {
    auto t = load_template_by_id(root, *page.template_id);
    if (t && *t) {
      for (const auto& slot : (*t)->slots) titles[slot.role] = slot.title;
    }
  }
  // Keyed by the shot index as decimal text, which is how the lookup below spells it.
  std::map<std::string, std::string> roles;
  if (const Json* vars = json_member(doc, "vars"); vars) {
    if (const Json* r = json_member(*vars, "roles"); r && r->is_object()) {
      for (auto it = r->begin(); it != r->end(); ++it) roles[it.key()] = it->is_string() ? it->get<std::string>() : "";
    }
  }

  if (items && items->is_array()) {
    for (const Json& e : *items) {
      auto file_name = core::get_string(e, "file");
      auto state = core::get_string(e, "state");
      if (!file_name || !state || (*state != "imported" && *state != "skipped")) continue;
      SetPageItem item;
      item.item_id = core::get_string(e, "itemId").value_or("");
      auto shot = core::get_int64(e, "shotIndex");
      if (auto seq = seq_from_file_name(*file_name)) {
        item.seq = *seq;
      } else {
        // shotIndex counts from 0 and seq from 1, so index 2 becomes 3. With neither a number in
        // the name nor an index, seq is 1.
        item.seq = shot ? *shot + 1 : 1;
      }
      // The reverse step when the index is absent: seq 3 looks up role "2".
      std::int64_t shot_index = shot ? *shot : item.seq - 1;
      if (auto r = roles.find(std::to_string(shot_index)); r != roles.end()) item.role = r->second;
      if (auto t = titles.find(item.role); t != titles.end()) {
        item.title = t->second;
      } else {
        item.title = item.role.empty() ? "镜头" : item.role;
      }
      item.file_name = *file_name;
      // A name that is not one plain file of the folder is shown as missing and never opened.
      if (auto path = set_item_file(root, folder, *file_name)) {
        item.abs_path = core::utf8_lossy(path->string());
        std::error_code ec;
        // The error code overload does not throw on a file system error; such a file is shown as
        // missing.
        item.missing = !fs::is_regular_file(*path, ec);
      } else {
        item.abs_path = core::utf8_lossy(folder.string()) + "/" + *file_name;
        item.missing = true;
      }
      item.asset_id = core::get_string(e, "assetId");
      item.width = core::get_int64(e, "width");
      item.height = core::get_int64(e, "height");
      item.bytes = core::get_int64(e, "bytes").value_or(0);
      item.copy_mode = core::get_string(e, "copyMode");
      item.prompt = core::get_string(e, "prompt").value_or("");
      // Removed items stay in the list with this flag set, and the totals below leave them out.
      item.removed = excluded.contains(item.item_id);
      page.items.push_back(std::move(item));
    }
  }
  // Numbers can repeat, so the file name decides between equals, and the stable sort keeps the
  // file's order for full ties.
  std::stable_sort(page.items.begin(), page.items.end(), [](const SetPageItem& a, const SetPageItem& b) {
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.file_name < b.file_name;
  });
  for (const auto& i : page.items) {
    if (i.removed || i.missing) continue;
    ++page.kept_count;
    page.kept_bytes += i.bytes;
  }
  auto slash = set->folder_rel.rfind('/');
  page.title = slash == std::string::npos ? set->folder_rel : set->folder_rel.substr(slash + 1);
  page.product_name = core::get_string(doc, "productName").value_or("");
  return page;
}

OrderedJson write_set_page_json(const SetPage& page) { return core::JsonShape<SetPage>::table.of(page); }

// Records the removal in the database and returns the reloaded page; the image and the set's JSON
// file are not touched. Removing the same item twice succeeds, because the conflict clause keeps
// the first row and its time.
Result<SetPage> remove_set_item(const fs::path& root, std::string_view set_id, std::string_view item_id) {
  {
    OSTREL_TRY(db, work::open_work_db(root));
    OSTREL_CHECK(find_design_set(*db, set_id));
    auto stmt = db->prepare(
        "INSERT INTO design_set_excluded (set_id, item_id, created_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (set_id, item_id) DO NOTHING");
    if (!stmt) return std::unexpected(fmt::format("记移除失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, set_id);
    (void)stmt->bind_text(2, item_id);
    (void)stmt->bind_text(3, work::now_iso8601());
    if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("记移除失败：{}", r.error().text()));
  }
  return load_set_page(root, set_id);
}

}  // namespace ostrel::design
