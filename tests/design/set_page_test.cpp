// The set page and the zip export over hand-written set files, hostile entries among them.
#include <cstdio>
#include <ctime>

#include "core/text.h"

#include "sets_fixture.h"

namespace ostrel::test {
namespace {

// A set row and its set file under 素材/物品/<folder>; `files` are written beside it.
fs::path add_set(core::SqliteDb& db, const fs::path& root, const std::string& set_id, const std::string& folder,
                 const core::Json& doc, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path dir = root / "素材/物品" / folder;
  fs::create_directories(dir);
  // Files are written under the names given, so a test can list an entry in the document and leave
  // its file out to make it count as lost.
  for (const auto& [name, content] : files) write_text(dir / name, content, 0644);
  write_text(dir / ".set.json", doc.dump(2), 0644);
  // The insert names no columns, so the values must keep the table's order. The job id is the set
  // id with "dj-" in front, and the folder serves as the set's title.
  sql(db, "INSERT INTO design_sets VALUES ('" + set_id + "','dj-" + set_id + "','" + folder + "','素材/物品/" + folder +
              "/.set.json','2026-01-01T10:00:00+08:00')");
  return dir;
}

core::Json entry(const std::string& item, const std::string& state, const core::Json& file,
                 const core::Json& extra = {}) {
  core::Json e = {{"itemId", item}, {"state", state}, {"prompt", "p-" + item}};
  // A null file leaves the key out altogether instead of storing a null.
  if (!file.is_null()) e["file"] = file;
  // The default for extra is not an object and adds nothing. Keys in extra win over the three set
  // above.
  if (extra.is_object()) e.update(extra);
  return e;
}

// Eleven entries give eight rows: the failed one, the not_kept one and the imported one without a
// file are left out. The rest try wrong types, absent numbers and names that lead out of the
// folder.
TEST(DesignSetPage, EntriesStatesOrderAndHostileNames) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  // A secret where a "../" name would lead from the set folder.
  write_text(root / "素材/.ssh/id_ed25519", "secret");
  core::Json doc = {
      {"productName", "杯子"},
      {"templates", {{{"id", "x"}}}},
      {"vars", {{"roles", {{"0", "主图"}, {"2", "细节/特写"}, {"4", 7}}}}},
      {"items",
       {entry("i1", "imported", "t-01-1a2b3c4d.jpeg",
              {{"shotIndex", 0}, {"bytes", 10}, {"templateId", "t"}, {"width", -3}}),
        entry("i2", "skipped", "t-01-1a2b3c4d-2.jpeg", {{"shotIndex", 0}, {"bytes", 5}, {"copyMode", "painted"}}),
        entry("i3", "imported", "t-03-aaaaaaaa.jpeg", {{"shotIndex", 2.0}, {"bytes", 1.5}}),
        entry("i4", "failed", nullptr), entry("i5", "imported", nullptr), entry("i6", "not_kept", "t-09-cccccccc.jpeg"),
        entry("i7", "imported", "cover-5-abcdef12.jpeg", {{"shotIndex", 4}, {"bytes", "9"}}),
        entry("i8", "imported", "nonum.jpeg", {{"bytes", 2}}),
        entry("i9", "imported", "../../../.ssh/id_ed25519", {{"bytes", 6}}),
        entry("i10", "imported", "/etc/passwd", {{"bytes", 6}}),
        entry("i11", "imported", "t-04-bbbbbbbb.jpeg", {{"bytes", 100}})}}};
  fs::path dir = add_set(*db, root, "ds-p", "杯子-20260101-1000", doc,
                         {{"t-01-1a2b3c4d.jpeg", "0123456789"},
                          {"t-01-1a2b3c4d-2.jpeg", "01234"},
                          {"t-03-aaaaaaaa.jpeg", "x"},
                          {"t-09-cccccccc.jpeg", "x"},
                          {"cover-5-abcdef12.jpeg", "x"},
                          {"nonum.jpeg", "xx"}});
  auto page = design::load_set_page(root, "ds-p");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->title, "杯子-20260101-1000");
  EXPECT_EQ(page->product_name, "杯子");
  // The id comes from the item's templateId "t" and not from the templates list, which holds only
  // "x".
  EXPECT_EQ(page->template_id.value_or("<none>"), "t");
  EXPECT_EQ(page->template_name, "t") << "a first template without a name shows the id";
  EXPECT_EQ(page->folder_abs, dir.string());

  struct Row {
    std::string file;
    std::int64_t seq;
    std::string role;
    std::string title;
    bool missing;
    std::int64_t bytes;
  };
  // Rows are sorted by seq and then by file name in byte order, not in document order.
  // "t-01-1a2b3c4d-2.jpeg" comes before "t-01-1a2b3c4d.jpeg" because '-' sorts before '.'. The
  // role is the one stored under seq - 1: t-03 takes key "2", t-04 finds no key "3", and cover-5
  // finds the number 7, which is no string, so both get an empty role and the stock title. Sizes
  // that are not whole numbers, 1.5 and "9", count as 0.
  const std::vector<Row> expected = {
      {"../../../.ssh/id_ed25519", 1, "主图", "主图", true, 6},
      {"/etc/passwd", 1, "主图", "主图", true, 6},
      {"nonum.jpeg", 1, "主图", "主图", false, 2},
      {"t-01-1a2b3c4d-2.jpeg", 1, "主图", "主图", false, 5},
      {"t-01-1a2b3c4d.jpeg", 1, "主图", "主图", false, 10},
      {"t-03-aaaaaaaa.jpeg", 3, "细节/特写", "细节/特写", false, 0},
      {"t-04-bbbbbbbb.jpeg", 4, "", "镜头", true, 100},
      {"cover-5-abcdef12.jpeg", 5, "", "镜头", false, 0},
  };
  ASSERT_EQ(page->items.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) {
    const auto& got = page->items[n];
    const auto& want = expected[n];
    EXPECT_EQ(got.file_name, want.file) << n;
    EXPECT_EQ(got.seq, want.seq) << want.file;
    EXPECT_EQ(got.role, want.role) << want.file;
    EXPECT_EQ(got.title, want.title) << want.file;
    EXPECT_EQ(got.missing, want.missing) << want.file;
    EXPECT_EQ(got.bytes, want.bytes) << want.file;
  }
  EXPECT_EQ(page->items[4].width.value_or(0), -3);
  EXPECT_EQ(page->items[3].copy_mode.value_or(""), "painted");
  // Only rows whose file is present count: 2 + 5 + 10 + 0 + 0 = 17 bytes over five rows. The sizes
  // 6, 6 and 100 of the missing ones stay out.
  EXPECT_EQ(page->kept_count, 5u);
  EXPECT_EQ(page->kept_bytes, 17);

  // Removing twice keeps one row and one lower count.
  for (int n = 0; n < 2; ++n) {
    auto after = design::remove_set_item(root, "ds-p", "i1");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->kept_count, 4u);
    // A removed item keeps its place in the list and is only marked, so index 4 is still i1.
    EXPECT_TRUE(after->items[4].removed);
  }
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_set_excluded WHERE set_id='ds-p'"), 1);
  // An id the set does not hold is no error. The count stays at 4 because i1 is still excluded.
  auto unknown = design::remove_set_item(root, "ds-p", "not-in-file");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kept_count, 4u);

  // This writes the page loaded before the removals, so it still has five kept files. The expected
  // start stops at folderAbs because that value depends on the test's root.
  auto json = design::write_set_page_json(*page).dump();
  EXPECT_TRUE(
      json.starts_with(R"({"setId":"ds-p","jobId":"dj-ds-p","title":"杯子-20260101-1000","productName":"杯子",)"
                       R"("templateId":"t","templateName":"t","createdAt":"2026-01-01T10:00:00+08:00","folderAbs":)"))
      << json;
  EXPECT_NE(json.find(R"("removed":false,"missing":false}],"keptCount":5,"keptBytes":17})"), std::string::npos) << json;
}

// Each way a set can fail to load has its own text: no row, a file that does not parse, a file
// that is gone, and a recorded path that is refused.
TEST(DesignSetPage, BrokenSetsAndRows) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  EXPECT_EQ(design::load_set_page(root, "ds-none").error(), "这套图不存在（可能已被删）：ds-none");
  EXPECT_EQ(design::remove_set_item(root, "ds-none", "i").error(), "这套图不存在（可能已被删）：ds-none");
  fs::path dir = add_set(*db, root, "ds-bad", "坏", core::Json::object(), {});
  // Overwrites the valid empty object that add_set has just written.
  write_text(dir / ".set.json", "{not json");
  auto bad = design::load_set_page(root, "ds-bad");
  // Only the start is compared, as what follows is the parser's own message; the same goes for the
  // read failure below.
  EXPECT_TRUE(bad.error().starts_with("套图清单 " + (dir / ".set.json").string() + " 不是合法 JSON（")) << bad.error();
  fs::remove(dir / ".set.json");
  EXPECT_TRUE(design::load_set_page(root, "ds-bad")
                  .error()
                  .starts_with("读套图清单 " + (dir / ".set.json").string() + " 失败："));
  // The ".." in the path must be refused for the path itself. A read error here would mean that
  // the file had been looked for.
  sql(*db, "INSERT INTO design_sets VALUES ('ds-out','dj-out','x','素材/../../outside/.set.json','t')");
  EXPECT_EQ(design::load_set_page(root, "ds-out").error(), "套图记录的路径不合法：素材/../../outside/.set.json");
}

// In these names the number is a dash-separated part of two or more digits. "03" gives 3 and
// "0012" gives 12, while the "5" in cover-5 and the copy suffix "-2" are too short to count.
// Twenty nines do not fit in 64 bits and give no number instead of a wrapped one.
TEST(DesignSetPage, SeqFromFileName) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> seq;
  };
  for (const auto& c : std::vector<Case>{{"shoe-main-03-1a2b3c4d.jpeg", 3},
                                         {"shoe-main-03-1a2b3c4d-2.jpeg", 3},
                                         {"0012.jpeg", 12},
                                         {"cover-5-abcdef12.jpeg", std::nullopt},
                                         {"a-99999999999999999999-x.jpeg", std::nullopt},
                                         {"t-100-1a2b3c4d.jpeg", 100},
                                         {"noext-07-x", 7}}) {
    EXPECT_EQ(design::seq_from_file_name(c.name), c.seq) << c.name;
  }
}

// the zip export

std::string run(const std::string& command) {
  // Gathers standard output only and gives "" if the pipe cannot be opened. The exit status is not
  // looked at, so a failing command shows up through the checks on its text.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The quotes keep a path with spaces or other shell characters together as one argument.
std::string sh_quote(const fs::path& p) { return "'" + p.string() + "'"; }

// Shots 0 and 2 share a role name and shot 1 has a slash in its own, which tests the naming inside
// the archive. Items a and c are both shot 0, so their names would clash.
core::Json zip_doc() {
  return {{"productName", "杯子"},
          {"templateId", "ec-hero"},
          {"templates", {{{"id", "ec-hero"}, {"name", "主图模板"}}}},
          {"vars", {{"roles", {{"0", "主图"}, {"1", "细节/特写"}, {"2", "主图"}}}}},
          {"items",
           {entry("a", "imported", "t-01-aaaaaaaa.jpeg", {{"shotIndex", 0}, {"bytes", 3}}),
            entry("b", "imported", "t-02-bbbbbbbb.jpeg", {{"shotIndex", 1}, {"bytes", 4}, {"copyMode", "painted"}}),
            entry("c", "skipped", "u-01-cccccccc.jpeg", {{"shotIndex", 0}, {"bytes", 5}}),
            entry("d", "imported", "t-03-dddddddd.jpeg", {{"shotIndex", 2}, {"bytes", 6}})}}};
}

// The content lengths, 3, 4, 5 and 6, match the bytes given in zip_doc.
const std::vector<std::pair<std::string, std::string>> kZipFiles = {{"t-01-aaaaaaaa.jpeg", "aaa"},
                                                                    {"t-02-bbbbbbbb.jpeg", "bbbb"},
                                                                    {"u-01-cccccccc.jpeg", "ccccc"},
                                                                    {"t-03-dddddddd.jpeg", "dddddd"}};

TEST(DesignSetZip, ArchiveEntriesAndManifest) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  fs::path dir = add_set(*db, root, "ds-z", "杯子-20260101-1000", zip_doc(), kZipFiles);
  // The removal is what lets the export go on without this file. RefusalsLeaveNoArchive deletes
  // the same file without removing the item, and there the export is refused.
  ASSERT_TRUE(design::remove_set_item(root, "ds-z", "d"));
  fs::remove(dir / "t-03-dddddddd.jpeg");  // removed and missing: listed, not packed

  write_text(test_root() / "target.txt", "untouched");
  std::string first_path, second_path;
  std::time_t before = std::time(nullptr);
  // The archive name holds the time to the minute. If the minute turns between making the stamp
  // and exporting, the link sits at a name the export does not try, so the round is repeated from
  // an empty folder, up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(root / "导出");
    fs::create_directories(root / "导出");
    char stamp[32];
    std::tm local{};
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
    // This format has to match the one in the archive name, or the link is never in the way.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
    // A link planted at the first name is passed over, never written through.
    fs::create_symlink(test_root() / "target.txt",
                       root / "导出" / ("杯子-20260101-1000-" + std::string(stamp) + ".zip"));
    // Two exports in the same minute: the link holds the plain name, so they must take "-2" and
    // "-3".
    auto first = design::export_set_zip(root, "ds-z");
    auto second = design::export_set_zip(root, "ds-z");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    first_path = *first;
    second_path = *second;
    if (first_path == (root / "导出" / ("杯子-20260101-1000-" + std::string(stamp) + "-2.zip")).string()) break;
  }
  EXPECT_TRUE(first_path.ends_with("-2.zip")) << first_path;
  EXPECT_TRUE(second_path.ends_with("-3.zip")) << second_path;
  EXPECT_EQ(read_text(test_root() / "target.txt"), "untouched");
  // A finished export leaves no temporary file beside the archives.
  for (const auto& e : fs::directory_iterator(root / "导出")) {
    EXPECT_FALSE(e.path().filename().string().find(".tmp") != std::string::npos) << e.path();
  }

  std::string info = run("zipinfo " + sh_quote(first_path));
  // The slash in a role becomes "·", since it would otherwise make a folder in the archive. The
  // second picture of shot 1 gets "-2", and .jpeg becomes .jpg.
  for (std::string name : {"01-主图.jpg", "01-主图-2.jpg", "02-细节·特写.jpg", "manifest.txt"}) {
    EXPECT_NE(info.find(name), std::string::npos) << name << "\n" << info;
  }
  std::size_t entries = 0, stored = 0;
  for (auto line : core::split_lines(info)) {
    // zipinfo starts an entry's line with its permissions, so this skips the header and the
    // totals.
    if (!line.starts_with("-r")) continue;
    ++entries;
    // Only the entry names: the archive's own name carries the time, 06:03 among others.
    EXPECT_FALSE(line.substr(line.rfind(' ') + 1).starts_with("03-")) << line;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    stored += line.find(" stor ") != std::string_view::npos;
  }
  // Three pictures and the manifest, each stored without compression.
  EXPECT_EQ(entries, 4u);
  EXPECT_EQ(stored, 4u);
  std::tm local{};
  localtime_r(&before, &local);
  char when[32];
  // The form in which zipinfo prints an entry's date, here the day the test began.
  std::strftime(when, sizeof when, "%y-%b-%d", &local);
  EXPECT_NE(info.find(when), std::string::npos) << when << "\n" << info;
  EXPECT_EQ(run("unzip -p " + sh_quote(first_path) + " '02-细节·特写.jpg'"), "bbbb");

  std::string manifest = run("unzip -p " + sh_quote(first_path) + " manifest.txt");
  // The export time is the one part of the manifest that changes from run to run, so its line is
  // replaced before the whole text is compared.
  auto at = manifest.find("导出时间：");
  ASSERT_NE(at, std::string::npos);
  auto end = manifest.find('\n', at);
  manifest.replace(at, end - at, "导出时间：<now>");
  // Three of four are kept, with 3 + 4 + 5 = 12 bytes. Item d is both removed and without its
  // file, and the manifest reports it as missing. Roles keep their slash here, and an entry
  // without a copyMode is listed as overlay.
  EXPECT_EQ(manifest,
            "套图：杯子-20260101-1000\n商品：杯子\n模板：ec-hero（主图模板）\n生成时间：2026-01-01T10:00:00+08:00\n"
            "导出时间：<now>\n保留：3 / 4 张 · 12 字节\n----\n"
            "01 主图\n  role: 主图\n  copyMode: overlay\n  state: kept\n  prompt: p-a\n"
            "01 主图\n  role: 主图\n  copyMode: overlay\n  state: kept\n  prompt: p-c\n"
            "02 细节/特写\n  role: 细节/特写\n  copyMode: painted\n  state: kept\n  prompt: p-b\n"
            "03 主图\n  role: 主图\n  copyMode: overlay\n  state: missing（文件丢了，未导出）\n  prompt: p-d\n");
}

TEST(DesignSetZip, RefusalsLeaveNoArchive) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db);
  fs::path dir = add_set(*db, root, "ds-m", "缺", zip_doc(), kZipFiles);
  // Item d is not removed here, so its lost file stops the whole export instead of being left out.
  fs::remove(dir / "t-03-dddddddd.jpeg");
  auto missing = design::export_set_zip(root, "ds-m");
  EXPECT_EQ(missing.error(), "第 03 张「主图」的文件丢了：" + (dir / "t-03-dddddddd.jpeg").string());
  // is_empty throws if the folder does not exist, so this also needs the folder to be there after
  // a refusal.
  EXPECT_TRUE(fs::is_empty(root / "导出"));

  // An entry pointing out of the folder counts as a missing kept file: nothing is packed.
  write_text(root / "素材/secret.txt", "secret");
  core::Json hostile = zip_doc();
  hostile["items"] = {entry("h", "imported", "../secret.txt", {{"shotIndex", 0}})};
  add_set(*db, root, "ds-h", "坏", hostile, {});
  auto refused = design::export_set_zip(root, "ds-h");
  EXPECT_TRUE(refused.error().starts_with("第 01 张「主图」的文件丢了：")) << refused.error();
  EXPECT_TRUE(fs::is_empty(root / "导出"));

  // With all four removed, the lost file of d no longer matters and the answer changes to there
  // being nothing to export.
  for (const char* item : {"a", "b", "c", "d"}) ASSERT_TRUE(design::remove_set_item(root, "ds-m", item));
  EXPECT_EQ(design::export_set_zip(root, "ds-m").error(), "本套没有可导出的图");
  EXPECT_TRUE(fs::is_empty(root / "导出"));
}

// Only the texts are built and the path is never opened. The action "写 zip" appears for a full
// disk and for other errors, but the text for EACCES speaks of the folder instead.
TEST(DesignSetZip, IoErrorTexts) {
  struct Case {
    int error;
    std::string expect;
  };
  const fs::path p = "/x/导出/a.zip";
  // The system's part of the text is taken from os_error_text, as its wording differs between
  // platforms.
  for (const auto& c :
       std::vector<Case>{{ENOSPC, "磁盘空间不足，写 zip失败：/x/导出/a.zip（" + core::os_error_text(ENOSPC) + "）"},
                         {EACCES, "导出目录不可写：/x/导出/a.zip（" + core::os_error_text(EACCES) + "）"},
                         {EIO, "写 zip失败：/x/导出/a.zip（" + core::os_error_text(EIO) + "）"}}) {
    EXPECT_EQ(design::io_error_context("写 zip", p, c.error), c.expect);
  }
}

}  // namespace
}  // namespace ostrel::test
