// The image generator's rules on crafted inputs: folders inside a category, sizes from
// image headers (crafted and ffmpeg-made), job ids, the provider key and the model list.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <cstdlib>
#include <regex>
#include <set>

#include "core/fs.h"
#include "core/provider_root.h"
#include "imagegen/imagegen.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using imagegen::ImageSize;

TEST(ImageGenCategory, OnlyPictureCategoriesGenerate) {
  for (std::string_view key : {"character", "scene", "prop"}) {
    auto c = imagegen::require_generatable_category(key);
    ASSERT_TRUE(c.has_value()) << key;
    EXPECT_EQ((*c)->key, key);
  }
  // Keys are matched exactly: neither case nor a leading blank is forgiven. "poster" and "voice"
  // get the same refusal as unknown text, and the message quotes the key as it was received.
  for (std::string_view key : {"poster", "voice", "Character", " scene", ""}) {
    auto c = imagegen::require_generatable_category(key);
    ASSERT_FALSE(c.has_value()) << key;
    EXPECT_EQ(c.error().code, "bad_category");
    EXPECT_EQ(c.error().message, fmt::format("只有 人物 / 场景 / 物品 能生成图片（收到「{}」）", key));
  }
}

TEST(ImageGenFolder, NormaliseAndResolve) {
  struct Case {
    std::string raw;
    std::optional<std::string> folder;
  };
  // An empty optional means the path is refused, while an empty string means the category's own
  // folder. Outer blanks, including the ideographic space U+3000, and a trailing slash are
  // dropped. Empty segments, segments that start with a dot, backslashes and NUL bytes are
  // refused. The NUL row passes its length of 3 explicitly, because a plain literal would end at
  // "a".
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"//", ""},
      {"a/b/", "a/b"},
      {"  a/b  ", "a/b"},
      {"\u3000a/b\u3000", "a/b"},
      {"a/\u3000b", "a/\u3000b"},  // inner blanks stay part of a segment
      {"a b/c", "a b/c"},
      {"/a", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"../a", std::nullopt},
      {"a/..", std::nullopt},
      {"a/.hidden", std::nullopt},
      {".hidden", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imagegen::normalize_folder_rel(c.raw), c.folder) << c.raw;

  fs::path root = "/r";
  // The depth limit counts segments below the category folder, so eight pass and a ninth is
  // refused.
  auto eight = imagegen::resolve_asset_folder(root, "人物", "1/2/3/4/5/6/7/8");
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->dir, root / "素材" / "人物" / "1/2/3/4/5/6/7/8");
  auto nine = imagegen::resolve_asset_folder(root, "人物", "1/2/3/4/5/6/7/8/9");
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error(), "最多 8 层");
  // The message quotes the folder as it was given, outer blanks included, not the trimmed form.
  auto bad = imagegen::resolve_asset_folder(root, "人物", " ../a ");
  EXPECT_EQ(bad.error(), "文件夹路径不合法「 ../a 」");
  auto empty = imagegen::resolve_asset_folder(root, "场景", "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->folder, "");
  EXPECT_EQ(empty->dir, root / "素材" / "场景");
  auto xy = imagegen::resolve_asset_folder(root, "人物", "x/y");
  EXPECT_EQ(xy->folder, "x/y");
  EXPECT_EQ(xy->dir, root / "素材" / "人物" / "x" / "y");
}

// Takes ints because a braced list of char would reject values such as 0x89 as narrowing where
// char is signed; each value is cast to one byte.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}
// Builds the start of a PNG and cuts it to size bytes. The signature takes 8 bytes, the chunk
// length and name 4 each, so the big-endian width lies at offsets 16 to 19 and the height at 20 to
// 23. A cut at 24 keeps both, a cut at 20 just the width. Another chunk name gives a file that
// does not begin with its header chunk.
std::string png_head(std::size_t size, std::string_view chunk = "IHDR") {
  std::string b = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13});
  b += chunk;
  b += bytes({0, 0, 0x06, 0x00, 0, 0, 0x08, 0x00, 8, 6, 0, 0, 0});  // 1536 x 2048
  return b.substr(0, size);
}
// Builds the first 10 bytes of a JPEG frame header: marker, length, precision, then height before
// width, each with the high byte first. A height of 2048 becomes 08 00 and a width of 1536 becomes
// 06 00. The declared length of 17 runs past these bytes, so a reader must be content with the
// part that holds the size.
std::string jpeg_sof(int height, int width) {
  return bytes({0xFF, 0xC0, 0x00, 0x11, 0x08, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 3});
}
// The fourth letter of the chunk name selects the WebP variant. Both size fields are left at zero,
// so the reader cannot depend on them, and the body starts at offset 20.
std::string webp(char kind, std::string body) {
  std::string b = "RIFF" + bytes({0, 0, 0, 0}) + "WEBP" + "VP8" + std::string(1, kind) + bytes({0, 0, 0, 0});
  return b + body;
}

// In big_app1 the length FF FF counts its own two bytes, so 65533 zeros follow it. The frame
// header then starts at offset 6 + 65533 = 65539, which a 65536-byte prefix does not reach.
TEST(ImageGenHeader, CraftedHeaders) {
  // A metadata segment of 65535 bytes puts the frame header past a 64 KiB prefix.
  std::string big_app1 = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF}) + std::string(0xFFFF - 2, '\0') + jpeg_sof(10, 20);
  // The width and height follow this start code as two little-endian 16-bit values at file offsets
  // 26 to 29. The size therefore needs 30 bytes, and the rows cut to 29 and 28 give none.
  std::string vp8 = std::string(3, '\0') + bytes({0x9D, 0x01, 0x2A});  // frame tag, start code
  // The lossless form packs width - 1 and height - 1 into 14 bits each, the width lowest. Here 99
  // | 199 << 14 is 0x31C063, stored low byte first as 63 C0 31 00 after the signature byte, and
  // must read back as 100 x 200.
  std::uint32_t l_bits = (99u) | (199u << 14);
  std::string vp8l = bytes(
      {0x2F, int(l_bits & 0xFF), int((l_bits >> 8) & 0xFF), int((l_bits >> 16) & 0xFF), int((l_bits >> 24) & 0xFF)});
  // After four bytes of flags and reserved space come width - 1 and height - 1 as 24-bit
  // little-endian numbers: FF 07 00 is 2047 and FF 05 00 is 1535.
  std::string vp8x = bytes({0, 0, 0, 0, 0xFF, 0x07, 0x00, 0xFF, 0x05, 0x00});  // 2048 x 1536
  struct Case {
    const char* name;
    std::string data;
    // Both members are optional, so {} means that neither was found; the 20-byte PNG is the row
    // with a width but no height.
    ImageSize size;
  };
  // For JPEG the reader walks from marker to marker. Fill bytes of FF before a marker are skipped,
  // and C4 is a table although its number lies among the frame markers. A segment length below 2
  // could not cover its own two bytes, so the walk ends there without a size even though a valid
  // frame follows. A frame cut inside its width yields nothing at all, not the height alone.
  const Case cases[] = {
      {"png 24", png_head(24), {1536, 2048}},
      {"png 20", png_head(20), {1536, std::nullopt}},
      {"png 16", png_head(16), {}},
      {"png no IHDR", png_head(24, "gAMA"), {}},
      {"png 15", png_head(15), {}},
      {"jpeg sof0", bytes({0xFF, 0xD8}) + jpeg_sof(2048, 1536), {1536, 2048}},
      {"jpeg fill bytes", bytes({0xFF, 0xD8, 0xFF, 0xFF}) + jpeg_sof(600, 800), {800, 600}},
      {"jpeg app0 then sof2",
       bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2}) +
           bytes({0xFF, 0xC2, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x20, 3}),
       {32, 16}},
      {"jpeg dht is not a frame", bytes({0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02}) + jpeg_sof(10, 20), {20, 10}},
      {"jpeg eoi does not stop", bytes({0xFF, 0xD8, 0xFF, 0xD9}) + jpeg_sof(10, 20), {20, 10}},
      {"jpeg frame past the prefix", big_app1.substr(0, 65536), {}},
      {"jpeg frame behind a big segment", big_app1, {20, 10}},
      {"jpeg length 0", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00}) + jpeg_sof(10, 20), {}},
      {"jpeg length 1", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}) + jpeg_sof(10, 20), {}},
      {"jpeg short frame", bytes({0xFF, 0xD8}) + jpeg_sof(10, 20).substr(0, 8), {}},
      {"jpeg under 6", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0}), {}},
      {"vp8 30", webp(' ', vp8 + bytes({0x00, 0x08, 0x00, 0x06})).substr(0, 30), {2048, 1536}},
      {"vp8 29", webp(' ', vp8 + bytes({0x00, 0x08, 0x00, 0x06})).substr(0, 29), {}},
      {"vp8 28", webp(' ', vp8 + bytes({0x00, 0x08, 0x00, 0x06})).substr(0, 28), {}},
      {"vp8 top bits cleared", webp(' ', vp8 + bytes({0x00, 0xC8, 0x00, 0x46})), {2048, 1536}},
      {"vp8l", webp('L', vp8l), {100, 200}},
      {"vp8x", webp('X', vp8x), {2048, 1536}},
      {"vp8 other", webp('Y', vp8x), {}},
      {"gif", "GIF89a" + std::string(20, '\0'), {}},
  };
  // In the row with top bits set, the two highest bits of each VP8 value are scaling flags and
  // must be masked off: 0xC800 & 0x3FFF is 2048 and 0x4600 & 0x3FFF is 1536.
  for (const auto& c : cases) EXPECT_EQ(imagegen::image_size_from_header(c.data), c.size) << c.name;
}

// "jpg" is also the answer for data that is not recognised, so the GIF and the shortened RIFF text
// get it as well. A caller cannot take "jpg" as proof of a JPEG.
TEST(ImageGenHeader, SniffedExtensions) {
  EXPECT_EQ(imagegen::sniff_image_extension(png_head(24)), "png");
  EXPECT_EQ(imagegen::sniff_image_extension(png_head(12)), "png");   // the signature wins over the length
  EXPECT_EQ(imagegen::sniff_image_extension("RIFF1234WEB"), "jpg");  // under 13 bytes
  EXPECT_EQ(imagegen::sniff_image_extension(webp('X', std::string(10, '\0'))), "webp");
  EXPECT_EQ(imagegen::sniff_image_extension(bytes({0xFF, 0xD8, 0xFF, 0xE0}) + std::string(20, 'x')), "jpg");
  EXPECT_EQ(imagegen::sniff_image_extension("GIF89a and more bytes"), "jpg");
}

TEST(ImageGenHeader, FfmpegMadeFiles) {
  // The shell's own lookup decides whether the tool exists; without it the test is skipped instead
  // of failed.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    std::string file;
    std::string extension;
  };
  const Case cases[] = {{"a.png", "png"}, {"a.jpg", "jpg"}, {"a.webp", "webp"}};
  for (const auto& c : cases) {
    fs::path out = test_root() / c.file;
    // Input comes from /dev/null so that ffmpeg does not read the test's own standard input, and
    // -y replaces an old file without asking. The quotes keep a path with blanks together as one
    // argument.
    std::string command = fmt::format(
        "ffmpeg -loglevel error -y -f lavfi -i color=c=0x3366aa:s=1536x2048 -frames:v 1 '{}' </dev/null", out.string());
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "ffmpeg failed for " << c.file;
      // Goes on to the next format, so an encoder missing from the local ffmpeg does not hide the
      // results for the others.
      continue;
    }
    auto data = core::read_file(out, 65536);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(imagegen::image_size_from_header(*data), (ImageSize{1536, 2048})) << c.file;
    EXPECT_EQ(imagegen::sniff_image_extension(*data), c.extension) << c.file;
  }
}

TEST(ImageGenJob, IdsHaveTheLocalDateAndDiffer) {
  std::string a = imagegen::new_generation_job_id();
  EXPECT_TRUE(std::regex_match(a, std::regex("gj-[0-9]{8}-[0-9a-f]{4}"))) << a;
  std::set<std::string> seen;
  // Fifty draws from 65536 values make 1225 pairs, so about 0.02 repeats are expected. The bound
  // of 40 leaves wide room for chance and still catches a constant suffix.
  for (int i = 0; i < 50; ++i) seen.insert(imagegen::new_generation_job_id());
  EXPECT_GT(seen.size(), 40u);  // 16 random bits: a few repeats at most
}

TEST(ImageGenJob, IdShape) {
  // The date part is checked as eight digits, not as a calendar date, so 00000000 passes.
  for (std::string_view id : {"gj-20261219-0a9f", "gj-00000000-ffff"})
    EXPECT_TRUE(imagegen::is_generation_job_id(id)) << id;
  // The id is used as a folder name below .pending, so the shape is strict: lower-case hex, exact
  // lengths, the exact prefix and hyphens. Text with path separators can then not match.
  for (std::string_view id : {"gj-20261219-0A9F", "gj-20261219-0a9", "gj-20261219-0a9f0", "gk-20261219-0a9f",
                              "gj-2026121x-0a9f", "gj-20261219_0a9f", "gj-20261219-0a9g", "", "../../etc"}) {
    EXPECT_FALSE(imagegen::is_generation_job_id(id)) << id;
  }
}

TEST(ImageGenJob, FolderIsCreatedExclusively) {
  fs::path target = test_root() / "lib" / "素材" / "人物" / "a";
  // The repeated first entry stages a collision: the first job takes 0001, and the second draws it
  // again, finds the folder there and must draw once more.
  std::vector<std::string> ids = {"gj-20261219-0001", "gj-20261219-0001", "gj-20261219-0002"};
  std::size_t next = 0;
  auto draw = [&] { return ids[next++ % ids.size()]; };
  auto first = imagegen::create_generation_job_folder(target, draw);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->dir, target / ".pending" / "gj-20261219-0001");
  // A file left in the first folder shows that the collision neither reused nor emptied it.
  write_text(first->dir / "0.jpg", "first job");
  auto second = imagegen::create_generation_job_folder(target, draw);  // draws 0001 again, then 0002
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->job_id, "gj-20261219-0002");
  EXPECT_EQ(read_text(first->dir / "0.jpg"), "first job");

  // A source that keeps giving a taken id must lead to an error after a limited number of draws;
  // endless retrying would hang the test here.
  auto always = [] { return std::string("gj-20261219-0001"); };
  auto stuck = imagegen::create_generation_job_folder(target, always);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().code, "local_io");
  EXPECT_TRUE(
      stuck.error().message.starts_with("建 " + (target / ".pending" / "gj-20261219-0001").string() + " 失败："))
      << stuck.error().message;

  // A regular file stands where a parent folder is needed, so the target itself cannot be made.
  // The error names the target, not the job folder below it.
  write_text(test_root() / "file", "x");
  auto blocked = imagegen::create_generation_job_folder(test_root() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().message.starts_with("建 " + (test_root() / "file" / "sub").string() + " 失败："));
}

// Creates the folder and records it in the work settings file, which is where the discard code
// finds the material root.
void store_material_root(const fs::path& root) {
  fs::create_directories(root);
  write_text(work::work_settings_path(), core::Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
}

TEST(ImageGenDiscard, SearchesCategoriesSkippingDotAndLinkedFolders) {
  const std::string id = "gj-20261219-0a9f";
  // Runs before any root is stored, so even a well-formed id fails with the hint to set one.
  auto none = imagegen::discard_generation_job(id);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), (imagegen::ImageGenFailure{"local_io", "还没有设置素材目录"}));

  fs::path root = test_root() / "lib";
  store_material_root(root);
  EXPECT_EQ(imagegen::discard_generation_job("gj-1").error(),
            (imagegen::ImageGenFailure{"bad_request", "jobId 形状不对"}));

  // Hidden, linked and too-deep places are not searched; the one in 场景 four levels down is.
  fs::path hidden = root / "素材" / "人物" / ".trash" / ".pending" / id;
  fs::path outside = test_root() / "outside";
  fs::path outside_job = outside / ".pending" / id;
  fs::path deep = root / "素材" / "物品";
  // Eleven levels below the category folder is past the depth the search covers, while the job in
  // 场景 sits four levels down and is found.
  for (int i = 0; i < 11; ++i) deep /= "d";
  fs::path too_deep = deep / ".pending" / id;
  fs::path found = root / "素材" / "场景" / "a" / "b" / "c" / "d" / ".pending" / id;
  // Each folder is a job with the right id in a place the search must leave alone. The file inside
  // serves as a witness at the end that nothing was deleted there.
  for (const auto& dir : {hidden, outside_job, too_deep}) {
    fs::create_directories(dir);
    write_text(dir / "0.jpg", "x");
  }
  fs::create_directory_symlink(outside, root / "素材" / "人物" / "linked");

  // Finding no such job is a success with removed set to false, so discarding a job that is
  // already gone is not an error.
  auto missing = imagegen::discard_generation_job(id);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->dump(), R"({"jobId":"gj-20261219-0a9f","removed":false})");

  fs::create_directories(found);
  write_text(found / "0.jpg", "x");
  // The link inside the job points at a folder that holds files; a removal that followed it would
  // delete them.
  fs::create_directory_symlink(outside, found / "link-out");
  auto removed = imagegen::discard_generation_job(id);
  ASSERT_TRUE(removed.has_value());
  // OrderedJson keeps the order of insertion, so this also pins the order of the keys. The path
  // appears when something was removed and is absent from the answer above.
  EXPECT_EQ(removed->dump(), core::OrderedJson({{"jobId", id}, {"removed", true}, {"path", found.string()}}).dump());
  EXPECT_FALSE(fs::exists(found));
  EXPECT_TRUE(fs::exists(outside_job / "0.jpg"));  // the link inside was removed, not followed
  EXPECT_TRUE(fs::exists(hidden / "0.jpg"));
  EXPECT_TRUE(fs::exists(too_deep / "0.jpg"));
}

TEST(ImageGenKey, LookupOverVideoJsonVariants) {
  fs::path dir = test_root() / "app";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string provider;
    std::optional<std::string> key;
  };
  // Provider names are compared after trimming and without regard to case, and a blank name asks
  // for minimax. The first matching entry with a non-blank key wins, and that key is trimmed.
  // Entries of the wrong type are passed over one by one, while a wrong shape higher up or damaged
  // JSON counts as having no key rather than as a separate error.
  const Case cases[] = {
      {"no file", std::nullopt, "minimax", std::nullopt},
      {"mixed case, blanks", R"({"models":[{"provider":"MiniMax","apiKey":"  k1  "}]})", "minimax", "k1"},
      {"blank provider means minimax", R"({"models":[{"provider":" minimax ","apiKey":"k1"}]})", "  ", "k1"},
      {"blank key passed over",
       R"({"models":[{"provider":"minimax","apiKey":"  "},{"provider":"minimax","apiKey":"k2"}]})", "minimax", "k2"},
      {"number provider, non-object",
       R"({"models":[{"provider":5,"apiKey":"x"},"minimax",{"provider":"minimax","apiKey":"k3"}]})", "minimax", "k3"},
      {"other provider", R"({"models":[{"provider":"kling","apiKey":"k"}]})", "minimax", std::nullopt},
      {"asked for other", R"({"models":[{"provider":"minimax","apiKey":"a"},{"provider":"Kling","apiKey":"b"}]})",
       "kling", "b"},
      {"root an array", R"([{"provider":"minimax","apiKey":"k"}])", "minimax", std::nullopt},
      {"models an object", R"({"models":{"provider":"minimax","apiKey":"k"}})", "minimax", std::nullopt},
      {"empty models", R"({"models":[]})", "minimax", std::nullopt},
      {"damaged", R"({"models":[)", "minimax", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting from an empty folder keeps the previous row's video.json from answering for a row
    // that has no file.
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.file) write_text(dir / "video.json", *c.file);
    auto key = imagegen::image_provider_api_key(dir, c.provider);
    if (c.key) {
      EXPECT_EQ(key.value_or("<none>"), *c.key) << c.name;
    } else {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error().code, "no_key");
      // The advice is the same for a missing file, damaged text and an absent entry, and it names
      // MiniMax in each of these rows.
      EXPECT_EQ(key.error().message,
                "还没有配 MiniMax 视频模型，生成图片要用它的 Key。到 设置 → 模型配置 → 视频模型 填写。");
    }
  }
}

TEST(ImageGenModels, ListFromVideoJson) {
  using M = imagegen::ImageModel;
  const M standard{"minimax", "MiniMax-H3-Image", "MiniMax-H3-Image（标准）", "质量优先，单张约 14 秒"};
  const M fast{"minimax", "MiniMax-H3-Image-Highspeed", "MiniMax-H3-Image-Highspeed（高速）", "速度优先，细节略简"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<M> list;
  };
  // The built-in pair is used for a minimax entry whose imageModels is missing or not an array; an
  // empty array is a deliberate "none" and yields nothing. Listed ids are trimmed and repeats
  // dropped without regard to case, keeping the first spelling, so "m-1", " m-1 " and "M-1" give
  // one model. A built-in id in another case keeps its own spelling but gets the built-in label
  // and hint; an unknown id is its own label.
  const Case cases[] = {
      {"empty text", "", {}},
      {"builtins", R"({"models":[{"provider":"minimax"}]})", {standard, fast}},
      {"trimmed provider keeps case and names the built-ins",
       R"({"models":[{"provider":" MiniMax "}]})",
       {{"MiniMax", "MiniMax-H3-Image", standard.label, standard.hint},
        {"MiniMax", "MiniMax-H3-Image-Highspeed", fast.label, fast.hint}}},
      {"provider case in a listed model",
       R"({"models":[{"provider":"MINIMAX","imageModels":["minimax-h3-image-HIGHSPEED"]}]})",
       {{"MINIMAX", "minimax-h3-image-HIGHSPEED", fast.label, fast.hint}}},
      {"empty imageModels", R"({"models":[{"provider":"minimax","imageModels":[]}]})", {}},
      {"lower-case builtin id",
       R"({"models":[{"provider":"minimax","imageModels":["minimax-h3-image"]}]})",
       {{"minimax", "minimax-h3-image", standard.label, standard.hint}}},
      {"one id three ways",
       R"({"models":[{"provider":"x","imageModels":["m-1"," m-1 ","M-1"]}]})",
       {{"x", "m-1", "m-1", "配置里指定的模型"}}},
      {"other provider without list", R"({"models":[{"provider":"kling"}]})", {}},
      {"bad providers skipped", R"({"models":[{},{"provider":""},{"provider":3,"imageModels":["a"]},7]})", {}},
      {"bad items ignored",
       R"({"models":[{"provider":"x","imageModels":[4,"","  ","ok"]}]})",
       {{"x", "ok", "ok", "配置里指定的模型"}}},
      {"minimax twice", R"({"models":[{"provider":"minimax"},{"provider":"minimax"}]})", {standard, fast}},
      {"imageModels not an array", R"({"models":[{"provider":"minimax","imageModels":"a"}]})", {standard, fast}},
      {"models not an array", R"({"models":{}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(imagegen::image_models_from_text(c.text), c.list) << c.name;
}

TEST(ImageGenModels, AppFolderAndRemember) {
  fs::path app = test_root() / "app";
  // Redirects the app folder to the test's own directory, so the models come from the video.json
  // written below.
  ScopedEnv env("OSTREL_APP_DIR", app.string());
  // The file does not exist yet, which gives an empty list. The same call after the write finds
  // two models, so the list is read again on each load.
  EXPECT_TRUE(imagegen::load_image_models().empty());
  write_text(app / "video.json", R"({"models":[{"provider":"minimax"}]})");
  EXPECT_EQ(imagegen::load_image_models().size(), 2u);
  EXPECT_EQ(
      imagegen::image_models_json(imagegen::load_image_models()).dump(),
      R"([{"provider":"minimax","model":"MiniMax-H3-Image","label":"MiniMax-H3-Image（标准）","hint":"质量优先，单张约 14 秒"},)"
      R"({"provider":"minimax","model":"MiniMax-H3-Image-Highspeed","label":"MiniMax-H3-Image-Highspeed（高速）","hint":"速度优先，细节略简"}])");

  ASSERT_TRUE(imagegen::remember_image_model("  MiniMax-H3-Image \t").has_value());
  EXPECT_EQ(work::load_work_settings().image_model, "MiniMax-H3-Image");
  // The name to remember is trimmed but then matched with its case, unlike the recognition of
  // built-in ids in the list. The refusal must leave the earlier choice in place.
  auto lower = imagegen::remember_image_model("minimax-h3-image");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error(), "不是可用的图片模型：minimax-h3-image");
  EXPECT_EQ(work::load_work_settings().image_model, "MiniMax-H3-Image");
  // No value and a blank value both mean "forget the choice". Each pass stores a model first, so
  // there is something to clear.
  for (const std::optional<std::string>& clear : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    ASSERT_TRUE(imagegen::remember_image_model("MiniMax-H3-Image-Highspeed").has_value());
    ASSERT_TRUE(imagegen::remember_image_model(clear).has_value());
    EXPECT_EQ(work::load_work_settings().image_model, std::nullopt);
  }
}

TEST(ImageGenRequest, ChecksInOrder) {
  fs::path root = "/r";
  // The limit counts characters, not bytes: this text has 2000 characters but 6000 bytes in UTF-8,
  // and must still pass.
  std::string chinese_2000;
  for (int i = 0; i < 2000; ++i) chinese_2000 += "图";
  auto params = [](std::string prompt, std::string category = "character") {
    imagegen::ImageGenParams p;
    p.prompt = std::move(prompt);
    p.category = std::move(category);
    return p;
  };
  struct Case {
    const char* name;
    imagegen::ImageGenParams params;
    std::size_t references;
    std::string code;
    std::string message;
  };
  // Starts from a request that is valid and lets the caller spoil or set single fields, so a row's
  // error can be traced to that field.
  auto with = [&](auto change) {
    auto p = params("一只猫");
    change(p);
    return p;
  };
  // The first two rows hold several mistakes at once and so fix the order of the checks: the
  // number of references comes before the category, and the category before the prompt. The prompt
  // is trimmed before it is counted, so " 猫" with an ideographic space behind it is one character
  // and too short. The aspect is quoted trimmed, the category and folder as given.
  const Case cases[] = {
      {"three references before anything", params("", "voice"), 3, "bad_request",
       "最多带 2 张参考图（人物 + 商品），这次给了 3 张"},
      {"category before prompt", params("", "poster"), 0, "bad_category",
       "只有 人物 / 场景 / 物品 能生成图片（收到「poster」）"},
      {"one character", params(" 猫\u3000"), 0, "bad_request", "写点什么再生成（至少 2 个字）"},
      {"2001 characters", params(chinese_2000 + "图"), 0, "bad_request", "提示词最多 2000 字"},
      {"count 0", with([](auto& p) { p.count = 0; }), 0, "bad_request", "张数只能是 1 / 2 / 3 / 4"},
      {"count 5", with([](auto& p) { p.count = 5; }), 0, "bad_request", "张数只能是 1 / 2 / 3 / 4"},
      {"aspect", with([](auto& p) { p.aspect = " 2:3 "; }), 0, "bad_request",
       "不支持的比例「2:3」；只能是 1:1 / 3:4 / 4:3 / 16:9 / 9:16"},
      {"folder", with([](auto& p) { p.folder = "a/../b"; }), 0, "local_io", "文件夹路径不合法「a/../b」"},
      {"depth", with([](auto& p) { p.folder = "1/2/3/4/5/6/7/8/9"; }), 0, "local_io", "最多 8 层"},
  };
  for (const auto& c : cases) {
    auto got = imagegen::check_generation_request(root, c.params, c.references);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), (imagegen::ImageGenFailure{c.code, c.message})) << c.name;
  }

  // Sits on both upper limits at once, two references and 2000 characters after trimming. Count,
  // aspect, model and provider are left unset, so the checks below read their defaults.
  auto longest = imagegen::check_generation_request(root, params("  " + chinese_2000 + " "), 2);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->prompt, chinese_2000);
  EXPECT_EQ(longest->count, 4u);
  EXPECT_EQ(longest->aspect, "3:4");
  EXPECT_EQ(longest->size, "1536x2048");
  EXPECT_EQ(longest->model, "MiniMax-H3-Image");
  EXPECT_EQ(longest->provider, "minimax");
  EXPECT_EQ(longest->target_dir, root / "素材" / "人物");

  // A blank provider falls back to the default, while a model name is trimmed and taken without a
  // check against the list. The aspect is left out, and 2048 x 1152 shows that scenes default to
  // 16:9 where characters get 3:4.
  auto scene = imagegen::check_generation_request(root, with([](auto& p) {
                                                    p.category = "scene";
                                                    p.model = " m ";
                                                    p.provider = " ";
                                                    p.folder = " /x/y/ ";
                                                  }),
                                                  0);
  ASSERT_TRUE(scene.has_value());
  EXPECT_EQ(scene->size, "2048x1152");
  EXPECT_EQ(scene->model, "m");
  EXPECT_EQ(scene->provider, "minimax");
  EXPECT_EQ(scene->folder, "x/y");
  EXPECT_EQ(scene->target_dir, root / "素材" / "场景" / "x" / "y");
  EXPECT_EQ(imagegen::default_aspect_for("prop"), "1:1");
}

TEST(ImageGenResult, AnswerAndJobRecordKeys) {
  imagegen::ImageGenParams params;
  params.prompt = " 一只猫 ";
  params.category = "character";
  auto request = imagegen::check_generation_request("/r", params, 0);
  ASSERT_TRUE(request.has_value());
  fs::path job = test_root() / "job";
  fs::create_directories(job);
  imagegen::ImageGenResult result{"gj-20261219-0a9f", {},    12,          true,
                                  "MiniMax-H3-Image", "3:4", "1536x2048", std::nullopt};
  // One finished and one failed image, which is what partial stands for. The failed one has no
  // bytes, hash or size, but keeps its index and path.
  result.images.push_back({0, job / "0.png", 5, std::string(64, 'a'), {1536, 2048}, true, std::nullopt});
  result.images.push_back({1, job / "1.jpg", 0, "", {}, false, "下载图片失败：HTTP 404"});
  // The whole text is compared, so the key order counts too. An unknown width or height is written
  // as null, while "error" is left out for an image that succeeded.
  EXPECT_EQ(imagegen::generation_answer_json(result).dump(),
            R"({"jobId":"gj-20261219-0a9f","images":[{"index":0,"tmpPath":")" + (job / "0.png").string() +
                R"(","bytes":5,"sha256":")" + std::string(64, 'a') +
                R"(","width":1536,"height":2048,"ok":true},{"index":1,"tmpPath":")" + (job / "1.jpg").string() +
                R"(","bytes":0,"sha256":"","width":null,"height":null,"ok":false,"error":"下载图片失败：HTTP 404"}],)"
                R"("elapsedMs":12,"partial":true,"model":"MiniMax-H3-Image","aspect":"3:4","size":"1536x2048"})");
  // The request id is the last key and is present only when there is one; the comparison above
  // shows the answer without it.
  result.request_id = "req-1";
  EXPECT_TRUE(imagegen::generation_answer_json(result).dump().ends_with(R"("size":"1536x2048","requestId":"req-1"})"));

  // Without an id the saved record differs from the answer: it keeps the key and writes null, as
  // checked below.
  result.request_id.reset();
  imagegen::write_job_record(job, imagegen::job_record_json(*request, result, "2026-12-19T10:00:00+08:00"));
  std::string text = read_text(job / "job.json");
  // The record is written with an indent of two and its keys in alphabetical order, again unlike
  // the answer.
  EXPECT_TRUE(text.starts_with("{\n  \"aspectRatio\": \"3:4\",\n  \"candidates\": [\n    {\n      \"bytes\": 5,\n"))
      << text;
  auto record = core::parse_json(text);
  ASSERT_TRUE(record.has_value());
  // The record names a candidate by its file name alone, not by the full path that the answer
  // gives.
  EXPECT_EQ((*record)["candidates"][1]["file"], "1.jpg");
  EXPECT_EQ((*record)["candidates"][1]["width"], nullptr);
  EXPECT_EQ((*record)["requestId"], nullptr);
  EXPECT_EQ((*record)["folder"], "");
  EXPECT_EQ((*record)["prompt"], "一只猫");
  // This is the number asked for, by default 4, not the two images in the result.
  EXPECT_EQ((*record)["n"], 4);
}

TEST(ImageGenRequest, ReferenceImagesAreSizedBeforeReading) {
  fs::path dir = test_root() / "refs";
  fs::create_directories(dir);
  // The media type follows the file name, since "abc" is no image: case is ignored, heif is
  // reported as heic, and a name without an extension counts as jpeg.
  write_text(dir / "a.PNG", "abc");
  write_text(dir / "b.heif", "abc");
  write_text(dir / "c", "abc");
  write_text(dir / "empty.jpg", "");
  // 8388608 is 8 x 1024 x 1024, the largest size accepted; over.jpg is one byte longer and must be
  // refused.
  write_text(dir / "max.webp", std::string(8388608, 'x'));
  write_text(dir / "over.jpg", std::string(8388609, 'x'));
  EXPECT_EQ(imagegen::reference_data_url(dir / "a.PNG").value_or(""), "data:image/png;base64,YWJj");
  EXPECT_EQ(imagegen::reference_data_url(dir / "b.heif").value_or(""), "data:image/heic;base64,YWJj");
  EXPECT_EQ(imagegen::reference_data_url(dir / "c").value_or(""), "data:image/jpeg;base64,YWJj");
  auto max = imagegen::reference_data_url(dir / "max.webp");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->starts_with("data:image/webp;base64,eHh4"));
  // One byte over the limit still rounds to 8.00 MB in the message, which is why it can read as
  // 8.00 over a limit of 8.
  EXPECT_EQ(imagegen::reference_data_url(dir / "over.jpg").error(),
            (imagegen::ImageGenFailure{"image_too_large",
                                       "参考图 8.00 MB，超过 8 MB 上限；换一张尺寸小点的（长边 2048 左右就够）"}));
  EXPECT_EQ(imagegen::reference_data_url(dir / "empty.jpg").error(),
            (imagegen::ImageGenFailure{"local_io", "参考图是空文件，换一张"}));
  // A folder opens the way to a read failure that does not depend on file permissions. The
  // system's own reason follows the fixed start, so just the start is compared.
  auto folder = imagegen::reference_data_url(dir);
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message.starts_with("读参考图 " + dir.string() + " 失败：")) << folder.error().message;
  auto missing = imagegen::reference_data_url(dir / "none.png");
  EXPECT_EQ(missing.error().code, "local_io");
}

TEST(ImageGenProvider, ImageAddressesAllowed) {
  struct Case {
    std::string url;
    // Tells whether the configured API root is itself on this machine. Plain http is accepted only
    // when this is true and the image's host is a loopback one too; https needs neither.
    bool loopback_root;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn.example.com/a.jpg", false, true},
      {"HTTPS://cdn.example.com/a.jpg", false, true},
      {"http://cdn.example.com/a.jpg", false, false},
      {"http://cdn.example.com/a.jpg", true, false},
      {"http://127.0.0.1:8080/files/a.jpg", true, true},
      {"http://127.0.0.1:8080/files/a.jpg", false, false},
      {"http://localhost/a.jpg", true, true},
      {"http://[::1]:9/a.jpg", true, true},
      {"http://127.0.0.1.evil.com/a.jpg", true, false},
      {"http://user@127.0.0.1/a.jpg", true, false},
      {"file:///etc/passwd", true, false},
      {"ftp://127.0.0.1/a.jpg", true, false},
      {"data:image/png;base64,AAAA", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(imagegen::image_url_allowed(c.url, c.loopback_root), c.allowed) << c.url;
  EXPECT_TRUE(imagegen::is_loopback_url("http://127.0.0.1:41234"));
  EXPECT_FALSE(imagegen::is_loopback_url("https://api.minimaxi.com"));
}

TEST(ImageGenProvider, ErrorStatusesMap) {
  const std::string key = "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查";
  const std::string money = "MiniMax 余额不足，请充值后重试";
  const std::string busy = "MiniMax 正忙，等十几秒再试。";
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // A known code in the body decides even under status 500, and may be a number or a string: 2049
  // and "1004" both mean a bad key. The statuses 401, 402, 429 and 503 are enough by themselves,
  // so 402 with the unknown code 9999 still reports missing balance. With neither, 400 and 422 are
  // worded as refused parameters, and other statuses quote the status with the message, the raw
  // body, or a placeholder when the body is blank.
  const Case cases[] = {
      {401, "", "key_invalid", key},
      {500, R"({"base_resp":{"status_code":2049,"status_msg":"bad key"}})", "key_invalid", key},
      {400, R"({"error":{"code":"1004","message":"m"}})", "key_invalid", key},
      {402, R"({"base_resp":{"status_code":9999,"status_msg":"m"}})", "insufficient", money},
      {500, R"({"base_resp":{"status_code":1008}})", "insufficient", money},
      {429, R"({"base_resp":{"status_code":1002,"status_msg":"rate"}})", "busy", busy},
      {503, R"({"error":{"code":1000}})", "busy", busy},
      {400, R"({"base_resp":{"status_code":1027,"status_msg":"敏感"}})", "sensitive", "这张没过审（平台判定）：敏感"},
      {500, R"({"base_resp":{"status_code":2013,"status_msg":"invalid params"}})", "bad_request",
       "这段描述没法生成（接口拒绝了参数）：invalid params"},
      {422, R"({"base_resp":{"status_code":1234,"status_msg":"x"}})", "bad_request",
       "这段描述没法生成（接口拒绝了参数）：x"},
      {500, R"({"base_resp":{"status_code":1234,"status_msg":"x"}})", "bad_request", "接口返回 HTTP 500：x"},
      // The first data[i].error fills a missing message, its code too.
      {500, R"({"data":[{"url":"u"},{"error":{"code":1026,"message":"prompt"}}]})", "bad_request",
       "这段描述没法生成（接口拒绝了参数）：prompt"},
      // A code in parentheses of the message.
      {500, R"({"error":{"message":"refused (1027) by review"}})", "sensitive",
       "这张没过审（平台判定）：refused (1027) by review"},
      {500, R"({"error":{"message":"failed (12a) x"}})", "bad_request", "接口返回 HTTP 500：failed (12a) x"},
      // Codes not of four characters count as none.
      {500, R"({"base_resp":{"status_code":10080,"status_msg":"m"}})", "bad_request", "接口返回 HTTP 500：m"},
      {400, R"({"base_resp":{"status_code":1,"status_msg":"m"}})", "bad_request",
       "这段描述没法生成（接口拒绝了参数）：m"},
      {402, "", "insufficient", money},
      {503, "<html><body>busy</body></html>", "busy", busy},
      {502, "<html>bad gateway</html>", "bad_request", "接口返回 HTTP 502：<html>bad gateway</html>"},
      {500, "", "bad_request", "接口返回 HTTP 500：（服务端没有返回文字）"},
      {500, "   \n", "bad_request", "接口返回 HTTP 500：（服务端没有返回文字）"},
      {500, R"({"other":1})", "bad_request", R"(接口返回 HTTP 500：{"other":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imagegen::map_generation_error(c.status, c.body), (imagegen::ImageGenFailure{c.code, c.message}))
        << c.status << " " << c.body;
  }
  // A message of 400 characters must be cut to 300; the fixed text in front does not count towards
  // that.
  std::string long_message(400, 'm');
  auto cut = imagegen::map_generation_error(500, core::Json{{"error", {{"message", long_message}}}}.dump());
  EXPECT_EQ(cut.message, "接口返回 HTTP 500：" + long_message.substr(0, 300));
}

TEST(ImageGenProvider, SuccessBodiesCheckBaseResp) {
  struct Case {
    std::string body;
    std::optional<imagegen::ImageGenFailure> failure;
  };
  // A reply can arrive as a success and still carry a failure in base_resp. A code of 0, as number
  // or string, or no base_resp at all counts as success. Unknown codes are quoted with their
  // message, and a message that is not text, such as 5, is replaced by the placeholder.
  const Case cases[] = {
      {R"({"base_resp":{"status_code":0},"data":[]})", std::nullopt},
      {R"({"base_resp":{"status_code":"0"}})", std::nullopt},
      {R"({"data":[]})", std::nullopt},
      {R"({"base_resp":{"status_code":"1004"}})",
       {{"key_invalid", "图片密钥无效，请到 设置 → 模型配置 → 视频模型 检查"}}},
      {R"({"base_resp":{"status_code":1008,"status_msg":"no money"}})",
       {{"insufficient", "MiniMax 余额不足，请充值后重试"}}},
      {R"({"base_resp":{"status_code":1027,"status_msg":"审核"}})", {{"sensitive", "这张没过审（平台判定）：审核"}}},
      {R"({"base_resp":{"status_code":2013,"status_msg":5}})",
       {{"bad_request", "接口返回错误码 2013：（服务端没有返回文字）"}}},
      {R"({"base_resp":{"status_code":1,"status_msg":"x"}})", {{"bad_request", "接口返回错误码 1：x"}}},
      {"<html>ok</html>", {{"bad_request", "接口返回的不是 JSON：<html>ok</html>"}}},
      {"", {{"bad_request", "接口返回的不是 JSON：（服务端没有返回文字）"}}},
  };
  for (const auto& c : cases) {
    auto got = imagegen::read_generation_success(c.body);
    if (c.failure) {
      ASSERT_FALSE(got.has_value()) << c.body;
      // Compares code and message together, so a right category with the wrong text fails as well.
      EXPECT_EQ(got.error(), *c.failure) << c.body;
    } else {
      EXPECT_TRUE(got.has_value()) << c.body;
    }
  }
}

TEST(ImageGenDescribe, RepliesParse) {
  using D = imagegen::ImageDescription;
  struct Case {
    const char* name;
    std::string text;
    D want;
  };
  // The JSON may be fenced or surrounded by prose. Blank list entries are dropped, and a list
  // given as one string is split at ；, ;, 、 and line breaks but not at commas. Confidence may be a
  // number in text and is held between 0 and 1: 1.7 becomes 1 and -0.3 becomes 0. Members that are
  // missing or of the wrong type fall back to defaults instead of failing the reply.
  const Case cases[] = {
      {"fenced",
       "```json\n{\"subject\":\" 一只杯子 \",\"selling_points\":[\"保温\",\" \",\"轻\"],\"confidence\":0.8}\n```",
       {"一只杯子", {"保温", "轻"}, {}, "", 0.8}},
      {"upper fence and prose",
       "好的：```JSON {\"subject\":\"x\",\"confidence\":\" 0.6 \"} ``` 以上",
       {"x", {}, {}, "", 0.6}},
      {"prose around", "结果如下 {\"subject\":\"\"} 谢谢", {"（未能识别主体）", {}, {}, "", 0}},
      {"string lists",
       R"({"selling_points":"一；二;三、四","scene_guess":["a"," ","b","c"],"text_in_image":[" 上 ","","下"],"confidence":1.7})",
       {"（未能识别主体）", {"一", "二", "三"}, {"a", "b"}, "上、下", 1}},
      {"newline splits, commas do not",
       "{\"selling_points\":\"甲,乙\\n丙\",\"confidence\":-0.3}",
       {"（未能识别主体）", {"甲,乙", "丙"}, {}, "", 0}},
      {"wrong types fall back",
       R"({"subject":5,"selling_points":5,"text_in_image":{},"confidence":"很高"})",
       {"（未能识别主体）", {}, {}, "", 0}},
  };
  for (const auto& c : cases) {
    auto got = imagegen::parse_describe_reply(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // These have no braces, braces in the wrong order, and braces around text that is not JSON.
  // Unlike wrong member types, each is an error that quotes the reply.
  for (std::string_view bad : {"没有括号", "} 反了 {", "{not json}"}) {
    auto got = imagegen::parse_describe_reply(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), (imagegen::ImageGenFailure{"bad_response", fmt::format("模型没有按要求回 JSON：{}", bad)}));
  }
  // The model's reply uses names such as selling_points, while the answer for the page uses
  // sellingPoints. Empty lists are kept as [] rather than left out.
  auto answer = imagegen::description_json({"s", {"p"}, {}, "t", 0.5}).dump();
  EXPECT_EQ(answer, R"({"subject":"s","sellingPoints":["p"],"sceneGuess":[],"textInImage":"t","confidence":0.5})");
}

TEST(ImageGenDescribe, ErrorRepliesMap) {
  const std::string key = "视觉接口说密钥无效（401/1004/2049）。到 设置 → 模型配置 检查 MiniMax Key。";
  const std::string quota = "MiniMax 余额不足，请充值后重试";
  struct Case {
    int status;
    std::string body;
    std::string code;
    std::string message;
  };
  // The code is taken from base_resp first: with 7 there and 1004 at the top level, the 1004 is
  // not considered and the reply stays a bad_response. A top-level code counts when base_resp is
  // absent. Missing balance is "no_quota" here, whereas image generation calls it "insufficient".
  const Case cases[] = {
      {401, "", "key_invalid", key},
      {500, R"({"base_resp":{"status_code":2049}})", "key_invalid", key},
      {500, R"({"code":"1004"})", "key_invalid", key},
      {500, R"({"base_resp":{"status_code":7},"code":1004})", "bad_response",
       R"(视觉接口返回 HTTP 500：{"base_resp":{"status_code":7},"code":1004})"},
      {402, "", "no_quota", quota},
      {500, R"({"base_resp":{"status_code":1008}})", "no_quota", quota},
      {502, "<html>\n  bad   gateway\n</html>", "bad_response", "视觉接口返回 HTTP 502：<html> bad gateway </html>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imagegen::map_describe_error(c.status, c.body), (imagegen::ImageGenFailure{c.code, c.message})) << c.body;
  }
  // Here the code arrives as text and there is no HTTP status; an unknown code is quoted together
  // with the message, whose runs of blanks are joined.
  EXPECT_EQ(imagegen::map_describe_base_resp("2049", "x").code, "key_invalid");
  EXPECT_EQ(imagegen::map_describe_base_resp("1008", "x").code, "no_quota");
  EXPECT_EQ(imagegen::map_describe_base_resp("1002", " rate  limit "),
            (imagegen::ImageGenFailure{"bad_response", "视觉接口返回错误码 1002：rate limit"}));
}

TEST(ImageGenDescribe, ExcerptsJoinBlanksAndCut) {
  // A run of blanks, line breaks or ideographic spaces becomes one space, and those at the ends
  // disappear.
  EXPECT_EQ(imagegen::reply_excerpt("  a \n\t b\u3000c  "), "a b c");
  std::string long_text;
  for (int i = 0; i < 201; ++i) long_text += "字";
  // The limit is 200 characters. Each 字 takes 3 bytes, so 201 of them are cut after byte 600,
  // between two characters, and get an ellipsis; exactly 200 come back unchanged.
  EXPECT_EQ(imagegen::reply_excerpt(long_text), long_text.substr(0, 600) + "…");
  EXPECT_EQ(imagegen::reply_excerpt(long_text.substr(0, 600)), long_text.substr(0, 600));
}

TEST(ImageGenProvider, ApiRootFromTheVariable) {
  struct Row {
    std::optional<std::string_view> value;
    std::string_view root;
    // Tells a variable that is unset or blank, which quietly gives the default root, from one
    // whose value was rejected; the root is the default in both cases.
    bool refused;
  };
  const Row rows[] = {
      {std::nullopt, core::kDefaultMinimaxApiRoot, false},
      {"  ", core::kDefaultMinimaxApiRoot, false},
      {"https://api.example.test/", "https://api.example.test", false},
      {"http://127.0.0.1:4100", "http://127.0.0.1:4100", false},
      {"http://127.9.8.7:1/", "http://127.9.8.7:1", false},
      {"http://localhost:9", "http://localhost:9", false},
      {"http://[::1]:9", "http://[::1]:9", false},
      {"http://api.example.test", core::kDefaultMinimaxApiRoot, true},
      {"http://127.0.0.1.example.test", core::kDefaultMinimaxApiRoot, true},
      {"http://user@127.0.0.1:9", core::kDefaultMinimaxApiRoot, true},
      {"ftp://127.0.0.1", core::kDefaultMinimaxApiRoot, true},
      {"https://", core::kDefaultMinimaxApiRoot, true},
  };
  for (const auto& row : rows) {
    // Set to false anew for each row, so a refusal in one row cannot carry over into the next.
    bool refused = false;
    EXPECT_EQ(core::minimax_api_root_from(row.value, &refused), row.root) << row.value.value_or("(none)");
    EXPECT_EQ(refused, row.refused) << row.value.value_or("(none)");
  }
}

}  // namespace
}  // namespace ostrel::test
