// The batch engine and its restart recovery on the real runtime, a real index.db and a
// scripted image generator.
#include "design_fixture.h"

#include "support/captured_log.h"

namespace ostrel::test {
namespace {

using design::ensure_batch_engine;

// The 0 matters to recovery: in SettlementTable a queued item with 0 is run again, while one with
// 1 is failed as interrupted.
std::vector<std::pair<std::string, int>> queued(int n) {
  return std::vector<std::pair<std::string, int>>(n, {"queued", 0});
}

// Reads the database afresh on each call, so it can serve as the condition that eventually()
// polls.
std::string job_status(core::SqliteDb& db, const std::string& id) {
  return text(db, "SELECT status FROM design_jobs WHERE id='" + id + "'");
}

// Both suites add nothing to the fixture; the two names only let a test filter pick the engine or
// the recovery tests.
class BatchEngine : public EngineTest {};
class BatchRecovery : public EngineTest {};

TEST_F(BatchEngine, TenItemsOfTwoJobsNeverMoreThanThreeAtOnce) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  ASSERT_TRUE(db.has_value());
  use_script();
  // Set before anything is enqueued, so that the first calls stay open and the limit can be
  // observed at rest.
  script().hold = true;
  add_job(*db, "dj-a", "queued", queued(5));
  add_job(*db, "dj-b", "queued", queued(5));
  // Enqueuing goes through the runtime because no engine is running yet, and a plain thread may
  // not start one.
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-a"); }).has_value());
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-b"); }).has_value());
  // Three held calls: every worker is busy, the other seven wait in the queue.
  ASSERT_TRUE(eventually([&] { return script().open.load() == 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE status='queued'"), 7);
  // The delay is set before the hold is lifted. The remaining seven calls then take long enough to
  // overlap, so a fourth worker would show up in the peak.
  script().delay = std::chrono::milliseconds(20);
  script().hold = false;
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-a") == "done" && job_status(*db, "dj-b") == "done"; },
                         std::chrono::seconds(60)));
  // The peak covers the whole run and both jobs together: the limit of three belongs to the
  // engine, not to each job.
  EXPECT_EQ(script().peak.load(), 3);
  EXPECT_EQ(calls(), 10u);
  for (const char* j : {"dj-a", "dj-b"}) {
    std::string id = j;
    EXPECT_EQ(count(*db, "SELECT ok_count FROM design_jobs WHERE id='" + id + "'"), 5);
    // The helper gives the text "<null>" for an SQL NULL, so this asserts that the time was
    // written.
    EXPECT_NE(text(*db, "SELECT started_at FROM design_jobs WHERE id='" + id + "'"), "<null>");
    EXPECT_NE(text(*db, "SELECT ended_at FROM design_jobs WHERE id='" + id + "'"), "<null>");
  }
  EXPECT_EQ(count(*db,
                  "SELECT COUNT(*) FROM design_job_items WHERE status='ok' AND attempts=1 AND pending_path IS NOT "
                  "NULL AND ms IS NOT NULL"),
            10);
  // E-commerce jobs without a product send no reference; the request is one prop image.
  EXPECT_TRUE(script().references.front().empty());
}

// Of the six messages only the first dj-a-0 finds a queued item. Its repeat, the ok, failed and
// cancelled items and the unknown dj-x must all pass without a call to the generator.
TEST_F(BatchEngine, AMessageSentTwiceClaimsOnceAndFinishedItemsAreLeftAlone) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  script().delay = std::chrono::milliseconds(30);
  add_job(*db, "dj-a", "running", {{"queued", 0}, {"ok", 1}, {"fail", 1}, {"cancelled", 0}});
  ASSERT_TRUE(on_runtime([&] {
                return design::send_batch_items(root, "dj-a",
                                                {"dj-a-0", "dj-a-0", "dj-a-1", "dj-a-2", "dj-a-3", "dj-x"});
              }).has_value());
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-a") == "done"; }, std::chrono::seconds(30)));
  // The job is done as soon as dj-a-0 is, while later messages may still wait. Counting calls
  // before the queue is empty could miss a second claim.
  EXPECT_TRUE(eventually([&] { return design::queued_messages() == 0; }));
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(count(*db, "SELECT attempts FROM design_job_items WHERE id='dj-a-0'"), 1);
  EXPECT_EQ(text(*db, "SELECT status FROM design_job_items WHERE id='dj-a-3'"), "cancelled");
  // An empty list of ids is a success, not an error.
  EXPECT_TRUE(design::send_batch_items(root, "dj-a", {}).has_value());
}

TEST_F(BatchEngine, CancelWhileItemsRunLetsThemFinish) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  script().hold = true;
  add_job(*db, "dj-c", "queued", queued(5));
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-c"); }).has_value());
  // Cancelling only after three calls are open fixes the split: three items running, two still
  // queued.
  ASSERT_TRUE(eventually([&] { return script().open.load() == 3; }, std::chrono::seconds(30)));
  auto cancelled = design::cancel_design_job(root, "dj-c");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  // The job is cancelled at once but has not ended, because three paid calls are still out. The
  // end time is written when the last of them is recorded.
  EXPECT_TRUE((*cancelled)["endedAt"].is_null());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE status='cancelled'"), 2);
  script().hold = false;
  ASSERT_TRUE(eventually([&] { return count(*db, "SELECT COUNT(*) FROM design_job_items WHERE status='ok'") == 3; },
                         std::chrono::seconds(30)));
  // Waited for separately, since the third item may be seen as ok before the job's end time is
  // visible.
  ASSERT_TRUE(eventually([&] { return text(*db, "SELECT ended_at FROM design_jobs WHERE id='dj-c'") != "<null>"; }));
  // Finishing the running items fills in the counts and the end time but must not turn a cancelled
  // job into a done one.
  EXPECT_EQ(job_status(*db, "dj-c"), "cancelled");
  EXPECT_EQ(count(*db, "SELECT ok_count FROM design_jobs WHERE id='dj-c'"), 3);
  EXPECT_EQ(calls(), 3u);
}

// Eight items: three are started, the first fails for lack of balance, two stay held and the five
// still queued are cancelled. The job ends with 2 ok and 1 failed.
TEST_F(BatchEngine, AnInsufficientBalanceStopsTheRestOfTheJob) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  script().hold = true;
  script().failures["dj-k-p0"] = {"insufficient", "余额不足"};
  script().failures["dj-o-p0"] = {"sensitive", "内容不合规"};
  script().fail_after_open = 3;
  add_job(*db, "dj-k", "queued", queued(8));
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-k"); }).has_value());
  // Two open calls out of at least three made means that the failing one has returned while the
  // others are still held.
  ASSERT_TRUE(eventually([&] { return script().open.load() == 2 && calls() >= 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(
      eventually([&] { return count(*db, "SELECT COUNT(*) FROM design_job_items WHERE status='cancelled'") == 5; }));
  EXPECT_EQ(text(*db, "SELECT error FROM design_jobs WHERE id='dj-k'"), "insufficient: 余额不足");
  // The error is already on the job, yet the job runs on until the two held calls are recorded.
  EXPECT_EQ(job_status(*db, "dj-k"), "running");
  script().hold = false;
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-k") == "done"; }, std::chrono::seconds(30)));
  EXPECT_EQ(count(*db, "SELECT ok_count FROM design_jobs WHERE id='dj-k'"), 2);
  EXPECT_EQ(count(*db, "SELECT fail_count FROM design_jobs WHERE id='dj-k'"), 1);
  // Still three after the job has ended: none of the five cancelled items reached the generator.
  EXPECT_EQ(calls(), 3u);

  // Any other code touches only its own item.
  script().fail_after_open = 0;
  add_job(*db, "dj-o", "queued", queued(2));
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-o"); }).has_value());
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-o") == "done"; }, std::chrono::seconds(30)));
  // A "sensitive" failure stays on its item: the job has no error and its second item still
  // succeeds.
  EXPECT_EQ(text(*db, "SELECT error FROM design_jobs WHERE id='dj-o'"), "<null>");
  EXPECT_EQ(text(*db, "SELECT error_code || ' ' || error_message FROM design_job_items WHERE id='dj-o-0'"),
            "sensitive 内容不合规");
  EXPECT_EQ(text(*db, "SELECT status FROM design_job_items WHERE id='dj-o-1'"), "ok");
}

TEST_F(BatchEngine, AResultIsRecordedWhileAnotherWriterHoldsTheDatabase) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  script().hold = true;
  add_job(*db, "dj-w", "queued", queued(1));
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-w"); }).has_value());
  // The call must be open before the lock is taken. By then the item is marked running, so the
  // only write left to block is that of the result.
  ASSERT_TRUE(eventually([&] { return script().open.load() == 1; }, std::chrono::seconds(30)));
  auto& log = CapturedLog::instance();
  // Cleared so that the message awaited below can only come from this test.
  log.clear();
  // Held until the engine's write has given up once on the lock (a whole busy time-out):
  // the paid result must still land.
  sql(*db, "BEGIN IMMEDIATE");
  script().hold = false;
  ASSERT_TRUE(
      eventually([&] { return log.has("记录 dj-w / dj-w-0 时数据库被另一个写入占着"); }, std::chrono::seconds(30)));
  // The item still reads as running: the failed write has neither stored the result nor marked the
  // item as failed.
  EXPECT_EQ(text(*db, "SELECT status FROM design_job_items WHERE id='dj-w-0'"), "running");
  // Releases the write lock; the engine must then record the result without any new message.
  sql(*db, "COMMIT");
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-w") == "done"; }, std::chrono::seconds(30)));
  EXPECT_EQ(count(*db, "SELECT ok_count FROM design_jobs WHERE id='dj-w'"), 1);
}

TEST_F(BatchEngine, ReferencesComeFromLibraryAssetsOnly) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  fs::create_directories(root / "素材/物品");
  std::ofstream(root / "素材/物品/abcd-p.png") << "png";
  // Lies outside the design root. If this path ever reaches the generator's references, a file
  // that is no library asset has leaked.
  fs::path secret = test_root() / "secret.png";
  std::ofstream(secret) << "private";
  // The row is contradictory on purpose: rel_path names the real picture, abs_path the outside
  // file. Which one is sent shows which column the engine trusts.
  sql(*db,
      "INSERT INTO assets (id, category, folder, name, stored_name, rel_path, abs_path, sha256, bytes, media_kind, "
      "created_at) VALUES ('as-p','prop','','p.png','abcd-p.png','素材/物品/abcd-p.png','" +
          secret.string() + "','h',3,'image','t')");
  // The product column wins over a crafted path in the variables; the row's cached
  // abs_path is never what is sent.
  add_job(*db, "dj-e", "queued", queued(1), "{\"productAbsPath\":\"" + secret.string() + "\"}",
          "product_asset_id='as-p'");
  // Without ids a stored path counts only inside the root.
  add_job(*db, "dj-s", "queued", queued(1), "{\"kind\":\"set\",\"productAbsPath\":\"" + secret.string() + "\"}");
  // The same asset serves as person and product. Its category is prop, so it is refused in the
  // person's role.
  add_job(*db, "dj-t", "queued", queued(1),
          "{\"kind\":\"tryon\",\"personAssetId\":\"as-p\",\"productAssetId\":\"as-p\"}");
  for (const char* j : {"dj-e", "dj-s", "dj-t"})
    ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, j); }).has_value());
  ASSERT_TRUE(eventually(
      [&] {
        return job_status(*db, "dj-e") == "done" && job_status(*db, "dj-s") == "done" &&
               job_status(*db, "dj-t") == "done";
      },
      std::chrono::seconds(30)));
  // One call for three jobs: dj-s and dj-t fail while their references are resolved, before the
  // generator is asked. Their jobs still end as done, with the reason on the item.
  ASSERT_EQ(calls(), 1u);
  // The path sent is the root joined with the asset's rel_path.
  EXPECT_EQ(script().references[0], (std::vector<fs::path>{root / "素材/物品/abcd-p.png"}));
  EXPECT_EQ(text(*db, "SELECT error_code FROM design_job_items WHERE id='dj-s-0'"), "reference_outside_root");
  EXPECT_EQ(text(*db, "SELECT error_code || ': ' || error_message FROM design_job_items WHERE id='dj-t-0'"),
            "person_wrong_category: 人物素材要从「人物」类别里选");
}

// Each job is one case of the state a stopped application can leave behind. Interrupted items are
// failed rather than repeated, as they may have cost money; only a job that still has untouched
// queued items goes on.
TEST_F(BatchRecovery, SettlementTable) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  const std::string restarted = "app_restarted: 应用重启，任务中断（可能已经花过钱，不会自动续跑）";
  // dj-1 carries the error of an earlier stop: the job runs again, so it goes.
  add_job(*db, "dj-1", "running",
          {{"running", 1}, {"running", 1}, {"ok", 1}, {"queued", 0}, {"queued", 0}, {"queued", 0}}, "{}",
          "error='no_key: 还没有配 Key'");
  add_job(*db, "dj-2", "running", {{"running", 1}, {"ok", 1}});
  add_job(*db, "dj-3", "queued", {{"ok", 1}, {"ok", 1}});
  add_job(*db, "dj-4", "queued", {});
  // Its queued item carries a 1, so it counts as interrupted, just like a running one, and is not
  // sent again.
  add_job(*db, "dj-5", "running", {{"queued", 1}, {"ok", 1}});
  // In neither list of the report, yet its running item is failed, its fail_count goes from 0 to 1
  // and it gets an end time. It stays cancelled.
  add_job(*db, "dj-6", "cancelled", {{"running", 1}, {"cancelled", 0}}, "{}", "fail_count=0");
  // An error already on the job is kept; the restart message does not replace it.
  add_job(*db, "dj-7", "running", {{"running", 1}, {"cancelled", 0}}, "{}", "error='insufficient: 余额不足'");
  add_job(*db, "dj-8", "done", {{"ok", 1}}, "{}", "ended_at='2026-01-01T01:00:00+08:00'");
  auto report = on_runtime([&] { return design::settle_interrupted_jobs(root); });
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(report->resumed, std::vector<std::string>{"dj-1"});
  // Compared as a set, so the order in which jobs are settled is left open.
  EXPECT_EQ(std::set<std::string>(report->settled.begin(), report->settled.end()),
            (std::set<std::string>{"dj-2", "dj-3", "dj-4", "dj-5", "dj-7"}));
  EXPECT_EQ(report->enqueued, std::vector<std::string>{"dj-1"});
  EXPECT_EQ(text(*db, "SELECT error FROM design_jobs WHERE id='dj-1'"), "<null>");
  struct Want {
    std::string job, status;
    int ok, fail;
    std::string error;
    bool ended;
  };
  // dj-4 has no items and ends as done with zero counts. dj-8 was already done: its ok_count stays
  // 0 despite an ok item, which shows that finished jobs are not counted again.
  const Want want[] = {
      {"dj-2", "done", 1, 1, restarted, true},     {"dj-3", "done", 2, 0, "<null>", true},
      {"dj-4", "done", 0, 0, "<null>", true},      {"dj-5", "done", 1, 1, restarted, true},
      {"dj-6", "cancelled", 0, 1, "<null>", true}, {"dj-7", "done", 0, 1, "insufficient: 余额不足", true},
      {"dj-8", "done", 0, 0, "<null>", true},
  };
  for (const auto& w : want) {
    std::string where = " FROM design_jobs WHERE id='" + w.job + "'";
    EXPECT_EQ(text(*db, "SELECT status" + where), w.status) << w.job;
    EXPECT_EQ(count(*db, "SELECT ok_count" + where), w.ok) << w.job;
    EXPECT_EQ(count(*db, "SELECT fail_count" + where), w.fail) << w.job;
    EXPECT_EQ(text(*db, "SELECT error" + where), w.error) << w.job;
    EXPECT_EQ(text(*db, "SELECT ended_at" + where) != "<null>", w.ended) << w.job;
  }
  EXPECT_EQ(text(*db, "SELECT ended_at FROM design_jobs WHERE id='dj-8'"), "2026-01-01T01:00:00+08:00");
  // dj-1 is left out because its resumed items may already be running at this point.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM design_job_items WHERE status='running' AND job_id <> 'dj-1'"), 0);
  EXPECT_EQ(text(*db, "SELECT error_code FROM design_job_items WHERE id='dj-5-0'"), "app_restarted");
  // The resumed job: its two interrupted items failed, its three queued ones run.
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-1") == "done"; }, std::chrono::seconds(30)));
  // One item was ok before the restart and three queued ones succeed now, which makes 4. The two
  // interrupted ones are the failures, and only three calls are made.
  EXPECT_EQ(count(*db, "SELECT ok_count FROM design_jobs WHERE id='dj-1'"), 4);
  EXPECT_EQ(count(*db, "SELECT fail_count FROM design_jobs WHERE id='dj-1'"), 2);
  EXPECT_EQ(text(*db, "SELECT error FROM design_jobs WHERE id='dj-1'"), "<null>");
  EXPECT_EQ(calls(), 3u);
}

TEST_F(BatchRecovery, TheScanResendsWhatWasDroppedAndLogsItsLines) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  auto& log = CapturedLog::instance();
  log.clear();
  design::self_heal_scan(root);
  EXPECT_EQ(log.all(), "");  // nothing to do, nothing said
  // Items queued in the database but never sent (a message lost before its claim).
  add_job(*db, "dj-lost", "running", {{"queued", 0}, {"ok", 1}});
  // A queued item under a finished job must not be revived; its status is checked again below.
  add_job(*db, "dj-done", "done", {{"queued", 0}});
  // The short interval lets the second half of the test see a later tick without a long wait.
  start_recovery(std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-lost") == "done"; }, std::chrono::seconds(30)));
  // Polled, because the job can finish before the line with the totals is logged.
  EXPECT_TRUE(eventually([&] { return log.has("design batch: 重启结算完成，续跑 1 个 / 结算 0 个 / 入队 1 个"); }));
  EXPECT_EQ(text(*db, "SELECT status FROM design_job_items WHERE id='dj-done-0'"), "queued");
  // A later loss inside the running process is picked up by the next tick.
  add_job(*db, "dj-later", "queued", queued(2));
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-later") == "done"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(log.has("design batch 自愈：重新入队 1 个任务 [\"dj-later\"]"));
  // One call for dj-lost and two for dj-later; a job sent twice, or dj-done revived, would raise
  // the number.
  EXPECT_EQ(calls(), 3u);
}

// Only code on the runtime starts the engine; a plain thread is refused until one runs,
// and then uses it.
TEST_F(BatchEngine, APlainThreadStartsNoEngineButUsesARunningOne) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  add_job(*db, "dj-p", "queued", queued(2));
  EXPECT_FALSE(ensure_batch_engine());
  auto refused = design::send_batch_items(root, "dj-p", {"dj-p-0"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "批量引擎没有启动（不在应用运行时里）");
  // The refusal leaves nothing behind: no worker was started and no message waits to be run later.
  EXPECT_EQ(design::batch_workers_running(), 0u);
  EXPECT_EQ(design::queued_messages(), 0u);

  // The first item is sent from the runtime and starts the engine; the second then goes from this
  // plain thread into the same queue.
  ASSERT_TRUE(on_runtime([&] { return design::send_batch_items(root, "dj-p", {"dj-p-0"}); }).has_value());
  EXPECT_TRUE(ensure_batch_engine()) << "an engine with an open queue serves any caller";
  ASSERT_TRUE(design::send_batch_items(root, "dj-p", {"dj-p-1"}).has_value());
  // Done requires both items, so it also proves that the message from the plain thread was
  // handled.
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-p") == "done"; }, std::chrono::seconds(30)));
  EXPECT_EQ(calls(), 2u);
}

TEST_F(BatchEngine, StoppedEngineIsRebuiltOnTheNextEnsure) {
  fs::path root = design_root();
  auto db = work::open_work_db(root);
  use_script();
  // An engine must exist first, so that the stop leaves a closed queue behind rather than no
  // engine at all.
  ASSERT_TRUE(on_runtime(ensure_batch_engine));
  design::stop_batch_engine();
  auto& log = CapturedLog::instance();
  log.clear();
  add_job(*db, "dj-r", "queued", queued(1));
  ASSERT_TRUE(on_runtime([&] { return design::enqueue_queued_items(root, "dj-r"); }).has_value());
  // Read without polling: the rebuild happens inside the enqueue call, which has already returned.
  // The job finishing afterwards shows that the new workers take messages.
  EXPECT_TRUE(log.has("design batch: worker 通道已关闭，重建引擎"));
  ASSERT_TRUE(eventually([&] { return job_status(*db, "dj-r") == "done"; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ostrel::test
