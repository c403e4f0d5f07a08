#pragma once
// A monitors.db in the test's own data root, written through a second connection as the
// monitors MCP server does, and a clock the tests move by hand.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "monitors/monitor.h"
#include "support/descendants.h"
#include "support/temp_home.h"

namespace ostrel::test {

inline std::filesystem::path monitor_db_file() { return monitor::monitors_db_path(core::data_root()); }

// The other writer: its own connection, as an outside program has.
inline core::SqliteDb writer_conn() {
  auto db = core::SqliteDb::open(monitor_db_file());
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

inline void sql(core::SqliteDb& db, const std::string& text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r) << r.error().text() << "\n" << text;
}

struct MonitorRow {
  std::string id = "m1";
  std::string name = "站点";
  std::string goal = "";
  std::string kind = "shell";
  std::string spec = R"({"command":"true"})";
  std::int64_t interval = 60;
  std::string rule = R"({"consecutive_bad":1})";
  std::string notify = "{}";
  std::string state = "unknown";
  std::int64_t next_run_at = 0;
};

inline void insert_monitor(core::SqliteDb& db, const MonitorRow& r) {
  auto st = db.prepare(
      "INSERT INTO monitors (id, name, goal, kind, spec, interval_secs, rule, notify, state, state_since, "
      "next_run_at, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'2026-01-01T00:00:00Z',?10,"
      "'2026-01-01T00:00:00Z','2026-01-01T00:00:00Z')");
  ASSERT_TRUE(st) << st.error().text();
  (void)st->bind_text(1, r.id);
  (void)st->bind_text(2, r.name);
  (void)st->bind_text(3, r.goal);
  (void)st->bind_text(4, r.kind);
  (void)st->bind_text(5, r.spec);
  (void)st->bind_int64(6, r.interval);
  (void)st->bind_text(7, r.rule);
  (void)st->bind_text(8, r.notify);
  (void)st->bind_text(9, r.state);
  (void)st->bind_int64(10, r.next_run_at);
  auto run = st->run();
  ASSERT_TRUE(run) << run.error().text();
}

inline std::string scalar(core::SqliteDb& db, const std::string& query) {
  auto st = db.prepare(query);
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row || st->column_is_null(0)) return "NULL";
  return st->column_text(0);
}

// Live (not zombie) processes of a process group this test started; a killed member stays a
// zombie until whoever adopted it reaps it.
inline int live_in_group(pid_t pgid) { return static_cast<int>(descendants_in_group(pgid).size()); }

// A SIGKILLed process takes a moment to die; waits for that, at most 10 s.
inline int group_after_kill(pid_t pgid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int n = live_in_group(pgid);
  while (n > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    n = live_in_group(pgid);
  }
  return n;
}

struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  monitor::Clock clock() const {
    return [s = secs] { return core::SystemTime(std::chrono::seconds(s->load())); };
  }
  void advance(std::chrono::seconds d) { *secs += d.count(); }
};

// Records what would be sent, answers as told.
struct FakeNotifier : monitor::MonitorNotifier {
  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::string, std::string>> sent;
  monitor::NotifyOutcome answer{.kind = monitor::NotifyOutcome::Kind::Sent};
  std::optional<std::string> default_dm;
  monitor::NotifyOutcome send_dm(const std::string& channel, std::string content) const override {
    std::lock_guard lock(mutex);
    sent.emplace_back(channel, std::move(content));
    return answer;
  }
  std::optional<std::string> default_dm_id() const override { return default_dm; }
};

struct FixedExplainer : monitor::FailureExplainer {
  std::string sentence;
  mutable std::atomic<int> asked{0};
  explicit FixedExplainer(std::string s) : sentence(std::move(s)) {}
  std::optional<std::string> explain(const monitor::Monitor&, const monitor::CheckResult&) const override {
    ++asked;
    return sentence;
  }
};

}  // namespace ostrel::test
