// The image style library: one strict JSON file per style under the work folder.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/fs.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "work/work.h"

namespace ostrel::work {

namespace {

using core::Json;

// Words the found value for error messages. Scalars show their content, as in "integer `5`", while
// arrays and objects are named by kind only, which keeps the message short.
std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

// The first key that occurs twice in the top-level object, if any.
std::optional<std::string> duplicate_top_key(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> dup;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // The keys of the outermost object arrive at depth 1, so a repeat inside a nested object is
    // not reported. Only the first repeat is kept: for keys a, b, b, a the answer is b.
    if (event == Json::parse_event_t::key && depth == 1 && !dup) {
      std::string k = parsed.get<std::string>();
      if (!seen.insert(k).second) dup = k;
    }
    return true;
  };
  try {
    // The parsed value is thrown away; only the callback's findings matter. The caller has already
    // parsed the same text, so the empty handler below has no error to pass on.
    [[maybe_unused]] auto whole = Json::parse(text.begin(), text.end(), callback);
  } catch (...) {
  }
  return dup;
}

}  // namespace

fs::path styles_dir(const fs::path& root) { return root / ".ostrel-work" / "templates" / "styles"; }

Result<Style> read_style_json(std::string_view text) {
  // Limits nesting before the parser builds any value from the text.
  if (!core::json_depth_within(text)) return std::unexpected(std::string("recursion limit exceeded"));
  Json v;
  try {
    v = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // nlohmann takes a NUL byte as the end of input, so an object followed by NUL and more text
  // parses without error. This check after the parse refuses such a tail.
  if (core::holds_nul(text)) return std::unexpected(std::string("trailing characters"));
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct Style", type_name(v)));
  // Needed because the parsed object holds just one value per key and no longer shows that another
  // was dropped.
  if (auto dup = duplicate_top_key(text)) return std::unexpected(fmt::format("duplicate field `{}`", *dup));
  Style s;
  auto req_text = [&](const char* key, std::string& out) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string (field `{}`)", type_name(*it), key));
    out = it->get<std::string>();
    return {};
  };
  // Null and a missing key both mean no value here, whereas req_text refuses both.
  auto opt_text = [&](const char* key, std::optional<std::string>& out) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string (field `{}`)", type_name(*it), key));
    out = it->get<std::string>();
    return {};
  };
  // A missing key keeps the default of the struct; null is refused, unlike in opt_text.
  auto opt_bool = [&](const char* key, bool& out) -> Result<void> {
    auto it = v.find(key);
    if (it == v.end()) return {};
    if (!it->is_boolean())
      return std::unexpected(fmt::format("invalid type: {}, expected a boolean (field `{}`)", type_name(*it), key));
    out = it->get<bool>();
    return {};
  };
  // The braces run all five reads, left to right, before the loop starts, so several may have
  // failed; the loop reports the first in this order. With name and source both missing, the error
  // names name.
  for (auto r : {req_text("id", s.id), req_text("name", s.name), req_text("num", s.num), req_text("source", s.source),
                 req_text("prompt_fragment", s.prompt_fragment)}) {
    if (!r) return std::unexpected(r.error());
  }
  OSTREL_CHECK(opt_bool("subject_agnostic", s.subject_agnostic));
  // A missing scope stays "video". Any string is accepted; values other than "video" and "image"
  // are sorted last by list_styles.
  if (auto it = v.find("scope"); it != v.end()) {
    if (!it->is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string (field `scope`)", type_name(*it)));
    s.scope = it->get<std::string>();
  }
  for (auto r : {opt_text("preview", s.preview), opt_text("preview_url", s.preview_url),
                 opt_text("variant_note", s.variant_note)}) {
    if (!r) return std::unexpected(r.error());
  }
  OSTREL_CHECK(opt_bool("degraded", s.degraded));
  if (auto it = v.find("version"); it != v.end()) {
    // is_number_integer is true for signed and unsigned values alike, so the range is tested for
    // each kind: -1 fails as negative, 4294967296 as too large, and 1.0 is no integer at all.
    // After this the cast cannot lose digits.
    if (!it->is_number_integer() || it->is_number_float() ||
        (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > 0xFFFFFFFFull)) {
      return std::unexpected(fmt::format("invalid value: {}, expected u32 (field `version`)", type_name(*it)));
    }
    s.version = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  return s;
}

// A style as the picker lists it.
constexpr core::JsonRecord kStyleListJson{
    core::Field{"id", &Style::id},
    core::Field{"name", &Style::name},
    core::Field{"num", &Style::num},
    core::Field{"scope", &Style::scope},
    core::Field{"preview_url", &Style::preview_url},
    core::Field{"prompt_fragment", &Style::prompt_fragment},
    core::Field{"degraded", &Style::degraded},
};

// A blank scope lists everything; any other must be exactly "video" or "image" once trimmed. A
// single unreadable or malformed style file fails the whole listing with its path, so a broken
// style does not vanish unnoticed.
Result<OrderedJson> list_styles(const fs::path& root, std::string_view raw_scope) {
  std::string scope(core::trim(raw_scope));
  if (!scope.empty() && scope != "video" && scope != "image") {
    return std::unexpected(fmt::format("scope「{}」不认识（只认 {} / {}）", scope, "video", "image"));
  }
  fs::path dir = styles_dir(root);
  auto files = core::folder_entries(dir);
  if (!files) {
    return std::unexpected(
        fmt::format("读风格目录 {} 失败：{}", core::display_path(dir), core::os_error_text(files.error().value())));
  }
  std::vector<Style> kept;
  for (const fs::path& entry : *files) {
    std::string name = entry.filename().string();
    auto dot = name.rfind('.');
    // Takes the part after the last dot, case-sensitively: "style-a.b.json" has the stem
    // "style-a.b", while "style-a.JSON" and a bare ".json" are passed over.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string stem = name.substr(0, dot);
    // Files with other names are skipped without an error, so they may share the folder with
    // styles.
    if (!core::is_valid_utf8(stem) || !(stem.starts_with("style-") || stem.starts_with("img-style-"))) continue;
    const fs::path& file = entry;
    auto bytes = core::read_file(file, 1024 * 1024);
    if (!bytes) {
      return std::unexpected(
          fmt::format("读风格 {} 失败：{}", core::display_path(file), core::os_error_text(bytes.error())));
    }
    if (!core::is_valid_utf8(*bytes)) {
      return std::unexpected(
          fmt::format("读风格 {} 失败：{}", core::display_path(file), "stream did not contain valid UTF-8"));
    }
    auto style = read_style_json(*bytes);
    if (!style)
      return std::unexpected(fmt::format("风格 {} 的 JSON 解析失败：{}", core::display_path(file), style.error()));
    // Ties the id to the file name: style-01.json must hold the id "style-01". File names in one
    // folder differ, so no two listed styles share an id.
    if (style->id != stem) {
      return std::unexpected(fmt::format("风格 {} 的 id（{}）与文件名不一致", core::display_path(file), style->id));
    }
    // Filtered only after the checks, so a damaged style of the other scope still fails the call.
    if (!scope.empty() && style->scope != scope) continue;
    kept.push_back(std::move(*style));
  }
  // Video styles come first, then image styles, then those with any other scope.
  auto rank = [](const std::string& s) { return s == "video" ? 0 : (s == "image" ? 1 : 2); };
  std::stable_sort(kept.begin(), kept.end(), [&](const Style& a, const Style& b) {
    if (rank(a.scope) != rank(b.scope)) return rank(a.scope) < rank(b.scope);
    // num is text and compares by bytes, so "02" comes before "10" but "10" before "2". Equal
    // numbers fall back to the id, which is unique here, so the result does not depend on the
    // order in which the folder was read.
    if (a.num != b.num) return a.num < b.num;
    return a.id < b.id;
  });
  OrderedJson out = OrderedJson::array();
  for (const auto& s : kept) {
    out.push_back(kStyleListJson.of(s));
  }
  return out;
}

}  // namespace ostrel::work
