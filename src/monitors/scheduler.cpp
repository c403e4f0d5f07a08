#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "core/try.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::superagent::monitor_scheduler";
constexpr int kClaimLimit = 8;

std::string db_text(const core::SqliteError& e) { return e.text(); }

}  // namespace

std::expected<std::vector<Monitor>, std::string> claim_due(MonitorDb& db, std::int64_t now, int limit,
                                                           core::SystemTime wall) {
  std::lock_guard lock(db.mutex);
  auto tx = core::SqliteTransaction::begin(db.conn);
  if (!tx) return std::unexpected(fmt::format("开事务失败：{}", db_text(tx.error())));
  std::vector<std::string> ids;
  {
    auto st = db.conn.prepare(
        "SELECT id FROM monitors\n"
        "    WHERE deleted_at IS NULL AND state != 'paused' AND next_run_at <= ?1\n"
        "    ORDER BY next_run_at LIMIT ?2");
    if (!st) return std::unexpected(db_text(st.error()));
    (void)st->bind_int64(1, now);
    (void)st->bind_int64(2, limit);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(db_text(row.error()));
      if (!*row) break;
      ids.push_back(st->column_text(0));
    }
  }
  std::vector<Monitor> claimed;
  std::string updated_at = rfc3339_seconds(wall);
  for (const auto& id : ids) {
    std::int64_t next = now + 60;
    if (auto st = db.conn.prepare("SELECT interval_secs FROM monitors WHERE id=?1")) {
      (void)st->bind_text(1, id);
      if (auto row = st->step(); row && *row && !st->column_is_null(0))
        next = now + std::max<std::int64_t>(st->column_int64(0), 1);
    }
    auto up = db.conn.prepare("UPDATE monitors SET next_run_at=?2, updated_at=?3 WHERE id=?1");
    if (!up) return std::unexpected(db_text(up.error()));
    (void)up->bind_text(1, id);
    (void)up->bind_int64(2, next);
    (void)up->bind_text(3, updated_at);
    if (auto r = up->run(); !r) return std::unexpected(db_text(r.error()));
    auto st = db.conn.prepare("SELECT * FROM monitors WHERE id=?1");
    if (!st) return std::unexpected(db_text(st.error()));
    (void)st->bind_text(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(db_text(row.error()));
    if (!*row) continue;
    OSTREL_TRY(m, map_monitor_row(*st));
    claimed.push_back(std::move(*m));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(fmt::format("提交认领失败：{}", db_text(c.error())));
  return claimed;
}

std::thread start_plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::expected<std::size_t, std::string> run_one_pass(const CheckEnv& env, int limit) {
  auto now = env.clock();
  OSTREL_TRY(claimed, claim_due(*env.db, epoch_seconds(now), limit, now));
  auto check = [&env](const Monitor& m) {
    try {
      (void)run_monitor_check(m, env);
    } catch (const std::exception& e) {
      log::event(log::Level::Warn, kTarget, "监控检查失败（库层）",
                 {log::text("monitor", m.id), log::text("error", e.what())});
    }
  };
  // One thread per claimed check: they overlap while waiting on the network or a child.
  std::vector<std::thread> runs;
  runs.reserve(claimed->size());
  std::size_t next = 0;
  try {
    for (; next < claimed->size(); ++next) {
      runs.push_back(env.start_thread([&check, m = (*claimed)[next]] { check(m); }));
    }
  } catch (const std::exception& e) {
    // Out of threads: the checks not yet started run here, one after another; the claim
    // already moved their next run, so skipping them would lose this turn.
    log::event(log::Level::Warn, kTarget, "监控检查线程起不来，剩下的检查在调度线程里依次跑",
               {log::display("left", std::to_string(claimed->size() - next)), log::text("error", e.what())});
  }
  for (; next < claimed->size(); ++next) check((*claimed)[next]);
  for (auto& t : runs) t.join();
  return claimed->size();
}

namespace {

// The lock: an flock held for the run on monitor-daemon.lock, released by the kernel
// when the process dies, so a stale pid in the file (perhaps reused by now) never keeps
// monitors off.
struct HeldLock {
  fs::path path;
  int fd = -1;
  pid_t pid = 0;
};

std::expected<HeldLock, std::string> take_lock(const fs::path& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(fmt::format("建锁文件 {} 失败：{}", path.string(), std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      auto text = core::read_file(path, 64);
      ::close(fd);
      if (err != EWOULDBLOCK)
        return std::unexpected(fmt::format("建锁文件 {} 失败：{}", path.string(), std::strerror(err)));
      std::string pid = text ? std::string(core::trim(*text)) : std::string();
      return std::unexpected(fmt::format("已有实例 pid={}", pid.empty() ? "?" : pid));
    }
    // The holder before us may have removed the name after we opened it: lock the file
    // that is at the path now, not an orphan.
    struct stat by_fd{}, by_path{};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0 || by_fd.st_ino != by_path.st_ino ||
        by_fd.st_dev != by_path.st_dev) {
      ::close(fd);
      continue;
    }
    // A pid left by a holder that died (its flock went with it); garbage is just replaced.
    if (auto old = core::read_file(path, 64)) {
      std::string pid(core::trim(*old));
      if (!pid.empty() && pid.size() <= 10 &&
          std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        log::event(log::Level::Warn, kTarget, "监控守护锁是陈旧的，接管",
                   {log::text("path", path.string()), log::display("stale_pid", pid)});
      }
    }
    pid_t pid = ::getpid();
    (void)::ftruncate(fd, 0);
    (void)core::write_all_fd(fd, fmt::format("{}\n", pid));
    return HeldLock{path, fd, pid};
  }
  return std::unexpected(std::string("抢监控守护锁失败（锁文件反复被占）"));
}

void release_lock(HeldLock& lock) {
  if (lock.fd < 0) return;
  if (auto text = core::read_file(lock.path, 64); text && std::string(core::trim(*text)) == std::to_string(lock.pid)) {
    std::error_code ec;
    fs::remove(lock.path, ec);
  }
  ::close(lock.fd);
  lock.fd = -1;
}

struct Slots {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<Cancel> cancel;
  std::thread thread;
  std::shared_future<void> done;
  std::optional<HeldLock> lock;
  std::chrono::milliseconds join_limit{3'000};
};

Slots& slots() {
  static Slots* s = new Slots;  // outlives a detached scheduler thread at exit
  return *s;
}

void scheduler_loop(CheckEnv env, std::shared_ptr<Cancel> cancel, std::chrono::milliseconds period) {
  pthread_setname_np(pthread_self(), "monitor-schedul");
  auto& s = slots();
  while (!cancel->stop.load()) {
    auto started = std::chrono::steady_clock::now();
    auto pass = run_one_pass(env, kClaimLimit);
    if (!pass)
      log::event(log::Level::Warn, kTarget, "监控调度一轮失败（继续下一轮）", {log::text("error", pass.error())});
    std::unique_lock lock(s.mutex);
    s.wake.wait_until(lock, started + period, [&] { return cancel->stop.load(); });
  }
}

}  // namespace

std::optional<std::string> start_monitor_scheduler(const fs::path& data_root, SchedulerOptions options) {
  fs::path folder = data_root / "superagent";
  fs::path db_path = monitors_db_path(data_root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto lock = take_lock(folder / "monitor-daemon.lock");
  if (!lock) {
    log::event(log::Level::Warn, kTarget, "监控调度已有实例在跑，本进程不再起调度",
               {log::text("error", lock.error()), log::text("db", db_path.string())});
    return std::nullopt;
  }
  auto db = open_monitor_db_at(db_path);
  if (!db) {
    release_lock(*lock);
    return fmt::format("打开监控库失败：{}", db.error());
  }
  auto& s = slots();
  {
    std::lock_guard guard(s.mutex);
    if (s.lock) release_lock(*s.lock);
    s.lock = std::move(*lock);
  }
  fs::path config = folder / "monitor-config.json";
  write_notify_template(config, options.companion_base);
  auto cancel = std::make_shared<Cancel>();
  auto notifier = std::make_shared<BotDmNotifier>(config, options.companion_base);
  notifier->cancel = cancel.get();
  auto explainer = explainer_from_env(cancel.get());
  CheckEnv env{*db, notifier, explainer, options.clock, cancel.get()};
  auto promise = std::make_shared<std::promise<void>>();
  std::lock_guard guard(s.mutex);
  if (s.thread.joinable()) s.thread.detach();
  s.cancel = cancel;
  s.done = promise->get_future().share();
  s.join_limit = options.stop_join_limit;
  try {
    s.thread = std::thread([env, cancel, period = options.pass_period, promise] {
      scheduler_loop(env, cancel, period);
      promise->set_value();
    });
  } catch (const std::system_error& e) {
    return fmt::format("起调度线程失败：{}", e.what());
  }
  return std::nullopt;
}

core::StartGate& monitor_scheduler_start() {
  static auto* gate = new core::StartGate;  // never destroyed: the start's thread is detached
  return *gate;
}

void start_monitor_scheduler_in_background(const fs::path& data_root, SchedulerOptions options) {
  auto failed = [](std::string_view why) { log::warn(kTarget, "监控精灵调度启动失败（不致命）: {}", why); };
  monitor_scheduler_start().run_detached(
      "monitor-start",
      [data_root, options = std::move(options), failed]() mutable {
        if (auto error = start_monitor_scheduler(data_root, std::move(options))) {
          failed(*error);
        } else {
          // Also when another process's scheduler holds the lock: the start itself went well.
          log::info(kTarget, "监控精灵调度已启动");
        }
      },
      failed);
}

bool monitor_scheduler_running() {
  auto& s = slots();
  std::lock_guard guard(s.mutex);
  return s.thread.joinable();
}

void stop_monitor_scheduler() {
  // A start still under way would otherwise begin a scheduler after this stop.
  monitor_scheduler_start().wait();
  auto& s = slots();
  std::thread thread;
  std::shared_future<void> done;
  std::chrono::milliseconds limit;
  {
    std::lock_guard guard(s.mutex);
    if (s.cancel) s.cancel->stop.store(true);  // running commands are killed, requests aborted
    thread = std::move(s.thread);
    done = s.done;
    limit = s.join_limit;
  }
  s.wake.notify_all();
  if (thread.joinable()) {
    // A check that does not give way must not push the exit past its watchdog.
    if (done.valid() && done.wait_for(limit) != std::future_status::ready) {
      log::warn(kTarget, "监控调度 {}ms 内没停下，不再等它，继续退出", limit.count());
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard guard(s.mutex);
  if (s.lock) {
    release_lock(*s.lock);
    s.lock.reset();
  }
}

}  // namespace ostrel::monitor
