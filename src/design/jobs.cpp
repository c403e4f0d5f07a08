// Design job records, their summary for the page, cancel, the database half of retry,
// the drained-job close, the role-image gatekeeper and the read commands' own connection
// to the work index (one per material root).
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/json_record.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

namespace ostrel::design {

namespace {

// Errors that belong to the whole job and not to one image; reset_failed_item refuses to retry an
// item that failed with one of these.
constexpr std::string_view kJobLevelCodes[] = {"no_key", "key_invalid", "insufficient"};

// Reads only the status, so cancel and retry can decide inside their transaction. An unknown id is
// an error here, whereas finish_job_if_drained lets it pass.
Result<std::string> job_status(SqliteDb& db, std::string_view job_id) {
  auto stmt = db.prepare("SELECT status FROM design_jobs WHERE id = ?1");
  if (!stmt) return std::unexpected(fmt::format("读任务失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, job_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("读任务失败：{}", row.error().text()));
  if (!*row) return std::unexpected(fmt::format("任务「{}」不存在", job_id));
  return stmt->column_text(0);
}

// Runs `sql` with `texts` bound as ?1, ?2, …; "<what><error>" when it fails.
Result<void> run_texts(SqliteDb& db, const char* sql, std::initializer_list<std::string_view> texts,
                       std::string_view what) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(fmt::format("{}{}", what, stmt.error().text()));
  int i = 1;
  for (std::string_view t : texts) (void)stmt->bind_text(i++, t);
  if (auto r = stmt->run(); !r) return std::unexpected(fmt::format("{}{}", what, r.error().text()));
  return {};
}

}  // namespace

// Reads the job row and then its items on the caller's connection. A missing job is an error; a
// job without items comes back with an empty list.
Result<DesignJob> load_design_job(SqliteDb& db, std::string_view job_id) {
  DesignJob job;
  {
    auto stmt = db.prepare(
        "SELECT id, project_id, category, kind, product_asset_id, product_name, vars_json, status, total, ok_count, "
        "fail_count, created_at, started_at, ended_at, error FROM design_jobs WHERE id = ?1");
    if (!stmt) return std::unexpected(fmt::format("读任务失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, job_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读任务失败：{}", row.error().text()));
    if (!*row) return std::unexpected(fmt::format("任务「{}」不存在", job_id));
    // These text columns must not be null: id, category, kind, vars_json, status and created_at.
    // The nullable ones go through column_opt_text below.
    for (int c : {0, 2, 3, 6, 7, 11}) {
      if (stmt->column_type(c) != core::SqliteType::Text) return std::unexpected(std::string("读任务失败：列类型不对"));
    }
    job.id = stmt->column_text(0);
    job.project_id = stmt->column_opt_text(1);
    job.category = stmt->column_text(2);
    job.kind = stmt->column_text(3);
    job.product_asset_id = stmt->column_opt_text(4);
    job.product_name = stmt->column_opt_text(5);
    // Unreadable vars become an empty object, so a job with broken JSON still loads.
    auto vars = core::parse_json(stmt->column_text(6));
    job.vars = vars ? std::move(*vars) : Json::object();
    job.status = stmt->column_text(7);
    job.total = stmt->column_int64(8);
    job.ok_count = stmt->column_int64(9);
    job.fail_count = stmt->column_int64(10);
    job.created_at = stmt->column_text(11);
    job.started_at = stmt->column_opt_text(12);
    job.ended_at = stmt->column_opt_text(13);
    job.error = stmt->column_opt_text(14);
  }
  auto stmt = db.prepare(
      "SELECT id, template_id, shot_index, size, status, attempts, pending_path, asset_id, error_code, error_message, "
      "ms, prompt FROM design_job_items WHERE job_id = ?1 ORDER BY rowid");
  if (!stmt) return std::unexpected(fmt::format("读任务项失败：{}", stmt.error().text()));
  (void)stmt->bind_text(1, job_id);
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读任务项失败：{}", row.error().text()));
    if (!*row) break;
    DesignJobItem item;
    item.id = stmt->column_text(0);
    item.template_id = stmt->column_text(1);
    item.shot_index = stmt->column_int64(2);
    item.size = stmt->column_text(3);
    item.status = stmt->column_text(4);
    item.attempts = stmt->column_int64(5);
    item.pending_path = stmt->column_opt_text(6);
    item.asset_id = stmt->column_opt_text(7);
    item.error_code = stmt->column_opt_text(8);
    item.error_message = stmt->column_opt_text(9);
    item.ms = stmt->column_opt_int64(10);
    item.prompt = stmt->column_text(11);
    job.items.push_back(std::move(item));
  }
  return job;
}

namespace {

constexpr core::JsonRecord kJobItemJson{
    core::Field{"id", &DesignJobItem::id},
    core::Field{"templateId", &DesignJobItem::template_id},
    core::Field{"shotIndex", &DesignJobItem::shot_index},
    core::Field{"size", &DesignJobItem::size},
    core::Field{"status", &DesignJobItem::status},
    core::Field{"attempts", &DesignJobItem::attempts},
    core::Field{"pendingPath", &DesignJobItem::pending_path},
    core::Field{"assetId", &DesignJobItem::asset_id},
    core::Field{"errorCode", &DesignJobItem::error_code},
    core::Field{"errorMessage", &DesignJobItem::error_message},
    core::Field{"ms", &DesignJobItem::ms},
};

constexpr core::JsonRecord kJobJson{
    core::Field{"id", &DesignJob::id},
    core::Field{"projectId", &DesignJob::project_id},
    core::Field{"category", &DesignJob::category},
    core::Field{"kind", &DesignJob::kind},
    core::Field{"productAssetId", &DesignJob::product_asset_id},
    core::Field{"productName", &DesignJob::product_name},
    // Json keeps object keys in byte order, which is what the summary promises for vars.
    core::Field{"vars", [](const DesignJob& job) { return OrderedJson::parse(job.vars.dump()); }},
    core::Field{"status", &DesignJob::status},
    core::Field{"total", &DesignJob::total},
    core::Field{"okCount", &DesignJob::ok_count},
    core::Field{"failCount", &DesignJob::fail_count},
    core::Field{"createdAt", &DesignJob::created_at},
    core::Field{"startedAt", &DesignJob::started_at},
    core::Field{"endedAt", &DesignJob::ended_at},
    core::Field{"error", &DesignJob::error},
    core::Field{"items",
                [](const DesignJob& job) {
                  OrderedJson items = OrderedJson::array();
                  for (const auto& item : job.items) items.push_back(kJobItemJson.of(item));
                  return items;
                }},
};

}  // namespace

OrderedJson write_design_job_json(const DesignJob& job) { return kJobJson.of(job); }

Result<OrderedJson> get_design_job(const fs::path& root, std::string_view job_id) {
  OSTREL_TRY(db, open_read_db(root));
  OSTREL_TRY(job, load_design_job(*db, job_id));
  return write_design_job_json(*job);
}

// Closes a job once none of its items is queued or running. Call it after the item statuses have
// been written, on the same connection, because it counts what the table holds at that moment. A
// job that does not exist or still has work is left alone and reported as success.
Result<void> finish_job_if_drained(SqliteDb& db, std::string_view job_id) {
  std::string status;
  {
    auto stmt = db.prepare("SELECT status FROM design_jobs WHERE id = ?1");
    if (!stmt) return std::unexpected(fmt::format("读任务状态失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, job_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("读任务状态失败：{}", row.error().text()));
    if (!*row) return {};
    status = stmt->column_text(0);
  }
  {
    auto stmt =
        db.prepare("SELECT COUNT(*) FROM design_job_items WHERE job_id = ?1 AND status IN ('queued','running')");
    if (!stmt) return std::unexpected(fmt::format("统计未完成项失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, job_id);
    auto row = stmt->step();
    if (!row || !*row) return std::unexpected(fmt::format("统计未完成项失败：{}", row ? "no row" : row.error().text()));
    if (stmt->column_int64(0) > 0) return {};
  }
  std::string now = work::now_iso8601();
  // A cancelled job must keep its status, so a closed job only gets an end time, and only if it
  // has none; repeated calls leave the first time in place. Any other status becomes done with a
  // new end time. Example: a job cancelled while two items run gets its ended_at from the first
  // call that counts 0 open items.
  bool closed = status == "done" || status == "cancelled";
  return run_texts(db,
                   closed ? "UPDATE design_jobs SET ended_at = ?2 WHERE id = ?1 AND ended_at IS NULL"
                          : "UPDATE design_jobs SET status = 'done', ended_at = ?2 WHERE id = ?1",
                   {job_id, now}, closed ? "写结束时间失败：" : "完成任务失败：");
}

// Cancels the queued items and marks the job, but leaves running items as they are. With three
// queued and two running, the three become cancelled, finish_job_if_drained counts 2 and no end
// time is written yet. A job that is already done or cancelled is not changed, so a second cancel
// just returns the job as stored.
Result<OrderedJson> cancel_design_job(const fs::path& root, std::string_view job_id) {
  OSTREL_TRY(db, work::open_work_db(root));
  {
    // Immediate: a deferred read-then-write would fail at once beside the engine's writes.
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("开事务失败：{}", tx.error().text()));
    OSTREL_TRY(status, job_status(*db, job_id));
    if (*status == "queued" || *status == "running") {
      OSTREL_CHECK(run_texts(*db,
                             "UPDATE design_job_items SET status = 'cancelled' WHERE job_id = ?1 AND status = 'queued'",
                             {job_id}, "取消排队项失败："));
      // The status has to change before the drained check: finish_job_if_drained reads it back,
      // and would turn a job still marked queued or running into done.
      OSTREL_CHECK(
          run_texts(*db, "UPDATE design_jobs SET status = 'cancelled' WHERE id = ?1", {job_id}, "取消任务失败："));
      OSTREL_CHECK(finish_job_if_drained(*db, job_id));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("提交取消失败：{}", r.error().text()));
  }
  OSTREL_TRY(job, load_design_job(*db, job_id));
  return write_design_job_json(*job);
}

// Puts one failed item back in the queue and reopens its job; it starts no work itself. The checks
// and both updates share one transaction, so an error on the way leaves without a commit.
Result<DesignJob> reset_failed_item(const fs::path& root, std::string_view job_id, std::string_view item_id) {
  OSTREL_TRY(db, work::open_work_db(root));
  {
    auto tx = core::SqliteTransaction::begin(*db);
    if (!tx) return std::unexpected(fmt::format("开事务失败：{}", tx.error().text()));
    OSTREL_TRY(status, job_status(*db, job_id));
    if (*status == "cancelled") return std::unexpected(std::string("任务已经取消，不能再重试；重新点「开始生成」"));
    {
      // Both ids are matched, so an item of another job counts as missing.
      auto stmt =
          db->prepare("SELECT status, attempts, error_code FROM design_job_items WHERE id = ?1 AND job_id = ?2");
      if (!stmt) return std::unexpected(fmt::format("读任务项失败：{}", stmt.error().text()));
      (void)stmt->bind_text(1, item_id);
      (void)stmt->bind_text(2, job_id);
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("读任务项失败：{}", row.error().text()));
      if (!*row) return std::unexpected(std::string("这一张不存在"));
      std::string item_status = stmt->column_text(0);
      std::int64_t attempts = stmt->column_int64(1);
      auto code = stmt->column_opt_text(2);
      if (item_status != "fail") return std::unexpected(fmt::format("只有失败的张能重试（当前状态：{}）", item_status));
      // Items with 0, 1 or 2 attempts may be retried; from 3 on they are refused. The reset below
      // does not clear the count, so a retry does not start the limit again.
      if (attempts > 2) return std::unexpected(fmt::format("这张已经试过 {} 次，不再重试", 3));
      if (code && std::find(std::begin(kJobLevelCodes), std::end(kJobLevelCodes), *code) != std::end(kJobLevelCodes)) {
        return std::unexpected(fmt::format("这是任务级错误（{}），重试这一张也不会成功；先修好再重新开始", *code));
      }
    }
    // What the failed attempt left is cleared, including the pending path and asset id, so the
    // queued item carries no stale result.
    OSTREL_CHECK(run_texts(*db,
                           "UPDATE design_job_items SET status = 'queued', pending_path = NULL, asset_id = NULL, "
                           "error_code = NULL, error_message = NULL, ms = NULL WHERE id = ?1 AND job_id = ?2",
                           {item_id, job_id}, "重置任务项失败："));
    // Only a done job is reopened; one still queued or running keeps its status. Without clearing
    // ended_at the job would run with an old end time.
    OSTREL_CHECK(run_texts(*db,
                           "UPDATE design_jobs SET status = 'running', ended_at = NULL WHERE id = ?1 AND status = "
                           "'done'",
                           {job_id}, "重置任务状态失败："));
    if (auto r = tx->commit(); !r) return std::unexpected(fmt::format("提交重试失败：{}", r.error().text()));
  }
  return load_design_job(*db, job_id);
}

// Checks one chosen library image and returns its id, path, hash and name. The tests go from the
// row to the file: present and not deleted, an image, in the wanted category, within the size
// limit, on disk. Refusals such as person_not_found put a code before the colon, with its first
// word taken from role.
Result<RoleImage> load_role_image(SqliteDb& db, const fs::path& root, std::string_view asset_id,
                                  std::string_view category, std::string_view label) {
  std::string_view role = label.starts_with("人物") ? "person" : "product";
  std::string id(core::trim(asset_id));
  if (id.empty()) return std::unexpected(fmt::format("bad_request: 请先选一张{}", label));
  auto stmt = db.prepare(
      "SELECT category, media_kind, rel_path, bytes, sha256, name FROM assets WHERE id = ?1 AND deleted_at IS NULL");
  if (!stmt) return std::unexpected(fmt::format("读{}失败：{}", label, stmt.error().text()));
  (void)stmt->bind_text(1, id);
  auto row = stmt->step();
  if (!row) return std::unexpected(fmt::format("读{}失败：{}", label, row.error().text()));
  if (!*row) return std::unexpected(fmt::format("{}_not_found: {}找不到了（可能被删了），重新选一张", role, label));
  for (int c : {0, 1, 2, 4, 5}) {
    if (stmt->column_type(c) != core::SqliteType::Text)
      return std::unexpected(fmt::format("读{}失败：列类型不对", label));
  }
  std::string asset_category = stmt->column_text(0);
  std::string rel = stmt->column_text(2);
  std::int64_t bytes = stmt->column_int64(3);
  if (stmt->column_text(1) != "image")
    return std::unexpected(fmt::format("{}_not_image: {}必须是一张图片", role, label));
  if (asset_category != category) {
    const work::AssetCategory* c = work::parse_asset_category(category);
    return std::unexpected(fmt::format("{}_wrong_category: {}要从「{}」类别里选", role, label,
                                       c ? std::string(c->folder) : std::string("素材")));
  }
  if (bytes > kMaxRoleImageBytes) {
    return std::unexpected(
        fmt::format("image_too_large: {} {:.2f} MB，超过 8 MB 上限；换一张尺寸小点的（长边 2048 左右就够）", label,
                    static_cast<double>(bytes) / 1048576.0));
  }
  // The file that leaves the machine is the one under the root the row's rel_path names,
  // inside its category folder with links resolved; never the row's cached abs_path.
  std::optional<fs::path> file;
  // An unknown category, or a rel_path that asset_file_path rejects, leaves file empty and ends in
  // the same missing_file reply as a file that is gone.
  if (const work::AssetCategory* c = work::parse_asset_category(asset_category)) {
    file = work::asset_file_path(root, *c, rel);
  }
  struct stat st{};
  if (!file || ::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(fmt::format("{}_missing_file: {}的文件不在磁盘上了，重新导入一张", role, label));
  }
  return RoleImage{id, core::utf8_lossy(file->string()), stmt->column_text(4), stmt->column_text(5)};
}

// Reads beside the engine go through one read connection a root, opened on first use.

namespace {

// One connection for a root, with the device and inode of the file it was opened on. The mutex
// guards the other fields as well as the use of db.
struct ReadSlot {
  std::mutex mutex;  // one reader at a time on the connection
  std::optional<SqliteDb> db;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Finds or creates the slot for a root. The function's own mutex protects only the map and is
// released on return, so a long read on one root does not block another. The key is the path text,
// so two spellings of one folder get separate slots.
std::shared_ptr<ReadSlot> slot_of(const fs::path& root) {
  static std::mutex mutex;
  static auto* slots = new std::map<std::string, std::shared_ptr<ReadSlot>>();  // lives for the process
  std::lock_guard lock(mutex);
  auto& slot = (*slots)[root.string()];
  if (!slot) slot = std::make_shared<ReadSlot>();
  return slot;
}

// The file as it is now: a connection to a replaced or deleted file would read stale rows.
bool same_file(const ReadSlot& slot, const struct stat& st) { return slot.dev == st.st_dev && slot.ino == st.st_ino; }

}  // namespace

// Hands out the root's read connection together with its lock, so readers of one root take turns.
// A thread that still holds a ReadDb must not call this again for the same root: the mutex is not
// recursive and the thread would wait on itself. An error return releases the lock and leaves the
// slot empty, so the next call tries the open again.
ReadDb open_read_db(const fs::path& root) {
  auto slot = slot_of(root);
  std::unique_lock lock(slot->mutex);
  fs::path file = work::work_db_path(root);
  struct stat st{};
  // A path that is gone or now names another file drops the cached connection. If the slot
  // recorded inode 41 and the path now gives 57, the connection is closed and the block below
  // opens the new file.
  if (slot->db && (::stat(file.c_str(), &st) != 0 || !same_file(*slot, st))) slot->db.reset();
  if (!slot->db) {
    // The full open brings the file up to date first (schema, migrations).
    if (auto full = work::open_work_db(root); !full) return ReadDb(full.error());
    // On first use the stat above was skipped, so st is filled here; its device and inode are
    // stored below for the next call to compare.
    if (::stat(file.c_str(), &st) != 0) return ReadDb(fmt::format("打开索引库 {} 失败", core::display_path(file)));
    // WAL is what lets this read beside a write; a file system that cannot share the
    // log's memory keeps the file as it is, and reads then wait as before.
    auto db = SqliteDb::open(
        file,
        {.mode = core::SqliteOpen::Mode::ReadWrite, .busy_timeout = std::chrono::milliseconds(3000), .wal = true});
    if (!db)
      db = SqliteDb::open(file,
                          {.mode = core::SqliteOpen::Mode::ReadWrite, .busy_timeout = std::chrono::milliseconds(3000)});
    if (!db) return ReadDb(fmt::format("打开索引库 {} 失败：{}", core::display_path(file), db.error().text()));
    if (auto q = db->exec("PRAGMA query_only = ON"); !q)
      return ReadDb(fmt::format("打开索引库失败：{}", q.error().text()));
    slot->db.emplace(std::move(*db));
    slot->dev = st.st_dev;
    slot->ino = st.st_ino;
  }
  // The pointer stays valid because the deleter below holds a copy of slot, which keeps the slot
  // alive as long as the hold.
  SqliteDb* db = &*slot->db;
  // The lock goes with the hold, so the connection stays this reader's until it is done.
  auto hold = std::shared_ptr<void>(new std::unique_lock<std::mutex>(std::move(lock)),
                                    [slot](void* p) { delete static_cast<std::unique_lock<std::mutex>*>(p); });
  return ReadDb(std::move(hold), db);
}

}  // namespace ostrel::design
