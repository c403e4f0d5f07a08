// Benchmark, not a test: one turn of 10,000 chunks (the stand-in's ::stream) through the
// chat bridge to a recorder on the bq:frame slot, in a temporary data root. Prints frames
// per second and the median and 99th-percentile delay from the socket's read of a frame
// (the reader's wall-clock stamp of its latest frame, whole milliseconds) to its emit.
//   bench_bq_frames [chunks]
#include "bridge/bridge.h"
#include "brindlex/boot.h"
#include "brindlex/runtime.h"
#include "brindlex/stop.h"
#include "core/runtime.h"
#include "core/time.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace bx = ostrel::brindlex;
namespace br = ostrel::bridge;
using Clock = std::chrono::steady_clock;

struct Recorder {
  std::mutex mutex;
  std::condition_variable done;
  std::shared_ptr<bx::WsLiveness> liveness;
  std::vector<double> delays_ms;
  std::size_t chunks = 0;
  Clock::time_point first, last;
  bool ended = false;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
  std::string pattern = (fs::temp_directory_path() / "bench-bq-frames-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  ::setenv("HOME", root.c_str(), 1);
  const fs::path app_dir = root / ".ostrelai";
  fs::create_directories(app_dir / "config");
  std::ofstream(app_dir / "config" / "config.toml")
      << "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n[agents.ostrel]\nchannels = [\"cli\"]\n"
         "risk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n\n"
         "[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-bench\"\n";
  auto ready = bx::start_gateway(app_dir, fs::path(BENCH_RESOURCE_DIR));
  if (!ready || !ready->paired) {
    std::fprintf(stderr, "the stand-in daemon did not start\n");
    return 2;
  }

  Recorder rec;
  br::bridge_event_emitters().frame.install([&rec](const std::string&, const ostrel::core::Json& frame) {
    const auto now = Clock::now();
    const auto wall = ostrel::core::wall_clock_ms();
    std::lock_guard lock(rec.mutex);
    const std::string type = frame.value("type", "");
    if (type == "chunk") {
      if (rec.chunks++ == 0) rec.first = now;
      rec.last = now;
      if (rec.liveness) rec.delays_ms.push_back(static_cast<double>(wall - std::min(wall, rec.liveness->last_frame_ms.load())));
    }
    if (type == "done" || type == "error") {
      rec.ended = true;
      rec.done.notify_all();
    }
  });

  br::BqBridges bridges;
  auto entry = *br::bridges_reserve_slot(bridges, "ostrel");
  br::ConnectArgs args;
  args.agent = "ostrel";
  args.token = bx::gateway_token();
  args.port = bx::runtime_port();
  auto connected = ostrel::core::runtime().block_on(br::bridge_connect(entry, std::move(args)));
  if (!connected) {
    std::fprintf(stderr, "connect failed: %s\n", connected.error().message.c_str());
    return 2;
  }
  {
    std::lock_guard lock(rec.mutex);
    rec.liveness = entry->session->liveness;
  }
  std::string turn = fmt::format("::stream {} 0 c", chunks);
  auto sent = ostrel::core::runtime().block_on(entry->send_message(*entry->session, std::move(turn)));
  if (!sent) return 2;
  std::unique_lock lock(rec.mutex);
  rec.done.wait_for(lock, std::chrono::minutes(5), [&] { return rec.ended; });
  const double seconds = std::chrono::duration<double>(rec.last - rec.first).count();
  std::printf("chunks %zu, %.0f frames/s, delay socket→emit median %.1f ms, p99 %.1f ms\n", rec.chunks,
              seconds > 0 ? static_cast<double>(rec.chunks) / seconds : 0.0, percentile(rec.delays_ms, 0.5),
              percentile(rec.delays_ms, 0.99));
  lock.unlock();
  (void)bx::stop_runtime(std::chrono::seconds(2));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
