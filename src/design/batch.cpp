// The design batch engine: one unbounded first-in-first-out queue of (root, job, item)
// messages shared by three worker tasks, so at most three items are with the provider at
// once in the whole process. Every decision is taken on the rows: a claim only moves an
// item that is still queued, and an outcome is recorded in one transaction on the
// connection kept across the provider call, so a paid result is never dropped and a
// message that comes twice or late does no harm.
#include <sys/stat.h>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/try.h"
#include "design/design.h"

#include <atomic>

namespace ostrel::design {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "ostrelai_lib::design::batch";

struct Message {
  fs::path root;
  std::string job_id;
  std::string item_id;
};

// A guarded deque with a wake-up channel: asio channels are bounded, the queue must not
// be. Workers wait only while the deque is empty.
struct Queue {
  // The integers sent through wake carry no meaning; a woken worker looks at the deque again. When
  // 64 wakes are already pending a further one can be lost without harm.
  explicit Queue(asio::any_io_executor ex) : wake(ex, 64) {}
  std::mutex mutex;
  std::deque<Message> messages;
  // Guarded by mutex, like messages.
  bool closed = false;
  core::Channel<int> wake;
};

// The engine's process-wide state. The mutex guards queue, generator and options; workers_running
// is atomic because workers change it without the lock. Where both locks are held, this one is
// taken before the queue's, and new code must keep that order to avoid a deadlock.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<Queue> queue;
  ImageGenerator generator;
  EngineOptions options;
  std::atomic<std::size_t> workers_running{0};
};

// Never destroyed: workers are not joined, and one may still be inside an item at exit.
Slot& slot() {
  static auto* s = new Slot;
  return *s;
}

ImageGenerator current_generator() {
  std::lock_guard lock(slot().mutex);
  // The production generator is installed on first use if none was set. The caller gets a copy, so
  // the long provider call runs without the lock.
  if (!slot().generator) slot().generator = production_image_generator();
  return slot().generator;
}

EngineOptions current_options() {
  std::lock_guard lock(slot().mutex);
  return slot().options;
}

core::Task<void> worker_loop(std::shared_ptr<Queue> queue, std::size_t number) {
  // Counts the worker for as long as its coroutine frame lives, so the number also falls when the
  // loop is left by an exception.
  struct Running {
    Running() { slot().workers_running.fetch_add(1); }
    ~Running() { slot().workers_running.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  } running;
  while (true) {
    std::optional<Message> next;
    bool closed = false;
    {
      // The lock ends with this block. It must not be held across a co_await, where the coroutine
      // may stay suspended for the length of a provider call.
      std::lock_guard lock(queue->mutex);
      if (!queue->messages.empty()) {
        next = std::move(queue->messages.front());
        queue->messages.pop_front();
      } else {
        // closed is looked at just when the deque is empty, so messages queued before a stop are
        // still worked off.
        closed = queue->closed;
      }
    }
    if (next) {
      co_await run_batch_item(std::move(next->root), std::move(next->job_id), std::move(next->item_id));
      continue;
    }
    if (closed) break;
    // A message pushed after the lock was released leaves its wake in the channel's buffer, so
    // this receive finds it and no wake is missed. A closed channel sets ec instead of throwing,
    // and the next round sees closed and leaves.
    boost::system::error_code ec;
    (void)co_await queue->wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
  log::debug(kTarget, "design batch worker {} 退出", number);
}

// Text that is empty or all blanks counts as absent, which lets the callers fall through to the
// next source.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string_view t = core::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A stored path counts only for rows without asset ids, and only for a regular image file
// of at most 8 MiB whose canonical path lies inside the canonical material root.
Result<fs::path> confined_reference(const fs::path& root, const std::string& path) {
  // Both sides are made canonical before the comparison, so a symbolic link inside the root that
  // points outside it is judged by its target.
  fs::path resolved = core::canonical_lenient(fs::path(path));
  fs::path base = core::canonical_lenient(root);
  struct stat st{};
  // Absoluteness is tested on the path as stored, since the resolved form may no longer show that
  // it was relative. The file is not touched by stat until the path has passed the root check.
  if (!fs::path(path).is_absolute() || resolved == base || !core::is_within(resolved, base) ||
      ::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // The "code: text" form is relied on: coded_failure splits it into the error code and message
    // recorded for the item.
    return std::unexpected(std::string("reference_outside_root: 参考图不在素材目录里，不会上传"));
  }
  if (st.st_size > kMaxRoleImageBytes) {
    return std::unexpected(std::string("image_too_large: 参考图超过 8 MB 上限"));
  }
  return resolved;
}

struct Claimed {
  SqliteDb db;
  imagegen::ImageGenParams params;
  std::vector<fs::path> references;
  // By the time this is set the item is already marked running, so the refusal has to be recorded
  // as a failure and not dropped.
  std::optional<imagegen::ImageGenFailure> refused;  // a reference that no longer passes
};

// Works on the text because record_once passes SQLite errors on as strings.
bool is_busy(const std::string& text) {
  return text.find("database is locked") != std::string::npos || text.find("busy") != std::string::npos;
}

// The reference images of an item: asset ids through the role-image checks; a stored
// path only for rows without ids.
Result<std::vector<fs::path>> references_for(SqliteDb& db, const fs::path& root, std::string_view kind,
                                             const std::optional<std::string>& product_column, const Json& vars) {
  std::vector<fs::path> out;
  // Adds at most one picture. An id takes precedence: if its asset does not pass, that error is
  // returned and the stored path is not tried. With neither id nor path nothing is added and the
  // call succeeds, so an item may run without references.
  auto one = [&](std::optional<std::string> id, const char* path_key, std::string_view category,
                 std::string_view label) -> Result<void> {
    if (id) {
      OSTREL_TRY(image, load_role_image(db, root, *id, category, label));
      out.emplace_back(image->abs_path);
      return {};
    }
    if (auto path = trimmed(core::get_string(vars, path_key))) {
      OSTREL_TRY(file, confined_reference(root, *path));
      out.push_back(*file);
    }
    return {};
  };
  // The job's own column wins over the productAssetId in its variables.
  auto product_id = trimmed(product_column);
  if (!product_id) product_id = trimmed(core::get_string(vars, "productAssetId"));
  Result<void> r;
  if (kind == "tryon") {
    // The order of the calls is the order of the pictures sent: person first, then product.
    r = one(trimmed(core::get_string(vars, "personAssetId")), "personAbsPath", "character", "人物素材");
    if (r) r = one(product_id, "productAbsPath", "prop", "商品图");
  } else if (kind == "free") {
    // A free job's reference may come from any picture category: take the asset's own.
    auto ref_id = trimmed(core::get_string(vars, "referenceAssetId"));
    std::string category = "prop";
    if (ref_id) {
      // If the lookup fails, "prop" stands and load_role_image below gives the verdict on the id.
      if (auto a = work::load_asset_by_id(db, *ref_id); a && *a) category = (*a)->category;
    }
    r = one(ref_id, "refAbsPath", category, "参考图");
  } else {
    // Set and e-commerce jobs alike send the product picture as 图1: the prompts name it.
    r = one(product_id, "productAbsPath", "prop", "商品图");
  }
  if (!r) return std::unexpected(r.error());
  return out;
}

imagegen::ImageGenFailure coded_failure(const std::string& text) {
  // Splits at the first ": " when everything before it is lower-case letters or underscores.
  // "image_too_large: x" has its separator at 15 and no other character before it, giving the code
  // image_too_large and message x. "Disk error: x" fails at its first letter and becomes
  // gen_failed with the whole text.
  auto sep = text.find(": ");
  if (sep != std::string::npos && sep > 0 && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") >= sep) {
    return {text.substr(0, sep), text.substr(sep + 2)};
  }
  return {"gen_failed", text};
}

// Claims the item and builds its request; none when the message is to be dropped.
std::optional<Claimed> claim(const fs::path& root, const std::string& job_id, const std::string& item_id) {
  auto db = work::open_work_db(root);
  if (!db) return std::nullopt;
  std::string item_status, prompt, size, job_status, category, vars_text_raw;
  std::optional<std::string> product_column;
  {
    // The block finishes the SELECT before the write transactions below, so no read stays open on
    // the connection.
    auto stmt = db->prepare(
        "SELECT i.status, i.prompt, i.size, j.status, j.category, j.vars_json, j.product_asset_id FROM "
        "design_job_items i JOIN design_jobs j ON j.id = i.job_id WHERE i.id = ?1 AND i.job_id = ?2");
    if (!stmt) return std::nullopt;
    (void)stmt->bind_text(1, item_id);
    (void)stmt->bind_text(2, job_id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    item_status = stmt->column_text(0);
    prompt = stmt->column_text(1);
    size = stmt->column_text(2);
    job_status = stmt->column_text(3);
    category = stmt->column_text(4);
    vars_text_raw = stmt->column_text(5);
    if (stmt->column_type(6) == core::SqliteType::Text) product_column = stmt->column_text(6);
  }
  // An early exit for repeated messages. The deciding test is the status condition in the UPDATE
  // below, as another claim may come between this read and that write.
  if (item_status != "queued") return std::nullopt;
  // The job was cancelled while the item waited. The item is closed here without a provider call,
  // and the job is finished if this was its last open item.
  if (job_status == "cancelled") {
    if (auto tx = core::SqliteTransaction::begin(*db)) {
      auto stmt = db->prepare(
          "UPDATE design_job_items SET status = 'cancelled' WHERE id = ?1 AND job_id = ?2 AND status = 'queued'");
      if (stmt) {
        (void)stmt->bind_text(1, item_id);
        (void)stmt->bind_text(2, job_id);
        (void)stmt->run();
      }
      (void)finish_job_if_drained(*db, job_id);
      (void)tx->commit();
    }
    return std::nullopt;
  }
  {
    // The claim waits out a busy database like an outcome does; a claim that never gets
    // through leaves the item queued for the next scan.
    std::optional<core::SqliteResult<core::SqliteTransaction>> begun;
    // The optional lets each retry discard the failed attempt before beginning again. Errors other
    // than busy are not retried.
    begun.emplace(core::SqliteTransaction::begin(*db));
    auto deadline = std::chrono::steady_clock::now() + current_options().record_patience;
    while (!*begun && begun->error().busy() && std::chrono::steady_clock::now() < deadline) {
      begun.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      begun.emplace(core::SqliteTransaction::begin(*db));
    }
    if (!*begun) return std::nullopt;
    auto& tx = *begun;
    auto stmt = db->prepare(
        "UPDATE design_job_items SET status = 'running', attempts = attempts + 1 WHERE id = ?1 AND job_id = ?2 AND "
        "status = 'queued'");
    if (!stmt) return std::nullopt;
    (void)stmt->bind_text(1, item_id);
    (void)stmt->bind_text(2, job_id);
    // Zero changed rows means that the item was no longer queued when the write lock was obtained,
    // so somebody else has dealt with it.
    if (!stmt->run() || db->changes() == 0) return std::nullopt;
    // A queued job becomes running, while any other status is kept, such as a cancellation that
    // arrived after the read above. COALESCE keeps the start time set by the first item.
    auto job = db->prepare(
        "UPDATE design_jobs SET status = CASE WHEN status IN ('queued','running') THEN 'running' ELSE status END, "
        "started_at = COALESCE(started_at, ?2) WHERE id = ?1");
    if (!job) return std::nullopt;
    (void)job->bind_text(1, job_id);
    (void)job->bind_text(2, work::now_iso8601());
    if (!job->run()) return std::nullopt;
    // Committed before the references are checked and the provider is called, so the database is
    // not locked during that time.
    if (!tx->commit()) return std::nullopt;
  }
  auto parsed = core::parse_json(vars_text_raw);
  // Unreadable variables, or ones that are not an object, count as empty. The kind is then empty
  // too, and the item is treated like a product job.
  Json vars = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  std::string kind = core::get_string(vars, "kind").value_or("");
  // The connection moves into the result here; from now on use out.db, not db.
  Claimed out{std::move(*db), {}, {}, std::nullopt};
  out.params.prompt = prompt;
  out.params.aspect = size;
  out.params.count = 1;
  // Just these two kinds bring their own category, model and folder. Every other kind is filed
  // under "prop" with the defaults of ImageGenParams.
  bool own_target = kind == "tryon" || kind == "free";
  out.params.category = own_target ? category : "prop";
  if (own_target) {
    if (auto m = core::get_string(vars, "model"); m && !m->empty()) out.params.model = *m;
    if (auto f = core::get_string(vars, "folder"); f && !core::trim(*f).empty()) out.params.folder = *f;
  }
  auto refs = references_for(out.db, root, kind, product_column, vars);
  if (!refs) {
    out.refused = coded_failure(refs.error());
  } else {
    out.references = std::move(*refs);
  }
  return out;
}

// path is set on success, code and message on failure.
struct Outcome {
  bool ok = false;
  std::string path;
  std::string code;
  std::string message;
  std::int64_t ms = 0;
};

// Turns the provider's answer into what the rows store. One image is asked for per item, so the
// first one decides; an answer without images is a failure.
Outcome map_result(const ImageGenOutcome& result, std::int64_t ms) {
  Outcome o;
  o.ms = ms;
  if (!result) {
    o.code = result.error().code;
    o.message = result.error().message;
  } else if (result->images.empty()) {
    o.code = "gen_failed";
    o.message = "接口没有返回图片";
  } else if (result->images.front().ok) {
    o.ok = true;
    o.path = core::utf8_lossy(result->images.front().path.string());
  } else {
    o.code = "gen_failed";
    o.message = result->images.front().error.value_or("生成失败");
  }
  return o;
}

// Writes the item, the job's counter and the job's completion in one transaction. If a step fails
// nothing is committed, so record_outcome can repeat the whole call without counting the item
// twice.
Result<void> record_once(SqliteDb& db, const std::string& job_id, const std::string& item_id, const Outcome& o) {
  auto tx = core::SqliteTransaction::begin(db);
  if (!tx) return std::unexpected(tx.error().text());
  auto step = [&](const char* sql, auto bind) -> Result<void> {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error().text());
    bind(*stmt);
    if (auto r = stmt->run(); !r) return std::unexpected(r.error().text());
    return {};
  };
  Result<void> r;
  if (o.ok) {
    r = step(
        "UPDATE design_job_items SET status = 'ok', pending_path = ?3, ms = ?4, error_code = NULL, "
        "error_message = NULL WHERE id = ?1 AND job_id = ?2",
        [&](core::SqliteStatement& s) {
          (void)s.bind_text(1, item_id);
          (void)s.bind_text(2, job_id);
          (void)s.bind_text(3, o.path);
          (void)s.bind_int64(4, o.ms);
        });
    if (r)
      r = step("UPDATE design_jobs SET ok_count = ok_count + 1 WHERE id = ?1",
               [&](core::SqliteStatement& s) { (void)s.bind_text(1, job_id); });
  } else {
    r = step(
        "UPDATE design_job_items SET status = 'fail', error_code = ?3, error_message = ?4, ms = ?5 "
        "WHERE id = ?1 AND job_id = ?2",
        [&](core::SqliteStatement& s) {
          (void)s.bind_text(1, item_id);
          (void)s.bind_text(2, job_id);
          (void)s.bind_text(3, o.code);
          (void)s.bind_text(4, o.message);
          (void)s.bind_int64(5, o.ms);
        });
    if (r)
      r = step("UPDATE design_jobs SET fail_count = fail_count + 1 WHERE id = ?1",
               [&](core::SqliteStatement& s) { (void)s.bind_text(1, job_id); });
    // These codes would meet the remaining items as well, so the job gets the error and its queued
    // items are cancelled. With five items, one failing so, two running and two queued, the two
    // queued become cancelled and the running ones still record their own outcome. Messages
    // already in the queue for cancelled items are dropped by claim.
    if (r && (o.code == "no_key" || o.code == "key_invalid" || o.code == "insufficient")) {
      r = step("UPDATE design_jobs SET error = ?2 WHERE id = ?1", [&](core::SqliteStatement& s) {
        (void)s.bind_text(1, job_id);
        (void)s.bind_text(2, fmt::format("{}: {}", o.code, o.message));
      });
      if (r)
        r = step("UPDATE design_job_items SET status = 'cancelled' WHERE job_id = ?1 AND status = 'queued'",
                 [&](core::SqliteStatement& s) { (void)s.bind_text(1, job_id); });
    }
  }
  // Comes after the cancellation above, so that it judges the job by the final item states.
  if (r) r = finish_job_if_drained(db, job_id);
  if (!r) return r;
  if (auto c = tx->commit(); !c) return std::unexpected(c.error().text());
  return {};
}

// Keeps trying while the database is busy (or must be reopened): the image is paid for.
void record_outcome(std::optional<SqliteDb> db, const fs::path& root, const std::string& job_id,
                    const std::string& item_id, const Outcome& o) {
  auto patience = current_options().record_patience;
  auto deadline = std::chrono::steady_clock::now() + patience;
  std::string last;
  bool waited = false;
  // The deadline is tested after an attempt, so at least one is made even with zero patience. The
  // pauses grow as 50, 100, 150 ms and stay at 500 from the tenth on.
  for (int attempt = 0;; ++attempt) {
    if (!db) {
      if (auto opened = work::open_work_db(root))
        db.emplace(std::move(*opened));
      else
        last = opened.error();
    }
    if (db) {
      auto r = record_once(*db, job_id, item_id, o);
      if (r) return;
      last = r.error();
      if (!is_busy(last)) {
        // An error other than busy may lie with the connection itself, so it is dropped and the
        // next round opens a new one.
        db.reset();
      } else if (!waited) {
        // Logs the wait once per outcome, not on every retry.
        waited = true;
        log::debug(kTarget, "design batch: 记录 {} / {} 时数据库被另一个写入占着，继续重试", job_id, item_id);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int>(50 * (attempt + 1), 500)));
  }
  log::warn(kTarget, "design batch: 记录 {} / {} 的结果失败：{}", job_id, item_id, last);
}

}  // namespace

void set_image_generator(ImageGenerator generator) {
  std::lock_guard lock(slot().mutex);
  // Items whose provider call has begun keep the copy they took. An empty generator makes
  // current_generator install the production one again.
  slot().generator = std::move(generator);
}

ImageGenerator current_image_generator() { return current_generator(); }

void set_engine_options(EngineOptions options) {
  std::lock_guard lock(slot().mutex);
  // The worker count is read when the engine is started, so a change does not affect running
  // workers; record_patience is read anew for each claim and outcome.
  slot().options = options;
}

bool ensure_batch_engine() {
  // Held to the end, so two callers at once cannot both start an engine.
  std::lock_guard lock(slot().mutex);
  if (slot().queue) {
    // This inner lock must end before the reset below, which may destroy the queue and its mutex.
    // Workers of a closed queue hold their own shared_ptr and can finish with it.
    std::lock_guard q(slot().queue->mutex);
    if (!slot().queue->closed) return true;
  }
  if (slot().queue) {
    log::warn(kTarget, "design batch: worker 通道已关闭，重建引擎");
    slot().queue.reset();
  }
  // The engine is started by code that runs on the runtime (the commands, the recovery
  // task); a plain thread gets false, as does a caller once the runtime has stopped.
  auto& rt = core::runtime();
  if (!rt.runs_this_thread() || rt.io().stopped()) return false;
  auto queue = std::make_shared<Queue>(rt.executor());
  // Zero workers would accept messages that nobody takes, so at least one is started.
  std::size_t workers = std::max<std::size_t>(1, slot().options.workers);
  for (std::size_t n = 0; n < workers; ++n) rt.spawn(worker_loop(queue, n));
  slot().queue = std::move(queue);
  return true;
}

void stop_batch_engine() {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(slot().mutex);
    queue = slot().queue;
  }
  if (!queue) return;
  {
    std::lock_guard q(queue->mutex);
    // Set before the channel is closed: a worker woken by the close then finds the flag and
    // leaves. The closed queue stays in the slot, where ensure_batch_engine recognises it and
    // builds a new one. This function does not wait for the workers; batch_workers_running shows
    // how many are left.
    queue->closed = true;
  }
  queue->wake.close();
}

std::size_t batch_workers_running() { return slot().workers_running.load(); }

// Counts waiting messages, not the items that workers have already taken out.
std::size_t queued_messages() {
  std::lock_guard lock(slot().mutex);
  if (!slot().queue) return 0;
  std::lock_guard q(slot().queue->mutex);
  return slot().queue->messages.size();
}

Result<void> send_batch_items(const fs::path& root, std::string_view job_id, const std::vector<std::string>& item_ids) {
  if (!ensure_batch_engine()) return std::unexpected(std::string("批量引擎没有启动（不在应用运行时里）"));
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(slot().mutex);
    queue = slot().queue;
  }
  if (!queue) return std::unexpected(std::string("批量引擎没有启动"));
  {
    std::lock_guard q(queue->mutex);
    // A stop may have come since ensure_batch_engine returned, so the flag is checked again under
    // the lock that the push uses.
    if (queue->closed) return std::unexpected(std::string("批量引擎已经停止"));
    for (const auto& id : item_ids) queue->messages.push_back({root, std::string(job_id), id});
  }
  // Two items send two wakes, ten send three. Further wakes are not needed, because an awake
  // worker keeps taking messages until the deque is empty.
  for (std::size_t i = 0; i < std::min<std::size_t>(item_ids.size(), 3); ++i)
    (void)queue->wake.try_send(boost::system::error_code(), 1);
  return {};
}

Result<void> enqueue_queued_items(const fs::path& root, std::string_view job_id) {
  std::vector<std::string> ids;
  {
    OSTREL_TRY(db, work::open_work_db(root));
    // Items stay queued until a worker claims them, so an id found here may already have a message
    // waiting; the second one is dropped by claim. The order by rowid fixes the order in which the
    // items are sent.
    auto stmt = db->prepare("SELECT id FROM design_job_items WHERE job_id = ?1 AND status = 'queued' ORDER BY rowid");
    if (!stmt) return std::unexpected(fmt::format("查排队项失败：{}", stmt.error().text()));
    (void)stmt->bind_text(1, job_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(fmt::format("查排队项失败：{}", row.error().text()));
      if (!*row) break;
      ids.push_back(stmt->column_text(0));
    }
  }
  return send_batch_items(root, job_id, ids);
}

core::Task<void> run_batch_item(fs::path root, std::string job_id, std::string item_id) {
  // Claiming and recording use SQLite and may sleep while it is busy, so both go through
  // run_blocking and leave the runtime's threads free for the other coroutines.
  auto claim_job = [root, job_id, item_id] { return claim(root, job_id, item_id); };
  std::optional<Claimed> claimed = co_await core::run_blocking(std::move(claim_job));
  if (!claimed) co_return;
  auto start = std::chrono::steady_clock::now();
  ImageGenOutcome result = std::unexpected(imagegen::ImageGenFailure{"gen_failed", "生成失败"});
  if (claimed->refused) {
    result = std::unexpected(*claimed->refused);
  } else {
    ImageGenerator generate = current_generator();
    // An exception leaving here would skip the recording and leave the item marked running, so it
    // is turned into an ordinary failure.
    try {
      result = co_await generate(root, claimed->params, claimed->references);
    } catch (const std::exception& e) {
      result = std::unexpected(imagegen::ImageGenFailure{"gen_failed", e.what()});
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A refused item never reached the provider and is recorded with 0 ms.
  Outcome outcome = map_result(result, claimed->refused ? 0 : ms);
  // The connection can be moved but not copied. Behind a shared_ptr the closure stays copyable,
  // and its const call operator can still move the connection out.
  auto db = std::make_shared<std::optional<SqliteDb>>(std::move(claimed->db));
  auto record_job = [db, root, job_id, item_id, outcome] {
    record_outcome(std::move(*db), root, job_id, item_id, outcome);
  };
  co_await core::run_blocking(std::move(record_job));
}

}  // namespace ostrel::design
