// Benchmark, not a test: a tickets.db of 10,000 tickets with 10 events each in a
// temporary data root. Prints the median and 99th percentile of an idle dispatcher cycle
// (nothing to dispatch, relay or reap), of one `ticket_list` through the page's command,
// and the time of one Store::open of the up-to-date file.
//   bench_ticket_cycle [tickets] [rounds]
#include "superagent/commands.h"
#include "superagent/dispatcher.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sa = ostrel::superagent;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void seed(const fs::path& data_root, int tickets) {
  auto store = sa::Store::open(data_root);
  if (!store) throw std::runtime_error(store.error().text());
  auto locked = store->lock();
  auto& db = locked.db();
  (void)db.exec("BEGIN");
  auto ticket = db.prepare(
      "INSERT INTO tickets (id, short_no, title, task_text, requester, source_channel, state, created_at, updated_at,"
      " idempotency_key, acceptance_sha256) VALUES (?1, ?2, ?3, 'task', 'ostrel', 'mcp', ?4, ?5, ?5, ?1, 'sealed')");
  auto event = db.prepare("INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES (?1, ?2, 'note', 'system', '{\"n\":1}')");
  for (int i = 0; i < tickets; ++i) {
    std::string id = fmt::format("t{:06}", i);
    std::string at = fmt::format("2026-01-01T00:00:{:02}.{:03}Z", (i / 1000) % 60, i % 1000);
    ticket->reset();
    (void)ticket->bind_text(1, id);
    (void)ticket->bind_int64(2, i + 1);
    (void)ticket->bind_text(3, "title " + id);
    (void)ticket->bind_text(4, i % 3 == 0 ? "failed" : "ready");
    (void)ticket->bind_text(5, at);
    (void)ticket->run();
    for (int e = 0; e < 10; ++e) {
      event->reset();
      (void)event->bind_text(1, id);
      (void)event->bind_text(2, at);
      (void)event->run();
    }
  }
  (void)db.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int tickets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  char pattern[] = "/tmp/ostrel-bench-tickets-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) return 1;
  fs::path root = made;
  setenv("HOME", (root / "home").c_str(), 1);
  fs::path data_root = root / "home" / ".ostrelai";
  seed(data_root, tickets);

  auto ctx = std::make_shared<sa::DispatcherContext>();
  ctx->config_dir = data_root / "config";
  auto store = sa::Store::open(data_root);
  ctx->store = std::make_shared<sa::Store>(std::move(*store));
  ctx->profiles = std::make_shared<sa::WorkerProfiles>(ctx->config_dir);
  ostrel::core::asio::io_context io;
  std::vector<double> cycle_ms, list_ms;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto future = ostrel::core::asio::co_spawn(io, sa::dispatcher_tick(ctx), ostrel::core::asio::use_future);
    io.restart();
    io.run();
    auto summary = future.get();
    if (!summary) return 2;
    cycle_ms.push_back(ms_since(start));
  }
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto listed = sa::cmd_ticket_list(std::nullopt);
    if (!listed) return 3;
    list_ms.push_back(ms_since(start));
  }
  auto open_start = Clock::now();
  auto reopened = sa::Store::open(data_root);
  double open_ms = ms_since(open_start);
  std::printf("tickets %d, events %d, rounds %d\n", tickets, tickets * 10, rounds);
  std::printf("idle cycle: median %.2f ms, p99 %.2f ms\n", percentile(cycle_ms, 0.5), percentile(cycle_ms, 0.99));
  std::printf("ticket_list: median %.2f ms, p99 %.2f ms\n", percentile(list_ms, 0.5), percentile(list_ms, 0.99));
  std::printf("Store::open (up to date): %.2f ms%s\n", open_ms, reopened ? "" : " (failed)");
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
