// Template compilation: the user's variables checked and put into the prompts, sentences
// with empty slots dropped, the style appended; the catalogue, the validation report and
// the compile command's body.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// The full set of keys a caller may fill; compile_template reports anything else as var_unknown.
// selling_points is left out because it is built from selling_point_1 to selling_point_3, and
// styleId because it is taken out of the map before this check.
constexpr std::string_view kVarWhitelist[] = {
    "product_name", "brand",    "title",   "subtitle",     "scene",           "price",           "cta",
    "festival",     "platform", "framing", "person_ratio", "selling_point_1", "selling_point_2", "selling_point_3"};

// The stat comes first so that a directory, a device or a missing path ends here with one shared
// message. stat follows symbolic links, so a link to a regular file is read. The reason is written
// only when the caller passes error.
std::optional<std::string> read_text(const fs::path& p, std::string* error = nullptr) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (error) *error = "不是普通文件";
    return std::nullopt;
  }
  auto text = core::read_file(p);
  if (!text) {
    if (error) *error = core::is_not_regular_file(text.error()) ? "不是普通文件" : "打不开";
    return std::nullopt;
  }
  return std::move(*text);
}

// Looks at the last dot only and is case-sensitive: "a.b.json" passes, "a.JSON" does not. A file
// named just ".json" is refused because its only dot is at position 0.
bool json_extension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

// Replaces `{{ name }}` at every span the parser accepted, blanks inside the braces or not.
std::string substitute(std::string_view sentence, const std::map<std::string, std::string>& values) {
  std::string out;
  std::string_view rest = sentence;
  while (true) {
    auto open = rest.find("{{");
    if (open == std::string_view::npos) break;
    // The search for the closing braces starts after the opening pair. An opening pair that is
    // never closed ends the loop, and the rest of the sentence is copied as it stands.
    auto close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string name(core::trim(rest.substr(open + 2, close - open - 2)));
    out.append(rest.substr(0, open));
    auto it = values.find(name);
    // A name with no value is copied back with its braces. compile_prompt calls this only once
    // every parsed name has a value.
    out += it == values.end() ? std::string(rest.substr(open, close + 2 - open)) : it->second;
    // Scanning resumes after the closing braces in the source, so an inserted value is never
    // searched for placeholders itself.
    rest = rest.substr(close + 2);
  }
  out.append(rest);
  return out;
}

}  // namespace

// Works sentence by sentence: a sentence is kept only if all its placeholders have a non-blank
// value, otherwise it is dropped whole. With brand filled and title blank, a sentence using both
// disappears, while one using brand alone stays. violation must not be null; it is written only on
// failure, and its field is just "prompt" because the position in the template is known only to
// the caller.
Result<std::string> compile_prompt(std::string_view prompt, const StringMap& vars, const StringMap& derived,
                                   Violation* violation) {
  std::string out;
  for (const auto& sentence : split_sentences(prompt)) {
    auto names = parse_placeholders(sentence);
    if (!names) {
      *violation = {"placeholder_malformed", "prompt", names.error()};
      return std::unexpected(names.error());
    }
    if (names->empty()) {
      out += sentence;
      continue;
    }
    std::map<std::string, std::string> values;
    bool keep = true;
    for (const auto& n : *names) {
      // selling_points is looked up in the derived table and every other name in the user's. A
      // missing key and a blank value count the same: the first one found drops the sentence.
      const StringMap& table = n == "selling_points" ? derived : vars;
      auto it = table.find(n);
      if (it == table.end() || core::trim(it->second).empty()) {
        keep = false;
        break;
      }
      values[n] = std::string(core::trim(it->second));
    }
    if (keep) out += substitute(sentence, values);
  }
  std::string result(core::trim(out));
  // Not one sentence was left, or only blanks were. This is an error, so that a job never gets an
  // empty prompt.
  if (result.empty()) {
    *violation = {"prompt_empty", "prompt", "所有句子都被空槽删光，编译结果为空"};
    return std::unexpected(violation->message);
  }
  return result;
}

// Runs in three stages: the template itself, then the variables, then the prompts. Variable
// problems are gathered and returned together, so the user sees them all at once; in the prompt
// stage the first failure ends the work and is returned alone.
std::expected<std::vector<CompiledShot>, Violations> compile_template(const Template& t, const StringMap& vars_in,
                                                                      const std::optional<std::string>& style_text) {
  // The template in memory is written back to JSON so that it passes through the same text
  // validator, whatever way the caller obtained it.
  if (auto v = validate_template_text(write_template_json(t).dump()); !v.empty()) return std::unexpected(v);
  StringMap vars = vars_in;
  // styleId travels in the same map as the template variables but is used by load_style. Left in,
  // it would fail the whitelist test below.
  vars.erase("styleId");
  Violations problems;
  StringMap accepted;
  for (const auto& [key, raw] : vars) {
    std::string field = "vars." + key;
    // The length, marker and value tests use the trimmed value, while the newline and brace tests
    // use raw, so a line break at the very end is refused as well. The branches form one chain:
    // each variable gets at most one violation, from the first test it fails.
    std::string value(core::trim(raw));
    if (std::find(std::begin(kVarWhitelist), std::end(kVarWhitelist), key) == std::end(kVarWhitelist)) {
      problems.push_back({"var_unknown", field, fmt::format("变量「{}」不在白名单内", key)});
    } else if (raw.find('\n') != std::string::npos || raw.find('\r') != std::string::npos) {
      problems.push_back({"var_newline", field, "变量值不许包含换行"});
    } else if (raw.find("{{") != std::string::npos || raw.find("}}") != std::string::npos) {
      problems.push_back({"var_nested_placeholder", field, "变量值不许包含 {{ 或 }}"});
    } else if (std::size_t n = core::char_count(value); n > 40) {
      problems.push_back({"var_too_long", field, fmt::format("变量值有 {} 字，上限 {}", n, 40)});
    } else if (auto m = find_forbidden_marker(value)) {
      problems.push_back({"var_forbidden", field, fmt::format("变量值不许包含「{}」", *m)});
    } else if (key == "framing" && !value.empty() && value != "半身" && value != "全身") {
      problems.push_back({"var_value_invalid", field, fmt::format("构图只能是 半身 / 全身，实际是「{}」", value)});
    } else if (key == "person_ratio" && !value.empty() && [&] {
                 std::string_view digits = value;
                 // One leading plus sign is allowed, and only for the test: "+70" passes and is
                 // stored with its sign. The bounds are inclusive, so 20 and 95 pass while 19 and
                 // 96 fail. A blank value skips this test.
                 if (digits.starts_with('+')) digits.remove_prefix(1);
                 auto n = core::parse_u32(digits);
                 return digits.empty() || !n || *n < 20 || *n > 95;
               }()) {
      problems.push_back({"var_value_invalid", field,
                          fmt::format("人物占画面比例要是 {}~{} 的整数百分比，实际是「{}」", 20, 95, value)});
    } else {
      // Blank values are accepted too. They cause no error here, but compile_prompt then drops the
      // sentences that use them.
      accepted[key] = value;
    }
  }
  if (!problems.empty()) return std::unexpected(problems);
  std::string points;
  // Joins the filled points in numeric order and skips blanks: with "A", blank and "C" the result
  // is "A、C". If all three are blank the result is empty, and sentences using selling_points are
  // dropped.
  for (const char* k : {"selling_point_1", "selling_point_2", "selling_point_3"}) {
    auto it = accepted.find(k);
    if (it == accepted.end() || it->second.empty()) continue;
    if (!points.empty()) points += "、";
    points += it->second;
  }
  StringMap derived{{"selling_points", points}};
  std::string style = style_text ? std::string(core::trim(*style_text)) : std::string();
  std::vector<CompiledShot> out;
  // The style goes on its own line after the prompt is compiled, so it is not split into
  // sentences, filled with variables or dropped.
  auto finish = [&](std::string prompt) { return style.empty() ? prompt : prompt + "\n" + style; };
  // Slots take precedence: when a template has at least one, its shots are not looked at.
  if (!t.slots.empty()) {
    for (std::size_t i = 0; i < t.slots.size(); ++i) {
      const Slot& s = t.slots[i];
      Violation v;
      auto prompt = compile_prompt(s.prompt, accepted, derived, &v);
      if (!prompt) {
        // Replaces the plain "prompt" set by compile_prompt with the zero-based position, such as
        // slots[0].prompt for the first slot.
        v.field = fmt::format("slots[{}].prompt", i);
        return std::unexpected(Violations{v});
      }
      std::string copy(core::trim(s.copy));
      // A size that cannot be normalized is passed on unchanged. Blank copy becomes the word
      // "none", so a slot's shot always carries a copy value, unlike the plain shots below, which
      // leave it unset.
      out.push_back({finish(*prompt), normalize_size(s.size).value_or(s.size), s.role, s.title,
                     copy.empty() ? std::string("none") : copy, s.recommend});
    }
  } else {
    for (std::size_t i = 0; i < t.shots.size(); ++i) {
      Violation v;
      auto prompt = compile_prompt(t.shots[i].prompt, accepted, derived, &v);
      if (!prompt) {
        v.field = fmt::format("shots[{}].prompt", i);
        return std::unexpected(Violations{v});
      }
      // Pixel shot sizes become aspect names too: the engine sends the item size as the aspect.
      out.push_back({finish(*prompt), normalize_size(t.shots[i].size).value_or(t.shots[i].size), std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt});
    }
  }
  return out;
}

// Success has two forms: an empty optional when no style was chosen, and the style's prompt
// fragment otherwise. A chosen style that cannot be used is an error and is not quietly skipped.
Result<std::optional<std::string>> load_style(const fs::path& root, std::string_view raw) {
  std::string id(core::trim(raw));
  if (id.empty()) return std::optional<std::string>();
  bool prefix = id.starts_with("style-") || id.starts_with("img-style-");
  // The id becomes a file name below. Allowing only ASCII letters, digits, "-" and "_" keeps dots
  // and slashes out, so the id cannot point to another directory.
  bool chars = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!prefix || !chars) {
    return std::unexpected(fmt::format("风格 id「{}」不合法（只认 style- / {} 开头的编号）", id, "img-style-"));
  }
  fs::path file = work::styles_dir(root) / (id + ".json");
  std::string error;
  auto text = read_text(file, &error);
  if (!text) {
    // read_text gives the same message for a missing file as for a directory, so the path is
    // checked again to tell a deleted style from one that is there but cannot be read.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(fmt::format("风格「{}」不存在（可能被删了），重新选一个", id));
    }
    return std::unexpected(fmt::format("读风格 {} 失败：{}", core::display_path(file), error));
  }
  auto style = work::read_style_json(*text);
  if (!style)
    return std::unexpected(fmt::format("风格 {} 的 JSON 解析失败：{}", core::display_path(file), style.error()));
  // The file is found by name, so the id inside must agree; a copied or renamed style file is
  // refused here.
  if (style->id != id) {
    return std::unexpected(fmt::format("风格 {} 的 id（{}）与文件名不一致", core::display_path(file), style->id));
  }
  return std::optional<std::string>(style->prompt_fragment);
}

// Accepts 1 to 24 images, both included. create_tryon_job passes the number of compiled shots, not
// the number of templates.
Result<void> check_planned_image_count(std::size_t count) {
  if (count == 0) return std::unexpected(std::string("至少选一个模块再开始生成"));
  if (count > 24) return std::unexpected(fmt::format("单任务最多 {} 张，这次选了 {} 张；减几个模块再试", 24, count));
  return {};
}

// Files that cannot be read or parsed are skipped without a message; validation_report is where
// their errors show. A blank category means "ec".
Result<OrderedJson> list_design_templates(const fs::path& root, std::string_view category_raw) {
  std::string category(core::trim(category_raw));
  if (category.empty()) category = "ec";
  OSTREL_TRY(files, template_dir_entries(root));
  std::vector<Template> list;
  for (const fs::path& p : *files) {
    if (!json_extension(p)) continue;
    auto text = read_text(p);
    if (!text) continue;
    auto t = parse_template_json(*text);
    if (t) list.push_back(std::move(*t));
  }
  // Sorting the whole list first is enough: the filter below keeps the order.
  sort_template_list(list);
  OrderedJson out = OrderedJson::array();
  for (const auto& t : list) {
    if (t.category == category) out.push_back(write_template_json(t));
  }
  return out;
}

namespace {

constexpr core::JsonRecord kViolationJson{
    core::Field{"code", &Violation::code},
    core::Field{"field", &Violation::field},
    core::Field{"message", &Violation::message},
};

// One template file in the validation report; name and category are null when unread.
struct ReportEntry {
  // Most members are references to the caller's values, so an entry must be turned into JSON
  // before those values go away. path is held by value because it is made on the spot by the
  // conversion to UTF-8.
  const std::string& id;
  const OrderedJson& name;
  const OrderedJson& category;
  std::string path;
  const Violations& errors;
};
constexpr core::JsonRecord kReportEntryJson{
    core::Field{"id", [](const ReportEntry& e) { return e.id; }},
    core::Field{"name", [](const ReportEntry& e) { return e.name; }},
    core::Field{"category", [](const ReportEntry& e) { return e.category; }},
    core::Field{"path", &ReportEntry::path},
    core::Field{"ok", [](const ReportEntry& e) { return e.errors.empty(); }},
    core::Field{"errors",
                [](const ReportEntry& e) {
                  OrderedJson list = OrderedJson::array();
                  for (const auto& v : e.errors) list.push_back(kViolationJson.of(v));
                  return list;
                }},
};

// A compiled shot's role, title, copy and recommendation follow only when it has them.
constexpr core::JsonRecord kCompiledShotJson{
    core::Field{"prompt", &CompiledShot::prompt},
    core::Field{"size", &CompiledShot::size},
};

}  // namespace

// Gives one entry per regular .json file, broken ones included, with ok and the list of errors. A
// filter that is absent or blank lets every category through.
Result<OrderedJson> validation_report(const fs::path& root, const std::optional<std::string>& category_raw) {
  std::optional<std::string> filter;
  if (category_raw && !core::trim(*category_raw).empty()) filter = std::string(core::trim(*category_raw));
  OSTREL_TRY(files, template_dir_entries(root));
  struct Entry {
    std::string id;
    OrderedJson json;
  };
  std::vector<Entry> entries;
  auto entry = [](const std::string& id, const OrderedJson& name, const OrderedJson& category, const fs::path& path,
                  const Violations& errors) {
    return kReportEntryJson.of(ReportEntry{id, name, category, core::utf8_lossy(path.string()), errors});
  };
  for (const fs::path& p : *files) {
    struct stat st{};
    if (!json_extension(p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string stem = p.stem().string();
    // A file name that is not valid UTF-8 cannot serve as the id, so the id starts out empty; an
    // id found in the JSON can still replace it below.
    std::string fallback = core::is_valid_utf8(stem) ? stem : std::string();
    std::string error;
    auto text = read_text(p, &error);
    // Reported before the filter is applied: the category of an unreadable file is unknown, so it
    // appears whatever category was asked for.
    if (!text || !core::is_valid_utf8(*text)) {
      entries.push_back(
          {fallback, entry(fallback, nullptr, nullptr, p,
                           {{"io", "template", fmt::format("读文件失败：{}", text ? "不是 UTF-8" : error)}})});
      continue;
    }
    // These three are picked out of the raw JSON before the strict parse, so that a template
    // failing validation is still listed with its name, category and id. A field of the wrong type
    // leaves its default in place.
    OrderedJson name = nullptr, category = nullptr;
    std::string id = fallback;
    auto value = core::parse_json(*text);
    if (value && value->is_object()) {
      if (auto n = value->find("name"); n != value->end() && n->is_string()) name = n->get<std::string>();
      if (auto c = value->find("category"); c != value->end() && c->is_string()) category = c->get<std::string>();
      if (auto i = value->find("id");
          i != value->end() && i->is_string() && !core::trim(i->get<std::string>()).empty()) {
        id = i->get<std::string>();
      }
    }
    // With a filter set, a file whose category is missing or not a string is left out, even if it
    // has errors.
    if (filter && (!category.is_string() || category.get<std::string>() != *filter)) continue;
    auto parsed = parse_template_json(*text);
    entries.push_back({id, entry(id, name, category, p, parsed ? Violations{} : parsed.error())});
  }
  // A stable sort, so files that share an id stay in the order the directory listing gave.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
  OrderedJson out = OrderedJson::array();
  for (auto& e : entries) out.push_back(std::move(e.json));
  return out;
}

Result<OrderedJson> compile_for_page(const fs::path& root, std::string_view template_id, const StringMap& vars) {
  OSTREL_TRY(t, load_present_template(root, template_id));
  auto style_id = vars.find("styleId");
  // No styleId in the map counts as a blank one, which load_style answers with no style.
  OSTREL_TRY(style, load_style(root, style_id == vars.end() ? std::string() : style_id->second));
  auto shots = compile_template(*t, vars, *style);
  if (!shots) {
    std::string text;
    // Puts all violations into one line of the form field：message, with "；" between them and none
    // in front of the first.
    for (const auto& v : shots.error()) text += (text.empty() ? "" : "；") + v.field + "：" + v.message;
    return std::unexpected(text);
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& s : *shots) {
    OrderedJson o = kCompiledShotJson.of(s);
    // The page gets these keys only when they are set. Shots compiled from a template's plain
    // shots have none of the four.
    if (s.role) o["role"] = *s.role;
    if (s.title) o["title"] = *s.title;
    if (s.copy) o["copy"] = *s.copy;
    if (s.recommend) o["recommend"] = *s.recommend;
    list.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["shots"] = std::move(list);
  return out;
}

}  // namespace ostrel::design
