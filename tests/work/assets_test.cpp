// Asset records, stored names, image headers, folder paths and import, against real
// SQLite files and ffmpeg-made images and clips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "core/crypto.h"
#include "support/eventually.h"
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
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {"//", ""},
      {"a/b/", "a/b"},
      {"  a/b  ", "a/b"},
      {"a b/c d", "a b/c d"},
      {"/a", std::nullopt},
      {"a//b", std::nullopt},
      {"a/./b", std::nullopt},
      {"../a", std::nullopt},
      {"a/..", std::nullopt},
      {"a/.x", std::nullopt},
      {".x", std::nullopt},
      {"a\\b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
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
  exec_ok(*db,
          "PRAGMA ignore_check_constraints=1; UPDATE assets SET extras='not json' WHERE id='as-2'; "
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

// import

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
      {"c.webp", "poster", "-f lavfi -i color=green:s=50x30 -frames:v 1 -c:v libwebp -lossless 0", "image", true,
       false},
      {"d.webp", "poster", "-f lavfi -i color=green:s=51x31 -frames:v 1 -c:v libwebp -lossless 1", "image", true,
       false},
      {"e.webp", "poster", "-f lavfi -i color=green@0.5:s=52x32,format=rgba -frames:v 1 -c:v libwebp", "image", true,
       false},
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
  auto out =
      import(root,
             {(in / "Photo.JPG").string(), (in / ".png").string(), (in / "README").string(), (in / "dir").string(),
              (in / "missing.png").string(), (in / "same.png").string(), (in / "same.png").string(), "relative.png"},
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
  auto refused = import(root, {(in / "secret.png").string()}, "prop", "", [](const fs::path&) { return false; });
  EXPECT_EQ(refused["items"][0]["reason"], "这个文件不是拖进来或选中的，不能导入：" + (in / "secret.png").string());

  // The limit, on sparse files.
  for (std::int64_t size : {work::kImportLimit, work::kImportLimit + 1}) {
    fs::path f = in / ("big" + std::to_string(size) + ".png");
    {
      std::ofstream(f.string()).put('x');
    }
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

// The write lock of the work database, held by a child process until released: SQLite's
// locks must not cross a fork, so neither the holder nor an import starts from a process
// with the database open.
class DbLocker {
 public:
  explicit DbLocker(const fs::path& root) {
    int locked[2], release[2];
    EXPECT_EQ(::pipe(locked), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto db = core::SqliteDb::open(work::work_db_path(root));
      if (!db || !db->exec("BEGIN IMMEDIATE")) ::_exit(3);
      char c = 'l';
      if (::write(locked[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1) ::_exit(4);
      (void)db->exec("ROLLBACK");
      ::_exit(0);
    }
    ::close(locked[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(locked[0], &c, 1), 1);
    ::close(locked[0]);
  }
  ~DbLocker() { release(); }
  void release() {
    if (release_ < 0) return;
    EXPECT_EQ(::write(release_, "r", 1), 1);
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// An import in a child process of its own, held at its row: a DbLocker keeps the write
// lock of the work database, so the child has made its copy and waits inside the INSERT.
struct HeldImport {
  pid_t pid = -1;
  fs::path copy;  // the stored copy, once it is there
};

std::vector<fs::path> visible_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) out.push_back(e.path());
  }
  return out;
}

std::vector<std::string> hidden_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

HeldImport start_held_import(const fs::path& root, const fs::path& file, const fs::path& dir) {
  HeldImport held;
  std::vector<fs::path> before = visible_files(dir);
  held.pid = ::fork();
  if (held.pid == 0) {
    auto r = work::import_assets(root, {file.string()}, "prop", "", kAll);
    ::_exit(r && (*r)["imported"] == 1 ? 0 : 3);
  }
  EXPECT_TRUE(eventually([&] { return visible_files(dir).size() == before.size() + 1; }));
  for (const fs::path& f : visible_files(dir)) {
    if (std::find(before.begin(), before.end(), f) == before.end()) held.copy = f;
  }
  return held;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::int64_t count_rows(const fs::path& root, const std::string& where) {
  auto db = raw_db(work::work_db_path(root));
  return scalar(db, "SELECT COUNT(*) FROM assets WHERE " + where);
}

// An import killed after its copy got its stored name but before its row: the start gives
// the copy its row and drops the mark. An import in flight (its writer alive) is left
// alone and ends with its own single row.
TEST(AssetImportSweep, KilledImportsCopyGetsItsRowAndLiveOnesAreLeftAlone) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  fs::path dir = root / "素材/物品";
  ASSERT_TRUE(work::open_work_db(root));
  fs::create_directories(dir);

  write_text(in / "killed.png", png_header(40));
  {
    DbLocker lock(root);
    HeldImport held = start_held_import(root, in / "killed.png", dir);
    ASSERT_FALSE(held.copy.empty());
    ASSERT_EQ(hidden_names(dir).size(), 1u);  // the mark beside it
    ::kill(held.pid, SIGKILL);
    ::waitpid(held.pid, nullptr, 0);
  }
  ASSERT_EQ(count_rows(root, "1"), 0);
  std::string stored = visible_files(dir)[0].filename().string();
  auto swept = work::sweep_interrupted_imports(root);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(swept->adopted, std::vector<std::string>{"素材/物品/" + stored});
  EXPECT_TRUE(hidden_names(dir).empty());
  {
    auto db = raw_db(work::work_db_path(root));
    auto row = db.prepare("SELECT name, stored_name, sha256, bytes, width, height, source FROM assets");
    ASSERT_TRUE(row && *row->step());
    EXPECT_EQ(row->column_text(0), "killed.png");
    EXPECT_EQ(row->column_text(1), stored);
    EXPECT_EQ(row->column_text(2), core::sha256_hex(png_header(40)));
    EXPECT_EQ(row->column_int64(3), 40);
    EXPECT_EQ(row->column_int64(4), 300);
    EXPECT_EQ(row->column_int64(5), 200);
    EXPECT_EQ(row->column_text(6), "dropped");
  }
  // A second start finds nothing more to do.
  auto again = work::sweep_interrupted_imports(root);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->adopted.empty() && again->removed.empty());

  // In flight: the writer lives, so its mark and copy stay and no row is added for it.
  write_text(in / "live.png", png_header(41));
  DbLocker lock(root);
  HeldImport live = start_held_import(root, in / "live.png", dir);
  ASSERT_EQ(visible_files(dir).size(), 2u);
  std::vector<std::string> marks = hidden_names(dir);
  ASSERT_EQ(marks.size(), 1u);
  auto during = work::sweep_interrupted_imports(root);
  ASSERT_TRUE(during);
  EXPECT_TRUE(during->adopted.empty() && during->removed.empty());
  EXPECT_EQ(hidden_names(dir), marks);
  lock.release();
  EXPECT_EQ(wait_exit(live.pid), 0);
  EXPECT_TRUE(hidden_names(dir).empty());
  EXPECT_EQ(count_rows(root, "name='live.png'"), 1);
  EXPECT_EQ(visible_files(dir).size(), 2u);
}

// What a kill leaves at other moments, laid out as it leaves it: a partial copy under its
// mark alone (killed inside the copy) goes; a copy whose content no longer matches its
// name, or whose content the folder already holds, goes with its mark; a mark of a
// killed import whose row was written goes alone. Marks of a live writer, a link, names
// the import does not make and a recent mark of an earlier version stay.
TEST(AssetImportSweep, LeftoversLaidOutAsKillsLeaveThem) {
  fs::path root = make_root();
  fs::path dir = root / "素材/物品/sub";
  ASSERT_TRUE(work::import_assets(root, {}, "prop", "sub", kAll));
  pid_t gone = gone_pid();
  auto mark_of = [&](const std::string& stored, pid_t pid) {
    return fmt::format(".{}.import-{}-{}", stored, pid, "0a1b2c3d");
  };
  std::string whole = png_header(50);
  std::string whole_stored = work::stored_name_for(core::sha256_hex(whole), "w.png", "png");

  // Killed inside the copy: a partial file under its mark, no stored name.
  write_text(dir / mark_of(whole_stored, gone), whole.substr(0, 20), 0644);
  // Killed after the link, with content that does not match the name (a power cut).
  std::string bad_stored = "00000000-bad.png";
  write_text(dir / bad_stored, "garbled", 0644);
  fs::create_hard_link(dir / bad_stored, dir / mark_of(bad_stored, gone));
  // Killed after the link, but the folder already holds that content under another name.
  fs::path in = test_root() / "in";
  write_text(in / "d.png", png_header(51));
  ASSERT_EQ(import(root, {(in / "d.png").string()}, "prop", "sub")["imported"], 1);
  std::string dup_stored = work::stored_name_for(core::sha256_hex(png_header(51)), "d.png", "png");
  std::string dup_again = dup_stored.substr(0, dup_stored.size() - 4) + "-2.png";
  write_text(dir / dup_again, png_header(51), 0644);
  fs::create_hard_link(dir / dup_again, dir / mark_of(dup_again, gone));
  // Killed after its row, before the mark went.
  write_text(in / "r.png", png_header(52));
  ASSERT_EQ(import(root, {(in / "r.png").string()}, "prop", "sub")["imported"], 1);
  std::string row_stored = work::stored_name_for(core::sha256_hex(png_header(52)), "r.png", "png");
  fs::create_hard_link(dir / row_stored, dir / mark_of(row_stored, gone));
  // An earlier version's mark, two hours old, and a recent one.
  write_text(dir / ".old.png.import-0a1b2c3d", "part", 0644);
  struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / ".old.png.import-0a1b2c3d").c_str(), two_hours_ago, 0), 0);
  write_text(dir / ".new.png.import-1a2b3c4d", "part", 0644);
  // Left alone: this process's own mark (in flight here), a live writer's, a link with a
  // mark's name, and a name that only looks alike.
  write_text(dir / mark_of("own.png", ::getpid()), "part", 0644);
  write_text(dir / mark_of("init.png", 1), "part", 0644);
  write_text(test_root() / "outside.png", "mine");
  fs::create_symlink(test_root() / "outside.png", dir / mark_of("link.png", gone));
  write_text(dir / ".notes.import-draft", "mine");

  auto swept = work::sweep_interrupted_imports(root);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_TRUE(swept->adopted.empty());
  auto rel = [](const std::string& name) { return "素材/物品/sub/" + name; };
  std::vector<std::string> removed = swept->removed;
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {rel(mark_of(whole_stored, gone)), rel(bad_stored),
                                       rel(mark_of(bad_stored, gone)),   rel(dup_again),
                                       rel(mark_of(dup_again, gone)),    rel(mark_of(row_stored, gone)),
                                       rel(".old.png.import-0a1b2c3d")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  std::vector<std::string> stay = {".new.png.import-1a2b3c4d", ".notes.import-draft", mark_of("init.png", 1),
                                   mark_of("link.png", gone), mark_of("own.png", ::getpid())};
  std::sort(stay.begin(), stay.end());
  EXPECT_EQ(hidden_names(dir), stay);
  EXPECT_EQ(read_text(test_root() / "outside.png"), "mine");
  EXPECT_TRUE(fs::exists(dir / dup_stored));
  EXPECT_TRUE(fs::exists(dir / row_stored));
  EXPECT_EQ(count_rows(root, "1"), 2);
}

// listing and folders

TEST(AssetOrder, NaturalNameOrder) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case before[] = {
      {"img2", "img10"},           {"file01", "file1"}, {"10 apples", "apple"}, {"B", "a"}, {"Shot1.png", "shot9.png"},
      {"shot9.png", "shot10.png"}, {"a", "a1"},         {"x0", "x00"}};
  for (const auto& c : before) {
    EXPECT_LT(work::natural_name_order(c.a, c.b), 0) << c.a << " < " << c.b;
    EXPECT_GT(work::natural_name_order(c.b, c.a), 0) << c.b << " > " << c.a;
  }
  EXPECT_EQ(work::natural_name_order("same", "same"), 0);
}

void add_row(core::SqliteDb& db, const std::string& id, const std::string& folder, const std::string& name,
             const char* category = "prop") {
  std::string rel = folder.empty() ? "素材/物品/" + name : "素材/物品/" + folder + "/" + name;
  exec_ok(db,
          "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, "
          "media_kind, created_at) VALUES ('" +
              id + "','" + category + "','" + folder + "','" + name + "','" + name + "','" + rel + "','/x','" + id +
              "',1,'image','t')");
}

std::vector<std::string> listed_names(const core::OrderedJson& out) {
  std::vector<std::string> v;
  for (const auto& a : out["assets"]) v.push_back(a["name"].get<std::string>());
  return v;
}

// The row of equal content in a folder: a live one before deleted ones whatever their
// order, deleted ones only when asked for, never another folder's or category's.
TEST(AssetRecords, FindByContent) {
  fs::path root = make_root();
  auto db = work::open_work_db(root);
  auto add = [&](const std::string& id, const char* category, const char* folder, const char* sha, bool deleted) {
    exec_ok(*db,
            fmt::format("INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, "
                        "bytes, media_kind, created_at, deleted_at) VALUES ('{0}','{1}','{2}','{0}','{0}','素材/{0}',"
                        "'/x','{3}',1,'image','t',{4})",
                        id, category, folder, sha, deleted ? "'t'" : "NULL"));
  };
  add("d1", "prop", "f", "s", true);
  add("live", "prop", "f", "s", false);
  add("d2", "prop", "f", "s", true);
  add("other-folder", "prop", "g", "t", false);
  add("other-category", "scene", "f", "t", false);
  auto found = [&](const char* category, const char* folder, const char* sha, work::DeletedRows deleted) {
    auto r = work::find_asset_by_content(*db, category, folder, sha, deleted);
    if (!r) return r.error();
    if (!*r) return std::string("none");
    return (*r)->asset.id + ((*r)->deleted ? " (deleted)" : "") + " " + (*r)->asset.rel_path;
  };
  using enum work::DeletedRows;
  EXPECT_EQ(found("prop", "f", "s", Include), "live 素材/live");
  EXPECT_EQ(found("prop", "f", "s", Skip), "live 素材/live");
  EXPECT_EQ(found("prop", "f", "t", Include), "none");
  EXPECT_EQ(found("prop", "g", "s", Include), "none");
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='live'");
  EXPECT_EQ(found("prop", "f", "s", Include), "d1 (deleted) 素材/d1");
  EXPECT_EQ(found("prop", "f", "s", Skip), "none");
  exec_ok(*db, "UPDATE assets SET bytes='many' WHERE id='other-folder'");
  EXPECT_EQ(found("prop", "g", "t", Skip), "查重失败：素材行的列类型不对");
}

TEST(AssetListing, FoldersRowsAndRecursion) {
  fs::path root = make_root();
  fs::path cat = root / "素材/物品";
  for (const char* d : {"a/b/c", "A/b", "ab", "50%_off/x", "50x_off", ".thumbs", "img10", "img2"})
    fs::create_directories(cat / d);
  write_text(cat / "file.txt", "x");
  fs::create_directory_symlink(cat / "ab", cat / "link");
  auto db = work::open_work_db(root);
  add_row(*db, "r0", "", "top");
  add_row(*db, "r1", "a", "in a");
  add_row(*db, "r2", "a/b", "in a-b");
  add_row(*db, "r3", "a/b/c", "in a-b-c");
  add_row(*db, "r4", "A/b", "in A-b");
  add_row(*db, "r5", "ab", "in ab");
  add_row(*db, "r6", "50%_off/x", "in pct");
  add_row(*db, "r7", "50x_off", "in 50x");
  add_row(*db, "r8", "a", "gone");
  add_row(*db, "r9", "", "other category", "poster");
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='r8'");

  auto top = work::list_assets(root, "prop", "", false);
  ASSERT_TRUE(top.has_value()) << top.error();
  std::vector<std::string> folders;
  for (const auto& f : (*top)["folders"]) folders.push_back(f["rel"].get<std::string>());
  EXPECT_EQ(folders, (std::vector<std::string>{"50%_off", "50x_off", "A", "a", "ab", "img2", "img10"}));
  EXPECT_EQ(listed_names(*top), std::vector<std::string>{"top"});

  auto a = work::list_assets(root, "prop", "a", true);
  EXPECT_EQ(listed_names(*a), (std::vector<std::string>{"in a", "in a-b", "in a-b-c"}));
  auto pct = work::list_assets(root, "prop", "50%_off", true);
  EXPECT_EQ(listed_names(*pct), std::vector<std::string>{"in pct"});
  auto all = work::list_assets(root, "prop", "/", true);
  EXPECT_EQ(listed_names(*all).size(), 8u);

  struct Depth {
    const char* folder;
    int depth;
    bool warn, can;
  };
  for (const Depth& d : {Depth{"1/2/3/4", 4, false, true}, Depth{"1/2/3/4/5", 5, true, true},
                         Depth{"1/2/3/4/5/6/7/8", 8, true, false}}) {
    auto out = work::list_assets(root, "prop", d.folder, false);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)["depth"], d.depth);
    EXPECT_EQ((*out)["depthWarn"], d.warn);
    EXPECT_EQ((*out)["canCreateFolder"], d.can);
    EXPECT_TRUE(fs::is_directory(cat / d.folder));
  }
  EXPECT_EQ(work::list_assets(root, "nope", "", false).error(), "未知素材类别「nope」");
}

// A listing answers `unchanged` for its own stamp only: any change to its rows or folders
// (or another folder or depth asked) gives a new stamp and the rows again.
TEST(AssetListing, UnchangedSinceItsStamp) {
  fs::path root = make_root();
  fs::path cat = root / "素材/物品";
  fs::create_directories(cat / "sub");
  auto db = work::open_work_db(root);
  add_row(*db, "r0", "", "top");
  add_row(*db, "r1", "sub", "below");
  auto stamp_now = [&] { return (*work::list_assets(root, "prop", "", false))["stamp"].get<std::string>(); };
  std::string stamp = stamp_now();
  ASSERT_EQ(stamp.size(), 64u);

  auto same = work::list_assets(root, "prop", "", false, stamp);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ((*same)["unchanged"], true);
  EXPECT_EQ((*same)["stamp"], stamp);
  EXPECT_FALSE(same->contains("assets"));
  auto other = work::list_assets(root, "prop", "", false, "not-a-stamp");
  EXPECT_FALSE(other->contains("unchanged"));
  EXPECT_EQ(listed_names(*other), std::vector<std::string>{"top"});
  EXPECT_FALSE(work::list_assets(root, "prop", "", true, stamp)->contains("unchanged"));
  EXPECT_FALSE(work::list_assets(root, "prop", "sub", false, stamp)->contains("unchanged"));

  struct Change {
    const char* what;
    std::function<void()> run;
  };
  for (const Change& c : {
           Change{"a rename", [&] { exec_ok(*db, "UPDATE assets SET name='top2' WHERE id='r0'"); }},
           Change{"a new size", [&] { exec_ok(*db, "UPDATE assets SET width=64 WHERE id='r0'"); }},
           Change{"a row added", [&] { add_row(*db, "r2", "", "new"); }},
           Change{"a row deleted", [&] { exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='r2'"); }},
           Change{"a row moved in", [&] { exec_ok(*db, "UPDATE assets SET folder='' WHERE id='r1'"); }},
           Change{"a folder made", [&] { fs::create_directories(cat / "sub2"); }},
       }) {
    c.run();
    auto after = work::list_assets(root, "prop", "", false, stamp);
    ASSERT_TRUE(after.has_value()) << c.what;
    EXPECT_FALSE(after->contains("unchanged")) << c.what;
    EXPECT_NE((*after)["stamp"], stamp) << c.what;
    EXPECT_TRUE(after->contains("assets")) << c.what;
    stamp = (*after)["stamp"].get<std::string>();
    EXPECT_EQ((*work::list_assets(root, "prop", "", false, stamp))["unchanged"], true) << c.what;
  }
}

TEST(AssetFolderCommands, CreateRenameDelete) {
  fs::path root = make_root();
  fs::path cat = root / "素材/物品";
  fs::create_directories(cat);
  struct Create {
    const char* parent;
    const char* name;
    std::string want;
  };
  const Create creates[] = {
      {"", "a", "{\"name\":\"a\",\"rel\":\"a\",\"absPath\":\"" + (cat / "a").string() + "\",\"depth\":1}"},
      {"a", " b:c. ", "{\"name\":\"bc\",\"rel\":\"a/bc\",\"absPath\":\"" + (cat / "a/bc").string() + "\",\"depth\":2}"},
      {"", "a", "这里已经有一个同名文件夹"},
      {"", ".x", "文件夹要有名字（不能是空的、不能以点开头）"},
      {"", "::", "文件夹要有名字（不能是空的、不能以点开头）"},
      {"nope", "x", "上级文件夹不存在：nope"},
      {"1/2/3/4/5/6/7/8", "x", "最多 8 层"},
      {"a/../b", "x", "文件夹路径不合法「a/../b」"},
  };
  for (const auto& c : creates) {
    auto r = work::create_folder(root, "prop", c.parent, c.name);
    EXPECT_EQ(r ? r->dump() : r.error(), c.want) << c.parent << " " << c.name;
  }

  // Renaming `a` moves its rows and its descendants' rows, not those of `A` or `ab`.
  fs::create_directories(cat / "A/x");
  fs::create_directories(cat / "ab");
  auto db = work::open_work_db(root);
  add_row(*db, "r1", "a", "one");
  add_row(*db, "r2", "a/bc", "two");
  add_row(*db, "r3", "A/x", "three");
  add_row(*db, "r4", "ab", "four");
  add_row(*db, "r5", "a", "deleted");
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE id='r5'");
  auto renamed = work::rename_folder(root, "prop", "a", "z");
  ASSERT_TRUE(renamed.has_value()) << renamed.error();
  EXPECT_EQ((*renamed)["rel"], "z");
  EXPECT_TRUE(fs::is_directory(cat / "z/bc"));
  auto folders = [&] {
    std::string out;
    auto stmt = db->prepare("SELECT id, folder, rel_path FROM assets ORDER BY id");
    while (*stmt->step()) out += stmt->column_text(0) + "=" + stmt->column_text(1) + ":" + stmt->column_text(2) + " ";
    return out;
  };
  EXPECT_EQ(folders(),
            "r1=z:素材/物品/z/one r2=z/bc:素材/物品/z/bc/two r3=A/x:素材/物品/A/x/three "
            "r4=ab:素材/物品/ab/four r5=a:素材/物品/a/deleted ");

  // A failed update leaves the folder under its old name and every row as it was.
  exec_ok(*db, "CREATE TRIGGER no_update BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  std::string before = folders();
  auto failed = work::rename_folder(root, "prop", "z", "y");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("更新索引失败：")) << failed.error();
  EXPECT_TRUE(fs::is_directory(cat / "z/bc"));
  EXPECT_FALSE(fs::exists(cat / "y"));
  EXPECT_EQ(folders(), before);
  exec_ok(*db, "DROP TRIGGER no_update");
  EXPECT_EQ(work::rename_folder(root, "prop", "", "q").error(), "类别根不能改名");
  EXPECT_EQ(work::rename_folder(root, "prop", "nope", "q").error(), "这个文件夹不存在：nope");
  EXPECT_EQ(work::rename_folder(root, "prop", "z", "ab").error(), "这里已经有一个同名文件夹");

  // Delete: refused while anything is inside or indexed.
  fs::create_directories(cat / "h");
  write_text(cat / "h/.hidden", "x");
  EXPECT_EQ(work::delete_folder(root, "prop", "h").error(), "这个文件夹不是空的（里面还有文件夹或素材）");
  fs::remove(cat / "h/.hidden");
  add_row(*db, "r6", "h", "six");
  add_row(*db, "r7", "h", "seven");
  EXPECT_EQ(work::delete_folder(root, "prop", "h").error(), "这个文件夹里还有 2 个素材在索引里");
  exec_ok(*db, "UPDATE assets SET deleted_at='t' WHERE folder='h'");
  EXPECT_TRUE(work::delete_folder(root, "prop", "h").has_value());
  EXPECT_FALSE(fs::exists(cat / "h"));
  EXPECT_EQ(work::delete_folder(root, "prop", "").error(), "类别根不能删");
}

// move, rename, delete

std::string id_of(const core::OrderedJson& import_answer) { return import_answer["items"][0]["id"].get<std::string>(); }

std::string err(const work::RecordResult& r) { return r ? std::string("<ok>") : r.error().dump(); }

TEST(AssetEdit, MoveCodesInOrderAndUnindexedFiles) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  write_text(in / "m.png", "move me");
  auto imported = import(root, {(in / "m.png").string()}, "prop", "a");
  std::string stored = imported["items"][0]["relPath"].get<std::string>().substr(std::string("素材/物品/a/").size());
  fs::path cat = root / "素材/物品";
  struct Case {
    const char* from;
    const char* to;
    std::string want;
  };
  const Case cases[] = {
      {"../x", "", R"({"code":"invalid_path","message":"源路径不合法「../x」：不能是绝对路径，也不能有 .. 或空段"})"},
      {"//", "", R"({"code":"invalid_path","message":"源路径不能为空：要指向一个文件"})"},
      {"a/x", "/b",
       R"({"code":"invalid_path","message":"目标文件夹不合法「/b」：不能是绝对路径，也不能有 .. 或空段"})"},
      {"a/x", "1/2/3/4/5/6/7/8/9", R"({"code":"too_deep","message":"最多 8 层"})"},
      {"a/x", "", R"({"code":"not_found","message":"源文件不在磁盘上了：素材/物品/a/x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(work::move_asset(root, "prop", c.from, c.to)), c.want) << c.from;
  EXPECT_EQ(err(work::move_asset(root, "Prop", "a/x", "")),
            R"({"code":"unknown_category","message":"未知素材类别「Prop」"})");

  auto same = work::move_asset(root, "prop", "a/" + stored, "a/");
  ASSERT_TRUE(same.has_value()) << err(same);
  EXPECT_EQ((*same)["status"], "unchanged");

  // A same-named file in the target, with or without a row.
  fs::create_directories(cat / "busy");
  write_text(cat / "busy" / stored, "other");
  EXPECT_EQ(err(work::move_asset(root, "prop", "a/" + stored, "busy")),
            R"({"code":"name_conflict","message":"目标文件夹里已有同名文件「)" + stored +
                R"(」，先改名再移动","fileName":")" + stored + R"("})");
  // The same content under another name in the target.
  write_text(in / "twin.png", "move me");
  import(root, {(in / "twin.png").string()}, "prop", "twin");
  EXPECT_EQ(
      err(work::move_asset(root, "prop", "a/" + stored, "twin")),
      R"({"code":"duplicate_content","message":"目标文件夹里已经有一份内容相同的文件（twin.png），不用再搬一次","fileName":")" +
          stored + R"("})");

  auto moved = work::move_asset(root, "prop", "a/" + stored, "new/deep");
  ASSERT_TRUE(moved.has_value()) << err(moved);
  EXPECT_EQ((*moved)["status"], "moved");
  EXPECT_EQ((*moved)["indexed"], true);
  EXPECT_EQ((*moved)["relPath"], "素材/物品/new/deep/" + stored);
  EXPECT_TRUE(fs::exists(cat / "new/deep" / stored));
  auto db = work::open_work_db(root);
  auto asset = work::load_asset_by_id(*db, id_of(imported));
  EXPECT_EQ((*asset)->folder, "new/deep");

  // A file with no row moves too, and no row appears.
  write_text(cat / "loose.txt.png", "loose");
  auto loose = work::move_asset(root, "prop", "loose.txt.png", "a");
  ASSERT_TRUE(loose.has_value()) << err(loose);
  EXPECT_EQ((*loose)["indexed"], false);
  EXPECT_FALSE(loose->contains("sha256"));
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM assets WHERE stored_name='loose.txt.png'"), 0);

  // A failed update puts the file back.
  exec_ok(*db, "CREATE TRIGGER no_update BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto failed = work::move_asset(root, "prop", "new/deep/" + stored, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()["code"], "internal");
  EXPECT_TRUE(fs::exists(cat / "new/deep" / stored));
  EXPECT_FALSE(fs::exists(cat / stored));
  exec_ok(*db, "DROP TRIGGER no_update");

  // A linked sub-folder cannot pull an outside file in, nor push one out.
  fs::path outside = test_root() / "outside";
  fs::create_directories(outside);
  write_text(outside / "secret.png", "secret");
  fs::create_directory_symlink(outside, cat / "link");
  EXPECT_EQ(work::move_asset(root, "prop", "link/secret.png", "").error()["code"], "not_found");
  EXPECT_TRUE(fs::exists(outside / "secret.png"));
  EXPECT_EQ(work::move_asset(root, "prop", "a/loose.txt.png", "link").error()["code"], "invalid_path");
  EXPECT_FALSE(fs::exists(outside / "loose.txt.png"));
}

TEST(AssetEdit, RenameNamesConflictsAndCraftedRows) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  write_text(in / "old.png", "rename me");
  std::string sha8 = core::sha256_hex("rename me").substr(0, 8);
  std::string id = id_of(import(root, {(in / "old.png").string()}, "prop", ""));
  struct Case {
    std::string typed;
    std::string want;  // the stored name, or the error record
  };
  const Case cases[] = {
      {"  Summer.final.jpg  ", sha8 + "-Summer.final.png"},
      {".hidden", sha8 + "-hidden.png"},
      {"a:b*c", sha8 + "-abc.png"},
      {"   ", R"({"code":"invalid_name","message":"名字不能为空"})"},
      {"...", R"({"code":"invalid_name","message":"名字不合法：不能只有标点，也不能是 . 或 .."})"},
      {"..", R"({"code":"invalid_name","message":"名字不合法：不能只有标点，也不能是 . 或 .."})"},
      {std::string(121, 'x'), R"({"code":"invalid_name","message":"名字太长：最多 120 个字"})"},
      {std::string(120, 'x'), sha8 + "-" + std::string(60, 'x') + ".png"},
  };
  for (const auto& c : cases) {
    auto r = work::rename_asset(root, id, c.typed);
    EXPECT_EQ(r ? (*r)["storedName"].get<std::string>() : r.error().dump(), c.want) << c.typed;
    if (r) {
      EXPECT_TRUE(fs::exists(root / (*r)["relPath"].get<std::string>()));
    }
  }
  auto named = work::rename_asset(root, id, "Summer.final.jpg");
  EXPECT_EQ((*named)["name"], "Summer.final.png");
  EXPECT_EQ(work::rename_asset(root, "as-none", "x").error().dump(),
            R"({"code":"not_found","message":"这个素材不在库里（可能已经删了）"})");

  fs::path cat = root / "素材/物品";
  write_text(cat / (sha8 + "-taken.png"), "x");
  EXPECT_EQ(work::rename_asset(root, id, "taken").error()["code"], "name_conflict");

  // A crafted row pointing outside the category folder touches nothing.
  fs::path outside = test_root() / "victim.png";
  write_text(outside, "victim");
  auto db = work::open_work_db(root);
  exec_ok(*db, "UPDATE assets SET rel_path='素材/物品/../../../victim.png', abs_path='" + outside.string() +
                   "' WHERE id='" + id + "'");
  auto crafted = work::rename_asset(root, id, "fresh");
  ASSERT_FALSE(crafted.has_value());
  EXPECT_EQ(crafted.error()["code"], "file_missing");
  EXPECT_TRUE(fs::exists(outside));
}

TEST(AssetEdit, DeleteRefusalsTrashAndFailedMark) {
  fs::path root = make_root();
  fs::path in = test_root() / "in";
  fs::create_directories(in);
  write_text(in / "d.png", "delete me");
  auto imported = import(root, {(in / "d.png").string()}, "character", "");
  std::string id = id_of(imported);
  std::string rel = imported["items"][0]["relPath"].get<std::string>();
  auto db = work::open_work_db(root);
  exec_ok(*db,
          "INSERT INTO projects (id, name, folder_name, format, root_path, rel_path, abs_path, created_at, updated_at) "
          "VALUES ('p2','Second','s','landscape','r','项目/s','/a/s','2','2'),"
          "('p1','First','f','landscape','r','项目/f','/a/f','1','1')");
  exec_ok(*db,
          "INSERT INTO project_refs (id, project_id, kind, asset_id, role, sort_order, created_at) VALUES "
          "('r1','p2','asset','" +
              id + "','主体',0,'t'),('r2','p1','asset','" + id + "','主体',0,'t')");
  EXPECT_EQ(
      err(work::delete_asset(root, id)),
      R"({"code":"referenced_by_project","message":"这张素材是项目「First」「Second」的参考素材，先到那些项目里「从参考里移除」（不会删素材）再删。","characters":[]})");
  exec_ok(*db, "DELETE FROM project_refs");
  exec_ok(*db, "INSERT INTO characters (id, name, portrait_asset_id, created_at, updated_at) VALUES ('c1','Red','" +
                   id + "','1','1')");
  EXPECT_EQ(
      err(work::delete_asset(root, id)),
      R"({"code":"bound_by_character","message":"这张素材是「Red」这个角色在用的，先到 素材 › 角色 里解绑或换图。","characters":[{"id":"c1","name":"Red"}]})");
  exec_ok(
      *db,
      "INSERT INTO characters (id, name, voice_id, portrait_asset_id, created_at, updated_at) VALUES ('c2','Blue','v','" +
          id + "','2','2')");
  EXPECT_EQ(work::delete_asset(root, id).error()["message"],
            "这张素材是「Red」「Blue」这 2 个角色在用的，先到 素材 › 角色 里解绑或换图。");
  exec_ok(*db, "UPDATE characters SET deleted_at='t'");

  // A failed mark brings the file back out of the trash and keeps the row live.
  exec_ok(*db, "CREATE TRIGGER no_update BEFORE UPDATE ON assets BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto failed = work::delete_asset(root, id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error()["code"], "internal");
  EXPECT_TRUE(fs::exists(root / rel));
  EXPECT_TRUE(fs::is_empty(work::trash_dir(root)));
  exec_ok(*db, "DROP TRIGGER no_update");

  auto done = work::delete_asset(root, id);
  ASSERT_TRUE(done.has_value()) << err(done);
  EXPECT_TRUE(done->is_null());
  std::string stored = fs::path(rel).filename().string();
  EXPECT_TRUE(fs::exists(work::trash_dir(root) / (id + "-" + stored)));
  EXPECT_FALSE(fs::exists(root / rel));
  EXPECT_EQ(work::delete_asset(root, id).error()["code"], "not_found");

  // A crafted row pointing outside its category folder: the row is marked, the file stays.
  fs::path victim = test_root() / "victim.png";
  write_text(victim, "v");
  write_text(in / "e.png", "another");
  std::string other = id_of(import(root, {(in / "e.png").string()}, "character", ""));
  exec_ok(*db, "UPDATE assets SET rel_path='素材/人物/../../../victim.png', abs_path='" + victim.string() +
                   "' WHERE id='" + other + "'");
  EXPECT_TRUE(work::delete_asset(root, other).has_value());
  EXPECT_TRUE(fs::exists(victim));
}

// styles

std::string style_text(const std::string& id, const std::string& extra = "", const std::string& num = "01",
                       const std::string& scope = "") {
  return "{\"id\":\"" + id + "\",\"name\":\"N\",\"num\":\"" + num + "\",\"source\":\"s\",\"prompt_fragment\":\"p\"" +
         (scope.empty() ? "" : ",\"scope\":\"" + scope + "\"") + extra + "}";
}

TEST(Styles, StrictReading) {
  auto ok =
      work::read_style_json(" " + style_text("style-01", ",\"preview\":null,\"version\":1,\"unknown\":[1]") + "\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->scope, "video");
  EXPECT_EQ(ok->version, 1u);
  EXPECT_FALSE(ok->preview_url.has_value());
  struct Case {
    std::string text;
    std::string names;  // a word the error must hold
  };
  const Case cases[] = {
      {"{\"id\":\"a\",\"name\":\"N\",\"num\":\"1\",\"source\":\"s\"}", "prompt_fragment"},
      {style_text("style-01", ",\"id\":\"b\""), "duplicate field `id`"},
      {style_text("style-01", ",\"scope\":null"), "scope"},
      {style_text("style-01", ",\"degraded\":null"), "degraded"},
      {style_text("style-01", ",\"degraded\":\"true\""), "degraded"},
      {style_text("style-01", ",\"version\":-1"), "version"},
      {style_text("style-01", ",\"version\":1.5"), "version"},
      {style_text("style-01", ",\"version\":4294967296"), "version"},
      {style_text("style-01") + " x", ""},
      {style_text("style-01") + std::string("\0{\"id\":\"b\"}", 11), "trailing characters"},
      {"[1]", "struct Style"},
  };
  for (const auto& c : cases) {
    auto r = work::read_style_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
  }
  EXPECT_TRUE(work::read_style_json(style_text("style-01", ",\"version\":4294967295")).has_value());
}

TEST(Styles, ListFiltersSortsAndFailsWhole) {
  fs::path root = make_root();
  EXPECT_EQ(work::list_styles(root, "")->dump(), "[]");
  fs::path dir = work::styles_dir(root);
  fs::create_directories(dir);
  write_text(dir / "img-style-01.json", style_text("img-style-01", "", "01", "image"));
  write_text(dir / "style-10.json", style_text("style-10", "", "10"));
  write_text(dir / "style-02.json",
             style_text("style-02", ",\"preview_url\":\"https://h/x.jpg\",\"degraded\":true", "02"));
  write_text(dir / "other.json", "not json");
  write_text(dir / "style-03.JSON", "not json");
  auto ids = [](const core::OrderedJson& list) {
    std::string out;
    for (const auto& s : list) out += s["id"].get<std::string>() + " ";
    return out;
  };
  auto all = work::list_styles(root, " ");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(ids(*all), "style-02 style-10 img-style-01 ");
  EXPECT_EQ(
      (*all)[0].dump(),
      R"({"id":"style-02","name":"N","num":"02","scope":"video","preview_url":"https://h/x.jpg","prompt_fragment":"p","degraded":true})");
  EXPECT_EQ(ids(*work::list_styles(root, "image")), "img-style-01 ");
  EXPECT_EQ(work::list_styles(root, "Video").error(), "scope「Video」不认识（只认 video / image）");

  // One file whose id differs from its name fails both families.
  write_text(dir / "style-11.json", style_text("style-12"));
  for (const char* scope : {"", "image"}) {
    auto r = work::list_styles(root, scope);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "风格 " + (dir / "style-11.json").string() + " 的 id（style-12）与文件名不一致");
  }
  write_text(dir / "style-11.json", "{");
  EXPECT_TRUE(work::list_styles(root, "").error().starts_with("风格 " + (dir / "style-11.json").string() +
                                                              " 的 JSON 解析失败："));
}

}  // namespace
}  // namespace ostrel::test
