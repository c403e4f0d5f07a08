// Benchmark, not a test: the credential-request watcher's tick over a folder holding N
// request files (default 200), each of its own group. The first tick reads and raises
// them all; the later ones find them pending and only look at the folder (and sweep).
// The tick holds the state's mutex throughout, which credential_answer waits for: the
// printed median and 99th-percentile milliseconds are how long an answer may wait.
//   bench_cred_watcher_tick [files] [ticks]
#include "credentials/requests.h"
#include "timing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

namespace cred = ostrel::credentials;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1))))];
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(200, 3);
  const int ticks = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::sized(200, 2);
  std::string pattern = (fs::temp_directory_path() / "bench-cred-watcher-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path dir = fs::path(pattern) / "cred-requests";
  if (!cred::ensure_cred_requests_dir(dir)) return 1;
  for (int i = 0; i < files; ++i) {
    std::string id = fmt::format("{:032x}", i + 1);
    std::ofstream(dir / cred::request_file_name(id)) << fmt::format(
        R"({{"id":"{}","host":"h{}.example","kind":"site","username":"u","reason":"bench","created_at_ms":1,"timeout_ms":900000}})",
        id, i);
  }
  cred::CredRequestState state;
  std::size_t events = 0;
  auto emit = [&](std::string, ostrel::core::Json) {
    ++events;
    return true;
  };
  std::uint64_t now = cred::now_ms();
  std::vector<double> ms;
  double first = 0;
  for (int t = 0; t <= ticks; ++t) {
    auto start = Clock::now();
    cred::cred_request_tick(dir, state, emit, now + static_cast<std::uint64_t>(t) * cred::kTickPeriodMs);
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (t == 0) {
      first = took;
    } else {
      ms.push_back(took);
    }
  }
  // Every request file is announced at the first tick: fewer events means the tick failed to read them.
  bench::must("the first tick's events", events >= static_cast<std::size_t>(files));
  fmt::print("{} request files, {} events: first tick {:.2f} ms; {} later ticks median {:.3f} ms, p99 {:.3f} ms\n",
             files, events, first, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99));
  std::error_code ec;
  fs::remove_all(pattern, ec);
  return 0;
}
