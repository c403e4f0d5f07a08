// Benchmark, not a test: for each size, a tickets.db of that many tickets with 10 events
// each in a temporary data root. Each round runs the measure and its plain reference one
// after the other, so both see the same load:
//   - one `ticket_list` through the page's command against the newest 50 tickets with
//     their last event read by a plain query on an open connection to the same file;
//   - an idle dispatcher cycle (nothing to dispatch, relay or reap) against a plain count
//     of the queued tickets;
// then the medians, 99th percentiles and the ratio of the medians, and one Store::open
// of the up-to-date file (the listing keeps its connection; the first round opens it).
//   bench_ticket_cycle [rounds] [tickets ...]      (50; 1000 10000 100000 by default)
#include "tickets/commands.h"
#include "tickets/dispatcher.h"

#include "timing.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sa = ostrel::tickets;

void seed(const fs::path& data_root, int tickets) {
  auto store = sa::Store::open(data_root);
  if (!store) throw std::runtime_error(store.error().text());
  auto locked = store->lock();
  auto& db = locked.db();
  (void)db.exec("BEGIN");
  auto ticket = db.prepare(
      "INSERT INTO tickets (id, short_no, title, task_text, requester, source_channel, state, created_at, updated_at,"
      " idempotency_key, acceptance_sha256) VALUES (?1, ?2, ?3, 'task', 'ostrel', 'mcp', ?4, ?5, ?5, ?1, 'sealed')");
  auto event = db.prepare(
      "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES (?1, ?2, 'note', 'system', '{\"n\":1}')");
  for (int i = 0; i < tickets; ++i) {
    std::string id = fmt::format("t{:06}", i);
    std::string at =
        fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", i / 3'600'000, (i / 60'000) % 60, (i / 1000) % 60, i % 1000);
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

// What a plain reader of the file would do for the board: the newest 50 and their last event.
void plain_listing(ostrel::core::SqliteDb& db) {
  auto st = db.prepare(
      "SELECT t.*, e.* FROM (SELECT * FROM tickets ORDER BY created_at DESC, id DESC LIMIT 50) t\n"
      "LEFT JOIN ticket_events e ON e.id = (SELECT MAX(id) FROM ticket_events WHERE ticket_id = t.id)");
  if (!st) throw std::runtime_error(st.error().text());
  while (true) {
    auto row = st->step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) break;
    for (int i = 0; i < st->column_count(); ++i) (void)st->column_text(i);
  }
}

void plain_count(ostrel::core::SqliteDb& db) {
  auto st = db.prepare("SELECT count(*) FROM tickets WHERE state = 'queued'");
  if (!st) throw std::runtime_error(st.error().text());
  if (auto row = st->step(); !row || !*row) throw std::runtime_error("count");
}

void line(const char* what, const std::vector<double>& measure, const std::vector<double>& reference) {
  bench::Quantiles m(measure), r(reference);
  std::printf("  %-12s median %8.3f ms, p99 %8.3f ms | reference median %7.3f ms, p99 %7.3f ms | ratio %.2f x\n", what,
              m(0.5), m(0.99), r(0.5), r(0.99), r(0.5) > 0 ? m(0.5) / r(0.5) : 0.0);
}

int run(int tickets, int rounds) {
  std::string pattern = (fs::temp_directory_path() / "ostrel-bench-tickets-XXXXXX").string();
  const char* made = mkdtemp(pattern.data());
  if (made == nullptr) return 1;
  fs::path root = made;
  setenv("HOME", (root / "home").c_str(), 1);
  fs::path data_root = root / "home" / ".ostrelai";
  seed(data_root, tickets);

  auto ctx = std::make_shared<sa::DispatcherContext>();
  ctx->config_dir = data_root / "config";
  auto store = sa::Store::open(data_root);
  if (!store) return 1;
  ctx->store = std::make_shared<sa::Store>(std::move(*store));
  ctx->profiles = std::make_shared<sa::WorkerProfiles>(ctx->config_dir);
  auto plain = ostrel::core::SqliteDb::open(data_root / "superagent" / "tickets.db", {.wal = true});
  if (!plain) return 1;
  ostrel::core::asio::io_context io;
  std::vector<double> cycle_ms, count_ms, list_ms, plain_ms;
  for (int r = 0; r < rounds; ++r) {
    auto start = bench::Clock::now();
    auto future = ostrel::core::asio::co_spawn(io, sa::dispatcher_tick(ctx), ostrel::core::asio::use_future);
    io.restart();
    io.run();
    bench::must("dispatcher_tick", future.get());
    cycle_ms.push_back(bench::ms(bench::Clock::now() - start));
    start = bench::Clock::now();
    plain_count(*plain);
    count_ms.push_back(bench::ms(bench::Clock::now() - start));
    start = bench::Clock::now();
    bench::must("ticket_list", sa::cmd_ticket_list(std::nullopt));
    list_ms.push_back(bench::ms(bench::Clock::now() - start));
    start = bench::Clock::now();
    plain_listing(*plain);
    plain_ms.push_back(bench::ms(bench::Clock::now() - start));
  }
  bool reopened = true;
  std::vector<double> open_ms =
      bench::time_runs(rounds, [&] { reopened = reopened && sa::Store::open(data_root).has_value(); });
  std::printf("tickets %d, events %d, rounds %d\n", tickets, tickets * 10, rounds);
  line("ticket_list", list_ms, plain_ms);
  line("idle cycle", cycle_ms, count_ms);
  std::printf("  Store::open (up to date, paid by every ticket command but the listing): median %.3f ms%s\n",
              bench::Quantiles(open_ms)(0.5), reopened ? "" : " (failed)");
  if (!reopened) return 4;
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(50, 1);
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(1, std::atoi(argv[i])));
  if (sizes.empty()) sizes = bench::sized(std::vector<int>{1'000, 10'000, 100'000}, std::vector<int>{10});
  std::printf("cores %u\n", std::thread::hardware_concurrency());
  for (int n : sizes) {
    if (int rc = run(n, rounds); rc != 0) return rc;
  }
  return 0;
}
