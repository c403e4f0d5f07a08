// Template checks, the strict read, the built-ins, the store, compilation and planning,
// against real files in a temporary material root.
#include "design_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/captured_log.h"

namespace ostrel::test {
namespace {

using design::Violation;
using design::Violations;

// The base that the cases edit in one place each. It has to stay valid by itself, otherwise the
// tables below would see violations that their edit did not cause.
core::Json valid_ec() {
  return core::Json::parse(R"({"id":"my-tpl","name":"我的","category":"ec","description":"","vars":["product_name"],
    "builtin":false,"author":"user","version":1,"shots":[{"prompt":"商品为{{product_name}}。","size":"1:1"}]})");
}

// Joins code and field, such as missing_field@id, and keeps the order, so comparing two lists also
// checks the order of the reports; the messages are left out.
std::vector<std::string> codes(const Violations& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.code + "@" + x.field);
  return out;
}

TEST(Templates, ValidatorTable) {
  // A value that is no object ends the check with a single violation, while the empty object below
  // gets all nine missing fields listed, not just the first.
  EXPECT_EQ(design::validate_template(core::Json::array()),
            (Violations{{"not_object", "template", "模板必须是一个 JSON 对象"}}));
  EXPECT_EQ(codes(design::validate_template(core::Json::object())),
            (std::vector<std::string>{"missing_field@id", "missing_field@name", "missing_field@category",
                                      "missing_field@description", "missing_field@builtin", "missing_field@author",
                                      "missing_field@version", "missing_field@vars", "missing_field@shots"}));
  struct Case {
    const char* what;
    std::function<void(core::Json&)> edit;
    Violation want;
  };
  const std::string p800(800, 'x');
  // Some rows hold finer rules. An id is not trimmed, but a name of wide spaces counts as empty.
  // The number 1.0 and the text "1" are both refused as version, with different messages. The
  // forbidden row breaks two rules and gets one report, found without regard to case and quoted in
  // lower case. A wrong desc is reported under the field note.
  const Case cases[] = {
      {"id", [](core::Json& t) { t["id"] = " abc"; }, {"id_invalid", "id", "id 只能是小写字母/数字/连字符，长度 3~40"}},
      {"name", [](core::Json& t) { t["name"] = "\u3000\u3000"; }, {"name_empty", "name", "name 不能为空"}},
      {"category",
       [](core::Json& t) { t["category"] = "EC"; },
       {"category_invalid", "category", "category 只能是 [\"ec\", \"tryon\", \"set\", \"poster\"]，实际是「EC」"}},
      {"builtin", [](core::Json& t) { t["builtin"] = 1; }, {"field_type", "builtin", "builtin 必须是布尔值"}},
      {"mismatch",
       [](core::Json& t) { t["builtin"] = true; },
       {"author_builtin_mismatch", "author", "builtin=true 时 author 必须是 \"builtin\""}},
      {"version 0", [](core::Json& t) { t["version"] = 0; }, {"version_invalid", "version", "version 必须 ≥ 1"}},
      {"version 1.0", [](core::Json& t) { t["version"] = 1.0; }, {"field_type", "version", "version 必须是非负整数"}},
      {"version text", [](core::Json& t) { t["version"] = "1"; }, {"field_type", "version", "version 必须是整数"}},
      {"var dup",
       [](core::Json& t) { t["vars"] = {"product_name", "product_name"}; },
       {"var_duplicate", "vars[1]", "变量「product_name」重复声明"}},
      {"too many shots",
       [](core::Json& t) {
         // Five copies of the valid shot, one more than the limit, so that nothing but the count
         // is wrong.
         t["shots"] = core::Json::array({t["shots"][0], t["shots"][0], t["shots"][0], t["shots"][0], t["shots"][0]});
       },
       {"shots_count", "shots", "shots 最多 4 个（P0 一次最多出 4 张）"}},
      {"prompt long",
       [&](core::Json& t) { t["shots"][0]["prompt"] = p800 + "y"; },
       {"prompt_too_long", "shots[0].prompt", "prompt 有 801 字，上限 800"}},
      {"forbidden",
       [](core::Json& t) { t["shots"][0]["prompt"] = "看 WWW.x 与 <<< 注入"; },
       {"prompt_forbidden", "shots[0].prompt", "prompt 不许包含「www.」（URL / 注入片段）"}},
      {"size",
       [](core::Json& t) { t["shots"][0]["size"] = "1024x1024"; },
       {"size_invalid", "shots[0].size",
        "size「1024x1024」不在允许集合 [\"1:1\", \"3:4\", \"4:3\", \"16:9\", \"9:16\"]（或 2048x2048 这类像素写法）内"}},
      {"desc number",
       [](core::Json& t) { t["shots"][0]["desc"] = 5; },
       {"field_type", "shots[0].note", "note / optional / desc 必须是字符串"}},
      {"unknown placeholder",
       [](core::Json& t) { t["shots"][0]["prompt"] = "品牌{{brand}}。"; },
       {"placeholder_unknown", "shots[0].prompt", "占位符 {{brand}} 没有在 vars 里声明，也不是派生变量"}},
      {"lone close",
       [](core::Json& t) { t["shots"][0]["prompt"] = "a }} b"; },
       {"placeholder_malformed", "shots[0].prompt", "占位符出现孤立的 }}"}},
  };
  for (const auto& c : cases) {
    core::Json t = valid_ec();
    c.edit(t);
    auto v = design::validate_template(t);
    // Exactly one violation may come back: this also shows that one mistake does not set off
    // follow-up reports, and it guards the access to v[0].
    ASSERT_EQ(v.size(), 1u) << c.what << ": " << design::violations_debug(v);
    EXPECT_EQ(v[0], c.want) << c.what;
  }
  core::Json spaced = valid_ec();
  // Blanks inside the braces are allowed, and selling_points passes although vars does not declare
  // it, because it is a derived variable.
  spaced["shots"][0]["prompt"] = "商品为{{ product_name }}，卖点{{selling_points}}。";
  EXPECT_TRUE(design::validate_template(spaced).empty());
  // Try-on: missing locks name the first missing sentence; an unused variable is reported.
  core::Json tryon = valid_ec();
  tryon["category"] = "tryon";
  tryon["vars"] = {"product_name", "framing", "person_ratio"};
  // The new prompt uses framing but neither product_name nor person_ratio. A single
  // tryon_var_unused is still expected, on the shots as a whole, not on one shot.
  tryon["shots"][0]["prompt"] = "不得替换主体人物。构图：{{framing}}。";
  EXPECT_EQ(codes(design::validate_template(tryon)),
            (std::vector<std::string>{"tryon_lock_missing@shots[0].prompt", "tryon_var_unused@shots"}));
}

TEST(Templates, StrictReadAndWriteBack) {
  std::string base = valid_ec().dump();
  // Replaces the first match in the compact dump, so the patterns are written without blanks. A
  // pattern that does not occur makes replace throw, which keeps a case from silently testing the
  // unchanged text.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text;
    std::string code;
    std::string message;
  };
  // The first value is one more than an unsigned 32-bit number holds. note and desc are two names
  // of one field, so giving both counts as a duplicate. The row of brackets is well formed but
  // nested 129 deep, and is refused as json, not as a wrong shape.
  const Case cases[] = {
      {with("\"version\":1", "\"version\":4294967296"), "json_shape",
       "字段形状与 schema 不符：invalid value: integer `4294967296`, expected u32"},
      {with("\"name\":\"我的\"", "\"name\":\"我的\",\"name\":\"又一个\""), "json_shape",
       "字段形状与 schema 不符：duplicate field `name`"},
      {with("\"size\":\"1:1\"", "\"size\":\"1:1\",\"note\":\"a\",\"desc\":\"b\""), "json_shape",
       "字段形状与 schema 不符：duplicate field `note`"},
      {with("\"version\":1", "\"version\":1,\"slots\":\"x\""), "json_shape",
       "字段形状与 schema 不符：invalid type: string \"x\", expected a sequence"},
      {std::string(129, '[') + std::string(129, ']'), "json", ""},
      {"{", "json", ""},
  };
  for (const auto& c : cases) {
    auto r = design::parse_template_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 80);
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].code, c.code) << c.text.substr(0, 80);
    EXPECT_EQ(r.error()[0].field, "template");
    // An empty message in the table means that only code and field are compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error()[0].message, c.message);
    }
  }
  // Given alone, desc is read into note, and it is written back under the name note.
  auto desc = design::parse_template_json(with("\"size\":\"1:1\"", "\"size\":\"1:1\",\"desc\":\"x\""));
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(desc->shots[0].note, std::optional<std::string>("x"));
  // The text is compared because the writer follows the order of the record, id first and version
  // last; sorted keys would start with author.
  EXPECT_EQ(design::write_template_json(*desc).dump(),
            "{\"id\":\"my-tpl\",\"name\":\"我的\",\"category\":\"ec\",\"description\":\"\",\"shots\":[{\"prompt\":"
            "\"商品为{{product_name}}。\",\"size\":\"1:1\",\"note\":\"x\"}],\"vars\":[\"product_name\"],\"builtin\":"
            "false,\"author\":\"user\",\"version\":1}");

  std::vector<design::Template> list;
  // The input starts with a user template, yet the built-in ones must come first. Within each
  // group the names go by character code: 商 (U+5546) stands before 白 (U+767D), where an order by
  // pinyin would turn them round.
  for (auto [name, builtin] :
       {std::pair{"zz", false}, std::pair{"白底主图", true}, std::pair{"Abc", false}, std::pair{"商品细节", true}}) {
    design::Template t;
    t.name = name;
    t.builtin = builtin;
    list.push_back(t);
  }
  design::sort_template_list(list);
  std::vector<std::string> names;
  for (const auto& t : list) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"商品细节", "白底主图", "Abc", "zz"}));
}

TEST(Templates, BuiltinsValidateReadAndStoreInstallsWhatIsMissing) {
  const auto& builtins = design::builtin_templates();
  ASSERT_EQ(builtins.size(), 21u);
  for (const auto& b : builtins) {
    // The built-in texts go through the same strict read as any other template, so a mistake in
    // one of them shows here under its id.
    auto t = design::parse_template_json(b.text);
    ASSERT_TRUE(t.has_value()) << b.id << ": " << design::violations_debug(t.error());
    EXPECT_EQ(t->id, b.id);
    EXPECT_TRUE(t->builtin);
  }
  const auto& styles = design::builtin_styles();
  ASSERT_EQ(styles.size(), 57u);
  int degraded = 0;
  for (const auto& s : styles) {
    auto st = work::read_style_json(s.text);
    ASSERT_TRUE(st.has_value()) << s.id;
    EXPECT_EQ(st->id, s.id);
    // The flag is added as 0 or 1; exactly one of the 57 styles may be marked.
    degraded += st->degraded;
  }
  EXPECT_EQ(degraded, 1);

  fs::path root = design_root();
  auto& log = CapturedLog::instance();
  // The captured log is one shared object, so it is cleared before each run; otherwise a line from
  // the run before could satisfy the check.
  log.clear();
  design::sync_design_templates(root);
  EXPECT_TRUE(log.has("design templates: 启动同步完成，模板（写入 21 条 / 跳过 0 条）；风格（写入 57 条 / 跳过 0 条）"))
      << log.all();
  auto db = work::open_work_db(root);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_templates"), 21);
  log.clear();
  // Running again on a complete store writes nothing: all 21 templates and 57 styles are counted
  // as skipped.
  design::sync_design_templates(root);
  EXPECT_TRUE(log.has("模板（写入 0 条 / 跳过 21 条）；风格（写入 0 条 / 跳过 57 条）")) << log.all();

  fs::path dir = design::templates_dir(root);
  fs::remove(dir / "ec-hero.json");
  // The edited file is no valid template any more, but it exists, and the installation goes by
  // that: it is skipped and keeps its text.
  write_text(dir / "ec-white.json", "{\"edited\":true}");
  fs::remove(dir / "ec-detail.json");
  fs::path target = test_root() / "elsewhere.txt";
  write_text(target, "keep");
  // The link sits at the temporary name of a file that has to be written again, so the write must
  // deal with it.
  fs::create_symlink(target, dir / "ec-detail.json.tmp");
  auto again = design::install_builtin_templates(root);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Two files were removed, ec-hero and ec-detail, which leaves 21 - 2 = 19 skipped, the edited
  // one among them.
  EXPECT_EQ(again->written, 2u);
  EXPECT_EQ(again->skipped, 19u);
  EXPECT_EQ(read_text(dir / "ec-white.json"), "{\"edited\":true}");
  EXPECT_EQ(read_text(target), "keep");  // the planted link was replaced, not followed
  EXPECT_TRUE(fs::exists(dir / "ec-hero.json"));

  // Setting up a root through the work tree runs the same store steps.
  design::install_template_store_hook();
  fs::path other = test_root() / "other";
  fs::create_directories(other);
  // No sync is called for this root; the files can only come from the installer that the hook
  // registered.
  ASSERT_TRUE(work::ensure_work_tree(other).has_value());
  EXPECT_TRUE(fs::exists(design::templates_dir(other) / "poster-course-9x16.json"));
  EXPECT_TRUE(fs::exists(work::styles_dir(other) / "img-style-22.json"));
  // Takes the installer out again, so that work trees set up later in this process do not get the
  // built-in files.
  work::set_template_installer(nullptr);

  // A fifth write that fails leaves four written and says so.
  fs::path fresh = test_root() / "fresh";
  // A directory with something in it stands at the temporary name of ec-promo, so it can neither
  // be removed like a file nor opened for writing, and the installation stops there.
  fs::create_directories(design::templates_dir(fresh) / "ec-promo.json.tmp" / "x");
  log.clear();
  design::sync_design_templates(fresh);
  EXPECT_TRUE(log.has("design templates: 启动同步失败：写 ")) << log.all();
  std::size_t files = 0;
  // Only names ending in .json count; the blocking directory ends in .tmp and is left out of the
  // sum.
  for (const auto& e : fs::directory_iterator(design::templates_dir(fresh))) files += e.path().extension() == ".json";
  EXPECT_EQ(files, 4u);
}

// Every name and text the styles are documented with, as the style files must carry them.
TEST(Templates, BuiltinStylesCarryTheirDocumentedTexts) {
  struct Case {
    std::string id;
    std::string field;
    std::string want;
  };
  // The source text shared by the styles whose id starts with style-. Their rows are added in the
  // loop below instead of being spelled out; ids starting with img-style- do not match that prefix
  // and get none.
  constexpr const char* kVideoSource = "06-风格参考/35种艺术风格参考.md";
  std::vector<Case> cases = {
      {"style-01", "name", "洞穴岩画（约4万年前）"},
      {"style-01", "num", "01"},
      {"style-01", "scope", "video"},
      {"style-01", "prompt_fragment",
       "风格：洞穴岩画（约4万年前）。构图：粗糙岩壁上，赭石与炭黑的粗犷剪影；动物成群，人形极简。色彩：赭石红、炭黑、"
       "暖白（白垩），颜色像「吃进」岩石里，斑驳脏旧。母题：野牛/马的奔跑用「两套姿态交替」表示（岩画多腿画法的动画化）"
       "；火光摇曳；余烬飘升"},
      {"style-02", "name", "古埃及墓室壁画（约公元前1350）"},
      {"style-03", "name", "古希腊阿提卡黑绘陶器（约公元前530）"},
      {"style-04", "name", "庞贝马赛克（公元79）"},
      {"style-05", "name", "哥特泥金手抄本（约1290）"},
      {"style-12", "name", "包豪斯（1923 海报）"},
      {"style-14", "name", "8-bit 像素（1985）"},
      {"style-15", "name", "早期光线追踪 CGI（1993）"},
      {"style-16", "name", "当代扁平矢量插画（2026）"},
      {"style-20", "name", "敦煌壁画（莫高窟·盛唐）"},
      {"style-26", "name", "蒸汽波／赛博霓虹（2011）"},
      {"style-27", "name", "美式漫画银河时代（1966）"},
      {"style-33", "name", "1930 橡皮管卡通"},
      {"style-34", "name", "中国皮影戏"},
      {"img-style-01", "name", "纯白电商白底"},
      {"img-style-01", "num", "01"},
      {"img-style-01", "scope", "image"},
      {"img-style-01", "prompt_fragment",
       "风格：纯白电商白底。构图：主体居中，占画面 70%~80%，四周留等宽白边，轮廓完整不裁切。光线：顶部大面积柔光为主光，"
       "左右补光压掉硬阴影，地面只留极淡接触影。色彩：背景纯白（接近 #FFFFFF），本色准确，白平衡中性，不叠任何滤镜。"
       "材质倾向：表面细节锐利，高光收敛不溢出，反射干净，拒绝塑料感与过度磨皮。"},
      {"img-style-02", "name", "45°结构角度"},
      {"img-style-03", "name", "微距细节"},
      {"img-style-04", "name", "生活方式场景"},
      {"img-style-05", "name", "品牌氛围收尾"},
      {"img-style-05", "prompt_fragment",
       "风格：品牌氛围收尾。构图：主体偏一侧，另一侧留出约 40% 空场，光或线把视线收束到主体。光线：高处单一主光斜下，"
       "环境压暗，主体边缘出现一道细亮轮廓光。色彩：深底＋一个强调色，其余压成同族深色，整体克制高级。材质倾向：高光细腻、"
       "暗部有细节，反射有方向性，不出现塑料平光。"},
      {"img-style-06", "name", "高端商业棚拍"},
      {"img-style-07", "name", "极简高级灰"},
      {"img-style-08", "name", "未来光场"},
      {"img-style-09", "name", "硬光高对比"},
      {"img-style-10", "name", "先锋杂志胶片"},
      {"img-style-11", "name", "巴黎街头轻奢"},
      {"img-style-12", "name", "海边庄园"},
      {"img-style-13", "name", "水泥通道硬闪"},
      {"img-style-14", "name", "随手抓拍"},
      {"img-style-15", "name", "CCD复古数码"},
      {"img-style-16", "name", "胶片暖调"},
      {"img-style-17", "name", "系列套图统一"},
      {"img-style-18", "name", "海报大留白"},
      {"img-style-19", "name", "海报上下分栏"},
      {"img-style-20", "name", "多巴胺波普"},
      {"img-style-21", "name", "水墨留白"},
      {"img-style-22", "name", "扁平矢量"},
  };
  std::map<std::string, core::Json> texts;
  for (const auto& b : design::builtin_styles()) {
    // A text that does not parse becomes a null value, so its rows fail below with the id and
    // field named, and the loop goes on.
    texts[b.id] = core::parse_json(b.text).value_or(core::Json());
    if (b.id.starts_with("style-")) cases.push_back({b.id, "source", kVideoSource});
  }
  // The map is keyed by id, so a repeated id would leave fewer than 57 entries. The check comes
  // before the lookups, because operator[] adds an empty entry for an id it does not know.
  ASSERT_EQ(texts.size(), 57u);
  for (const auto& c : cases) {
    const core::Json& style = texts[c.id];
    // A field that is absent shows up as the mark <absent>, which no row expects, so it cannot be
    // taken for an empty text.
    EXPECT_EQ(core::get_string(style, c.field).value_or("<absent>"), c.want) << c.id << " " << c.field;
  }
}

// The files the installation writes: the record's twelve keys in its declared order,
// two-space indented, one newline after the object.
TEST(Templates, BuiltinStyleFilesListTheirKeysInRecordOrder) {
  // The comparison below is exact: a key left out because its value is empty fails just like a key
  // that is added or moved.
  const std::vector<std::string> declared = {
      "id",    "name",    "num",         "source",   "prompt_fragment", "subject_agnostic",
      "scope", "preview", "preview_url", "degraded", "variant_note",    "version"};
  fs::path root = design_root();
  auto installed = design::install_builtin_styles(root);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  // All 57 must be written here, not skipped, so that the files read below are those of this
  // installation.
  ASSERT_EQ(installed->written, 57u);
  for (const auto& b : design::builtin_styles()) {
    std::string text = read_text(work::styles_dir(root) / (b.id + ".json"));
    // The ordered reader keeps the keys as they stand in the file; the plain Json type sorts them
    // and would hide a wrong order.
    auto parsed = core::parse_ordered_json(text);
    ASSERT_TRUE(parsed.has_value()) << b.id;
    std::vector<std::string> keys;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, declared) << b.id;
    // Printing the parsed value again and comparing the bytes checks the indentation and the
    // single newline at the end.
    EXPECT_EQ(text, core::to_pretty(*parsed) + "\n") << b.id;
  }
}

// The seeds' example pictures live on the one deployment base the page's image policy
// admits. The lists are made once per process, from the base of that moment, so the check
// runs in a process of its own that sets the base first.
TEST(Templates, BuiltinExamplePicturesFollowThePreviewBase) {
  // In this style the child starts the test program anew and runs up to the statement. A plain
  // fork would inherit lists that earlier tests in the process may already have built with another
  // base.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child only. It sets the base before the first use of the lists, and the base ends
  // in two slashes, which the expected addresses do not repeat.
  auto check = [] {
    ::setenv("OSTRELAI_PREVIEW_BASE", "http://127.0.0.1:4567//", 1);
    auto url_of = [](const std::vector<design::BuiltinText>& list, const std::string& id) -> std::string {
      for (const auto& b : list) {
        if (b.id != id) continue;
        auto json = core::parse_json(b.text);
        return json && json->contains("preview_url") ? (*json)["preview_url"].get<std::string>() : "<none>";
      }
      return "<missing>";
    };
    std::string wrong;
    // Templates, video styles and image styles each have their own path below the base, so one of
    // each is checked.
    for (const auto& [got, want] : {std::pair{url_of(design::builtin_templates(), "ec-hero"),
                                              std::string("http://127.0.0.1:4567/templates/previews/ec-hero.jpg")},
                                    std::pair{url_of(design::builtin_styles(), "style-01"),
                                              std::string("http://127.0.0.1:4567/styles/style-01.jpg")},
                                    std::pair{url_of(design::builtin_styles(), "img-style-01"),
                                              std::string("http://127.0.0.1:4567/styles/image/img-style-01.jpg")}}) {
      if (got != want) wrong += got + " is not " + want + "\n";
    }
    std::fputs(wrong.c_str(), stderr);
    // Ends the child at once with the verdict as its exit code, without running exit handlers or
    // destructors. The mismatches are printed before, since the parent sees only the code and that
    // output.
    std::_Exit(wrong.empty() ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(Templates, CompileVariablesSizesAndStyle) {
  design::Template t = *design::parse_template_json(valid_ec().dump());
  t.vars = {"product_name", "brand", "selling_point_1", "selling_point_2", "selling_point_3"};
  t.shots = {{"商品为{{ product_name }}。品牌{{brand}}！卖点{{selling_points}}。", "2048x2048", std::nullopt}};
  // The product name loses its blanks. brand has no value, so its whole sentence goes, mark
  // included. The selling points 1 and 3 are joined by 、 and the missing 2 leaves no gap. styleId
  // is accepted without being declared, and the style text is trimmed and put on a line of its
  // own.
  auto ok = design::compile_template(
      t, {{"product_name", " 杯子 "}, {"selling_point_1", "轻"}, {"selling_point_3", "稳"}, {"styleId", "whatever"}},
      std::string("  风格：极简。 "));
  ASSERT_TRUE(ok.has_value()) << design::violations_debug(ok.error());
  EXPECT_EQ((*ok)[0].prompt, "商品为杯子。卖点轻、稳。\n风格：极简。");
  // The pixel form 2048x2048 comes out as the ratio 1:1.
  EXPECT_EQ((*ok)[0].size, "1:1");
  // title, framing and price are not in t.vars but are judged by their values, so the allowed
  // names go beyond what the template declares; only Brand, with its capital, is unknown. The
  // newline at the end of brand is reported, not trimmed away. The title has 41 characters, one
  // over the limit.
  auto bad = design::compile_template(t,
                                      {{"title", std::string(41, 'a')},
                                       {"brand", "x\n"},
                                       {"Brand", "b"},
                                       {"framing", "半身像"},
                                       {"person_ratio", "96"},
                                       {"price", "HTTP://a"}},
                                      std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // The reports follow the sorted names, in which a capital B comes before all the small letters.
  EXPECT_EQ(codes(bad.error()),
            (std::vector<std::string>{"var_unknown@vars.Brand", "var_newline@vars.brand",
                                      "var_value_invalid@vars.framing", "var_value_invalid@vars.person_ratio",
                                      "var_forbidden@vars.price", "var_too_long@vars.title"}));
  // Entry 4 is price. Its value has HTTP in capitals, and the message quotes the forbidden text in
  // small letters.
  EXPECT_EQ(bad.error()[4].message, "变量值不许包含「http://」");
  t.shots = {{"品牌{{brand}}。", "1:1", std::nullopt}};
  // The only sentence needs brand, which is not given. Dropping it leaves nothing, and that is an
  // error, not an empty prompt.
  auto empty = design::compile_template(t, {}, std::nullopt);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error()[0], (Violation{"prompt_empty", "shots[0].prompt", "所有句子都被空槽删光，编译结果为空"}));
  EXPECT_EQ(design::check_planned_image_count(24).has_value(), true);
  EXPECT_EQ(design::check_planned_image_count(25).error(), "单任务最多 24 张，这次选了 25 张；减几个模块再试");
}

TEST(Templates, PlanningScenesCopyModesAndLimits) {
  fs::path root = design_root();
  // Planning finds the templates by id in the store under the root, so they have to be installed
  // first.
  design::sync_design_templates(root);
  design::CreateJobInput in;
  in.template_ids = {"set-detail-page"};
  in.vars = {{"product_name", "杯子"}};
  in.scenes = {"影棚", "户外", "节日氛围"};
  auto job = design::plan_design_job(root, in);
  ASSERT_TRUE(job.has_value()) << job.error();
  // Without scenes this set plans 6 pictures, one of them a scene. Three scenes replace that one,
  // which gives 6 - 1 + 3 = 8.
  ASSERT_EQ(job->items.size(), 8u);
  EXPECT_EQ(job->kind, "ecommerce");
  // roles is keyed by the position of the item, written as text: the scenes take 1 to 3, and the
  // detail picture moves to 4.
  EXPECT_EQ(job->vars["roles"]["1"], "scene");
  EXPECT_EQ(job->vars["roles"]["2"], "scene");
  EXPECT_EQ(job->vars["roles"]["3"], "scene");
  EXPECT_EQ(job->vars["roles"]["4"], "detail");
  EXPECT_EQ(job->items[1].size, "4:3");

  in.scenes = {};
  // The blanks around both are ignored. The mode plans the hero shot twice, so the 6 pictures
  // become 7, with the overlay version at 0 and the painted one at 1.
  in.copy_modes = {{"hero", " both "}};
  auto both = design::plan_design_job(root, in);
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->items.size(), 7u);
  EXPECT_EQ(both->vars["copyModes"]["0"], "overlay");
  EXPECT_EQ(both->vars["copyModes"]["1"], "painted");
  in.copy_modes = {{"spec", "painted"}};
  EXPECT_EQ(design::plan_design_job(root, in).error(), "spec_painted_forbidden：参数表格没法画准，请用留白后叠字");
  // Blanks are forgiven, but capitals are not: Painted is refused as an unknown mode and quoted as
  // it was given.
  in.copy_modes = {{"hero", "Painted"}};
  EXPECT_EQ(design::plan_design_job(root, in).error(),
            "copy_mode_invalid: 镜头「hero」的文案方式「Painted」不认识（只能是 overlay / painted / both）");
  in.copy_modes = {};
  // Four sets of 6 pictures make 24, and ec-hero adds the one that is too many. The same four sets
  // without it, further down, just fit.
  in.template_ids = {"set-detail-page", "set-detail-page", "set-detail-page", "set-detail-page", "ec-hero"};
  EXPECT_EQ(design::plan_design_job(root, in).error(), "单任务最多 24 张，这次选了 25 张；减几个模块再试");
  in.template_ids = {"set-detail-page", "set-detail-page", "set-detail-page", "set-detail-page"};
  EXPECT_TRUE(design::plan_design_job(root, in).has_value());
  // The four sets alone were accepted a moment ago, so the refusal comes from the reserved key.
  in.extras = {{"refAbsPath", "/etc/passwd"}};
  EXPECT_EQ(design::plan_design_job(root, in).error(), "extras 里不能放保留键「refAbsPath」");

  // For the page all violations are joined into one text, each led by its field, and not just the
  // first is told.
  auto compiled = design::compile_for_page(root, "ec-hero", {{"title", std::string(41, 'a')}, {"Brand", "x"}});
  EXPECT_EQ(compiled.error(), "vars.Brand：变量「Brand」不在白名单内；vars.title：变量值有 41 字，上限 40");
  EXPECT_EQ(design::compile_for_page(root, "no-such", {}).error(), "模板「no-such」不存在（可能被删了）");
  // The style is chosen by the styleId among the variables, with blanks around it ignored, and its
  // text must start on a new line of the prompt.
  auto styled = design::compile_for_page(root, "ec-white", {{"product_name", "杯"}, {"styleId", " img-style-01 "}});
  ASSERT_TRUE(styled.has_value()) << styled.error();
  EXPECT_NE((*styled)["shots"][0]["prompt"].get<std::string>().find("\n风格：纯白电商白底。"), std::string::npos);
  EXPECT_EQ((*styled)["shots"][0].size(), 2u);

  // Two files that fail at different steps: broken is readable but no JSON, while the bytes of
  // bad-utf8 are no valid UTF-8 and are reported as io before any parsing.
  write_text(design::templates_dir(root) / "broken.json", "{");
  write_text(design::templates_dir(root) / "bad-utf8.json", std::string("\xff\xfe"));
  auto report = design::validation_report(root, std::nullopt);
  ASSERT_TRUE(report.has_value()) << report.error();
  std::map<std::string, std::string> firsts;
  // Only failing entries are collected, with the code of their first error. Comparing the whole
  // map thus also shows that every other template in the store passes.
  for (const auto& e : *report) {
    if (!e["ok"].get<bool>()) firsts[e["id"]] = e["errors"][0]["code"];
  }
  EXPECT_EQ(firsts, (std::map<std::string, std::string>{{"bad-utf8", "io"}, {"broken", "json"}}));
}

TEST(Templates, PosterChecksAndRecords) {
  core::Json poster = core::Json::parse(R"({"id":"my-poster","name":"海报","category":"poster","description":"",
    "vars":["title"],"builtin":false,"author":"user","version":1})");
  // A poster is asked for canvas, fields and layout. The missing shots are not reported, unlike
  // for the empty object in ValidatorTable.
  EXPECT_EQ(codes(design::validate_template(poster)),
            (std::vector<std::string>{"poster_canvas_missing@canvas", "poster_fields_empty@fields",
                                      "poster_layout_missing@layout"}));
  poster["canvas"] = {{"width", 1080.0}};
  poster["line"] = "Compose";
  // The key of the second field is trimmed before the comparison, so " title " repeats title,
  // while its type Text is refused for the capital. qr is reported because vars does not have it,
  // although the field carries builtin as the text "true".
  poster["fields"] = core::Json::array({{{"key", "title"}, {"type", "text"}, {"label", "标题"}},
                                        {{"key", " title "}, {"type", "Text"}, {"label", "x"}},
                                        {{"key", "qr"}, {"type", "qr"}, {"label", "码"}, {"builtin", "true"}}});
  // The field name in a block is taken as it stands: "title " with its blank is unknown, even
  // though the key of a field is trimmed.
  poster["layout"] = {{"blocks", core::Json::array({{{"type", "circle"}, {"field", "title "}, {"x", 1}, {"y", 2}}})}};
  auto v = design::validate_template(poster);
  EXPECT_EQ(codes(v),
            (std::vector<std::string>{
                "poster_canvas_invalid@canvas.width", "poster_canvas_missing@canvas.height", "poster_line_invalid@line",
                "poster_field_duplicate@fields[1].key", "poster_field_type_invalid@fields[1].type",
                "poster_field_var_missing@fields[2].key", "poster_block_type_invalid@layout.blocks[0].type",
                "poster_block_field_unknown@layout.blocks[0].field"}));
  EXPECT_EQ(v[2].message, "line 只能是 [\"compose\"]，实际是「Compose」");

  // The built-in poster reads by its record shapes and is written back with float block
  // numbers and every field's builtin.
  const auto& builtins = design::builtin_templates();
  auto it = std::find_if(builtins.begin(), builtins.end(), [](const auto& b) { return b.id == "poster-course-9x16"; });
  // The iterator is dereferenced next, so a missing poster has to end the test here.
  ASSERT_NE(it, builtins.end());
  auto t = design::parse_template_json(it->text);
  ASSERT_TRUE(t.has_value()) << design::violations_debug(t.error());
  std::string back = design::write_template_json(*t).dump();
  // The position and size of a block are written as floating numbers, 80.0 and not 80, while the
  // canvas below stays in whole numbers. A field always shows its builtin, here false.
  EXPECT_NE(
      back.find(
          "{\"type\":\"text\",\"field\":\"brand\",\"x\":80.0,\"y\":130.0,\"w\":600.0,\"font\":\"hyzy\",\"size\":36.0,"
          "\"lineHeight\":1.4,\"align\":\"left\",\"color\":\"#E8F7F5\",\"opacity\":0.78}"),
      std::string::npos)
      << back;
  EXPECT_NE(back.find("{\"key\":\"brand\",\"type\":\"text\",\"label\":\"品牌名\",\"maxChars\":16,\"builtin\":false}"),
            std::string::npos);
  EXPECT_NE(back.find("\"canvas\":{\"width\":1080,\"height\":1920}"), std::string::npos);
  std::string text = it->text;
  // Works on the built-in text as it is stored, with a blank after each colon, so these patterns
  // have one too, unlike those in StrictReadAndWriteBack.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s2 = text;
    s2.replace(s2.find(from), from.size(), to);
    return design::parse_template_json(s2);
  };
  // The strict read checks the nested records as well: a canvas width one past the 32-bit range, a
  // maxChars with a fraction and a record without kind are each refused with the message for their
  // shape.
  EXPECT_EQ(with("\"width\": 1080", "\"width\": 4294967296").error()[0].message,
            "字段形状与 schema 不符：invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(with("\"maxChars\": 16", "\"maxChars\": 8.5").error()[0].message,
            "字段形状与 schema 不符：invalid type: floating point `8.5`, expected u32");
  EXPECT_EQ(with("\"kind\": \"image\",", "").error()[0].message, "字段形状与 schema 不符：missing field `kind`");
}

TEST(Templates, StyleLookupTable) {
  fs::path root = design_root();
  fs::create_directories(work::styles_dir(root));
  // Only two style files are placed by hand, so the test decides which ids exist.
  write_text(work::styles_dir(root) / "style-01.json", design::builtin_styles()[0].text);
  write_text(work::styles_dir(root) / "style-99.json", design::builtin_styles()[1].text);  // holds style-02
  // A blank id means that no style was chosen: the call succeeds and holds no text.
  EXPECT_EQ(*design::load_style(root, "  "), std::nullopt);
  auto found = design::load_style(root, " style-01 ");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(found->value().starts_with("风格：洞穴岩画"));
  // The four refusals follow the steps of the lookup. The first two ids have the wrong form,
  // style-07 is well formed but has no file, and style-99 has a file whose own id is style-02.
  const std::pair<const char*, std::string> refused[] = {
      {"STYLE-01", "风格 id「STYLE-01」不合法（只认 style- / img-style- 开头的编号）"},
      {"style-01.json", "风格 id「style-01.json」不合法（只认 style- / img-style- 开头的编号）"},
      {"style-07", "风格「style-07」不存在（可能被删了），重新选一个"},
      {"style-99", "风格 " + (work::styles_dir(root) / "style-99.json").string() + " 的 id（style-02）与文件名不一致"},
  };
  for (const auto& [id, error] : refused) EXPECT_EQ(design::load_style(root, id).error(), error) << id;
}

}  // namespace
}  // namespace ostrel::test
