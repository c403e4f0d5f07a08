// Posters through their rows: the background (solid, generated once into the cache, a
// hit whatever the aspect, degraded on every provider failure), the PNG payload, the
// exports and the folder command, against provider-standin.
#include <sys/stat.h>

#include "shell/user_input.h"
#include "standin_fixture.h"
#include "support/desktop_recorder.h"

namespace ostrel::test {
namespace {

// Many expected values below come from this built-in template: its 1080x1920 canvas, its name 课程招生
// and its background prompt. An edit to the template can therefore change what these tests must
// expect.
constexpr const char* kPoster = "poster-course-9x16";

// A copy of the built-in poster template under another id with another background.
void add_poster_template(const fs::path& root, const std::string& id, const Json& background) {
  // The copy starts from the built-in's own text, so it keeps the canvas and every other field
  // that is not overwritten below. The id must exist among the built-ins, because an empty text
  // does not parse as JSON.
  std::string text;
  for (const auto& b : design::builtin_templates()) {
    if (b.id == kPoster) text = b.text;
  }
  Json t = Json::parse(text);
  t["id"] = id;
  t["builtin"] = false;
  t["author"] = "user";
  // A null argument removes the key altogether instead of storing a null, so the caller gets a
  // template with no background at all.
  if (background.is_null()) {
    t.erase("background");
  } else {
    t["background"] = background;
  }
  write_text(design::templates_dir(root) / (id + ".json"), t.dump(2));
}

// A provider failure still comes back as an ok reply marked degraded, so those tests use this
// helper too. Tests that expect an error reply must call page_call directly. EXPECT is used
// because ASSERT cannot return from a function that has a value.
Json background(const Json& args) {
  auto reply = page_call("work_poster_background", args);
  EXPECT_TRUE(reply.ok) << reply_text(reply);
  return reply.value;
}

// Parsing into OrderedJson keeps the keys in the order they were written. The plain Json type
// sorts them, so it could not show whether the reply's field order is right.
std::vector<std::string> keys_of(const std::string& ordered_text) {
  std::vector<std::string> out;
  core::OrderedJson parsed = core::OrderedJson::parse(ordered_text);
  for (const auto& [k, v] : parsed.items()) out.push_back(k);
  return out;
}

TEST(PosterBackground, SolidTemplatesAnswerCachedAndAskNoProvider) {
  ProviderStandin standin;
  fs::path root = library();
  // The three templates cover no background, a kind written "Image" with a capital, and an image
  // whose prompt is only blanks. The second answers with its own colour, so the match on "image"
  // is case sensitive, and the third counts as having no prompt.
  add_poster_template(root, "poster-plain", nullptr);
  add_poster_template(root, "poster-navy", {{"kind", "Image"}, {"color", "#102030"}, {"prompt", "x"}});
  add_poster_template(root, "poster-blank", {{"kind", "image"}, {"prompt", "   "}});
  auto plain = page_call("work_poster_background", {{"templateId", "poster-plain"}});
  ASSERT_TRUE(plain.ok) << reply_text(plain);
  // Comparing vectors checks both the set of keys and their order, so a field that is added,
  // dropped or moved fails here.
  EXPECT_EQ(keys_of(plain.ordered_text.value_or("{}")),
            (std::vector<std::string>{"kind", "color", "path", "bytes", "width", "height", "cacheKey", "cached",
                                      "generated", "degraded", "reason", "elapsedMs"}));
  EXPECT_EQ(plain.value["kind"], "solid");
  // This is the fallback colour for a template that names none. The degraded answers further down
  // use the same value.
  EXPECT_EQ(plain.value["color"], "#1E1F22");
  // A solid background has nothing to generate, so it reports cached as true although no file
  // exists and cacheKey is null.
  EXPECT_EQ(plain.value["cached"], true);
  EXPECT_EQ(plain.value["degraded"], false);
  EXPECT_EQ(plain.value["cacheKey"], nullptr);
  Json navy = background({{"templateId", "poster-navy"}});
  EXPECT_EQ(navy["color"], "#102030");
  EXPECT_EQ(navy["cached"], true);
  struct Case {
    std::string id, error;
  };
  // Faults in the template itself are error replies and not degraded colours: a missing prompt, an
  // unknown id and a template of another category each have their own text.
  for (const auto& c : {Case{"poster-blank", "背景是 image，但模板没给 prompt"},
                        Case{"poster-none", "模板「poster-none」不存在（可能被删了）"},
                        Case{"ec-hero", "模板「ec-hero」不是海报模板（category=ec）"}}) {
    EXPECT_EQ(reply_text(page_call("work_poster_background", {{"templateId", c.id}})), c.error);
  }
  // The whole request log must be empty, so neither the solid answers nor the refused templates
  // reached the provider.
  EXPECT_TRUE(standin.log().empty());
}

// The steps share one cache file and depend on their order: generate it, hit it, empty it, then
// put a link in its place. Each request count includes the calls made earlier in the test.
TEST(PosterBackground, GeneratedOnceAtTheCanvasAspectThenAHitForAnyAspect) {
  ProviderStandin standin;
  fs::path root = library();
  // No aspect is passed, so the ratio comes from the template's canvas: 1080x1920 reduces to 9:16,
  // and 1152x2048 is the same ratio (128 times 9 and 16).
  Json first = background({{"templateId", kPoster}});
  EXPECT_EQ(first["kind"], "image");
  EXPECT_EQ(first["generated"], true);
  EXPECT_EQ(first["cached"], false);
  auto posts = standin.requests_to("/v1/images/generations");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["size"], "1152x2048") << "the 1080x1920 canvas asks 9:16";
  EXPECT_EQ(posts[0]["body"]["n"], 1);
  std::string prompt;
  for (const auto& b : design::builtin_templates()) {
    if (b.id == kPoster) prompt = Json::parse(b.text)["background"]["prompt"];
  }
  // The key is the first 16 hex digits of the SHA-256 of the template id followed directly by the
  // prompt. The aspect is not part of it, which is why a later call with another aspect finds the
  // same file.
  std::string key = core::sha256_hex(std::string(kPoster) + prompt).substr(0, 16);
  EXPECT_EQ(first["cacheKey"], key);
  fs::path cache = root / "素材/海报/.bg-cache" / (key + ".jpg");
  EXPECT_EQ(first["path"], cache.string());
  EXPECT_EQ(first["bytes"], fs::file_size(cache));
  // The reported size is that of the generated picture, not of the 1080x1920 canvas.
  EXPECT_EQ(first["width"], 1152);
  EXPECT_EQ(first["height"], 2048);
  // The pending generation folder went; the cache folder holds only the picture.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{key + ".jpg"});
  // Both outcomes are accepted, a removed folder or an empty one; what matters is that no
  // half-finished picture stays there.
  EXPECT_TRUE(!fs::exists(root / "素材/物品/.pending") || fs::is_empty(root / "素材/物品/.pending"));

  // The caller asks for 1:1 and still gets the 9:16 picture, because a hit looks at the key alone.
  // The request count staying at 1 proves that nothing was generated.
  Json again = background({{"templateId", kPoster}, {"aspect", "1:1"}});
  EXPECT_EQ(again["cached"], true);
  EXPECT_EQ(again["generated"], false);
  EXPECT_EQ(again["path"], cache.string());
  EXPECT_EQ(standin.requests_to("/v1/images/generations").size(), 1u);

  // An empty cache file is no hit: generated again (at the aspect asked) and replaced.
  fs::resize_file(cache, 0);
  // The blanks around the aspect are trimmed before it is used. 4:3 becomes 2048x1536, which is
  // 512 times 4 and 3.
  Json regenerated = background({{"templateId", kPoster}, {"aspect", " 4:3 "}});
  EXPECT_EQ(regenerated["generated"], true);
  EXPECT_GT(fs::file_size(cache), 0u);
  posts = standin.requests_to("/v1/images/generations");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"]["size"], "2048x1536");

  // A link planted at the cache name is replaced, never written through.
  fs::path elsewhere = test_root() / "elsewhere.jpg";
  // The link's target is an empty file. Seen through the link the cache entry has size 0, so it is
  // no hit, and the target must still have 0 bytes once the new picture is in place.
  write_text(elsewhere, "");
  fs::remove(cache);
  fs::create_symlink(elsewhere, cache);
  Json relinked = background({{"templateId", kPoster}});
  EXPECT_EQ(relinked["generated"], true);
  // The cache name must now be a regular file. Had the picture been written through the link, the
  // link would remain and the file elsewhere would have grown.
  EXPECT_FALSE(fs::is_symlink(cache));
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
}

TEST(PosterBackground, AHeroPictureIsTheReferenceAndPartOfTheKey) {
  ProviderStandin standin;
  fs::path root = library();
  std::string hero_bytes = tiny_png(50, 50, std::string(123, 'h'));
  std::string hero = add_asset(root, "prop", "素材/物品/hero.png", hero_bytes);
  // The blanks around the asset id are trimmed. Without that the id would be unknown, and the
  // picture would be generated with no reference.
  Json with_hero = background({{"templateId", kPoster}, {"heroAssetId", " " + hero + " "}});
  EXPECT_EQ(with_hero["generated"], true);
  // With a hero the request goes to the edits endpoint, which carries the reference image; without
  // one it goes to generations.
  auto edits = standin.requests_to("/v1/images/edits");
  ASSERT_EQ(edits.size(), 1u);
  ASSERT_EQ(edits[0]["body"]["images"].size(), 1u);
  // The expected value is built from the media type and the byte count alone, so this check covers
  // those two and not the picture's content.
  EXPECT_EQ(edits[0]["body"]["images"][0]["image_url"], data_url_length("image/png", hero_bytes.size()));
  std::string prompt;
  for (const auto& b : design::builtin_templates()) {
    if (b.id == kPoster) prompt = Json::parse(b.text)["background"]["prompt"];
  }
  // The hero adds the hex text of its own SHA-256 to the hashed string, after the id and the
  // prompt. The key follows the picture's content and not its asset id, so changed bytes under the
  // same id give another key.
  EXPECT_EQ(with_hero["cacheKey"],
            core::sha256_hex(std::string(kPoster) + prompt + core::sha256_hex(hero_bytes)).substr(0, 16));
  // An unknown hero and no hero share one key and send no reference.
  Json unknown = background({{"templateId", kPoster}, {"heroAssetId", "as-none"}});
  // The call with the unknown hero just before this one generated the picture, so this call finds
  // it cached under the shared key.
  Json none = background({{"templateId", kPoster}});
  EXPECT_EQ(unknown["cacheKey"], none["cacheKey"]);
  EXPECT_EQ(none["cached"], true);
  // The hero call went to edits, the unknown hero made one generation and the last call was a hit,
  // which leaves exactly one request here.
  EXPECT_EQ(standin.requests_to("/v1/images/generations").size(), 1u);
}

TEST(PosterBackground, AKeyRefusalAnswersADegradedColourWithTheReason) {
  ProviderStandin standin;
  fs::path root = library("bad-key-0000");
  Json bad = background({{"templateId", kPoster}});
  EXPECT_EQ(bad["kind"], "solid");
  EXPECT_EQ(bad["degraded"], true);
  // This is what tells a degraded colour from a template's own solid one: the colour can be the
  // same, but a real solid background reports cached as true.
  EXPECT_EQ(bad["cached"], false);
  EXPECT_EQ(bad["color"], "#1E1F22");
  EXPECT_TRUE(bad["reason"].is_string() && !bad["reason"].get<std::string>().empty()) << bad.dump();
  // A failed generation must not create the cache folder, let alone leave a file that a later call
  // would take for a hit.
  EXPECT_FALSE(fs::exists(root / "素材/海报/.bg-cache"));
}

TEST(PosterBackground, AnOversizedPictureOrARefusedAspectAnswersDegraded) {
  ProviderStandin standin;
  fs::path root = library();
  // The queued answer is a noise picture, which compresses badly and so passes the 2 MB limit.
  standin.queue("/v1/images/generations", {{"elements", {"noise"}}});
  Json big = background({{"templateId", kPoster}, {"aspect", "1:1"}});
  EXPECT_EQ(big["degraded"], true);
  std::string reason = big["reason"];
  // The size in the middle of the message depends on the picture, so only its fixed start and end
  // are compared.
  EXPECT_TRUE(reason.starts_with("背景图 ") && reason.ends_with(" MB，超过 2 MB 上限")) << reason;
  EXPECT_TRUE(!fs::exists(root / "素材/海报/.bg-cache") || fs::is_empty(root / "素材/海报/.bg-cache"));
  // An aspect outside the five listed is also answered as an ok, degraded reply. The page gets a
  // usable colour and can show the reason.
  Json refused = background({{"templateId", kPoster}, {"aspect", "21:9"}});
  EXPECT_EQ(refused["degraded"], true);
  EXPECT_EQ(refused["reason"], "不支持的比例「21:9」；只能是 1:1 / 3:4 / 4:3 / 16:9 / 9:16");
}

// The check after the table swaps the last four symbols for "QR==". The R, byte 82, is the second
// of those four, so its offset is the length minus 4 plus 1, that is the length minus 3.
TEST(PosterPayload, DecodeTable) {
  std::string png = tiny_png(1080, 1920, "0123456789");
  std::string b64 = core::base64_encode(png);
  // The case needs text that ends in '='. Base64 pads only when the byte count is not a multiple
  // of 3, so the extra byte is there to give a length that needs padding, which the loop then
  // strips.
  std::string unpadded = core::base64_encode(png + "x");
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // The bytes are valid base64 but start with the JPEG marker, so decoding succeeds and the
  // refusal must come from the PNG check.
  std::string jpeg = core::base64_encode(std::string("\xFF\xD8\xFF\xE0") + std::string(40, 'j'));
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> error;
  };
  // Text up to the last comma is dropped and blanks at the ends are ignored. Byte 42 is the '*'
  // placed at index 8. The 23-byte case stops one short of the 24 needed to hold signature, IHDR
  // length and type, width and height. The last case is one character over the limit.
  const Case cases[] = {
      {"plain", b64, std::nullopt},
      {"a data prefix and blanks", "  data:image/png;base64," + b64 + "\n", std::nullopt},
      {"after the last comma", "a,b, " + b64, std::nullopt},
      {"no padding", unpadded, "PNG base64 解析失败：Invalid padding"},
      {"a stray symbol", b64.substr(0, 8) + "*" + b64.substr(9), "PNG base64 解析失败：Invalid byte 42, offset 8."},
      {"a JPEG", jpeg, "不是有效的 PNG"},
      {"23 bytes", core::base64_encode(png.substr(0, 23)), "不是有效的 PNG"},
      {"over 64 MiB", std::string(design::kMaxPngBase64Chars + 1, 'A'), "PNG base64 解析失败：超过 64 MB"},
  };
  for (const auto& c : cases) {
    auto decoded = design::decode_png_base64(c.text);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << c.what;
      EXPECT_EQ(decoded.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error();
      EXPECT_EQ(*decoded, png) << c.what;
    }
  }
  // Stray bits in the last symbol: "QQ==" is "A", "QR==" says the same with a bit too many.
  EXPECT_EQ(design::decode_png_base64(b64.substr(0, b64.size() - 4) + "QR==").error(),
            fmt::format("PNG base64 解析失败：Invalid last symbol 82, offset {}.", b64.size() - 3));
}

// A committed poster's set row, written as the commit leaves it.
void add_poster_set(const fs::path& root, const std::string& job_id, const std::string& folder_rel) {
  exec(root, "INSERT INTO design_sets (id, job_id, folder_rel, set_json_rel, created_at) VALUES ('ds-" + job_id +
                 "', '" + job_id + "', '" + folder_rel + "', '素材/海报/" + folder_rel + "/.set.json', 't')");
}

TEST(PosterExport, VersionsScalesAndOneFileLeftPerExport) {
  fs::path root = library();
  fs::path folder = root / "素材/海报/课程招生-20261219-1030";
  fs::create_directories(folder);
  add_poster_set(root, "dj-00000001", "课程招生-20261219-1030");
  // Both pictures have the size of a 2x export of the 1080x1920 canvas and differ in colour, so
  // the bytes on disk tell which export wrote the file.
  std::string first = ffmpeg_png(2160, 3840, "336699");
  std::string second = ffmpeg_png(2160, 3840, "993366");
  auto exported =
      page_call("work_poster_export",
                {{"jobId", "dj-00000001"}, {"version", 1}, {"scale", 2}, {"pngBase64", core::base64_encode(first)}});
  ASSERT_TRUE(exported.ok) << reply_text(exported);
  EXPECT_EQ(exported.ordered_text.value_or(""),
            core::OrderedJson({{"fileName", "v1@2x.png"},
                               {"absPath", (folder / "v1@2x.png").string()},
                               {"relPath", "素材/海报/课程招生-20261219-1030/v1@2x.png"},
                               {"bytes", first.size()},
                               {"width", 2160},
                               {"height", 3840},
                               {"scale", 2},
                               {"version", 1}})
                .dump());
  // A stale temporary, and a link planted at its name, neither followed nor left behind.
  fs::path outside = test_root() / "outside.png";
  write_text(outside, "keep");
  // The link sits at the temporary name the export uses, which is the final name with a leading
  // dot and .tmp at the end. Opening that name for writing would follow the link and overwrite
  // outside.png.
  fs::create_symlink(outside, folder / ".v1@2x.png.tmp");
  auto again = page_call("work_poster_export", {{"jobId", "dj-00000001"},
                                                {"version", 1},
                                                {"scale", 2},
                                                {"pngBase64", "data:image/png;base64," + core::base64_encode(second)}});
  ASSERT_TRUE(again.ok) << reply_text(again);
  // Version 1 at scale 2 always has the same name, so the second export replaces the first. Its
  // data URL prefix must not end up in the file.
  EXPECT_EQ(read_text(folder / "v1@2x.png"), second);
  EXPECT_EQ(read_text(outside), "keep");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // One file left in the folder shows that the temporary name is gone and that the repeated export
  // added no second copy.
  EXPECT_EQ(names, std::vector<std::string>{"v1@2x.png"});

  struct Case {
    Json args;
    std::string error;
  };
  std::string b64 = core::base64_encode(first);
  // The first case breaks two rules at once, version 0 and scale 3, and must answer about the
  // version, so this also fixes the order of those checks. The other cases break one rule each.
  const Case cases[] = {
      {{{"jobId", "dj-00000001"}, {"version", 0}, {"scale", 3}, {"pngBase64", b64}}, "版本号从 1 开始"},
      {{{"jobId", "dj-00000001"}, {"version", 1}, {"scale", 3}, {"pngBase64", b64}},
       "导出倍率只支持 1x / 2x（收到 3）"},
      {{{"jobId", "dj-00000001"}, {"version", 1}, {"scale", 1}, {"pngBase64", "abc"}},
       "PNG base64 解析失败：Invalid padding"},
      {{{"jobId", "dj-none"}, {"version", 1}, {"scale", 1}, {"pngBase64", b64}},
       "这一版海报还没落库（没有文件夹记录）"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(page_call("work_poster_export", c.args)), c.error) << c.args.dump();
}

TEST(PosterExport, StoredFoldersOutsideThePosterFolderAreRefused) {
  fs::path root = library();
  fs::create_directories(root / "素材/海报");
  fs::create_directories(root / "素材/x");
  // The link needs an existing target. Then the path does lead to a folder, and the refusal must
  // come from its being a link that leads outside.
  fs::create_directories(test_root() / "away");
  fs::create_symlink(test_root() / "away", root / "素材/海报/linked");
  // The first four rows hold folder values that must be refused as they stand: one that climbs
  // out, an absolute one, the cache's own folder and a link. The fifth is well formed but has no
  // folder on disk, and so gets a different message.
  add_poster_set(root, "dj-up", "../x");
  add_poster_set(root, "dj-abs", "/tmp");
  add_poster_set(root, "dj-dot", ".bg-cache");
  add_poster_set(root, "dj-link", "linked");
  add_poster_set(root, "dj-gone", "课程招生-gone");
  std::string b64 = core::base64_encode(tiny_png(10, 10, "0123456789"));
  std::vector<std::string> opened;
  work::Opener fake = [&](const fs::path& p) -> std::expected<void, std::string> {
    opened.push_back(p.string());
    return {};
  };
  struct Case {
    std::string job, error;
  };
  const Case cases[] = {
      {"dj-up", "套图记录的路径不合法：../x"},
      {"dj-abs", "套图记录的路径不合法：/tmp"},
      {"dj-dot", "套图记录的路径不合法：.bg-cache"},
      {"dj-link", "套图记录的路径不合法：linked"},
      {"dj-gone", "海报文件夹不在了：" + (root / "素材/海报/课程招生-gone").string()},
  };
  // Export and open must refuse the same stored folder with the same text, so each row is tried
  // through both.
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(page_call("work_poster_export",
                                   {{"jobId", c.job}, {"version", 1}, {"scale", 1}, {"pngBase64", b64}})),
              c.error);
    auto dir = design::open_poster_dir(root, c.job, fake);
    ASSERT_FALSE(dir.has_value()) << c.job;
    EXPECT_EQ(dir.error(), c.error);
  }
  // The refusals must also have no effect: nothing was opened, nothing was written through the
  // link and no export landed in the folder reached by "../x".
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(fs::is_empty(test_root() / "away"));
  EXPECT_FALSE(fs::exists(root / "素材/x/v1@1x.png"));
}

TEST(PosterOpenDir, TheOpenerGetsThePosterFolder) {
  fs::path root = library();
  fs::path folder = root / "素材/海报/课程招生-20261219-1030";
  fs::create_directories(folder);
  add_poster_set(root, "dj-00000002", "课程招生-20261219-1030");
  std::vector<fs::path> opened;
  auto dir = design::open_poster_dir(root, "dj-00000002", [&](const fs::path& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  });
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, folder.string());
  // The opener is called once, with the absolute folder, and the same path is returned to the
  // caller as text.
  EXPECT_EQ(opened, std::vector<fs::path>{folder});
  // When the opener fails, its own text is kept and put behind a fixed prefix, so the user sees
  // the cause.
  auto refused = design::open_poster_dir(root, "dj-00000002", [](const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no file manager"));
  });
  EXPECT_EQ(refused.error(), "打不开文件夹：no file manager");
  EXPECT_EQ(reply_text(page_call("work_poster_open_dir", {{"jobId", "dj-none"}})),
            "这一版海报还没落库（没有文件夹记录）");
}

// The poster folder goes to the desktop as the output folders do: a call the page makes by
// itself is refused and opens nothing, however often; one press opens it once.
TEST(PosterOpenDir, TheFolderOpensOnlyOnTheUsersPressAndOncePerPress) {
  // The gate is one shared object, so it is reset at both ends of the test. A press left over from
  // elsewhere would let the first calls through, and one left here would do the same to later
  // tests.
  auto& gate = shell::user_input();
  gate.reset();
  Recorder recorder;
  fs::path root = library();
  fs::create_directories(root / "素材/海报/课程招生-20261219-1030");
  add_poster_set(root, "dj-00000002", "课程招生-20261219-1030");
  const std::string refusal = "打不开文件夹：" + std::string(shell::kOpenFileWithoutInput);
  const Json args = {{"jobId", "dj-00000002"}};
  // Several calls in a row show that a refusal does not use up or build up anything that lets a
  // later call pass.
  for (int call = 0; call < 3; ++call) EXPECT_EQ(reply_text(page_call("work_poster_open_dir", args)), refusal) << call;
  const auto now = shell::UserInputGate::Clock::now();
  // One press is reported twice for the same window with the same time, first as native input and
  // then as the page's input.
  gate.note_native_input("main", now);
  gate.note_input("main", now);
  auto asked = page_call("work_poster_open_dir", args);
  ASSERT_TRUE(asked.ok) << reply_text(asked);
  // The call before this one used up the press, so the same request is refused again at once.
  EXPECT_EQ(reply_text(page_call("work_poster_open_dir", args)), refusal);
  // The opening reaches the recorder some time after the reply, so the test waits for a line, for
  // 20 seconds at most, before it compares.
  EXPECT_TRUE(eventually([&] { return !recorder.lines().empty(); }, std::chrono::seconds(20)));
  // Exactly one line is expected, so the refused calls before and after the press opened nothing.
  // The path is resolved with canonical first, because the reply may name it through a link.
  EXPECT_EQ(recorder.lines(), fs::canonical(reply_text(asked)).string() + "\n");
  gate.reset();
}

// the commit

Json commit_args(const std::string& png, Json extra = Json::object()) {
  Json args = {{"templateId", kPoster},
               {"vars", {{"title", "暑期编程营"}, {"price", "¥1999"}}},
               {"pngBase64", core::base64_encode(png)}};
  // Extra arguments replace a default of the same name as a whole. Passing vars, for example,
  // drops the title and price above instead of merging with them.
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// Returns the first column of the first row as text. A missing row and a NULL get their own marker
// texts, so a failed comparison shows which of the two it was.
std::string text_of(const fs::path& root, const std::string& query) {
  auto db = work::open_work_db(root);
  auto stmt = db->prepare(query);
  EXPECT_TRUE(stmt.has_value()) << query;
  auto row = stmt->step();
  if (!row || !*row) return "<none>";
  return stmt->column_is_null(0) ? "<null>" : stmt->column_text(0);
}

TEST(PosterCommit, FilesTheVersionItsAssetSetFileAndRow) {
  fs::path root = library();
  std::string png = ffmpeg_png(1080, 1920, "124466");
  auto reply = page_call("work_poster_commit", commit_args(png, {{"cacheKey", "0123456789abcdef"},
                                                                 {"backgroundKind", "image"},
                                                                 {"renderMs", 42},
                                                                 {"reason", nullptr},
                                                                 {"degraded", nullptr}}));
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  EXPECT_EQ(keys_of(reply.ordered_text.value_or("{}")),
            (std::vector<std::string>{"commit", "kind", "cacheKey", "degraded", "reason"}));
  EXPECT_EQ(reply.value["kind"], "poster");
  EXPECT_EQ(reply.value["cacheKey"], "0123456789abcdef");
  // The page passed degraded as null, which is taken as false. The null reason is accepted in the
  // same way.
  EXPECT_EQ(reply.value["degraded"], false);
  const Json& commit = reply.value["commit"];
  std::string folder_rel = commit["folderRel"];
  // The 13 characters after the dash are a date and a time in the form 20261219-1030: 8 digits, a
  // dash and 4 digits. The value depends on the clock, so just its length is checked.
  EXPECT_TRUE(folder_rel.starts_with("课程招生-") && folder_rel.size() == std::string("课程招生-").size() + 13)
      << folder_rel;
  fs::path folder = root / "素材/海报" / folder_rel;
  EXPECT_EQ(commit["folderAbs"], folder.string());
  EXPECT_EQ(commit["setJsonRel"], "素材/海报/" + folder_rel + "/.set.json");
  EXPECT_EQ(commit["imported"], 1);
  EXPECT_EQ(commit["skipped"], 0);
  ASSERT_EQ(commit["items"].size(), 1u);
  const Json& item = commit["items"][0];
  EXPECT_EQ(item["status"], "imported");
  EXPECT_EQ(item["fileName"], "海报-v1.png");
  EXPECT_EQ(item["templateName"], "课程招生");
  EXPECT_EQ(item["sha256"], core::sha256_hex(png));
  EXPECT_EQ(item["width"], 1080);
  EXPECT_EQ(item["height"], 1920);
  EXPECT_EQ(item["bytes"], png.size());
  EXPECT_EQ(read_text(folder / "海报-v1.png"), png);
  std::string job_id = commit["jobId"];

  // The job: done from the start, its variables sorted with the page's values in them.
  EXPECT_EQ(text_of(root, "SELECT status || total || ok_count || fail_count || kind || category FROM design_jobs"),
            "done110posterposter");
  // The variables hold the page's title and price next to the built-in entries. The canvas comes
  // from the template, and cacheKey and reason are stored under names that start with background.
  Json vars = Json::parse(text_of(root, "SELECT vars_json FROM design_jobs"));
  EXPECT_EQ(vars, (Json{{"backgroundCacheKey", "0123456789abcdef"},
                        {"backgroundKind", "image"},
                        {"backgroundReason", nullptr},
                        {"canvas", {{"width", 1080}, {"height", 1920}}},
                        {"degraded", false},
                        {"exportScale", 2},
                        {"kind", "poster"},
                        {"line", "compose"},
                        {"posterName", "课程招生"},
                        {"price", "¥1999"},
                        {"renderMs", 42},
                        {"templateId", kPoster},
                        {"templateName", "课程招生"},
                        {"title", "暑期编程营"}}));
  // The item records one attempt, and its ms is the renderMs value the page passed in.
  EXPECT_EQ(text_of(root, "SELECT size || '/' || status || attempts || '/' || ms FROM design_job_items"),
            "1080x1920/ok1/42");
  // The pending path stays in the row after the commit, because a repeated commit of the same job
  // reads its picture from there.
  EXPECT_EQ(text_of(root, "SELECT pending_path FROM design_job_items"),
            (root / "素材/海报/.pending" / job_id / "poster.png").string());

  // The asset and the set row.
  EXPECT_EQ(
      text_of(root,
              "SELECT category || '|' || folder || '|' || name || '|' || rel_path || '|' || width || 'x' || height "
              "|| '|' || source FROM assets"),
      "poster|" + folder_rel + "|海报-v1.png|素材/海报/" + folder_rel + "/海报-v1.png|1080x1920|generated");
  // The asset keeps a smaller set than the job: no canvas, no background kind or reason and none
  // of the page's own texts.
  Json extras = Json::parse(text_of(root, "SELECT extras FROM assets"));
  EXPECT_EQ(extras, (Json{{"backgroundCacheKey", "0123456789abcdef"},
                          {"degraded", false},
                          {"exportScale", 2},
                          {"jobId", job_id},
                          {"kind", "poster"},
                          {"renderMs", 42},
                          {"templateId", kPoster},
                          {"templateName", "课程招生"}}));
  EXPECT_EQ(text_of(root, "SELECT id FROM assets"), item["assetId"]);
  EXPECT_EQ(text_of(root, "SELECT job_id || '|' || folder_rel FROM design_sets"), job_id + "|" + folder_rel);

  // The poster set file: the copy texts are the page's values only.
  Json doc = Json::parse(read_text(folder / ".set.json"));
  EXPECT_EQ(doc["copy"], (Json{{"price", "¥1999"}, {"title", "暑期编程营"}}));
  EXPECT_EQ(doc["background"],
            (Json{{"cacheKey", "0123456789abcdef"}, {"degraded", false}, {"kind", "image"}, {"reason", nullptr}}));
  EXPECT_EQ(doc["file"], (Json{{"name", "海报-v1.png"},
                               {"relPath", "素材/海报/" + folder_rel + "/海报-v1.png"},
                               {"bytes", png.size()},
                               {"sha256", core::sha256_hex(png)},
                               {"width", 1080},
                               {"height", 1920}}));
  const Json expected_doc = {
      {"kind", "poster"},     {"schema", 2},         {"setId", commit["setId"]}, {"jobId", job_id},
      {"folder", folder_rel}, {"title", folder_rel}, {"line", "compose"},        {"model", "MiniMax-H3-Image"},
      {"exportScale", 2},     {"renderMs", 42},      {"templateId", kPoster},    {"templateName", "课程招生"}};
  // This loop checks the listed keys and ignores others, so copy, background and file need the
  // separate checks above.
  for (const auto& [key, value] : expected_doc.items()) {
    EXPECT_EQ(doc[key], value) << key;
  }

  // The same job again: the same set, file and asset; nothing added.
  auto again = design::commit_design_job(root, job_id, {});
  ASSERT_TRUE(again.has_value()) << again.error();
  // A repeat is recognised by its content: the pending picture still equals 海报-v1.png, so the set,
  // the file name and the asset id all stay as they were.
  EXPECT_EQ(again->set_id, commit["setId"]);
  EXPECT_EQ(again->items[0].file_name, std::optional<std::string>("海报-v1.png"));
  EXPECT_EQ(again->items[0].asset_id, std::optional<std::string>(item["assetId"]));
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM design_sets"), 1);

  // Changed content takes the next version; a deleted asset of equal content is revived.
  std::string other = ffmpeg_png(1080, 1920, "664412");
  // New bytes at the recorded pending path make the next commit see a changed picture for the same
  // job.
  write_text(root / "素材/海报/.pending" / job_id / "poster.png", other);
  // This row has the hash of the new picture and a deleted_at value, so the commit meets content
  // that it already knows as a deleted asset.
  exec(root,
       "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
       "created_at, deleted_at) VALUES ('as-old', 'poster', '" +
           folder_rel + "', 'old.png', 'old.png', 'x', 'x', '" + core::sha256_hex(other) + "', 1, 'image', 't', 't')");
  auto second = design::commit_design_job(root, job_id, {});
  ASSERT_TRUE(second.has_value()) << second.error();
  // v1 is held by different bytes and must not be overwritten, so the picture is filed as v2.
  EXPECT_EQ(second->items[0].file_name, std::optional<std::string>("海报-v2.png"));
  EXPECT_EQ(second->items[0].asset_id, std::optional<std::string>("as-old"));
  // The old row is reused: deleted_at is cleared and the name becomes that of the new file, while
  // the id stays as-old.
  EXPECT_EQ(text_of(root, "SELECT COALESCE(deleted_at, 'live') || '|' || name FROM assets WHERE id = 'as-old'"),
            "live|海报-v2.png");
  EXPECT_EQ(Json::parse(read_text(folder / ".set.json"))["file"]["name"], "海报-v2.png");
}

TEST(PosterCommit, RecordsDefaultsAndThePagesValuesOverBuiltIns) {
  fs::path root = library();
  add_poster_template(root, "poster-plain", nullptr);
  {
    auto t = design::load_poster_template(root, "poster-plain");
    ASSERT_TRUE(t.has_value()) << t.error();
    // Fields not set here keep their defaults, and the checks below rely on two of them: line is
    // "compose" and renderMs is 0.
    design::PosterCommitInput in;
    in.template_id = "poster-plain";
    in.vars = {{"kind", "other"}, {"title", "x"}};
    // Clearing the canvas forces the fallback to the PNG's size. The full commit further down uses
    // the same template with its canvas and gets 1080x1920 instead.
    t->canvas.reset();
    Json vars = design::poster_job_vars(in, *t, work::ImageSize{2160, 3840});
    EXPECT_EQ(vars["kind"], "other") << "the page's value replaces the built-in one";
    EXPECT_EQ(vars["canvas"], (Json{{"width", 2160}, {"height", 3840}})) << "no canvas: the PNG's size";
    EXPECT_EQ(vars["line"], "compose");
    EXPECT_EQ(vars["exportScale"], 2);
    EXPECT_EQ(vars["renderMs"], 0);
    EXPECT_EQ(vars["degraded"], false);
  }
  std::string png = ffmpeg_png(2160, 3840, "224466");
  auto reply = page_call("work_poster_commit", {{"templateId", "poster-plain"},
                                                {"vars", {{"kind", "other"}, {"model", "MiniMax-H3-Image-Highspeed"}}},
                                                {"line", ""},
                                                {"degraded", true},
                                                {"reason", "背景图 3.20 MB，超过 2 MB 上限"},
                                                {"pngBase64", core::base64_encode(png)}});
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  EXPECT_EQ(reply.value["degraded"], true);
  EXPECT_EQ(reply.value["reason"], "背景图 3.20 MB，超过 2 MB 上限");
  // A page value named kind changes the stored variables but not the job's own kind column, which
  // must stay "poster".
  EXPECT_EQ(text_of(root, "SELECT kind FROM design_jobs"), "poster");
  // The item's size is that of the PNG, 2160x3840, while the canvas in the variables is the
  // template's 1080x1920.
  EXPECT_EQ(text_of(root, "SELECT prompt || '|' || size FROM design_job_items"), "poster|2160x3840");
  Json vars = Json::parse(text_of(root, "SELECT vars_json FROM design_jobs"));
  EXPECT_EQ(vars["canvas"], (Json{{"width", 1080}, {"height", 1920}})) << "the template's canvas, not the PNG's size";
  // An empty line passed by the page is kept as it is; the default applies only when the field is
  // left out.
  EXPECT_EQ(vars["line"], "");
  EXPECT_EQ(vars["kind"], "other");
  // A poster's background is made with the default model: a page value named model is one
  // of its texts, not the model.
  EXPECT_EQ(vars["model"], "MiniMax-H3-Image-Highspeed");
  // The asset's extras name no model: the set file tells it, and nothing reads one there.
  EXPECT_FALSE(Json::parse(text_of(root, "SELECT extras FROM assets")).contains("model"));
  std::string folder_rel = reply.value["commit"]["folderRel"];
  EXPECT_EQ(Json::parse(read_text(root / "素材/海报" / folder_rel / ".set.json"))["model"], "MiniMax-H3-Image");

  struct Case {
    Json args;
    std::string error;
  };
  std::string good = core::base64_encode(png);
  std::string unpadded = good;
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // If the encoding needed no padding, stripping changes nothing. One extra symbol then makes the
  // length one more than a multiple of 4, which is never valid base64.
  if (unpadded == good) unpadded += "A";
  // The last case is refused while the arguments are read, because the values in vars must be
  // strings. It names the argument and the command, unlike the poster messages above it.
  const Case cases[] = {
      {{{"templateId", kPoster}, {"vars", Json::object()}, {"pngBase64", unpadded}},
       "PNG base64 解析失败：Invalid padding"},
      {{{"templateId", kPoster},
        {"vars", Json::object()},
        {"pngBase64", core::base64_encode("\xFF\xD8\xFF" + std::string(30, 'j'))}},
       "不是有效的 PNG"},
      {{{"templateId", "ec-hero"}, {"vars", Json::object()}, {"pngBase64", good}},
       "模板「ec-hero」不是海报模板（category=ec）"},
      {{{"templateId", kPoster}, {"vars", {{"title", 1}}}, {"pngBase64", good}},
       "invalid args `vars` for command `work_poster_commit`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_text(page_call("work_poster_commit", c.args)), c.error) << c.args.dump();
  // The one row is from the successful commit above, so none of the refused calls left a job
  // behind.
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM design_jobs"), 1);
}

TEST(PosterCommit, AFailedItemInsertLeavesNeitherRowNorPendingFile) {
  fs::path root = library();
  // The trigger makes the insert of the item row fail, so the test can see what becomes of the job
  // row and the pending file.
  exec(root, "CREATE TRIGGER refuse_items BEFORE INSERT ON design_job_items BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto reply = page_call("work_poster_commit", commit_args(ffmpeg_png(1080, 1920, "124466")));
  EXPECT_EQ(reply_text(reply), "写 design_job_items 失败：step: refused");
  // The job and its item are stored together or not at all; a job without its item could never be
  // committed.
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM design_jobs"), 0);
  // The .pending folder itself may stay, but the job's folder and picture inside it must be gone.
  EXPECT_TRUE(fs::is_empty(root / "素材/海报/.pending"));
  exec(root, "DROP TRIGGER refuse_items");
  // A set-row failure leaves the rows (the commit can be run again) and no empty folder.
  exec(root, "CREATE TRIGGER refuse_sets BEFORE INSERT ON design_sets BEGIN SELECT RAISE(ABORT, 'no sets'); END");
  // This failure comes later than the first: job and item are already stored, and the set row is
  // refused. They must survive so that the job can be run again.
  auto failed = page_call("work_poster_commit", commit_args(ffmpeg_png(1080, 1920, "124466")));
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(reply_text(failed).find("no sets"), std::string::npos) << reply_text(failed);
  exec(root, "DROP TRIGGER refuse_sets");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "素材/海报")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{".pending"}) << "the reserved folder and its copy went";
  // The asset row goes with the failed set row, so no asset points at a file that was removed.
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM assets"), 0);
  // The first commit left no job, so the one row here belongs to the second, and the query needs
  // no filter.
  std::string job_id = text_of(root, "SELECT id FROM design_jobs");
  auto retried = design::commit_design_job(root, job_id, {});
  ASSERT_TRUE(retried.has_value()) << retried.error();
  // The retry gets v1 again, since the failed run left no file that would take that name.
  EXPECT_EQ(retried->items[0].file_name, std::optional<std::string>("海报-v1.png"));
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM assets"), 1);
}

TEST(PosterCommit, PendingPathsAndVersionLimits) {
  fs::path root = library();
  auto reply = page_call("work_poster_commit", commit_args(tiny_png(1080, 1920, std::string(40, 'p'))));
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  std::string job_id = reply.value["commit"]["jobId"];
  fs::path folder = root / "素材/海报" / reply.value["commit"]["folderRel"].get<std::string>();
  fs::path outside = test_root() / "secret.png";
  // The outside file is a PNG that exists, so the refusal can rest on its location alone.
  write_text(outside, tiny_png(1, 1, "secret"));
  struct Case {
    std::string pending;
    std::string error;
  };
  // Three states are told apart: a blank path, a path inside the pending folder with no file, and
  // a path outside it. Each has its own message.
  const Case cases[] = {
      {"  ", "海报 PNG 路径丢了（可能被清理过），重新生成一次"},
      {(root / "素材/海报/.pending/none.png").string(), "海报 PNG 已经不在了（可能被清理过），重新生成一次"},
      {outside.string(), "套图记录的路径不合法：" + outside.string()},
  };
  for (const auto& c : cases) {
    // The update has no filter because the library holds one item, that of the commit above.
    exec(root, "UPDATE design_job_items SET pending_path = '" + c.pending + "'");
    auto r = design::commit_design_job(root, job_id, {});
    ASSERT_FALSE(r.has_value()) << c.pending;
    EXPECT_EQ(r.error(), c.error);
  }
  // Every version number held by other content.
  fs::path pending = root / "素材/海报/.pending" / job_id / "poster.png";
  // The loop left the path pointing outside, so it must be put back, or the last commit would stop
  // at the path check before it looks for a version.
  exec(root, "UPDATE design_job_items SET pending_path = '" + pending.string() + "'");
  // The content must differ from v1. The same bytes would be recognised as already filed, and no
  // new number would be looked for.
  write_text(pending, tiny_png(1080, 1920, "changed"));
  // v1 exists from the first commit, and these files take 2 to 99. Each holds different bytes, so
  // there is neither a free number nor an equal file to reuse.
  for (int n = 2; n <= 99; ++n) write_text(folder / fmt::format("海报-v{}.png", n), fmt::format("other {}", n));
  auto full = design::commit_design_job(root, job_id, {});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "同一海报文件夹里版本太多了");
  // The one asset is from the first commit; running out of versions adds none.
  EXPECT_EQ(rows(root, "SELECT COUNT(*) FROM assets"), 1);
}

}  // namespace
}  // namespace ostrel::test
