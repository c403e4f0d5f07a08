// Benchmark, not a test: design_outputs_recent with limit 200 over 5,000 jobs of which
// 2,000 have a set (each set file listing three filed images); design_job_commit of 24
// kept 3 MB candidates; the zip export of that 24-image set (MB/s); work_poster_commit of
// a 2160x3840 PNG made by ffmpeg with noise (time and the process's peak memory) and the
// poster background's cache hit.
//   bench_design_outputs [repetitions]
#include "timing.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/runtime.h"
#include "design/design.h"
#include "shell/file_scope.h"

namespace {

namespace fs = std::filesystem;
namespace design = ostrel::design;
using bench::Clock;
using bench::ms;

// Samples are in milliseconds and taken by value, so the caller's vector stays as it was; the
// median and p99 are the 0.5 and 0.99 quantiles.
void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-44s median %9.3f ms   p99 %9.3f ms   (%zu samples)\n", what, at(0.5), at(0.99), samples.size());
}

// The figure is a high-water mark for the whole process: it never falls, so two readings differ
// only if memory rose above the earlier peak in between.
long peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 524288 becomes 512 MiB.
  return usage.ru_maxrss / 1024;
}

// For setup statements only: a failure ends the process with status 1, because timings over
// half-seeded tables would mean nothing. Values are spliced into the SQL as text, so they must
// hold no single quote.
void exec(ostrel::core::SqliteDb& db, const std::string& sql) {
  if (auto r = db.exec(sql); !r) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().text().c_str());
    std::exit(1);
  }
}

// The same seed gives the same bytes on every run, and each value keeps just the low eight bits of
// one generator output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  std::string tmpl = (fs::temp_directory_path() / "bench-design-outputs-XXXXXX").string();
  // mkdtemp writes the real name over the X's inside tmpl, so base can be taken from it only after
  // this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path base = tmpl;
  // HOME moves into the temporary folder before the first ostrel call, so settings found through
  // it are not the user's own.
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTREL_APP_DIR");
  fs::path root = base / "lib";
  fs::create_directories(root);
  ostrel::shell::note_picked_folder(root);  // as the folder dialog answers it
  if (auto r = ostrel::work::set_material_root(nullptr, root.string()); !r) {
    std::fprintf(stderr, "root: %s\n", r.error().c_str());
    return 1;
  }
  auto db = ostrel::work::open_work_db(root);
  if (!db) return 1;

  // 5,000 jobs over the five kinds; the e-commerce and set jobs have sets: 2,000 in all.
  exec(*db, "BEGIN");
  // The order matters: n % 5 picks the kind, and the test for n % 5 < 2 below relies on the two
  // kinds with sets coming first.
  const char* kinds[] = {"ecommerce", "set", "free", "tryon", "poster"};
  int sets = 0;
  const int jobs = bench::sized(5000, 10);
  for (int n = 0; n < jobs; ++n) {
    std::string id = "dj-" + std::to_string(n);
    std::string kind = kinds[n % 5];
    char created[64];
    // One second per job, with a new day every 3600: n = 3725 gives 2026-01-02T10:02:05. Zero
    // padding makes text order match time order, and stamps repeat only after 28 * 3600 = 100,800
    // jobs.
    std::snprintf(created, sizeof created, "2026-01-%02dT10:%02d:%02d+08:00", 1 + n / 3600 % 28, n / 60 % 60, n % 60);
    exec(*db,
         "INSERT INTO design_jobs (id, category, kind, vars_json, status, total, ok_count, created_at, started_at, "
         "ended_at) VALUES ('" +
             id + "','ec','" + kind + "','{\"kind\":\"" + kind + "\"}','done',3,3,'" + created + "','" + created +
             "','" + created + "')");
    // Three items, to agree with the total and ok_count of 3 in the job row.
    for (int i = 0; i < 3; ++i) {
      exec(*db,
           "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, ms, pending_path) "
           "VALUES ('" +
               id + "-" + std::to_string(i) + "','" + id + "','t'," + std::to_string(i) + ",'p','1:1','ok',1000,'/p/" +
               id + "')");
    }
    if (n % 5 < 2) {  // ecommerce and set jobs: 2,000 sets
      std::string folder = "set-" + std::to_string(n);
      fs::path dir = root / "素材/物品" / folder;
      fs::create_directories(dir);
      ostrel::core::Json items = ostrel::core::Json::array();
      for (int i = 0; i < 3; ++i) {
        std::string file = "t-0" + std::to_string(i + 1) + "-abcdef12.jpeg";
        std::ofstream(dir / file) << "img";
        // itemId must equal the item row's id, such as dj-5-0, and bytes is 3 because the file
        // holds just "img".
        items.push_back(
            {{"itemId", id + "-" + std::to_string(i)}, {"state", "imported"}, {"file", file}, {"bytes", 3}});
      }
      std::ofstream(dir / ".set.json") << ostrel::core::Json{{"items", items}}.dump(2);
      // There is no column list, so the five values must follow the column order of design_sets.
      exec(*db, "INSERT INTO design_sets VALUES ('ds-" + std::to_string(n) + "','" + id + "','" + folder +
                    "','素材/物品/" + folder + "/.set.json','" + created + "')");
      ++sets;
    }
  }
  // One transaction covers all the seeding, some 22,000 inserts at full size, instead of one per
  // row. It must end before the timed calls, which get root and not this handle.
  exec(*db, "COMMIT");
  std::printf("seeded %d jobs, %d sets\n", jobs, sets);

  // No poster job was given a set above, so the second scope times the listing where the seeding
  // left no set to find.
  for (const char* scope : {"ecommerce", "poster"}) {
    std::size_t listed = 0;
    auto samples = bench::time_runs(reps, [&] {
      listed = bench::must("design_outputs_recent", design::load_recent_design_outputs(root, scope, 200)).size();
    });
    // Built after the runs because the label carries the count that the last run stored in listed.
    std::string what = std::string("design_outputs_recent ") + scope + " (" + std::to_string(listed) + ")";
    report(what.c_str(), samples);
  }

  // 24 kept 3 MB candidates, committed once (the first commit copies them all).
  const std::size_t image_bytes = bench::sized<std::size_t>(3u << 20, 64u << 10);
  const int kept = bench::sized(24, 2);
  // At full size 24 * 3 = 72 MiB, the numerator of both throughput figures below.
  const double set_mib = kept * (static_cast<double>(image_bytes) / 1048576.0);
  exec(*db,
       "INSERT INTO design_jobs (id, category, kind, product_name, vars_json, status, total, created_at) VALUES "
       "('dj-big','ec','ecommerce','大图','{\"kind\":\"ecommerce\"}','done'," +
           std::to_string(kept) + ",'2027-01-01T00:00:00+08:00')");
  std::vector<std::string> keep;
  for (int i = 0; i < kept; ++i) {
    fs::path pending = root / "素材/物品/.pending/gj-big" / (std::to_string(i) + ".png");
    fs::create_directories(pending.parent_path());
    // The seed is the index, so no two candidates share content. The temporary stream closes at
    // the end of the statement, before the commit reads the file.
    std::ofstream(pending, std::ios::binary) << random_bytes(image_bytes, i);
    std::string id = "dj-big-" + std::to_string(i);
    exec(*db,
         "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, pending_path, ms) "
         "VALUES ('" +
             id + "','dj-big','ec-hero'," + std::to_string(i) + ",'p','1:1','ok','" + pending.string() + "',1000)");
    keep.push_back(id);
  }
  auto start = Clock::now();
  // Timed alone, since a repeat finds the work done; its set_id also feeds the zip export.
  auto committed = design::commit_design_job(root, "dj-big", keep);
  double first = ms(Clock::now() - start);
  if (!committed) {
    std::fprintf(stderr, "commit: %s\n", committed.error().c_str());
    return 1;
  }
  std::printf("%-44s %9.1f ms (%.0f MB/s hashed and copied)\n", "design_job_commit 24 x 3 MB, first", first,
              set_mib / (first / 1000));
  report("design_job_commit 24 x 3 MB, again (skips)", bench::time_runs(reps, [&] {
           bench::must("commit_design_job", design::commit_design_job(root, "dj-big", keep));
         }));

  std::vector<double> zips;
  // With 20 repetitions this gives 5 exports, and with 4 it still gives 3.
  for (int i = 0, n = bench::sized(std::max(3, reps / 4), 1); i < n; ++i) {
    auto t = Clock::now();
    auto path = design::export_set_zip(root, committed->set_id);
    zips.push_back(ms(Clock::now() - t));
    if (!path) {
      std::fprintf(stderr, "zip: %s\n", path.error().c_str());
      return 1;
    }
    // Outside the timed span, so archives neither pile up nor count in the figure.
    fs::remove(*path);
  }
  const bench::Quantiles at(zips);
  report("design_set_download_zip 24 x 3 MB", zips);
  // The median is in ms, so 72 MiB in 360 ms prints as 200.
  std::printf("%-44s %9.0f MB/s (median)\n", "", set_mib / (at(0.5) / 1000));

  // The page's 2x poster: decode, pending file, the two rows, version file, asset, set file.
  design::sync_design_templates(root);
  fs::path png = base / "poster.png";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=0x124466:s=" +
                    std::string(bench::sized<const char*>("2160x3840", "216x384")) +
                    " -vf noise=alls=40:allf=t "
                    "-frames:v 1 -f image2 -c:v png '" +
                    png.string() + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  std::string png_bytes;
  {
    std::ifstream in(png, std::ios::binary);
    // Stream buffer iterators copy raw bytes; formatted reading would skip whitespace values.
    png_bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  design::PosterCommitInput poster;
  poster.template_id = "poster-course-9x16";
  poster.vars = {{"title", "暑期编程营"}, {"price", "¥1999"}};
  poster.png_base64 = "data:image/png;base64," + ostrel::core::base64_encode(png_bytes);
  // Read once the PNG and its base64 text are in memory, so later growth comes from the commits.
  long peak_before = peak_mib();
  auto posters = bench::time_runs(std::min(reps, 10), [&] {
    if (auto r = design::commit_poster(root, poster); !r) {
      std::fprintf(stderr, "poster: %s\n", r.error().c_str());
      std::exit(1);
    }
  });
  report("work_poster_commit 2160x3840", posters);
  std::printf("%-44s %.1f MB PNG, %.1f MB base64; peak memory %ld MB before, %ld MB after\n", "",
              png_bytes.size() / 1048576.0, poster.png_base64.size() / 1048576.0, peak_before, peak_mib());
  std::string prompt;
  // The prompt is part of the cache key, so it must be the template's own text for the copied
  // file's name to match the lookup.
  for (const auto& b : design::builtin_templates()) {
    if (b.id == "poster-course-9x16") prompt = ostrel::core::Json::parse(b.text)["background"]["prompt"];
  }
  fs::create_directories(root / "素材/海报/.bg-cache");
  fs::copy_file(
      png, root / "素材/海报/.bg-cache" / (design::background_cache_key("poster-course-9x16", prompt, "") + ".jpg"),
      fs::copy_options::overwrite_existing);
  report("work_poster_background, a cache hit", bench::time_runs(reps * 10, [&] {
           auto hit = ostrel::core::runtime().block_on(
               design::poster_background(root, "poster-course-9x16", std::nullopt, std::nullopt));
           // An answer that was not cached stops the run, so other work is never timed as a hit.
           if (!hit || !hit->cached) {
             std::fprintf(stderr, "no cache hit\n");
             std::exit(1);
           }
         }));

  fs::remove_all(base);
  return 0;
}
