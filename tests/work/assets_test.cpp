// Asset records, stored names, image headers, folder paths and import, against real
// SQLite files and ffmpeg-made images and clips.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.h"
#include "support/temp_home.h"
#include "work/work.h"
#include "work_fixture.h"

namespace ostrel::test {
namespace {

using work::ImageSize;

std::string bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kPngSig = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

std::string png_header(std::size_t len) {
  std::string b = kPngSig + bytes({0, 0, 0, 13}) + "IHDR" + bytes({0, 0, 1, 0x2C, 0, 0, 0, 0xC8});
  b.resize(len, '\0');
  return b;
}

std::string webp(char type, std::string payload) {
  std::string b = "RIFF" + bytes({0, 0, 0, 0}) + "WEBPVP8" + std::string(1, type) + payload;
  return b;
}

TEST(AssetHeaders, ImageSizeTable) {
  auto jpeg_sof = [](std::string prefix) {
    return prefix + bytes({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03});
  };
  std::string big_app = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFE}) + std::string(0xFFFC, 'x');
  std::string vp8 = webp(' ', std::string(10, '\0') + bytes({0x80, 0x02, 0xE0, 0xC1}));  // top bits cleared
  std::string vp8l = webp('L', std::string(5, '\0'));
  std::uint32_t packed = (99u) | (49u << 14);
  vp8l += bytes({int(packed & 0xFF), int((packed >> 8) & 0xFF), int((packed >> 16) & 0xFF), int(packed >> 24)});
  std::string vp8x = webp('X', std::string(8, '\0') + bytes({0x1F, 0x03, 0x00, 0xEF, 0x01, 0x00}));
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::uint32_t> w, h;
  };
  const Case cases[] = {
      {"png 24", png_header(24), 300, 200},
      {"png 20 gives width only", png_header(20), 300, std::nullopt},
      {"png 19", png_header(19), std::nullopt, std::nullopt},
      {"png other chunk", kPngSig + bytes({0, 0, 0, 13}) + "gAMA" + std::string(8, '\1'), std::nullopt, std::nullopt},
      {"jpeg", jpeg_sof(bytes({0xFF, 0xD8})), 640, 480},
      {"jpeg fill bytes", jpeg_sof(bytes({0xFF, 0xD8, 0xFF, 0xFF})), 640, 480},
      {"jpeg app then sof", jpeg_sof(bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0})), 640, 480},
      {"jpeg frame past the 64 KiB head", (big_app + jpeg_sof("")).substr(0, 65536), std::nullopt, std::nullopt},
      {"jpeg behind a big segment, whole", big_app + jpeg_sof(""), 640, 480},
      {"jpeg length 0", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00}) + jpeg_sof(""), std::nullopt, std::nullopt},
      {"jpeg length 1", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}) + jpeg_sof(""), std::nullopt, std::nullopt},
      {"jpeg of 5 bytes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00}), std::nullopt, std::nullopt},
      {"webp lossy", vp8, 640, 480},
      {"webp lossy of 29 bytes", vp8.substr(0, 29), std::nullopt, std::nullopt},
      {"webp lossy of 28 bytes", vp8.substr(0, 28), std::nullopt, std::nullopt},
      {"webp lossless", vp8l, 100, 50},
      {"webp extended", vp8x, 1 + 0x031F, 1 + 0x01EF},
      {"webp other chunk", webp('Z', std::string(20, '\0')), std::nullopt, std::nullopt},
      {"gif", "GIF89a" + std::string(20, '\0'), std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ImageSize s = work::image_size_from_header(c.head);
    EXPECT_EQ(s.width, c.w) << c.what;
    EXPECT_EQ(s.height, c.h) << c.what;
  }
}

TEST(AssetNames, StoredNameTable) {
  const std::string sha = "3f2a9c01deadbeef";
  struct Case {
    std::string source, ext, want;
  };
  const Case cases[] = {
      {"Summer Poster final.PNG", "png", "3f2a9c01-Summer Poster final.png"},
      {"photo.final.JPG", "jpg", "3f2a9c01-photo.final.jpg"},
      {"a:b*c?.txt", "txt", "3f2a9c01-abc.txt"},
      {"...", "png", "3f2a9c01-asset.png"},
      {".hidden", "md", "3f2a9c01-hidden.md"},
      {"", "png", "3f2a9c01-asset.png"},
      {"/x/..", "png", "3f2a9c01-asset.png"},
      {"/x/y/z.wav", "wav", "3f2a9c01-z.wav"},
      {std::string(100, 'a') + ".png", "png", "3f2a9c01-" + std::string(60, 'a') + ".png"},
  };
  for (const auto& c : cases) EXPECT_EQ(work::stored_name_for(sha, c.source, c.ext), c.want) << c.source;
  EXPECT_EQ(work::stored_name_for("abc", "x.png", "png"), "abc-x.png");
}

TEST(AssetFolders, NormaliseAndResolveTable) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""}, {"   ", ""}, {"/", ""}, {"//", ""}, {"a/b/", "a/b"}, {"  a/b  ", "a/b"},
      {"a b/c d", "a b/c d"}, {"/a", std::nullopt}, {"a//b", std::nullopt}, {"a/./b", std::nullopt},
      {"../a", std::nullopt}, {"a/..", std::nullopt}, {"a/.x", std::nullopt}, {".x", std::nullopt},
      {"a\\b", std::nullopt}, {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(work::normalize_folder_rel(c.raw), c.want) << c.raw;

  fs::path root("/r");
  auto eight = work::resolve_asset_folder(root, "人物", "1/2/3/4/5/6/7/8");
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->dir, fs::path("/r/素材/人物/1/2/3/4/5/6/7/8"));
  auto nine = work::resolve_asset_folder(root, "人物", "1/2/3/4/5/6/7/8/9");
  EXPECT_EQ(nine.error(), "最多 8 层");
  auto bad = work::resolve_asset_folder(root, "人物", " ../a ");
  EXPECT_EQ(bad.error(), "文件夹路径不合法「 ../a 」");
  auto top = work::resolve_asset_folder(root, "人物", "");
  EXPECT_EQ(top->folder, "");
  EXPECT_EQ(top->dir, fs::path("/r/素材/人物"));

  EXPECT_TRUE(work::require_generatable_category("prop").has_value());
  auto poster = work::require_generatable_category("poster");
  EXPECT_EQ(poster.error().code, "bad_category");
  EXPECT_EQ(poster.error().message, "只有 人物 / 场景 / 物品 能生成图片（收到「poster」）");
}

TEST(AssetRecords, RowReadAndJsonForm) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  exec_ok(*db,
          "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
          "extras, source, created_at) VALUES "
          "('as-1','prop','','n.png','s.png','素材/物品/s.png','/x','h',5,'image','{\"v\":1}','dropped','t'),"
          "('as-2','prop','d','n.png','s.png','素材/物品/d/s.png','/x','h',5,'image','{}','dropped','t'),"
          "('as-3','prop','e','n.png','s.png','素材/物品/e/s.png','/x','h',5,'image','{}','dropped','t')");
  // The CHECK keeps bad extras out of new rows; an older file may still hold them.
  exec_ok(*db, "PRAGMA ignore_check_constraints=1; UPDATE assets SET extras='not json' WHERE id='as-2'; "
               "UPDATE assets SET deleted_at='t' WHERE id='as-3'");
  auto one = work::load_asset_by_id(*db, "as-1");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(work::write_asset_json(**one).dump(),
            "{\"id\":\"as-1\",\"category\":\"prop\",\"folder\":\"\",\"name\":\"n.png\",\"storedName\":\"s.png\","
            "\"relPath\":\"素材/物品/s.png\",\"absPath\":\"/x\",\"sha256\":\"h\",\"bytes\":5,\"mediaKind\":\"image\","
            "\"width\":null,\"height\":null,\"durationMs\":null,\"extras\":{\"v\":1},\"source\":\"dropped\","
            "\"createdAt\":\"t\"}");
  auto two = work::load_asset_by_id(*db, "as-2");
  ASSERT_TRUE(two && *two);
  EXPECT_EQ((*two)->extras, core::Json::object());
  auto gone = work::load_asset_by_id(*db, "as-3");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// ---- import ----

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null") == 0; }

void ffmpeg(const fs::path& out, const std::string& args) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y " + args + " '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::pair<int, int> probe_size(const fs::path& file) {
  std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" +
                    file.string() + "' > '" + file.string() + ".size'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(file.string() + ".size");
  int w = 0, h = 0;
  char x = 0;
  in >> w >> x >> h;
  fs::remove(file.string() + ".size");
  return {w, h};
}

const work::PathAdmitted kAll = [](const fs::path&) { return true; };

core::OrderedJson import(const fs::path& root, std::vector<std::string> paths, const char* category,
                         const char* folder = "", const work::PathAdmitted& admitted = kAll) {
  auto r = work::import_assets(root, paths, category, folder, admitted);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : core::OrderedJson();
}

TEST(AssetImport, EveryFormatWithItsSizeAndKind) {
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  struct Case {
    const char* file;
    const char* category;
    const char* args;
    const char* kind;
    bool sized;
    bool duration;
  };
  const Case cases[] = {
      {"a.png", "character", "-f lavfi -i color=red:s=37x21 -frames:v 1", "image", true, false},
      {"b.jpg", "prop", "-f lavfi -i color=blue:s=64x48 -frames:v 1", "image", true, false},
      {"c.webp", "poster", "-f lavfi -i color=green:s=50x30 -frames:v 1 -c:v libwebp -lossless 0", "image", true, false},
      {"d.webp", "poster", "-f lavfi -i color=green:s=51x31 -frames:v 1 -c:v libwebp -lossless 1", "image", true, false},
      {"e.webp", "poster", "-f lavfi -i color=green@0.5:s=52x32,format=rgba -frames:v 1 -c:v libwebp", "image", true, false},
      {"f.wav", "voice", "-f lavfi -i sine=d=0.2", "audio", false, false},
      {"g.mp3", "music", "-f lavfi -i sine=d=0.2", "audio", false, false},
      {"h.flac", "voice", "-f lavfi -i sine=d=0.2", "audio", false, false},
      {"i.m4a", "music", "-f lavfi -i sine=d=0.2", "audio", false, false},
      {"j.mp4", "scene", "-f lavfi -i color=red:s=64x36:d=0.5 -pix_fmt yuv420p", "video", true, true},
      {"k.mov", "scene", "-f lavfi -i color=red:s=48x32:d=0.5 -pix_fmt yuv420p", "video", true, true},
      {"l.webm", "scene", "-f lavfi -i color=red:s=32x32:d=0.5", "video", false, false},
  };
  for (const auto& c : cases) {
    fs::path file = in / c.file;
    ffmpeg(file, c.args);
    auto out = import(root, {file.string()}, c.category);
    ASSERT_EQ(out["imported"], 1) << c.file << out.dump();
    auto db = work::open_work_db(root);
    auto asset = work::load_asset_by_id(*db, out["items"][0]["id"].get<std::string>());
    ASSERT_TRUE(asset && *asset) << c.file;
    EXPECT_EQ((*asset)->media_kind, c.kind) << c.file;
    EXPECT_EQ((*asset)->source, "dropped");
    EXPECT_EQ((*asset)->bytes, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_TRUE(fs::exists(root / (*asset)->rel_path)) << c.file;
    if (c.sized) {
      auto [w, h] = probe_size(file);
      EXPECT_EQ((*asset)->width, w) << c.file;
      EXPECT_EQ((*asset)->height, h) << c.file;
    } else {
      EXPECT_FALSE((*asset)->width.has_value()) << c.file;
    }
    EXPECT_EQ((*asset)->duration_ms.has_value(), c.duration) << c.file;
  }
}

TEST(AssetImport, StatusesNamesAndCollisions) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in / "dir");
  write_text(in / "Photo.JPG", png_header(24));
  write_text(in / ".png", "x");
  write_text(in / "README", "x");
  write_text(in / "same.png", "same content");
  std::string sha = core::sha256_hex("same content");
  auto out = import(root, {(in / "Photo.JPG").string(), (in / ".png").string(), (in / "README").string(),
                           (in / "dir").string(), (in / "missing.png").string(), (in / "same.png").string(),
                           (in / "same.png").string(), "relative.png"},
                    "character");
  auto& items = out["items"];
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0]["status"], "ok");
  EXPECT_EQ(items[0]["name"], "Photo.JPG");
  EXPECT_TRUE(items[0]["relPath"].get<std::string>().ends_with("-Photo.jpg")) << items[0].dump();
  EXPECT_EQ(items[1]["reason"], "「.png」不是「人物」能用的格式。可以拖：png / jpg / jpeg / webp");
  EXPECT_EQ(items[2]["reason"], "「README」不是「人物」能用的格式。可以拖：png / jpg / jpeg / webp");
  EXPECT_EQ(items[3]["reason"], "这是一个文件夹。批量导入文件夹是 P1，现在请把文件拖进来。");
  EXPECT_EQ(items[4]["reason"], "找不到这个文件：" + (in / "missing.png").string());
  EXPECT_EQ(items[5]["status"], "ok");
  EXPECT_FALSE(items[5].contains("reason"));
  EXPECT_EQ(items[6]["status"], "duplicate");
  EXPECT_EQ(items[6]["id"], items[5]["id"]);
  EXPECT_EQ(items[6]["relPath"], items[5]["relPath"]);
  EXPECT_EQ(items[7]["status"], "rejected");
  EXPECT_EQ(items[1].size(), 3u);  // status, path, reason only
  EXPECT_EQ(out["imported"], 2);
  EXPECT_EQ(out["duplicates"], 1);
  EXPECT_EQ(out["rejected"], 5);

  // A different file under the stored name: -2, then -2-3.
  std::string base = sha.substr(0, 8) + "-other";
  fs::path dir = root / "素材/人物/c";
  fs::create_directories(dir);
  write_text(dir / (base + ".png"), "x1");
  write_text(dir / (base + "-2.png"), "x2");
  write_text(in / "other.png", "same content");
  auto c = import(root, {(in / "other.png").string()}, "character", "c");
  EXPECT_EQ(c["items"][0]["relPath"], "素材/人物/c/" + base + "-2-3.png");

  // An identical file with no row is only indexed.
  fs::path orphan_dir = root / "素材/人物/o";
  fs::create_directories(orphan_dir);
  write_text(orphan_dir / (sha.substr(0, 8) + "-same.png"), "same content");
  auto o = import(root, {(in / "same.png").string()}, "character", "o");
  EXPECT_EQ(o["items"][0]["status"], "ok");
  EXPECT_EQ(o["items"][0]["reason"], "文件已存在且内容一致，只补了一条索引");

  // A deleted twin does not stand in the way.
  auto db = work::open_work_db(root);
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE folder='o'");
  fs::remove(orphan_dir / (sha.substr(0, 8) + "-same.png"));
  auto again = import(root, {(in / "same.png").string()}, "character", "o");
  EXPECT_EQ(again["items"][0]["status"], "ok") << again.dump();
  EXPECT_FALSE(again["items"][0].contains("reason"));

  // Nothing half-copied stays behind.
  for (const auto& e : fs::recursive_directory_iterator(root / "素材")) {
    EXPECT_EQ(e.path().filename().string().find(".import-"), std::string::npos) << e.path();
  }
}

TEST(AssetImport, ScopeLimitsEmptyListAndFailedInsert) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  auto empty = import(root, {}, "prop", "new/sub");
  EXPECT_EQ(empty.dump(), "{\"items\":[],\"imported\":0,\"duplicates\":0,\"rejected\":0}");
  EXPECT_TRUE(fs::is_directory(root / "素材/物品/new/sub"));

  write_text(in / "secret.png", "k");
  auto refused = import(root, {(in / "secret.png").string()}, "prop", "",
                        [](const fs::path&) { return false; });
  EXPECT_EQ(refused["items"][0]["reason"], "这个文件不是拖进来或选中的，不能导入：" + (in / "secret.png").string());

  // The limit, on sparse files.
  for (std::int64_t size : {work::kImportLimit, work::kImportLimit + 1}) {
    fs::path f = in / ("big" + std::to_string(size) + ".png");
    { std::ofstream(f.string()).put('x'); }
    ASSERT_EQ(::truncate(f.c_str(), size), 0);
    auto r = import(root, {f.string()}, "prop");
    if (size == work::kImportLimit) {
      EXPECT_EQ(r["items"][0]["status"], "ok");
    } else {
      EXPECT_EQ(r["items"][0]["reason"], "文件 512 MB，超过单文件上限 512 MB");
    }
  }

  EXPECT_EQ(work::import_assets(root, {}, "Prop", "", kAll).error(), "未知素材类别「Prop」");
  EXPECT_EQ(work::import_assets(root, {}, "prop", "a//b", kAll).error(), "文件夹路径不合法「a//b」");

  auto db = work::open_work_db(root);
  exec_ok(*db, "CREATE TRIGGER no_insert BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  write_text(in / "n.png", "new");
  auto failed = import(root, {(in / "n.png").string()}, "prop", "t");
  std::string reason = failed["items"][0]["reason"].get<std::string>();
  EXPECT_TRUE(reason.starts_with("写索引失败：") && reason.ends_with("blocked")) << reason;
  EXPECT_TRUE(fs::is_empty(root / "素材/物品/t"));
}

}  // namespace
}  // namespace ostrel::test
