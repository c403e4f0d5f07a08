// Benchmark, not a test: N frames (default 10,000) into one chat session, through the
// page commands of both per-session registries: approval requests into the approval
// queue, tool calls and their results into the tool-event tracker. Every answer copies
// the session's whole record, so the cost of one ingest grows with the session. Prints
// the median and 99th-percentile microseconds per ingest and the last one's.
//   bench_approval_ingest [frames]
#include "approval/commands.h"
#include "timing.h"
#include "tool_events/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ostrel::core::Json;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1))))];
}

void run(const char* name, int frames, const std::function<Json(int)>& frame_of,
         const std::function<ostrel::shell::Outcome(const Json&)>& ingest) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    Json frame = frame_of(i);
    auto start = Clock::now();
    auto answer = ingest(frame);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    bench::must(name, answer);
  }
  fmt::print("{:<12} {:>6} frames  median {:>9.1f} µs  p99 {:>9.1f} µs  last {:>9.1f} µs\n", name, frames,
             percentile(us, 0.5), percentile(us, 0.99), us.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(10'000, 20);
  namespace ap = ostrel::approval;
  namespace te = ostrel::tool_events;
  run(
      "approvals", frames,
      [](int i) {
        return Json{{"type", "approval_request"},
                    {"request_id", fmt::format("apr_{}", i)},
                    {"tool", "shell"},
                    {"arguments_summary", fmt::format("command: echo {}, cwd: /tmp", i)},
                    {"timeout_secs", 120}};
      },
      [](const Json& f) { return ap::cmd_approval_ingest("bench", f); });
  run(
      "tool events", frames,
      [](int i) {
        // Calls and their results alternate: every second frame completes the call before it.
        if (i % 2 == 0)
          return Json{{"type", "tool_call"},
                      {"id", fmt::format("c{}", i / 2)},
                      {"name", "shell"},
                      {"args", {{"command", "ls"}}}};
        return Json{{"type", "tool_result"}, {"id", fmt::format("c{}", i / 2)}, {"output", "ok"}};
      },
      [](const Json& f) { return te::cmd_tool_events_ingest("bench", f); });
  return 0;
}
