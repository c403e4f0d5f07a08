// Benchmark, not a test: the asset library on 100,000 rows of one category (1,000 folders
// of 100 assets and one folder of 10,000) in a temporary home and material root.
//   bench_asset_library [repetitions]
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "shell/file_scope.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;
namespace work = ostrel::work;
using bench::Clock;

using bench::ms;

// Samples are taken by value because the caller may go on using its vector. A `bytes` of 0 means
// the operation has no answer to size, and that part of the line is left out.
void report(const char* what, std::vector<double> samples, std::size_t bytes = 0) {
  const bench::Quantiles at(samples);
  std::printf("%-34s median %9.3f ms   p99 %9.3f ms   (%zu runs)", what, at(0.5), at(0.99), samples.size());
  if (bytes) std::printf("   answer %zu bytes", bytes);
  std::printf("\n");
}

using bench::time_runs;

// On Linux `ru_maxrss` is in KiB and is the process's high-water mark: it never falls when memory
// is freed, so only growth between two readings means anything.
long peak_rss_kib() {
  struct rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A 1x1 PNG: the header the import reads for its size.
std::string tiny_png(int n) {
  // The explicit length is needed because the literal holds NUL bytes and would otherwise end at
  // the first one. 29 is the 8-byte signature, 4 of chunk length, 4 of chunk type and 13 of IHDR
  // data.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);
  b += fmt::format("{:08}", n);  // distinct content, distinct digest
  return b;
}

// Writes the rows straight into the database, without the import path. Only the folders are
// created on disk; the image files the rows name are not. One transaction spans all inserts, since
// a commit per row would dominate the setup.
void fill_rows(const fs::path& root) {
  auto db = work::open_work_db(root);
  (void)db->exec("BEGIN");
  auto stmt = db->prepare(
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "width, height, created_at) VALUES (?1,'prop',?2,?3,?4,?5,?6,?7,100,'image',64,64,'2026-01-01T00:00:00+00:00')");
  // Runs on across folders while `i` restarts in each, so ids, stored names and digests stay
  // unique although display names repeat. At full size the first row of folder1 has n = 100, hence
  // id as-00000064.
  int n = 0;
  auto add = [&](const std::string& folder, int count) {
    fs::create_directories(root / "素材/物品" / folder);
    for (int i = 0; i < count; ++i, ++n) {
      std::string name = fmt::format("img{}.png", i);
      std::string stored = fmt::format("{:08x}-img{}.png", n, i);
      std::string rel = fmt::format("素材/物品/{}/{}", folder, stored);
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      stmt->reset();
      (void)stmt->bind_text(1, fmt::format("as-{:08x}", n));
      (void)stmt->bind_text(2, folder);
      (void)stmt->bind_text(3, name);
      (void)stmt->bind_text(4, stored);
      (void)stmt->bind_text(5, rel);
      (void)stmt->bind_text(6, (root / rel).string());
      (void)stmt->bind_text(7, fmt::format("{:064x}", n));
      (void)stmt->run();
    }
  };
  // The small size still makes three folders, because folder0, folder1 and folder2 are each read
  // by name later on.
  const int folders = bench::sized(1000, 3);
  for (int f = 0; f < folders; ++f) add(fmt::format("folder{}", f), bench::sized(100, 10));
  add("big", bench::sized(10000, 100));
  (void)db->exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  // `mkdtemp` replaces the X's in place, so the template has to be a writable string; afterwards
  // it holds the real path.
  std::string tmpl = (fs::temp_directory_path() / "bench-assets-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path base = tmpl;
  // HOME is redirected before the first call into the library, so that state kept under the home
  // directory lands in the temporary one.
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTREL_APP_DIR");
  fs::path root = base / "lib";
  fs::create_directories(root);
  ostrel::shell::note_picked_folder(root);  // as the folder dialog answers it
  if (auto r = work::set_material_root(nullptr, root.string()); !r) {
    std::fprintf(stderr, "root: %s\n", r.error().c_str());
    return 1;
  }
  fill_rows(root);

  std::size_t bytes = 0;
  {
    // `dump()` is inside the timed lambda, so a sample covers the query, building the answer and
    // serializing it. `bytes` keeps the size from the last run.
    auto samples = time_runs(
        reps, [&] { bytes = bench::must("asset_list", work::list_assets(root, "prop", "big", false)).dump().size(); });
    report("asset_list big (10,000)", samples, bytes);
    // An untimed listing supplies the stamp. Nothing changes the folder between it and the timed
    // calls, so they all measure the unchanged case.
    std::string stamp =
        bench::must("asset_list", work::list_assets(root, "prop", "big", false))["stamp"].get<std::string>();
    samples = time_runs(reps, [&] {
      bytes = bench::must("asset_list since", work::list_assets(root, "prop", "big", false, stamp)).dump().size();
    });
    report("asset_list big, unchanged since", samples, bytes);
  }

  // Read before the recursive listing, as the mark cannot be reset: the listing shows up only as
  // far as it exceeds the earlier peak.
  long rss_before = peak_rss_kib();
  {
    // The heavy listing gets a fifth of the repetitions, at least one: 20 gives 4.
    auto samples = time_runs(std::max(1, reps / 5), [&] {
      bytes = bench::must("asset_list recursive", work::list_assets(root, "prop", "", true)).dump().size();
    });
    report("asset_list root recursive (100k)", samples, bytes);
  }
  std::printf("%-34s peak RSS %ld KiB (before the listing %ld KiB)\n", "", peak_rss_kib(), rss_before);

  std::vector<double> renames;
  // The folder goes back and forth between two names, so each run renames the same rows and finds
  // its source in place.
  for (int i = 0; i < std::max(1, reps / 5); ++i) {
    std::string from = i % 2 == 0 ? "big" : "big2";
    std::string to = i % 2 == 0 ? "big2" : "big";
    auto start = Clock::now();
    bench::must("folder_rename", work::rename_folder(root, "prop", from, to));
    renames.push_back(ms(Clock::now() - start));
  }
  report("folder_rename (10,000 rows)", renames);
  // An odd number of renames leaves the folder as big2. With 20 repetitions there are 4 renames
  // and it is big again; with 1 there is one and it is big2. The imports below need the current
  // name.
  std::string big = renames.size() % 2 == 1 ? "big2" : "big";

  fs::path in = base / "in";
  fs::create_directories(in);
  std::vector<std::string> paths;
  const int small = bench::sized(1000, 10);
  for (int i = 0; i < small; ++i) {
    fs::path p = in / fmt::format("new{}.png", i);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import reads it.
    std::ofstream(p, std::ios::binary) << tiny_png(i);
    paths.push_back(p.string());
  }
  auto all = [](const fs::path&) { return true; };
  auto start = Clock::now();
  auto imported = bench::must("asset_import", work::import_assets(root, paths, "prop", big, all));
  std::printf("%-34s %9.1f ms for %d (%d imported)\n", "asset_import small images", ms(Clock::now() - start), small,
              imported["imported"].get<int>());

  fs::path large = in / "large.png";
  {
    // The block scope closes the stream, flushing the file before it is imported and its size is
    // taken.
    std::ofstream out(large, std::ios::binary);
    // -1 formats as -0000001, a value none of the small images has, so the content stays distinct.
    out << tiny_png(-1);
    std::string block(1 << 20, 'x');
    for (int i = 0, n = bench::sized(511, 1); i < n; ++i) out << block;
  }
  start = Clock::now();
  bench::must("asset_import", work::import_assets(root, {large.string()}, "prop", big, all));
  double t = ms(Clock::now() - start);
  // The rate uses the real file size in decimal megabytes: 511 blocks are about 535.8 MB, so an
  // import of 2,000 ms would print about 267.9 MB/s.
  std::printf("%-34s %9.1f ms, %.1f MB/s\n", bench::quick() ? "asset_import 1 MiB" : "asset_import 512 MiB", t,
              fs::file_size(large) / 1e6 / (t / 1000));

  auto db = work::open_work_db(root);
  bench::must("open_work_db", db);
  // The face comes from folder0, which no later step lists, so moving it out of the prop category
  // leaves the reference counts below intact.
  auto face = bench::must("asset_list", work::list_assets(root, "prop", "folder0", false))["assets"][0]["id"]
                  .get<std::string>();
  bench::must("the face's category",
              db->exec(fmt::format("UPDATE assets SET category='character' WHERE id='{}'", face)));
  // All characters share the one face, so the listing measures many characters rather than many
  // images.
  for (int i = 0, n = bench::sized(500, 5); i < n; ++i)
    bench::must("character_create", work::create_character(root, {fmt::format("角色{}", i), {}, face, {}, {}}));
  {
    auto samples = time_runs(std::max(1, reps / 2),
                             [&] { bytes = bench::must("character_list", work::list_characters(root)).dump().size(); });
    report("character_list (500)", samples, bytes);
  }

  auto project = bench::must("project_create", work::create_project(root, {"参考", "landscape", {}, {}, {}, {}}))["id"]
                     .get<std::string>();
  auto folder1 = bench::must("asset_list", work::list_assets(root, "prop", "folder1", false))["assets"];
  auto folder2 = bench::must("asset_list", work::list_assets(root, "prop", "folder2", false))["assets"];
  std::vector<work::RefItem> items;
  // Two folders of 100 give the 200 references in the label; the quick size has 10 in each, so 20.
  for (const auto& a : folder1) items.push_back({"asset", a["id"].get<std::string>(), std::nullopt});
  for (const auto& a : folder2) items.push_back({"asset", a["id"].get<std::string>(), std::nullopt});
  bench::must("project_ref_add", work::add_project_refs(root, project, items));
  {
    auto samples = time_runs(
        reps, [&] { bytes = bench::must("project_ref_list", work::list_project_refs(root, project)).dump().size(); });
    report("project_ref_list (200)", samples, bytes);
  }
  std::error_code ec;
  // The `error_code` overload keeps a failed cleanup from throwing after the figures are printed.
  fs::remove_all(base, ec);
  return 0;
}
