#pragma once
// A material root with a work database, design jobs and items in any state, and a
// scripted image generator that counts how many calls are open at once.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/runtime.h"
#include "design/design.h"
#include "engine_drain.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace ostrel::test {

namespace fs = std::filesystem;

inline fs::path design_root() {
  fs::path root = test_root() / "lib";
  fs::create_directories(root);
  write_text(work::work_settings_path(), core::Json{{"materialRoot", root.string()}, {"version", 1}}.dump());
  return root;
}

inline void sql(core::SqliteDb& db, const std::string& text) {
  auto r = db.exec(text);
  ASSERT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
}

inline std::int64_t count(core::SqliteDb& db, const std::string& text) {
  auto stmt = db.prepare(text);
  EXPECT_TRUE(stmt.has_value()) << text;
  if (!stmt) return -1;
  auto row = stmt->step();
  return row && *row ? stmt->column_int64(0) : -1;
}

inline std::string text(core::SqliteDb& db, const std::string& query) {
  auto stmt = db.prepare(query);
  EXPECT_TRUE(stmt.has_value()) << query;
  if (!stmt) return "<error>";
  auto row = stmt->step();
  if (!row || !*row) return "<none>";
  return stmt->column_is_null(0) ? "<null>" : stmt->column_text(0);
}

// A job row and its items; `items` gives each item's status and attempts.
inline void add_job(core::SqliteDb& db, const std::string& id, const std::string& status,
                    const std::vector<std::pair<std::string, int>>& items, const std::string& vars = "{}",
                    const std::string& extra_sets = "") {
  sql(db, "INSERT INTO design_jobs (id, category, kind, vars_json, status, total, created_at) VALUES ('" + id +
              "','ec','ecommerce','" + vars + "','" + status + "'," + std::to_string(items.size()) +
              ",'2026-01-01T00:00:00+08:00')");
  if (!extra_sets.empty()) sql(db, "UPDATE design_jobs SET " + extra_sets + " WHERE id='" + id + "'");
  for (std::size_t i = 0; i < items.size(); ++i) {
    sql(db,
        "INSERT INTO design_job_items (id, job_id, template_id, shot_index, prompt, size, status, attempts) "
        "VALUES ('" +
            id + "-" + std::to_string(i) + "','" + id + "','ec-hero'," + std::to_string(i) + ",'" + id + "-p" +
            std::to_string(i) + "','1:1','" + items[i].first + "'," + std::to_string(items[i].second) + ")");
  }
}

// The scripted generator: every call is recorded; a prompt may be scripted to fail;
// while `hold` is set calls wait.
struct Script {
  std::mutex mutex;
  std::map<std::string, imagegen::ImageGenFailure> failures;
  std::vector<std::string> prompts;
  std::vector<std::vector<fs::path>> references;
  std::atomic<int> open{0};
  std::atomic<int> peak{0};
  std::atomic<bool> hold{false};
  std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};  // the test sets it while calls run
  // A scripted failure waits until this many calls are open.
  std::atomic<int> fail_after_open{0};
  fs::path out_dir;

  // Back to a script with nothing recorded, scripted or held, for the next test.
  void reset() {
    std::lock_guard lock(mutex);
    failures.clear();
    prompts.clear();
    references.clear();
    open = 0;
    peak = 0;
    hold = false;
    delay = std::chrono::milliseconds(0);
    fail_after_open = 0;
  }
};

inline Script& script() {
  static Script s;
  return s;
}

inline core::Task<design::ImageGenOutcome> scripted_generate(fs::path root, imagegen::ImageGenParams params,
                                                             std::vector<fs::path> references) {
  Script& s = script();
  int now = ++s.open;
  int seen = s.peak.load();
  while (now > seen && !s.peak.compare_exchange_weak(seen, now)) {
  }
  std::optional<imagegen::ImageGenFailure> failure;
  fs::path file;
  {
    std::lock_guard lock(s.mutex);
    s.prompts.push_back(params.prompt);
    s.references.push_back(references);
    if (auto it = s.failures.find(params.prompt); it != s.failures.end()) failure = it->second;
    file = root / "素材/物品/.pending/gj-test" / (params.prompt + ".png");
  }
  if (failure) {
    while (s.open.load() < s.fail_after_open.load()) co_await core::sleep_for(std::chrono::milliseconds(5));
  } else {
    if (auto delay = s.delay.load(); delay.count() > 0) co_await core::sleep_for(delay);
    while (s.hold.load()) co_await core::sleep_for(std::chrono::milliseconds(5));
  }
  --s.open;
  if (failure) co_return std::unexpected(*failure);
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "png";
  imagegen::ImageGenResult result;
  imagegen::GeneratedImage image;
  image.path = file;
  image.ok = true;
  result.images.push_back(image);
  co_return result;
}

inline void use_script() { design::set_image_generator(&scripted_generate); }

inline std::size_t calls() {
  std::lock_guard lock(script().mutex);
  return script().prompts.size();
}

// The restart recovery's task on a strand of its own, until stop(): the cancellation is
// sent on that strand and stop() returns once the task has ended, so no scan of it is
// still reading the settings when the next test changes HOME.
class RecoveryTask {
 public:
  explicit RecoveryTask(std::chrono::steady_clock::duration period)
      : strand_(core::asio::make_strand(core::runtime().io())),
        done_(core::asio::co_spawn(strand_, design::recover_design_batches(period),
                                   core::asio::bind_cancellation_slot(signal_.slot(), core::asio::use_future))) {}
  RecoveryTask(const RecoveryTask&) = delete;
  RecoveryTask& operator=(const RecoveryTask&) = delete;
  ~RecoveryTask() { stop(); }

  void stop() {
    if (!done_.valid()) return;
    core::asio::post(strand_, [this] { signal_.emit(core::asio::cancellation_type::terminal); });
    try {
      done_.get();
    } catch (const std::exception&) {  // the cancellation ends it with operation_aborted
    }
  }

 private:
  core::asio::strand<core::asio::io_context::executor_type> strand_;
  core::asio::cancellation_signal signal_;
  std::future<void> done_;
};

// Runs `f` on the runtime's blocking pool and waits for its result: the engine is started
// only for code on the runtime, as the commands and the recovery task are.
template <typename F>
auto on_runtime(F f) {
  return core::runtime().block_on(core::run_blocking(std::move(f)));
}

// A test of the engine ends only once the engine work it started has ended: its recovery
// task stopped, its workers out of their loop. The next test sets a new HOME and root,
// which nothing of this one may still be reading.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { script().reset(); }
  void TearDown() override {
    if (recovery_) recovery_->stop();
    script().hold = false;  // a held call would keep its worker for good
    design::stop_batch_engine();
    EXPECT_TRUE(eventually([] { return design::batch_workers_running() == 0; }, std::chrono::seconds(120)));
    recovery_.reset();
    script().reset();
  }
  void start_recovery(std::chrono::steady_clock::duration period) {
    recovery_ = std::make_unique<RecoveryTask>(period);
  }

 private:
  std::unique_ptr<RecoveryTask> recovery_;
};

}  // namespace ostrel::test
