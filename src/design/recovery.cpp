// After a restart: items that were with the provider may have been paid for, so they are
// failed as app_restarted and never run again by themselves; what is still queued is sent
// to the engine. Then a periodic scan sends the queued items of every unfinished job
// again, which also covers messages lost while the program kept running.
#include <fmt/format.h>

#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// A plain label for the log lines below; it does not follow the C++ namespace.
constexpr std::string_view kTarget = "ostrelai_lib::design::batch";

// Queued and running jobs are always selected, done and cancelled ones only while an item is still
// marked running. The rows are gathered into a list first, so the query is over before settle_job
// starts to update the same tables.
Result<std::vector<std::pair<std::string, std::string>>> unfinished_jobs(SqliteDb& db) {
  auto stmt = db.prepare(
      "SELECT id, status FROM design_jobs WHERE status IN ('queued','running','done','cancelled') "
      "AND (status IN ('queued','running') OR EXISTS (SELECT 1 FROM design_job_items i WHERE "
      "i.job_id = design_jobs.id AND i.status = 'running'))");
  if (!stmt) return std::unexpected(fmt::format("查未完成任务失败：{}", stmt.error().text()));
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("查未完成任务失败：{}", row.error().text()));
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  return out;
}

// The statement must take the job id as its first parameter and return a single number.
Result<std::int64_t> count_job_items(SqliteDb& db, const char* sql, const std::string& job_id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("统计任务项失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, job_id);
  auto row = stmt->step();
  // COUNT yields a row even when nothing matches, so a missing row is treated as an error and not
  // as zero.
  if (!row || !*row) return std::unexpected(fmt::format("统计任务项失败：{}", row ? "no row" : row.error().text()));
  return stmt->column_int64(0);
}

// Resumed means queued items remain, Done that an open job had nothing left to run, and Closed
// that the job had already ended and only its stray items were failed. Closed jobs do not appear
// in the report.
enum class Settled { Resumed, Done, Closed };

// One job in one transaction.
Result<Settled> settle_job(SqliteDb& db, const std::string& id, const std::string& status, const std::string& now) {
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(fmt::format("结算中断项失败：{}", tx.error().text()));
  bool open = status == "queued" || status == "running";
  // In an open job, a queued item with attempts above 0 has been tried before and fails along with
  // the running ones. With one item ok, one running, one queued after 1 attempt and one queued
  // with 0, two fail and the last stays queued. In an ended job the queued items are left alone.
  auto fail = db.prepare(open ? "UPDATE design_job_items SET status = 'fail', error_code = ?2, error_message = ?3 "
                                "WHERE job_id = ?1 AND (status = 'running' OR (status = 'queued' AND attempts > 0))"
                              : "UPDATE design_job_items SET status = 'fail', error_code = ?2, error_message = ?3 "
                                "WHERE job_id = ?1 AND status = 'running'");
  if (!fail) return std::unexpected(fmt::format("结算中断项失败：{}", fail.error().text()));
  (void)fail->bind_text(1, id);
  (void)fail->bind_text(2, kAppRestartedCode);
  (void)fail->bind_text(3, kAppRestartedMessage);
  if (auto r = fail->run(); !r) return std::unexpected(fmt::format("结算中断项失败：{}", r.error().text()));
  // Read before the job update below, which would replace the count.
  std::int64_t failed_now = db.changes();
  std::string restarted = fmt::format("{}: {}", kAppRestartedCode, kAppRestartedMessage);
  Settled result = Settled::Closed;
  // Adds to the stored count instead of recounting: fail_count 1 with two items just failed
  // becomes 3. The job's status and error stay as they were.
  if (!open) {
    // A done or cancelled job left an item running: fail it, count it, close the job.
    auto stmt = db.prepare(
        "UPDATE design_jobs SET fail_count = fail_count + ?2, ended_at = COALESCE(ended_at, ?3) "
        "WHERE id = ?1");
    if (!stmt) return std::unexpected(fmt::format("结算中断任务失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, id);
    (void)stmt->bind_int64(2, failed_now);
    (void)stmt->bind_text(3, now);
    if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("结算中断任务失败：{}", r.error().text()));
  } else {
    // Counted after the update and in the same transaction, so the items just failed are included.
    // The totals replace the stored counters.
    OSTREL_TRY(ok,
               count_job_items(db, "SELECT COUNT(*) FROM design_job_items WHERE job_id = ?1 AND status = 'ok'", id));
    OSTREL_TRY(failed,
               count_job_items(db, "SELECT COUNT(*) FROM design_job_items WHERE job_id = ?1 AND status = 'fail'", id));
    OSTREL_TRY(
        left,
        count_job_items(
            db, "SELECT COUNT(*) FROM design_job_items WHERE job_id = ?1 AND status IN ('queued','running')", id));
    // A closed job's error is set only when this settlement failed an item, and an
    // existing one (a key or balance stop) is kept; a resumed job runs again without one.
    if (*left == 0) {
      auto stmt = db.prepare(
          "UPDATE design_jobs SET status = 'done', error = COALESCE(error, ?4), ok_count = ?2, fail_count = ?3, "
          "ended_at = COALESCE(ended_at, ?5) WHERE id = ?1");
      if (!stmt) return std::unexpected(fmt::format("结算中断任务失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, id);
      (void)stmt->bind_int64(2, *ok);
      (void)stmt->bind_int64(3, *failed);
      // With null bound, COALESCE(error, NULL) leaves the column unchanged.
      if (failed_now > 0) {
        (void)stmt->bind_text(4, restarted);
      } else {
        (void)stmt->bind_null(4);
      }
      (void)stmt->bind_text(5, now);
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("结算中断任务失败：{}", r.error().text()));
      result = Settled::Done;
    } else {
      // A job that was running goes back to queued as well, and its end time is cleared because it
      // is open again.
      auto stmt = db.prepare(
          "UPDATE design_jobs SET status = 'queued', error = NULL, ok_count = ?2, fail_count = ?3, ended_at = NULL "
          "WHERE id = ?1");
      if (!stmt) return std::unexpected(fmt::format("重排队任务失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, id);
      (void)stmt->bind_int64(2, *ok);
      (void)stmt->bind_int64(3, *failed);
      if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("重排队任务失败：{}", r.error().text()));
      result = Settled::Resumed;
    }
  }
  // Each job commits by itself, so an error in a later job does not undo the ones already settled.
  if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("结算中断任务失败：{}", r.error().text()));
  return result;
}

std::string list_text(const std::vector<std::string>& items) { return core::debug_list(items); }

}  // namespace

// Must run before this process starts any item: settle_job fails every running item of a selected
// job, and cannot tell a live one from one left by the last run.
Result<SettlementReport> settle_interrupted_jobs(const fs::path& root) {
  SettlementReport report;
  {
    // The block releases the database handle before the items are enqueued.
    OSTREL_TRY(db, work::open_work_db(root));
    OSTREL_TRY(jobs, unfinished_jobs(*db));
    std::string now = work::now_iso8601();
    for (const auto& [id, status] : *jobs) {
      // The first error ends the whole call, including the enqueueing below. Jobs already put back
      // to queued are then picked up by self_heal_scan.
      OSTREL_TRY(settled, settle_job(*db, id, status, now));
      if (*settled == Settled::Resumed) report.resumed.push_back(id);
      if (*settled == Settled::Done) report.settled.push_back(id);
    }
  }
  for (const auto& id : report.resumed) {
    // A failed enqueue does not fail the settlement. The rows still say queued, so the next scan
    // tries again.
    if (auto r = enqueue_queued_items(root, id); r) {
      report.enqueued.push_back(id);
    } else {
      log::warn(kTarget, "design batch: 续跑任务 {} 入队失败（留给自愈定时器）: {}", id, r.error());
    }
  }
  return report;
}

// Changes no rows itself and settles nothing; it looks for open jobs with queued items, oldest
// first, and passes them on. A job is passed on again at each scan while it still has queued
// items.
void self_heal_scan(const fs::path& root) {
  std::vector<std::string> jobs;
  {
    auto db = work::open_work_db(root);
    if (!db) {
      log::warn(kTarget, "design batch 自愈：扫描失败: {}", db.error());
      return;
    }
    auto stmt = db->prepare(
        "SELECT j.id FROM design_jobs j WHERE j.status IN ('queued','running') AND EXISTS (SELECT 1 FROM "
        "design_job_items i WHERE i.job_id = j.id AND i.status = 'queued') ORDER BY j.created_at ASC, j.rowid ASC");
    if (!stmt) {
      log::warn(kTarget, "design batch 自愈：扫描失败: 查待自愈任务失败：{}", stmt.error().text());
      return;
    }
    while (true) {
      auto row = stmt->step();
      if (!row) {
        log::warn(kTarget, "design batch 自愈：扫描失败: 查待自愈任务失败：{}", row.error().text());
        return;
      }
      if (!*row) break;
      jobs.push_back(stmt->column_text(0));
    }
  }
  // With nothing waiting, the engine is not asked for.
  if (jobs.empty()) return;
  std::vector<std::string> enqueued, errors;
  // Without an engine no job is tried; one message stands for all of them, and the jobs stay
  // queued for a later scan.
  if (!ensure_batch_engine()) {
    errors.push_back("批量引擎没有启动（不在应用运行时里）");
  } else {
    for (const auto& id : jobs) {
      if (auto r = enqueue_queued_items(root, id); r) {
        enqueued.push_back(id);
      } else {
        errors.push_back(fmt::format("{}: {}", id, r.error()));
      }
    }
  }
  // A mixed result gives two log lines, info for the enqueued jobs and a warning for the rest.
  if (!enqueued.empty()) {
    log::info(kTarget, "design batch 自愈：重新入队 {} 个任务 {}", enqueued.size(), list_text(enqueued));
    if (!errors.empty()) log::warn(kTarget, "design batch 自愈：部分入队失败 {}", list_text(errors));
  } else if (!errors.empty()) {
    log::warn(kTarget, "design batch 自愈：入队失败 {}", list_text(errors));
  }
}

// Settles once, then scans without end. A failed settlement is logged and does not keep the scans
// from starting.
core::Task<void> recover_design_batches(std::chrono::steady_clock::duration period) {
  auto settle = []() -> std::optional<Result<SettlementReport>> {
    auto root = work::require_material_root();
    // No material root means there is nothing to settle, which is told apart from an error and not
    // logged.
    if (!root) return std::nullopt;
    return settle_interrupted_jobs(*root);
  };
  std::optional<Result<SettlementReport>> settled = co_await core::run_blocking(std::move(settle));
  if (settled) {
    if (!*settled) {
      log::warn(kTarget, "design batch: 重启结算失败: {}", settled->error());
    } else {
      log::debug(kTarget, "design batch: 重启结算完成，续跑 {} 个 / 结算 {} 个 / 入队 {} 个",
                 (*settled)->resumed.size(), (*settled)->settled.size(), (*settled)->enqueued.size());
    }
  }
  // The first scan follows the settlement directly, and the pause begins when a scan has finished,
  // so two scans of this loop never overlap. The root is looked up each time, so one that is set
  // later is noticed.
  while (true) {
    auto scan = [] {
      auto root = work::require_material_root();
      if (root) self_heal_scan(*root);
    };
    co_await core::run_blocking(std::move(scan));
    co_await core::sleep_for(period);
  }
}

// Later calls do nothing. A second loop would settle again and fail items that are running at that
// moment.
void start_design_recovery() {
  static std::once_flag once;
  std::call_once(once, [] { core::runtime().spawn(recover_design_batches()); });
}

}  // namespace ostrel::design
