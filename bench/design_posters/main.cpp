// Benchmark, not a test: work_poster_commit of a 2160x3840 PNG (the page's 2x rendering,
// made by ffmpeg with noise so it does not compress away): the base64 decode, the pending
// file, the two rows, the version file, its asset and the set file, per commit (median and
// p99) and the process's peak memory against the payload size; then the poster
// background's cache hit (a solid template and a cached picture).
//   bench_design_posters [commits]
#include "timing.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "design/design.h"

namespace {

namespace fs = std::filesystem;
namespace design = ostrel::design;
using bench::Clock;
using bench::ms;

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (%zu samples)\n", what, at(0.5), at(0.99), samples.size());
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  int commits = argc > 1 ? std::atoi(argv[1]) : 10;
  fs::path home = fs::temp_directory_path() / ("bench-design-posters-" + std::to_string(::getpid()));
  fs::path root = home / "lib";
  fs::create_directories(root);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("OSTREL_APP_DIR", (home / "app").c_str(), 1);
  fs::create_directories(home / "app");
  {
    std::ofstream(ostrel::work::work_settings_path())
        << ostrel::core::Json{{"materialRoot", root.string()}, {"version", 1}}.dump();
  }
  design::sync_design_templates(root);
  fs::path png = home / "poster.png";
  std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i color=c=0x124466:s=2160x3840 -vf noise=alls=40:allf=t "
                    "-frames:v 1 -f image2 -c:v png '" + png.string() + "' </dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg failed\n");
    return 1;
  }
  std::string bytes = read_all(png);
  design::PosterCommitInput input;
  input.template_id = "poster-course-9x16";
  input.vars = {{"title", "暑期编程营"}, {"price", "¥1999"}};
  input.png_base64 = "data:image/png;base64," + ostrel::core::base64_encode(bytes);
  std::printf("payload: %.1f MB PNG, %.1f MB base64\n", bytes.size() / 1048576.0, input.png_base64.size() / 1048576.0);

  long before = peak_kib();
  std::vector<double> samples;
  for (int i = 0; i < commits; ++i) {
    auto start = Clock::now();
    auto r = design::commit_poster(root, input);
    samples.push_back(ms(Clock::now() - start));
    if (!r) {
      std::fprintf(stderr, "commit failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  report("work_poster_commit 2160x3840", samples);
  std::printf("peak memory: %.1f MB before the commits, %.1f MB after (payload %.1f MB)\n", before / 1024.0,
              peak_kib() / 1024.0, input.png_base64.size() / 1048576.0);

  // The background's cache hit: the picture already in the cache folder.
  std::string prompt;
  for (const auto& b : design::builtin_templates()) {
    if (b.id == "poster-course-9x16") prompt = ostrel::core::Json::parse(b.text)["background"]["prompt"];
  }
  std::string key = design::background_cache_key("poster-course-9x16", prompt, "");
  fs::create_directories(root / "素材/海报/.bg-cache");
  fs::copy_file(png, root / "素材/海报/.bg-cache" / (key + ".jpg"), fs::copy_options::overwrite_existing);
  auto hits = bench::time_runs(200, [&] {
    auto task = design::poster_background(root, "poster-course-9x16", std::nullopt, std::nullopt);
    auto answer = ostrel::core::runtime().block_on(std::move(task));
    if (!answer || !answer->cached) std::fprintf(stderr, "no cache hit\n");
  });
  report("work_poster_background cache hit", hits);
  fs::remove_all(home);
  return 0;
}
