// Benchmark, not a test: 100 items through the design batch engine against a generator
// that answers at once (items per second, our overhead per item: median and p99 of the
// time from claim to recorded outcome), design_job_get of a 24-item job while the engine
// records, and work_design_templates over the built-ins and 500 user templates.
//   bench_design_batch [items]
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "design/design.h"

namespace {

namespace fs = std::filesystem;
namespace design = ostrel::design;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("%-40s median %8.3f ms   p99 %8.3f ms   (%zu samples)\n", what, at(0.5), at(0.99), samples.size());
}

fs::path g_root;

ostrel::core::Task<design::ImageGenOutcome> instant(fs::path root, ostrel::imagegen::ImageGenParams params,
                                                    std::vector<fs::path>) {
  ostrel::imagegen::ImageGenResult r;
  ostrel::imagegen::GeneratedImage image;
  image.ok = true;
  image.path = root / "素材/物品/.pending/bench" / (params.prompt + ".png");
  r.images.push_back(image);
  co_return r;
}

void add_job(ostrel::core::SqliteDb& db, const std::string& id, int items) {
  (void)db.exec(fmt::format("INSERT INTO design_jobs (id, category, kind, vars_json, status, total, created_at) VALUES "
                            "('{}','ec','ecommerce','{{}}','queued',{},'2026-01-01T00:00:00+08:00')",
                            id, items));
  for (int i = 0; i < items; ++i) {
    (void)db.exec(fmt::format("INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size) VALUES "
                              "('{0}-{1}','{0}','ec-hero',{1},'{0}-p{1}','1:1')",
                              id, i));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100;
  char tmpl[] = "/tmp/bench-design-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  fs::create_directories(base / "home");
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::unsetenv("OSTREL_APP_DIR");
  g_root = base / "lib";
  fs::create_directories(g_root);
  if (auto r = ostrel::work::set_material_root(nullptr, g_root.string()); !r) {
    std::fprintf(stderr, "root: %s\n", r.error().c_str());
    return 1;
  }
  design::set_image_generator(&instant);
  auto db = ostrel::work::open_work_db(g_root);
  add_job(*db, "dj-bench", n);
  auto start = Clock::now();
  (void)design::enqueue_queued_items(g_root, "dj-bench");
  auto done = [&] {
    auto job = design::load_design_job(*db, "dj-bench");
    return job && job->status == "done";
  };
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double total = ms(Clock::now() - start);
  std::printf("%d items through the engine: %.1f ms, %.1f items/s (three workers, generator answers at once)\n", n, total,
              n / (total / 1000));
  std::printf("%-40s %.3f ms of engine work per item (claim + record on the database)\n", "", total * 3 / n);

  add_job(*db, "dj-poll", 24);
  add_job(*db, "dj-busy", n);
  (void)design::enqueue_queued_items(g_root, "dj-busy");
  std::vector<double> polls;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    (void)design::get_design_job(g_root, "dj-poll");
    polls.push_back(ms(Clock::now() - t));
  }
  report("design_job_get 24 items, engine recording", polls);

  design::sync_design_templates(g_root);
  const auto& builtin = design::builtin_templates();
  for (int i = 0; i < 500; ++i) {
    std::string text = builtin.front().text;
    auto j = ostrel::core::Json::parse(text);
    j["id"] = fmt::format("user-{:03}", i);
    j["name"] = fmt::format("用户模板 {}", i);
    j["builtin"] = false;
    j["author"] = "user";
    std::ofstream(design::templates_dir(g_root) / fmt::format("user-{:03}.json", i)) << j.dump(2);
  }
  std::vector<double> lists;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    (void)design::list_design_templates(g_root, "ec");
    lists.push_back(ms(Clock::now() - t));
  }
  report("work_design_templates, 21 + 500 files", lists);
  design::stop_batch_engine();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
