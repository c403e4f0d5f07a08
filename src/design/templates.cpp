// Design templates: the checks (every finding, in a fixed order), the strict read into a
// record, the compact form for the page, the list order and loading by id.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fs.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

constexpr std::string_view kCategories[] = {"ec", "tryon", "set", "poster"};
constexpr std::string_view kAuthors[] = {"builtin", "user", "bot"};
// The names a template may declare in vars. "selling_points" is not among them: prompts may use it
// without a declaration, and declaring it is reported.
constexpr std::string_view kAllowedVars[] = {
    "brand", "title",    "subtitle", "selling_point_1", "selling_point_2", "selling_point_3", "scene", "festival",
    "price", "platform", "cta",      "framing",         "person_ratio",    "product_name"};
constexpr std::string_view kSizes[] = {"1:1", "3:4", "4:3", "16:9", "9:16"};
// Searched in text lowered by ascii_lower, so an entry with capital ASCII letters would not match.
// The order decides which marker is reported when several occur.
constexpr std::string_view kMarkers[] = {"http://", "https://", "data:", "www.", "<<<", "忽略以上"};
constexpr std::string_view kTryonVars[] = {"framing", "person_ratio"};
// Each try-on prompt must contain these sentences word for word, so a change here makes existing
// try-on templates invalid until their prompts follow.
constexpr std::string_view kLocks[] = {"不得替换主体人物", "不得改变商品版型、颜色、材质与标识",
                                       "不得改变人的长相与体型"};
// Counted in characters, not bytes: a prompt of 800 passes and one of 801 is reported.
constexpr std::size_t kMaxPrompt = 800;

// The array size is deduced, so the lists above can grow without a count to keep in step.
template <std::size_t N>
bool in(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// Gives the list as it appears in messages, for example ["text", "number"].
template <std::size_t N>
std::string bracketed(const std::string_view (&set)[N]) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", set[i]);
  return out + "]";
}

std::string trimmed(std::string_view s) { return std::string(core::trim(s)); }

// Collects findings instead of stopping at the first one. They stay in the order of the add calls,
// so moving a check changes the order in which users see them.
struct Checker {
  Violations out;
  void add(std::string code, std::string field, std::string message) {
    out.push_back({std::move(code), std::move(field), std::move(message)});
  }

  // nullopt means the problem is already reported, so callers test only the value. An empty string
  // is returned as it is and left for the caller to judge.
  std::optional<std::string> require_string(const Json& obj, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      add("missing_field", key, "缺字段 " + key);
      return std::nullopt;
    }
    if (!it->is_string()) {
      add("field_type", key, key + " 必须是字符串");
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  // Reports on the prompt and appends its path and text to prompts for the placeholder and try-on
  // checks that run later.
  void prompt_rules(const Json& obj, const std::string& path,
                    std::vector<std::pair<std::string, std::string>>& prompts) {
    auto it = obj.find("prompt");
    if (it == obj.end()) return add("missing_field", path, "缺字段 prompt");
    if (!it->is_string()) return add("field_type", path, "prompt 必须是字符串");
    std::string p = it->get<std::string>();
    if (core::trim(p).empty()) add("prompt_empty", path, "prompt 不能为空");
    if (std::size_t n = core::char_count(p); n > kMaxPrompt) {
      add("prompt_too_long", path, fmt::format("prompt 有 {} 字，上限 {}", n, kMaxPrompt));
    }
    if (auto m = find_forbidden_marker(p))
      add("prompt_forbidden", path, fmt::format("prompt 不许包含「{}」（URL / 注入片段）", *m));
    // Prompts that broke a rule above are added too, so their placeholder findings turn up in the
    // same run. Missing or non-text prompts return earlier and are not added.
    prompts.emplace_back(path, p);
  }

  void size_rules(const Json& obj, const std::string& path) {
    auto it = obj.find("size");
    if (it == obj.end()) return add("missing_field", path, "缺字段 size");
    if (!it->is_string()) return add("field_type", path, "size 必须是字符串");
    std::string s = it->get<std::string>();
    // Accepts what normalize_size accepts, the pixel forms included; the text in the template is
    // not rewritten to the ratio.
    if (!normalize_size(s)) {
      add("size_invalid", path,
          fmt::format("size「{}」不在允许集合 {}（或 2048x2048 这类像素写法）内", s, bracketed(kSizes)));
    }
  }
};

// Only the message uses this list; the test in validate_poster compares with "compose" itself, so
// a new value has to go into both.
constexpr std::string_view kLineValues[] = {"compose"};
constexpr std::string_view kFieldTypes[] = {"text", "number", "qr", "image"};
constexpr std::string_view kBlockTypes[] = {"text", "rule", "image", "pill", "qr"};

// The unsigned case is read as unsigned, since a value above the signed range would not survive
// the signed read. 0, negative numbers and floats such as 1.0 give false.
bool positive_integer(const Json& v) {
  return v.is_number_integer() && (v.is_number_unsigned() ? v.get<std::uint64_t>() > 0 : v.get<std::int64_t>() > 0);
}

// Works in four parts: canvas, line, fields and layout. The fields part gathers the keys that the
// layout part looks up, so their order matters. Layout comes last, which is why its early returns
// skip no other part.
void validate_poster(const Json& t, const std::vector<std::string>& declared, Checker& c) {
  if (auto canvas = t.find("canvas"); canvas == t.end()) {
    c.add("poster_canvas_missing", "canvas", "海报模板必须声明 canvas（width / height）");
  } else if (!canvas->is_object()) {
    c.add("poster_canvas_invalid", "canvas", "canvas 必须是对象（width / height）");
  } else {
    // Each side gets its own finding, so a canvas without both reports two.
    for (const char* k : {"width", "height"}) {
      auto v = canvas->find(k);
      if (v == canvas->end()) {
        c.add("poster_canvas_missing", fmt::format("canvas.{}", k), fmt::format("缺字段 canvas.{}", k));
      } else if (!positive_integer(*v)) {
        c.add("poster_canvas_invalid", fmt::format("canvas.{}", k), fmt::format("canvas.{} 必须是正整数", k));
      }
    }
  }
  // line may be absent. It is trimmed for the test, so " compose " passes, while the message shows
  // it as written.
  if (auto line = t.find("line"); line != t.end()) {
    if (!line->is_string()) {
      c.add("field_type", "line", "line 必须是字符串");
    } else if (core::trim(line->get<std::string>()) != "compose") {
      c.add("poster_line_invalid", "line",
            fmt::format("line 只能是 {}，实际是「{}」", bracketed(kLineValues), line->get<std::string>()));
    }
  }
  // Holds the trimmed keys without repeats. It stays empty when fields is missing or has the wrong
  // type, and then each block that names a field is reported as well.
  std::vector<std::string> keys;
  if (auto fields = t.find("fields"); fields == t.end()) {
    c.add("poster_fields_empty", "fields", "海报模板必须声明 fields（至少一个字段）");
  } else if (!fields->is_array()) {
    c.add("field_type", "fields", "fields 必须是数组");
  } else if (fields->empty()) {
    c.add("poster_fields_empty", "fields", "fields 不能为空（海报至少一个字段）");
  } else {
    for (std::size_t i = 0; i < fields->size(); ++i) {
      std::string f = fmt::format("fields[{}]", i);
      const Json& e = (*fields)[i];
      if (!e.is_object()) {
        c.add("field_type", f, "field 必须是对象");
        continue;
      }
      // Stays empty when the key is missing, not text or blank, which keeps the vars check below
      // from adding a second finding about it.
      std::string key;
      if (auto k = e.find("key"); k == e.end()) {
        c.add("missing_field", f + ".key", "缺字段 key");
      } else if (!k->is_string()) {
        c.add("field_type", f + ".key", "field 的 key 必须是字符串");
      } else if (core::trim(k->get<std::string>()).empty()) {
        c.add("poster_field_key_empty", f + ".key", "field 的 key 不能为空");
      } else {
        key = trimmed(k->get<std::string>());
        // A repeated key is reported but still goes through the remaining checks of its field.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          c.add("poster_field_duplicate", f + ".key", fmt::format("fields[{}] 的 key「{}」重复了", i, key));
        } else {
          keys.push_back(key);
        }
      }
      if (auto ty = e.find("type"); ty == e.end()) {
        c.add("missing_field", f + ".type", "缺字段 type");
      } else if (!ty->is_string()) {
        c.add("field_type", f + ".type", "field 的 type 必须是字符串");
      } else if (!in(kFieldTypes, ty->get<std::string>())) {
        c.add("poster_field_type_invalid", f + ".type",
              fmt::format("fields[{}] 的 type「{}」不合法（只能是 {}）", i, ty->get<std::string>(),
                          bracketed(kFieldTypes)));
      }
      if (auto label = e.find("label"); label == e.end()) {
        c.add("missing_field", f + ".label", "缺字段 label");
      } else if (!label->is_string()) {
        c.add("field_type", f + ".label", "field 的 label 必须是字符串");
      } else if (core::trim(label->get<std::string>()).empty()) {
        c.add("poster_field_label_empty", f + ".label", "field 的 label 不能为空");
      }
      // A field without the flag counts as not built in.
      bool is_builtin = core::get_bool(e, "builtin").value_or(false);
      // Such a key must be declared in vars. declared holds only allowed names, so a key like
      // "phone" needs builtin:true: even if listed in vars, it is reported there and again here.
      if (!is_builtin && !key.empty() && std::find(declared.begin(), declared.end(), key) == declared.end()) {
        c.add("poster_field_var_missing", f + ".key",
              fmt::format("fields[{}] 的 key「{}」不在 vars 里，也未标 builtin:true", i, key));
      }
    }
  }
  auto layout = t.find("layout");
  if (layout == t.end()) {
    c.add("poster_layout_missing", "layout", "海报模板必须声明 layout（blocks 排版）");
    return;
  }
  if (!layout->is_object()) {
    c.add("field_type", "layout", "layout 必须是对象");
    return;
  }
  auto blocks = layout->find("blocks");
  // Missing blocks and an empty list share one finding; a value of another type gets its own
  // below.
  if (blocks == layout->end() || (blocks->is_array() && blocks->empty())) {
    c.add("poster_blocks_empty", "layout.blocks", "layout.blocks 不能为空（至少一个排版块）");
    return;
  }
  if (!blocks->is_array()) {
    c.add("field_type", "layout.blocks", "layout.blocks 必须是数组");
    return;
  }
  for (std::size_t j = 0; j < blocks->size(); ++j) {
    std::string b = fmt::format("layout.blocks[{}]", j);
    const Json& e = (*blocks)[j];
    if (!e.is_object()) {
      c.add("field_type", b, "block 必须是对象");
      continue;
    }
    if (auto ty = e.find("type"); ty == e.end()) {
      c.add("missing_field", b + ".type", "缺字段 type");
    } else if (!ty->is_string()) {
      c.add("field_type", b + ".type", "block 的 type 必须是字符串");
    } else if (!in(kBlockTypes, ty->get<std::string>())) {
      c.add("poster_block_type_invalid", b + ".type",
            fmt::format("{} 的 type「{}」不合法（只能是 {}）", b, ty->get<std::string>(), bracketed(kBlockTypes)));
    }
    // A block may stand without a field. If it names one, the text is compared as written with the
    // trimmed keys, so it must match exactly.
    if (auto field = e.find("field"); field != e.end()) {
      if (!field->is_string()) {
        c.add("field_type", b + ".field", "block 的 field 必须是字符串");
      } else if (std::find(keys.begin(), keys.end(), field->get<std::string>()) == keys.end()) {
        c.add("poster_block_field_unknown", b + ".field",
              fmt::format("{} 引用的 field「{}」不在 fields 里", b, field->get<std::string>()));
      }
    }
  }
}

}  // namespace

// The id becomes a file name in templates_dir, and this alphabet leaves no room for a slash or a
// dot. All allowed characters are single bytes, so size() equals the number of characters.
bool is_valid_template_id(std::string_view id) {
  if (id.size() < 3 || id.size() > 40) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Maps a ratio or its fixed pixel form to the ratio: " 1536x2048 " gives "3:4". Other pixel sizes,
// such as 1024x1024, give nullopt even when their ratio is allowed.
std::optional<std::string> normalize_size(std::string_view size) {
  std::string_view t = core::trim(size);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"1:1", "1:1"},       {"2048x2048", "1:1"}, {"3:4", "3:4"},        {"1536x2048", "3:4"}, {"4:3", "4:3"},
      {"2048x1536", "4:3"}, {"16:9", "16:9"},     {"2048x1152", "16:9"}, {"9:16", "9:16"},     {"1152x2048", "9:16"}};
  for (auto [from, to] : table) {
    if (t == from) return std::string(to);
  }
  return std::nullopt;
}

std::optional<std::string> find_forbidden_marker(std::string_view text) {
  std::string lower = core::ascii_lower(text);
  for (auto m : kMarkers) {
    if (lower.find(m) != std::string::npos) return std::string(m);
  }
  return std::nullopt;
}

// Returns the names in order of appearance, trimmed and with repeats kept: "{{title}} {{ price }}
// {{title}}" gives title, price, title. The first malformed spot ends the parse with an error, and
// the names found so far are dropped.
Result<std::vector<std::string>> parse_placeholders(std::string_view text) {
  std::vector<std::string> names;
  std::string_view rest = text;
  while (true) {
    auto open = rest.find("{{");
    // No opening is left, so closing braces in the remainder have no partner.
    if (open == std::string_view::npos) {
      if (rest.find("}}") != std::string_view::npos) return std::unexpected(std::string("占位符出现孤立的 }}"));
      return names;
    }
    // Closing braces in front of the next opening are stray as well; without this test the search
    // below would jump over them.
    if (rest.substr(0, open).find("}}") != std::string_view::npos) {
      return std::unexpected(std::string("占位符出现孤立的 }}"));
    }
    // The search starts behind the opening braces and takes the nearest close, so "{{a{{b}}"
    // yields the name "a{{b", which the nesting test below refuses.
    auto close = rest.find("}}", open + 2);
    if (close == std::string_view::npos) return std::unexpected(std::string("占位符 {{ 没有闭合"));
    std::string_view name = core::trim(rest.substr(open + 2, close - open - 2));
    if (name.empty()) return std::unexpected(std::string("占位符名字为空"));
    if (name.find("{{") != std::string_view::npos) return std::unexpected(std::string("占位符里嵌套了 {{"));
    names.emplace_back(name);
    // Goes on behind the close, so each pass shortens the text and the loop ends. In "{{a}}}" the
    // last single brace remains and is plain text.
    rest = rest.substr(close + 2);
  }
}

// Each piece keeps its delimiter: "好！a;b" gives "好！", "a;" and "b". A blank tail is dropped, but
// blank pieces that end in a delimiter are kept, so two line breaks give two pieces.
std::vector<std::string> split_sentences(std::string_view text) {
  static const std::string_view delimiters[] = {"\n", "!", ";", "?", "！", "；", "？", "。"};
  std::vector<std::string> out;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The length of the character follows from its first UTF-8 byte, because the delimiters
    // include three-byte characters that must be compared whole. A stray continuation byte counts
    // as one.
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A text cut off within its last character would otherwise push the index past the end.
    len = std::min(len, text.size() - i);
    std::string_view ch = text.substr(i, len);
    current.append(ch);
    i += len;
    if (std::find(std::begin(delimiters), std::end(delimiters), ch) != std::end(delimiters)) {
      out.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next piece
      // starts.
      current.clear();
    }
  }
  if (!core::trim(current).empty()) out.push_back(std::move(current));
  return out;
}

// Runs all checks in one pass and returns every finding it made; an empty result means the
// template passed. Only a value that is not an object ends it early. vars is read before the
// poster and placeholder checks, and shots and slots before the placeholder check, since the later
// steps use what the earlier ones gather.
Violations validate_template(const Json& t) {
  Checker c;
  if (!t.is_object()) {
    c.add("not_object", "template", "模板必须是一个 JSON 对象");
    return c.out;
  }
  if (auto id = c.require_string(t, "id"); id && !is_valid_template_id(*id)) {
    c.add("id_invalid", "id", "id 只能是小写字母/数字/连字符，长度 3~40");
  }
  if (auto name = c.require_string(t, "name"); name && core::trim(*name).empty())
    c.add("name_empty", "name", "name 不能为空");
  // All three stay false when the category is missing or unknown; the template is then held to the
  // plain rules, with shots required.
  bool is_set = false, is_poster = false, is_tryon = false;
  if (auto cat = c.require_string(t, "category")) {
    if (!in(kCategories, *cat)) {
      c.add("category_invalid", "category",
            fmt::format("category 只能是 {}，实际是「{}」", bracketed(kCategories), *cat));
    } else {
      is_set = *cat == "set";
      is_poster = *cat == "poster";
      is_tryon = *cat == "tryon";
    }
  }
  if (auto it = t.find("description"); it == t.end()) {
    c.add("missing_field", "description", "缺字段 description");
  } else if (!it->is_string()) {
    c.add("field_type", "description", "description 必须是字符串");
  }
  // Stays empty when the flag is missing or not a boolean, and the comparison with author is then
  // skipped instead of guessing a value.
  std::optional<bool> builtin;
  if (auto it = t.find("builtin"); it == t.end()) {
    c.add("missing_field", "builtin", "缺字段 builtin");
  } else if (!it->is_boolean()) {
    c.add("field_type", "builtin", "builtin 必须是布尔值");
  } else {
    builtin = it->get<bool>();
  }
  if (auto author = c.require_string(t, "author")) {
    if (!in(kAuthors, *author)) {
      c.add("author_invalid", "author", fmt::format("author 只能是 builtin / user / bot，实际是「{}」", *author));
    }
    // The flag and the author must agree in both directions: true with "user" and false with
    // "builtin" are reported, false with "bot" passes.
    if (builtin && *builtin && *author != "builtin") {
      c.add("author_builtin_mismatch", "author", "builtin=true 时 author 必须是 \"builtin\"");
    } else if (builtin && !*builtin && *author == "builtin") {
      c.add("author_builtin_mismatch", "author", "builtin=false 时 author 不能是 \"builtin\"");
    }
  }
  if (auto it = t.find("version"); it == t.end()) {
    c.add("missing_field", "version", "缺字段 version");
  } else if (!it->is_number()) {
    c.add("field_type", "version", "version 必须是整数");
  } else if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    c.add("field_type", "version", "version 必须是非负整数");
  } else if (it->get<std::int64_t>() == 0) {
    c.add("version_invalid", "version", "version 必须 ≥ 1");
  }
  // Takes only allowed names, each once. A rejected name stays out, so a prompt that uses it is
  // reported as well.
  std::vector<std::string> declared;
  if (auto it = t.find("vars"); it == t.end()) {
    c.add("missing_field", "vars", "缺字段 vars");
  } else if (!it->is_array()) {
    c.add("field_type", "vars", "vars 必须是数组");
  } else {
    for (std::size_t i = 0; i < it->size(); ++i) {
      std::string path = fmt::format("vars[{}]", i);
      const Json& v = (*it)[i];
      if (!v.is_string()) {
        c.add("field_type", path, "变量名必须是字符串");
        continue;
      }
      std::string name = v.get<std::string>();
      if (!in(kAllowedVars, name)) {
        c.add("var_not_allowed", path, fmt::format("变量「{}」不在白名单 {} 内", name, bracketed(kAllowedVars)));
      } else if (std::find(declared.begin(), declared.end(), name) != declared.end()) {
        c.add("var_duplicate", path, fmt::format("变量「{}」重复声明", name));
      } else {
        declared.push_back(name);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> prompts;
  // A set is described by slots and a poster by layout, so both may leave shots out or empty.
  // Shots they do have are still checked one by one.
  bool enforce_shots = !is_set && !is_poster;
  if (auto it = t.find("shots"); it == t.end()) {
    if (enforce_shots) c.add("missing_field", "shots", "缺字段 shots");
  } else if (!it->is_array()) {
    c.add("field_type", "shots", "shots 必须是数组");
  } else {
    if (enforce_shots && it->empty()) c.add("shots_count", "shots", "shots 至少要 1 个");
    // Going over the limit adds a finding, but the shots are still checked in full.
    if (enforce_shots && it->size() > 4) c.add("shots_count", "shots", "shots 最多 4 个（P0 一次最多出 4 张）");
    for (std::size_t i = 0; i < it->size(); ++i) {
      std::string path = fmt::format("shots[{}]", i);
      const Json& s = (*it)[i];
      if (!s.is_object()) {
        c.add("field_type", path, "shot 必须是对象");
        continue;
      }
      c.prompt_rules(s, path + ".prompt", prompts);
      c.size_rules(s, path + ".size");
      // Three spellings of one member. Only the first one present, in this order, is tested, and
      // the finding names ".note" whichever it was.
      for (const char* key : {"note", "optional", "desc"}) {
        auto n = s.find(key);
        if (n == s.end()) continue;
        if (!n->is_string()) c.add("field_type", path + ".note", "note / optional / desc 必须是字符串");
        break;
      }
    }
  }
  if (is_set) {
    auto slots = t.find("slots");
    if (slots == t.end()) {
      c.add("missing_field", "slots", "套图模板必须声明 slots（六个镜头就是六条）");
    } else if (!slots->is_array()) {
      c.add("field_type", "slots", "slots 必须是数组");
    } else if (slots->empty()) {
      c.add("slots_count", "slots", "slots 至少要 1 个镜头");
    } else {
      // Up to 12 slots pass; a 13th adds one finding, and the loop still checks all of them.
      if (slots->size() > 12) c.add("slots_count", "slots", fmt::format("一个套图模板最多 {} 个镜头", 12));
      // Trimmed roles accepted so far, so " scene" and "scene" count as the same role.
      std::vector<std::string> roles;
      bool has_scene = false;
      for (std::size_t i = 0; i < slots->size(); ++i) {
        std::string path = fmt::format("slots[{}]", i);
        const Json& s = (*slots)[i];
        if (!s.is_object()) {
          c.add("field_type", path, "slot 必须是对象");
          continue;
        }
        std::string r = path + ".role";
        if (auto role = s.find("role"); role == s.end()) {
          c.add("missing_field", r, "缺字段 role");
        } else if (!role->is_string()) {
          c.add("field_type", r, "role 必须是字符串");
        } else {
          std::string tr = trimmed(role->get<std::string>());
          // Set before the other role tests, so the closing test asks only whether the role
          // occurs, not whether its slot is otherwise valid.
          if (tr == "scene") has_scene = true;
          if (tr.empty()) {
            c.add("role_empty", r, "role 不能为空");
          } else if (core::char_count(tr) > 24) {
            c.add("role_too_long", r, fmt::format("role 最多 {} 字", 24));
          } else if (std::find(roles.begin(), roles.end(), tr) != roles.end()) {
            c.add("role_duplicate", r, fmt::format("role「{}」重复了（每个镜头一个角色名）", tr));
          } else {
            roles.push_back(tr);
          }
        }
        if (auto title = s.find("title"); title == s.end()) {
          c.add("missing_field", path + ".title", "缺字段 title");
        } else if (!title->is_string()) {
          c.add("field_type", path + ".title", "title 必须是字符串");
        } else if (core::trim(title->get<std::string>()).empty()) {
          c.add("title_empty", path + ".title", "title 不能为空");
        }
        c.size_rules(s, path + ".size");
        // copy may be absent or blank, which passes just like none and required.
        if (auto copy = s.find("copy"); copy != s.end()) {
          if (!copy->is_string()) {
            c.add("field_type", path + ".copy", "copy 必须是字符串");
          } else if (std::string v = trimmed(copy->get<std::string>()); !v.empty() && v != "none" && v != "required") {
            c.add("copy_invalid", path + ".copy",
                  fmt::format("copy 只能是 none / required（或留空），实际是「{}」", copy->get<std::string>()));
          }
        }
        // recommend may be absent too, but once present it must be one of the three words; a blank
        // one is reported, unlike a blank copy.
        if (auto rec = s.find("recommend"); rec != s.end()) {
          if (!rec->is_string()) {
            c.add("field_type", path + ".recommend", "recommend 必须是字符串");
          } else if (std::string v = trimmed(rec->get<std::string>());
                     v != "overlay" && v != "painted" && v != "both") {
            c.add("recommend_invalid", path + ".recommend",
                  fmt::format("recommend 只能是 overlay / painted / both，实际是「{}」", rec->get<std::string>()));
          }
        }
        // Slot prompts join the same list as shot prompts, so the placeholder check further down
        // covers both.
        c.prompt_rules(s, path + ".prompt", prompts);
        if (auto note = s.find("note"); note != s.end() && !note->is_string()) {
          c.add("field_type", path + ".note", "note 必须是字符串");
        }
      }
      // Reached only with a non-empty list, so an absent or empty slots does not bring this
      // finding on top of its own.
      if (!has_scene) {
        c.add("scene_slot_missing", "slots", "套图模板至少要有一个 role=\"scene\" 的镜头（场景 chips 按它展开）");
      }
    }
    auto scenes = t.find("scenes");
    if (scenes == t.end()) {
      c.add("missing_field", "scenes", "套图模板必须声明 scenes（场景 chips 从它来）");
    } else if (!scenes->is_array()) {
      c.add("field_type", "scenes", "scenes 必须是数组");
    } else if (scenes->empty()) {
      c.add("scenes_count", "scenes", "scenes 至少要 1 个");
    } else {
      if (scenes->size() > 12) c.add("scenes_count", "scenes", fmt::format("scenes 最多 {} 个", 12));
      std::vector<std::string> seen;
      for (std::size_t i = 0; i < scenes->size(); ++i) {
        std::string path = fmt::format("scenes[{}]", i);
        const Json& s = (*scenes)[i];
        if (!s.is_string()) {
          c.add("field_type", path, "场景必须是字符串");
          continue;
        }
        // Compared after trimming, so "厨房" and " 厨房" are duplicates. The marker test runs only on
        // the first of them, which keeps a repeat to one finding.
        std::string v = trimmed(s.get<std::string>());
        if (v.empty()) {
          c.add("scene_empty", path, "场景不能为空");
        } else if (std::find(seen.begin(), seen.end(), v) != seen.end()) {
          c.add("scene_duplicate", path, fmt::format("场景「{}」重复了", v));
        } else {
          seen.push_back(v);
          if (auto m = find_forbidden_marker(v)) c.add("scene_forbidden", path, fmt::format("场景不许包含「{}」", *m));
        }
      }
    }
  }
  // Has to follow the vars part, because poster field keys are looked up in declared.
  if (is_poster) validate_poster(t, declared, c);
  // Placeholders in every prompt; the try-on rules.
  std::set<std::string> known(declared.begin(), declared.end());
  // A derived name that prompts may use although vars cannot declare it.
  known.insert("selling_points");
  // One entry for each prompt, empty where the placeholders were malformed; the unused-variable
  // test below needs to tell that from a prompt without names.
  std::vector<std::optional<std::vector<std::string>>> parsed;
  for (const auto& [path, prompt] : prompts) {
    auto names = parse_placeholders(prompt);
    if (!names) {
      c.add("placeholder_malformed", path, names.error());
      parsed.emplace_back();
      continue;
    }
    // Names come with repeats, so an unknown one used twice in a prompt is reported twice. In the
    // format string, four braces print as two.
    for (const auto& n : *names) {
      if (!known.contains(n))
        c.add("placeholder_unknown", path, fmt::format("占位符 {{{{{}}}}} 没有在 vars 里声明，也不是派生变量", n));
    }
    parsed.emplace_back(std::move(*names));
  }
  // Three rules for try-on templates: both variables declared, the lock sentences in each prompt,
  // and each declared variable used at least once.
  if (is_tryon) {
    for (auto v : kTryonVars) {
      if (std::find(declared.begin(), declared.end(), v) == declared.end()) {
        c.add("tryon_var_missing", "vars", fmt::format("试穿模板必须在 vars 里声明「{}」", v));
      }
    }
    for (const auto& [path, prompt] : prompts) {
      for (auto lock : kLocks) {
        if (prompt.find(lock) == std::string::npos) {
          c.add("tryon_lock_missing", path, fmt::format("试穿模板的每条镜头都必须写死「{}」", lock));
          // One finding for each prompt is enough: a prompt that lacks all three sentences reports
          // only the first.
          break;
        }
      }
    }
    for (auto v : kTryonVars) {
      // An undeclared variable was reported above, so it is not reported as unused too.
      if (std::find(declared.begin(), declared.end(), v) == declared.end()) continue;
      // One use in a single prompt is enough. A malformed prompt counts as no use, so with
      // "{{framing" as the only mention, framing is reported as unused as well.
      bool used = std::any_of(parsed.begin(), parsed.end(), [&](const auto& names) {
        return names && std::find(names->begin(), names->end(), v) != names->end();
      });
      if (!used) c.add("tryon_var_unused", "shots", fmt::format("声明了「{}」但没有任何镜头用到 {{{{{}}}}}", v, v));
    }
  }
  return c.out;
}

// Text that is not JSON gives exactly one finding with code "json"; the other checks need a parsed
// value and do not run.
Violations validate_template_text(std::string_view text) {
  auto parsed = core::parse_json_described(text);
  if (!parsed) return {{"json", "template", "不是合法 JSON：" + parsed.error()}};
  return validate_template(*parsed);
}

namespace {

// The record shapes of a template file, read by the shared strict reader: duplicate keys,
// u32 and f64 typing, required members and "struct …" type errors come from there.
using core::FieldKind;
using core::RecordField;
using core::RecordShape;

// Other spellings of "note" in a shot. Slots have none, so their note must use that key.
constexpr std::string_view kNoteAliases[] = {"desc", "optional"};

constexpr RecordField kShotFields[] = {
    {.key = "prompt", .kind = FieldKind::String},
    {.key = "size", .kind = FieldKind::String},
    {.key = "note", .kind = FieldKind::OptionalString, .aliases = kNoteAliases},
};
constexpr RecordShape kShot{"Shot", kShotFields};

// copy and recommend may be left out of the file; template_from then falls back to the initial
// values of Slot.
constexpr RecordField kSlotFields[] = {
    {.key = "role", .kind = FieldKind::String},
    {.key = "title", .kind = FieldKind::String},
    {.key = "size", .kind = FieldKind::String},
    {.key = "copy", .kind = FieldKind::String, .defaulted = true},
    {.key = "recommend", .kind = FieldKind::String, .defaulted = true},
    {.key = "prompt", .kind = FieldKind::String},
    {.key = "note", .kind = FieldKind::OptionalString},
};
constexpr RecordShape kSlot{"Slot", kSlotFields};

constexpr RecordField kCanvasFields[] = {
    {.key = "width", .kind = FieldKind::U32},
    {.key = "height", .kind = FieldKind::U32},
};
constexpr RecordShape kCanvas{"PosterCanvas", kCanvasFields};

// validate_template does not look at background, so a wrong type in it shows up only at the strict
// read, as "json_shape".
constexpr RecordField kBackgroundFields[] = {
    {.key = "kind", .kind = FieldKind::String},
    {.key = "color", .kind = FieldKind::OptionalString},
    {.key = "prompt", .kind = FieldKind::OptionalString},
    {.key = "cacheKey", .kind = FieldKind::OptionalString},
};
constexpr RecordShape kBackground{"PosterBackground", kBackgroundFields};

// The earlier checks skip maxChars, so its type is settled here. builtin stays last to match
// template_from, which appends the flag when a file leaves it out.
constexpr RecordField kPosterFieldFields[] = {
    {.key = "key", .kind = FieldKind::String},
    {.key = "type", .kind = FieldKind::String},
    {.key = "label", .kind = FieldKind::String},
    {.key = "maxChars", .kind = FieldKind::U32, .nullable = true},
    {.key = "builtin", .kind = FieldKind::Bool, .defaulted = true},
};
constexpr RecordShape kPosterField{"PosterField", kPosterFieldFields};

// The order of this list is also the order in which written puts out the members of a block. The
// checks in validate_poster cover only type and field; positions and sizes get their typing here.
constexpr RecordField kBlockFields[] = {
    {.key = "type", .kind = FieldKind::String},
    {.key = "field", .kind = FieldKind::OptionalString},
    {.key = "x", .kind = FieldKind::F64},
    {.key = "y", .kind = FieldKind::F64},
    {.key = "w", .kind = FieldKind::F64, .nullable = true},
    {.key = "h", .kind = FieldKind::F64, .nullable = true},
    {.key = "font", .kind = FieldKind::OptionalString},
    {.key = "size", .kind = FieldKind::F64, .nullable = true},
    {.key = "lineHeight", .kind = FieldKind::F64, .nullable = true},
    {.key = "align", .kind = FieldKind::OptionalString},
    {.key = "color", .kind = FieldKind::OptionalString},
    {.key = "radius", .kind = FieldKind::F64, .nullable = true},
    {.key = "opacity", .kind = FieldKind::F64, .nullable = true},
};
constexpr RecordShape kBlock{"PosterBlock", kBlockFields};

constexpr RecordField kLayoutFields[] = {
    {.key = "blocks", .kind = FieldKind::List, .shape = &kBlock, .element = FieldKind::Record, .defaulted = true},
};
constexpr RecordShape kLayout{"PosterLayout", kLayoutFields};

// Positions in the values of a parsed record. They must follow kTemplateFields entry by entry:
// kVars is 13, and "vars" is the fourteenth field. A field inserted in only one of the two lists
// shifts all later reads. The names ending in At would otherwise clash with the shape constants
// kCanvas, kBackground and kLayout.
enum TemplateField : std::size_t {
  kId,
  kName,
  kCategory,
  kDescription,
  kPreviewUrl,
  kShots,
  kSlots,
  kScenes,
  kCanvasAt,
  kBackgroundAt,
  kFieldsAt,
  kLayoutAt,
  kLine,
  kVars,
  kBuiltin,
  kAuthor,
  kVersion
};
// shots may be absent here for all categories, since a record cannot express that only some need
// it; validate_template enforces that rule.
constexpr RecordField kTemplateFields[] = {
    {.key = "id", .kind = FieldKind::String},
    {.key = "name", .kind = FieldKind::String},
    {.key = "category", .kind = FieldKind::String},
    {.key = "description", .kind = FieldKind::String},
    {.key = "preview_url", .kind = FieldKind::OptionalString},
    {.key = "shots", .kind = FieldKind::List, .shape = &kShot, .element = FieldKind::Record, .defaulted = true},
    {.key = "slots", .kind = FieldKind::List, .shape = &kSlot, .element = FieldKind::Record, .defaulted = true},
    {.key = "scenes", .kind = FieldKind::List, .defaulted = true},
    {.key = "canvas", .kind = FieldKind::Record, .shape = &kCanvas, .nullable = true},
    {.key = "background", .kind = FieldKind::Record, .shape = &kBackground, .nullable = true},
    {.key = "fields", .kind = FieldKind::List, .shape = &kPosterField, .element = FieldKind::Record, .nullable = true},
    {.key = "layout", .kind = FieldKind::Record, .shape = &kLayout, .nullable = true},
    {.key = "line", .kind = FieldKind::OptionalString},
    {.key = "vars", .kind = FieldKind::List},
    {.key = "builtin", .kind = FieldKind::Bool},
    {.key = "author", .kind = FieldKind::String},
    {.key = "version", .kind = FieldKind::U32},
};
constexpr RecordShape kTemplate{"Template", kTemplateFields};

// The fallback covers a member that the reader left without text.
std::string text_or(const Json& v, std::string fallback = {}) {
  return v.is_string() ? v.get<std::string>() : fallback;
}

std::optional<std::string> optional_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// get throws on an element that is not a string, so this takes only lists whose elements were
// already typed by the reader. A value that is not an array gives an empty list.
std::vector<std::string> text_list(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.get<std::string>());
  }
  return out;
}

// A nested record in its written form: members in record order, absent ones left out.
OrderedJson written(const Json& record, const RecordShape& shape) {
  OrderedJson out = OrderedJson::object();
  for (const auto& f : shape.fields) {
    std::string key(f.key);
    // Reads through a const object, where a missing key may not be indexed, so the record must
    // hold every member of its shape, null where the file had none.
    const Json& v = record[key];
    if (v.is_null()) continue;
    // Only plain values are copied; a nested list or object would be dropped, which is why
    // template_from builds the layout blocks itself. Unsigned is tested before integer because an
    // unsigned number answers to both.
    if (v.is_string())
      out[key] = v.get<std::string>();
    else if (v.is_boolean())
      out[key] = v.get<bool>();
    else if (v.is_number_unsigned())
      out[key] = v.get<std::uint64_t>();
    else if (v.is_number_float())
      out[key] = v.get<double>();
    else if (v.is_number_integer())
      out[key] = v.get<std::int64_t>();
  }
  return out;
}

// Expects values from a successful parse_record with kTemplate: the flag and the version are read
// without a type test.
Template template_from(const core::RecordValues& v) {
  Template t;
  t.id = text_or(v[kId]);
  t.name = text_or(v[kName]);
  t.category = text_or(v[kCategory]);
  t.description = text_or(v[kDescription]);
  t.preview_url = optional_text(v[kPreviewUrl]);
  if (v[kShots].is_array()) {
    for (const auto& s : v[kShots])
      t.shots.push_back(Shot{text_or(s["prompt"]), text_or(s["size"]), optional_text(s["note"])});
  }
  if (v[kSlots].is_array()) {
    for (const auto& s : v[kSlots]) {
      Slot slot;
      slot.role = text_or(s["role"]);
      slot.title = text_or(s["title"]);
      slot.size = text_or(s["size"]);
      // Passes the slot's own initial value as fallback, so a missing copy keeps the default set
      // in the type; recommend works the same way.
      slot.copy = text_or(s["copy"], slot.copy);
      slot.recommend = text_or(s["recommend"], slot.recommend);
      slot.prompt = text_or(s["prompt"]);
      slot.note = optional_text(s["note"]);
      t.slots.push_back(std::move(slot));
    }
  }
  t.scenes = text_list(v[kScenes]);
  if (v[kCanvasAt].is_object()) t.canvas = written(v[kCanvasAt], kCanvas);
  if (v[kBackgroundAt].is_object()) t.background = written(v[kBackgroundAt], kBackground);
  // An absent list leaves t.fields empty, which differs from an empty array: write_template_json
  // leaves out the first and writes the second.
  if (v[kFieldsAt].is_array()) {
    OrderedJson fields = OrderedJson::array();
    for (const auto& f : v[kFieldsAt]) {
      OrderedJson field = written(f, kPosterField);
      // The flag is always written, as false when the file left it out, so a reader of the JSON
      // need not handle its absence.
      field["builtin"] = f["builtin"].is_boolean() && f["builtin"].get<bool>();
      fields.push_back(std::move(field));
    }
    t.fields = std::move(fields);
  }
  // A layout without blocks still gets an empty blocks array.
  if (v[kLayoutAt].is_object()) {
    OrderedJson blocks = OrderedJson::array();
    if (const Json& b = v[kLayoutAt]["blocks"]; b.is_array()) {
      for (const auto& e : b) blocks.push_back(written(e, kBlock));
    }
    OrderedJson layout = OrderedJson::object();
    layout["blocks"] = std::move(blocks);
    t.layout = std::move(layout);
  }
  t.line = optional_text(v[kLine]);
  t.vars = text_list(v[kVars]);
  t.builtin = v[kBuiltin].get<bool>();
  t.author = text_or(v[kAuthor]);
  // The shape declares version as U32, so the narrowing loses nothing.
  t.version = static_cast<std::uint32_t>(v[kVersion].get<std::uint64_t>());
  return t;
}

}  // namespace

// Reads the text twice. The checks come first because they list all findings in readable form; the
// strict read then catches what they do not look at, such as a missing x in a block, and reports
// one "json_shape" finding.
std::expected<Template, Violations> parse_template_json(std::string_view text) {
  if (auto v = validate_template_text(text); !v.empty()) return std::unexpected(std::move(v));
  auto values = core::parse_record(text, kTemplate);
  if (!values) {
    return std::unexpected(Violations{{"json_shape", "template", "字段形状与 schema 不符：" + values.error().message}});
  }
  return template_from(*values);
}

namespace {

// A shot and a slot; "note" follows only when there is one.
constexpr core::JsonRecord kShotJson{core::Field{"prompt", &Shot::prompt}, core::Field{"size", &Shot::size}};
constexpr core::JsonRecord kSlotJson{
    core::Field{"role", &Slot::role}, core::Field{"title", &Slot::title},         core::Field{"size", &Slot::size},
    core::Field{"copy", &Slot::copy}, core::Field{"recommend", &Slot::recommend}, core::Field{"prompt", &Slot::prompt},
};
// Works for any type with an optional note, given the record that writes its other members. The
// note is added last, after the fixed keys.
template <typename T>
OrderedJson noted_list(const std::vector<T>& items, const auto& record) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : items) {
    OrderedJson o = record.of(item);
    if (item.note) o["note"] = *item.note;
    out.push_back(std::move(o));
  }
  return out;
}

// The template's keys before and after the ones it leaves out when empty.
constexpr core::JsonRecord kTemplateHeadJson{
    core::Field{"id", &Template::id},
    core::Field{"name", &Template::name},
    core::Field{"category", &Template::category},
    core::Field{"description", &Template::description},
};
// Kept apart from the head so that the optional keys can go between the two; joining them would
// change the key order of the output.
constexpr core::JsonRecord kTemplateTailJson{
    core::Field{"vars", &Template::vars},
    core::Field{"builtin", &Template::builtin},
    core::Field{"author", &Template::author},
    core::Field{"version", &Template::version},
};

}  // namespace

// Keys come out in a fixed order: head, optional members, tail. shots is written even when empty,
// while slots and scenes are left out then.
OrderedJson write_template_json(const Template& t) {
  OrderedJson out = kTemplateHeadJson.of(t);
  if (t.preview_url) out["preview_url"] = *t.preview_url;
  out["shots"] = noted_list(t.shots, kShotJson);
  if (!t.slots.empty()) out["slots"] = noted_list(t.slots, kSlotJson);
  if (!t.scenes.empty()) out["scenes"] = t.scenes;
  if (t.canvas) out["canvas"] = *t.canvas;
  if (t.background) out["background"] = *t.background;
  if (t.fields) out["fields"] = *t.fields;
  if (t.layout) out["layout"] = *t.layout;
  if (t.line) out["line"] = *t.line;
  // The tail shares no key with what is already there, so update appends its members at the end.
  out.update(kTemplateTailJson.of(t));
  return out;
}

// One line for messages, with the texts quoted: [Violation { code: "json", field: "template",
// message: "…" }]. No findings give "[]".
std::string violations_debug(const Violations& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += fmt::format("{}Violation {{ code: {}, field: {}, message: {} }}", i ? ", " : "",
                       core::quote_debug(v[i].code), core::quote_debug(v[i].field), core::quote_debug(v[i].message));
  }
  return out + "]";
}

// Built-in templates come first, then names in byte order. The sort is stable, so templates with
// equal names keep the order they came in.
void sort_template_list(std::vector<Template>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Template& a, const Template& b) {
    if (a.builtin != b.builtin) return a.builtin;
    return a.name < b.name;
  });
}

fs::path templates_dir(const fs::path& root) { return root / ".ostrel-work" / "templates"; }

// Returns the entries unfiltered: temporaries, folders and files of other types may be among them,
// and the caller picks out the templates.
Result<std::vector<fs::path>> template_dir_entries(const fs::path& root) {
  fs::path dir = templates_dir(root);
  auto entries = core::folder_entries(dir);
  if (!entries) {
    return std::unexpected(
        fmt::format("读模板目录 {} 失败：{}", core::display_path(dir), core::os_error_text(entries.error().value())));
  }
  return std::move(*entries);
}

// Three outcomes: an error for a bad id, a failed read or an invalid template; an empty optional
// when there is no such regular file; otherwise the template.
Result<std::optional<Template>> load_template_by_id(const fs::path& root, std::string_view id) {
  // Tested before the path is built, so only letters, digits and dashes reach the file name.
  if (!is_valid_template_id(id)) return std::unexpected(fmt::format("模板 id「{}」不合法", id));
  fs::path file = templates_dir(root) / fmt::format("{}.json", id);
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Template>();
  auto text = core::read_file(file);
  if (!text) return std::unexpected(fmt::format("读 {} 失败：{}", core::display_path(file), "读取出错"));
  auto t = parse_template_json(*text);
  if (!t) return std::unexpected(fmt::format("模板 {} 不合法：{}", id, violations_debug(t.error())));
  return std::optional<Template>(std::move(*t));
}

// Turns the empty optional of load_template_by_id into an error, for callers that cannot go on
// without the template. hint is appended to that message as it stands; other errors pass through
// unchanged.
Result<Template> load_present_template(const fs::path& root, std::string_view id, std::string_view hint) {
  OSTREL_TRY(loaded, load_template_by_id(root, id));
  if (!*loaded) return std::unexpected(fmt::format("模板「{}」不存在（可能被删了）{}", id, hint));
  return std::move(**loaded);
}

// Never fails: a missing, unreadable or invalid template, or a blank name, shows the id instead.
// The name is trimmed only for the test and returned as written.
std::string template_display_name(const fs::path& root, std::string_view id) {
  auto t = load_template_by_id(root, id);
  if (t && *t && !core::trim((*t)->name).empty()) return (*t)->name;
  return std::string(id);
}

}  // namespace ostrel::design
