// Benchmark, not a test: median and 99th percentile of the work library's hot paths in a
// temporary home and material root.
//   bench_work_library [repetitions]
#include <fmt/format.h>
#include <stdlib.h>
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/file_scope.h"
#include "work/work.h"

namespace {

namespace fs = std::filesystem;
namespace work = ostrel::work;
using bench::Clock;

using bench::ms;

// Quantiles takes its own copy of the samples to sort, so samples.size() still gives the run
// count. With 50 runs the median is the sorted sample at index 25 and p99 the one at index 49, the
// slowest.
void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-22s median %8.3f ms   p99 %8.3f ms   (%zu runs)\n", what, at(0.5), at(0.99), samples.size());
}

using bench::time_runs;

// The smallest movie header a scan probes.
std::string movie() {
  // Big-endian, as MP4 boxes store their integers. The mvhd box takes 8 bytes of size and type
  // plus 108 of content (12 + 4 + 4 + 88), so its size field says 116 and the enclosing moov says
  // 124. A time scale of 1000 and a duration of 30000 make a 30 second movie.
  auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  std::string mvhd = be32(8 + 108) + "mvhd" + std::string(12, '\0') + be32(1000) + be32(30000) + std::string(88, '\0');
  return be32(8 + static_cast<std::uint32_t>(mvhd.size())) + "moov" + mvhd;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is no number gives 0 from atoi: the timed loops then take no samples and
  // report 0.000 ms.
  int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(50, 1);
  const int projects = bench::sized(1000, 3);
  const int videos = bench::sized(500, 3);
  std::string tmpl = (fs::temp_directory_path() / "bench-work-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so base may only be built from it afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path base = tmpl;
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

  // The returned value is dropped inside the lambda, so destroying it counts towards each sample.
  report("open_work_db", time_runs(reps * 4, [&] { bench::must("open_work_db", work::open_work_db(root)); }));

  for (int i = 0; i < projects; ++i)
    bench::must("project_create", work::create_project(root, {fmt::format("项目{}", i), "landscape", {}, {}, {}, {}}));
  report(fmt::format("project_list ({})", projects).c_str(),
         time_runs(reps, [&] { bench::must("project_list", work::list_projects(root)); }));

  auto made = work::create_project(root, {"成片", "landscape", {}, {}, {}, {}});
  if (!made) {
    std::fprintf(stderr, "project: %s\n", made.error().c_str());
    return 1;
  }
  std::string project = (*made)["id"].get<std::string>();
  // The folder carries the project's name, so it must change together with the name given to
  // create_project above.
  fs::path output = root / "项目/成片/output";
  std::string bytes = movie();
  std::vector<double> first, again;
  // A tenth of the repetitions, but at least one round: 50 gives 5, and a quick run's 1 gives 1.
  for (int r = 0; r < std::max(1, reps / 10); ++r) {
    fs::remove_all(output);
    fs::create_directories(output);
    auto db = work::open_work_db(root);
    (void)db->exec("DELETE FROM project_outputs");
    // Each temporary stream closes at the end of its statement, so the clips are fully written
    // before the first scan starts.
    for (int i = 0; i < videos; ++i) std::ofstream(output / fmt::format("clip{:03}.mp4", i), std::ios::binary) << bytes;
    auto scan = [&] { bench::must("scan_project_outputs", work::scan_project_outputs(root, project)); };
    // Two single runs in this order: the first meets new files with the output rows deleted, the
    // second the same files right after that scan. Timing them in one time_runs call would mix
    // both cases in one median.
    first.push_back(time_runs(1, scan)[0]);
    again.push_back(time_runs(1, scan)[0]);
  }
  report(fmt::format("scan {} (first)", videos).c_str(), first);
  report(fmt::format("scan {} (again)", videos).c_str(), again);

  report("work_next_job_id",
         time_runs(reps * 4, [&] { bench::must("work_next_job_id", work::allocate_work_job_id(root)); }));
  std::error_code ec;
  // With an error code given, a failed cleanup neither throws nor changes the exit status.
  fs::remove_all(base, ec);
  return 0;
}
