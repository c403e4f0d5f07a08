// Benchmark, not a test: median and 99th percentile of monitor_list and monitor_get, and
// the time of one claim pass, over 200 monitors with 500 checks each, in a temporary
// data root.
//   bench_monitor_list [repetitions]
#include <fmt/format.h>
#include <stdlib.h>
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "monitors/commands.h"
#include "monitors/monitor.h"

namespace {

namespace fs = std::filesystem;
namespace mon = ostrel::monitor;
using bench::Clock;

using bench::ms;

// The samples are taken by value, so the caller's vector is left as it was. Both figures come from
// one Quantiles object, asked at 0.5 and 0.99.
void report(const char* what, std::vector<double> samples) {
  const bench::Quantiles at(samples);
  std::printf("%-14s median %8.2f ms   p99 %8.2f ms   (%zu runs)\n", what, at(0.5), at(0.99), samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? std::atoi(argv[1]) : bench::sized(50, 1);
  const int monitors = bench::sized(200, 10);
  const int checks = bench::sized(500, 5);
  // mkdtemp replaces the six X's in place, so it needs a writable string; the path is copied from
  // it only after that.
  std::string tmpl = (fs::temp_directory_path() / "bench-monitor-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  fs::path root = tmpl;
  ::setenv("HOME", root.c_str(), 1);
  // HOME already names the temporary directory here. Opened any earlier, the database would be
  // looked up under the caller's own HOME.
  auto db = mon::open_monitor_db();
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().c_str());
    return 1;
  }
  // One transaction holds the whole seeding, 100,000 checks at full size. Without it SQLite would
  // commit each row on its own.
  auto& conn = (*db)->conn;
  (void)conn.exec("BEGIN");
  // Monitors m0 to m7 get next_run_at 0 and are due; the others get an epoch second in 2096. This
  // leaves exactly the eight that the claim pass at the end asks for, in the quick run of 10
  // monitors too.
  for (int m = 0; m < monitors; ++m) {
    (void)conn.exec(fmt::format(
        "INSERT INTO monitors (id, name, kind, spec, interval_secs, state_since, next_run_at, created_at, updated_at) "
        "VALUES ('m{0}', 'monitor {0}', 'shell', '{{\"command\":\"true\"}}', 60, 't', {1}, 't', 't')",
        m, m < 8 ? 0 : 4'000'000'000LL));
  }
  auto now = std::chrono::system_clock::now();
  auto ins = conn.prepare(
      "INSERT INTO checks (monitor_id, ts, state, summary, metrics) VALUES (?1, ?2, 'ok', 'exit 0', '{}')");
  for (int c = 0; c < checks; ++c) {
    // Checks run from oldest to newest, three minutes apart: with 500 of them the first is 1,500
    // minutes (25 hours) old and the last 3 minutes. Time is the outer loop, so one monitor's rows
    // lie scattered among the others'.
    std::string ts = mon::rfc3339_seconds(now - std::chrono::minutes(3 * (checks - c)));
    for (int m = 0; m < monitors; ++m) {
      ins->reset();
      (void)ins->bind_text(1, fmt::format("m{}", m));
      (void)ins->bind_text(2, ts);
      (void)ins->run();
    }
  }
  (void)conn.exec("COMMIT");

  std::vector<double> list, get;
  // Each sample is taken before its result is checked, so the check is not in the time.
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    auto r = ostrel::monitor::cmd_monitor_list(std::nullopt);
    list.push_back(ms(Clock::now() - t));
    bench::must("monitor_list", r);
    t = Clock::now();
    auto g = ostrel::monitor::cmd_monitor_get(fmt::format("m{}", i % monitors));
    get.push_back(ms(Clock::now() - t));
    bench::must("monitor_get", g);
  }
  report("monitor_list", list);
  report("monitor_get", get);
  auto t = Clock::now();
  auto claimed = mon::claim_due(**db, mon::epoch_seconds(now), 8, now);
  std::printf("%-14s %8.2f ms   (%zu monitors claimed)\n", "claim pass", ms(Clock::now() - t),
              bench::must("claim_due", claimed).size());
  fs::remove_all(root);
  return 0;
}
