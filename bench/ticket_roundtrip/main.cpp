// Benchmark, not a test: tickets through the whole road in a temporary data root. The
// stand-in daemon runs a full worker `writer`, our tickets tool server (the node stand-in)
// takes `ticket_create` on its standard input, the ticket loop runs with the program's own
// ports and the companion fake receives the outcome. Prints the median and 95th percentile
// from `ticket_create` to `ready` and to the companion's POST.
//   bench_ticket_roundtrip [tickets]
#include "agent_link/agent_link.h"
#include "brindlex/brindlex.h"
#include "core/json.h"
#include "core/process.h"
#include "tickets/runtime.h"
#include "timing.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sa = ostrel::tickets;
namespace core = ostrel::core;
using Clock = std::chrono::steady_clock;

// Picks a measured value and does not interpolate: the index is p * (n - 1), rounded. For 20
// samples, 0.95 gives 18.05 and so index 18, the second largest; 0.5 gives 9.5, which lround takes
// up to 10. An empty list yields 0. The list is sorted in a copy, so the caller's order stays.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1))))];
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Counts the recorded requests that were answered with status 200; the comparison adds 0 or 1 per
// line. A record file that does not exist yet counts as 0, so this may be called before the first
// POST.
std::size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find("\"status\":200") != std::string::npos;
  return n;
}

// Polls every 5 ms in the calling thread, so a measured time can exceed the real one by about one
// pause plus the cost of the check. The condition is tried once more after the limit, so a change
// during the last pause still counts.
template <typename F>
bool wait_until(F done, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : bench::sized(20, 1);
  const fs::path build = OSTREL_BUILD_DIR;
  std::string pattern = (fs::temp_directory_path() / "bench-ticket-roundtrip-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path tmp = pattern;
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  // The data root lies under the temporary HOME set just above. The ticket service and the store
  // are given this path directly, while the daemon is handed only the build directory.
  const fs::path root = tmp / "home" / ".ostrelai";
  const fs::path node = build / "runtime" / "node" / "linux" / "node";
  const fs::path script = build / "runtime" / "ostrel-tickets" / "mcp-server.js";
  // Both agents share one peer group and one model provider, but have a risk profile each. The
  // file must be in place before the daemon starts.
  write_text(
      root / "config" / "config.toml",
      "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n"
      "[agents.ostrel]\nchannels = [\"cli\"]\nrisk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n\n"
      "[agents.writer]\nchannels = [\"cli\"]\nrisk_profile = \"worker\"\nmodel_provider = \"minimax.ostrel\"\n\n"
      "[peer_groups.hub_writer]\nchannel = \"cli\"\nagents = [\"ostrel\", \"writer\"]\n\n"
      "[risk_profiles.ostrel]\nlevel = \"full\"\n\n"
      "[risk_profiles.worker]\nlevel = \"full\"\nblock_high_risk_commands = false\n\n"
      "[providers.models.minimax.ostrel]\nuri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-bench-123456\"\n");

  // The companion fake.
  const fs::path port_file = tmp / "companion.port", record = tmp / "companion.jsonl";
  core::SpawnSpec companion;
  companion.argv = {(build / "stand-ins" / "companion" / "companion-standin").string(),
                    "--port-file",
                    port_file.string(),
                    "--record",
                    record.string(),
                    "--token",
                    "bench-token"};
  companion.out = core::Stdio::null();
  auto companion_child = core::spawn(companion);
  // The port file is the sign that the companion is up. The spawn is tested first, so a failed
  // start does not wait out the minute.
  if (!companion_child || !wait_until([&] { return fs::exists(port_file); }, std::chrono::seconds(60))) {
    std::fprintf(stderr, "companion-standin did not start\n");
    return 1;
  }
  int port = 0;
  std::ifstream(port_file) >> port;
  // Written only now because the address needs the port the companion chose. The token has to
  // equal the one given to it on its command line.
  write_text(root / "bot-identity.json", core::Json{{"ostrel",
                                                     {{"api_url", fmt::format("http://127.0.0.1:{}", port)},
                                                      {"token", "bench-token"},
                                                      {"bot_id", "100001033"},
                                                      {"dm_id", "DM-BENCH"}}}}
                                             .dump());

  auto started = ostrel::brindlex::Daemon::process().start(build);
  if (!started) {
    std::fprintf(stderr, "the stand-in daemon did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto options = sa::ticket_service_options(root, ostrel::agent_link::AgentLinks::process());
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 1;
  }
  // The loop runs inside this process, beside the measuring code, and takes over the options. It
  // is started before the first ticket is sent, so its start is not part of any measured time.
  if (auto loop = sa::start_ticket_loop(std::move(*options)); !loop) {
    std::fprintf(stderr, "%s\n", loop.error().c_str());
    return 1;
  }

  // The tickets tool server, spoken to over its standard input as the daemon does.
  core::SpawnSpec server;
  // The --db file is the one the store opened below reads, which is how a ticket created through
  // the server becomes visible to the polling.
  server.argv = {node.string(), script.string(),
                 "--db",        (root / "superagent" / "tickets.db").string(),
                 "--loop",      (root / "superagent" / "loop.json").string(),
                 "--agent",     "ostrel",
                 "--version",   "2.0.3"};
  server.in = core::Stdio::pipe();
  server.out = core::Stdio::null();
  auto tool = core::spawn(server);
  if (!tool) return 1;
  // The write end of the server's input now belongs to this variable and must stay open until the
  // last ticket is through; closing it gives the server end of file.
  core::OwnedFd in = tool->take_stdin();

  auto store = sa::Store::open(root);
  if (!store) return 1;
  std::vector<double> to_ready, to_post;
  // Both conditions look at the path named in the task text: the file must exist, and `test -s`
  // must find it not empty.
  const core::Json acceptance = core::Json::parse(
      R"([{"kind":"file_exists","arg":"out/a.txt"},{"kind":"exit_code","program":"/bin/sh","args":["-c","test -s out/a.txt"]}])");
  for (int i = 0; i < count; ++i) {
    // Taken before the request is sent, so a quick POST cannot slip into the starting count.
    // Tickets go one at a time and each waits for its POST, so an increase belongs to the current
    // one.
    std::size_t posts_before = lines_in(record);
    // The key differs for each ticket and is also how the polling finds its row; a repeated key
    // would match an earlier ticket.
    std::string key = fmt::format("bench-{}", i);
    core::Json call = {{"jsonrpc", "2.0"},
                       {"id", i + 1},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "ticket_create"},
                         {"arguments",
                          {{"title", key},
                           {"task_text", "::write out/a.txt hi"},
                           {"idempotency_key", key},
                           {"acceptance", acceptance}}}}}};
    // Messages on this transport are separated by newlines. dump() without an indent keeps the
    // JSON on one line, so the newline added here is the only one.
    std::string line = call.dump() + "\n";
    auto start = Clock::now();
    // The clock is already running, so the write counts towards both times. A short write ends the
    // run, as the server would have only part of a message.
    if (::write(in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    bool done = wait_until(
        [&] {
          // The lock is taken anew for each poll and released when the lambda returns, so it is
          // not held during the pauses. Until the server has inserted the ticket there is no row,
          // and that reads as not ready.
          auto locked = store->lock();
          auto st = locked.db().prepare("SELECT state FROM tickets WHERE idempotency_key=?1");
          if (!st) return false;
          (void)st->bind_text(1, key);
          auto row = st->step();
          return row && *row && st->column_text(0) == "ready";
        },
        std::chrono::seconds(60));
    if (!done) {
      std::fprintf(stderr, "ticket %d did not reach ready\n", i);
      return 1;
    }
    to_ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Measured from the same start as the time to ready, so it includes that time and cannot be
    // smaller. A POST that came before ready was noticed is found at the first check.
    if (!wait_until([&] { return lines_in(record) > posts_before; }, std::chrono::seconds(30))) return 1;
    to_post.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("ticket_roundtrip: %d tickets\n", count);
  std::printf("  create → ready:    median %.1f ms, p95 %.1f ms\n", percentile(to_ready, 0.5),
              percentile(to_ready, 0.95));
  std::printf("  create → DM post:  median %.1f ms, p95 %.1f ms\n", percentile(to_post, 0.5),
              percentile(to_post, 0.95));
  // The loop stops first, while the daemon and the tools server are still there; then the server's
  // input is closed, and the daemon stops last, before its files are removed.
  sa::stop_ticket_loop();
  in.reset();
  (void)ostrel::brindlex::Daemon::process().stop();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
