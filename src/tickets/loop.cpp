// The ticket loop: one thread with its own single-threaded runtime that runs the
// dispatcher cycle every tick, survives failed and throwing cycles, writes the heartbeat
// loop.json and announces tickets other processes inserted, as soon as their write
// reaches the file.
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/time.h"
#include "core/toml.h"
#include "core/try.h"
#include "tickets/runtime.h"

namespace ostrel::tickets {

namespace asio = core::asio;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::loop";
constexpr std::uint32_t kMaxInflightCap = 8;

struct Registry {
  std::mutex mutex;
  std::shared_ptr<LoopHandle> loop;  // the loop "default"
};
Registry& registry() {
  static Registry r;
  return r;
}

struct CurrentSlot {
  std::mutex mutex;
  std::weak_ptr<DispatcherContext> ctx;
};
CurrentSlot& current_slot() {
  static CurrentSlot s;
  return s;
}

void set_last_error(LoopStats& stats, std::string text) {
  std::lock_guard lock(stats.error_mutex);
  stats.last_error = std::move(text);
}

void write_heartbeat(const fs::path& path, LoopStats& stats, bool running) {
  core::Json beat;
  {
    std::lock_guard lock(stats.error_mutex);
    beat["last_error"] = core::or_null<core::Json>(stats.last_error);
  }
  beat["failed_rounds"] = stats.failed_rounds.load();
  beat["panics"] = stats.panics.load();
  beat["pid"] = static_cast<std::int64_t>(::getpid());
  beat["probe_hits"] = stats.probe_hits.load();
  beat["running"] = running;
  beat["ticks"] = stats.ticks.load();
  beat["updated_at_ms"] = core::now_millis();
  fs::path tmp = path;
  tmp += ".tmp";
  // Private like every other file of the data root; a beat is rewritten each tick, so no fsync.
  (void)core::write_file_atomic(path, core::to_compact(beat), {.temp_path = tmp, .mode = 0600, .fsync = false});
}

// SQLite's count of the commits other connections made to the file; none when unreadable.
std::optional<std::int64_t> data_version(Store& store) {
  auto locked = store.lock();
  auto st = locked.db().prepare("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->column_int64(0);
}

// The new-ticket probe: (count, largest rowid) remembered between cycles.
void probe_new_tickets(Store& store, LoopStats& stats, std::optional<std::pair<std::int64_t, std::int64_t>>& seen) {
  std::optional<std::pair<std::string, std::string>> announce;
  {
    auto locked = store.lock();
    auto& db = locked.db();
    auto st = db.prepare("SELECT COUNT(*), COALESCE(MAX(rowid), 0) FROM tickets");
    if (!st) {
      log::event(log::Level::Warn, kLog, "新单探测失败（不影响调度，下一轮再来）",
                 {log::display("error", st.error().text())});
      return;
    }
    auto row = st->step();
    if (!row || !*row) {
      log::event(log::Level::Warn, kLog, "新单探测失败（不影响调度，下一轮再来）",
                 {log::display("error", row ? "no row" : row.error().text())});
      return;
    }
    std::pair<std::int64_t, std::int64_t> now{st->column_int64(0), st->column_int64(1)};
    if (!seen || *seen == now) {
      seen = now;
      return;
    }
    seen = now;
    auto newest = db.prepare("SELECT id, state FROM tickets ORDER BY rowid DESC LIMIT 1");
    std::optional<std::string> error;
    if (!newest) {
      error = newest.error().text();
    } else if (auto r = newest->step(); !r) {
      error = r.error().text();
    } else if (!*r) {
      error = "Query returned no rows";
    } else {
      announce.emplace(newest->column_text(0), newest->column_text(1));
    }
    if (error) {
      log::event(log::Level::Warn, kLog, "新行读取失败（不影响调度，下一轮再来）", {log::display("error", *error)});
      return;
    }
  }
  stats.probe_hits.fetch_add(1);
  log::event(log::Level::Debug, kLog, "探测到外部新单，补发 ticket:changed",
             {log::text("ticket", announce->first), log::text("state", announce->second)});
  emit_ticket_changed(announce->first, announce->second);
}

// Notes when another process writes tickets.db: the tool server commits into the
// write-ahead log (or, outside WAL, the file itself), so a change of either in the store's
// folder is a write to look at. With `look` each read of such writes looks at once, inside
// a cycle's waits too (the probe has a connection of its own, so it never waits for the
// store a cycle may hold). A commit becomes visible only when its writer updates the
// shared index after its last write, which no event announces, so each look is made again
// a few times, a little later each time (cheap: a look that finds no commit reads nothing
// else). Without `look` the loop asks `take` in its wait. Without inotify the probe still
// runs after every cycle.
class StoreWatch : public std::enable_shared_from_this<StoreWatch> {
 public:
  using Look = std::function<void()>;

  static std::shared_ptr<StoreWatch> start(asio::io_context& io, const fs::path& db_file, Look look = nullptr) {
    auto watch = std::make_shared<StoreWatch>(io, db_file);
    watch->look_ = std::move(look);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return watch;
    if (::inotify_add_watch(fd, db_file.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) <
        0) {
      ::close(fd);
      return watch;
    }
    boost::system::error_code ec;
    watch->descriptor_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return watch;
    }
    watch->read();
    return watch;
  }
  StoreWatch(asio::io_context& io, const fs::path& db_file)
      : descriptor_(io), again_(io), names_{db_file.filename().string(), db_file.filename().string() + "-wal"} {}

  // Whether a write came since the last call.
  bool take() { return std::exchange(written_, false); }
  void close() {
    look_ = nullptr;
    again_.cancel();
    boost::system::error_code ec;
    descriptor_.close(ec);
  }

 private:
  static constexpr std::array<std::chrono::milliseconds, 4> kLookAgain{
      std::chrono::milliseconds(2), std::chrono::milliseconds(10), std::chrono::milliseconds(50),
      std::chrono::milliseconds(250)};

  void read() {
    descriptor_.async_read_some(asio::buffer(buffer_),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                  if (ec || !self->descriptor_.is_open())
                                    return;  // closed, or failed: the cycle's probe goes on
                                  bool written = false;
                                  for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
                                    auto* event = reinterpret_cast<const inotify_event*>(self->buffer_.data() + at);
                                    std::string_view name(event->len > 0 ? event->name : "");
                                    name = name.substr(0, name.find('\0'));
                                    if (name == self->names_[0] || name == self->names_[1]) written = true;
                                    at += sizeof(inotify_event) + event->len;
                                  }
                                  if (written && self->look_) {
                                    self->look_now(0);
                                  } else if (written) {
                                    self->written_ = true;
                                  }
                                  self->read();
                                });
  }

  void look_now(std::size_t attempt) {
    again_.cancel();
    if (!look_) return;
    look_();
    if (attempt >= kLookAgain.size()) return;
    again_.expires_after(kLookAgain[attempt]);
    again_.async_wait([self = shared_from_this(), attempt](const boost::system::error_code& ec) {
      if (!ec) self->look_now(attempt + 1);
    });
  }

  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer again_;
  std::array<std::string, 2> names_;
  Look look_;
  alignas(inotify_event) std::array<char, 4096> buffer_{};
  bool written_ = false;
};

struct ThreadArgs {
  std::optional<fs::path> heartbeat;
  std::chrono::milliseconds tick, backoff;
  std::uint32_t failures_before_backoff;
  std::shared_ptr<LoopHandle> handle;
  std::shared_ptr<DispatcherContext> ctx;
};

// Stops every run still in the table from the loop's own thread: each stop signal is
// fired while the runtime it posts to still exists.
void stop_active_runs(DispatcherContext& ctx) {
  std::map<std::string, RunEntry> runs;
  {
    std::lock_guard lock(ctx.running_mutex);
    runs.swap(ctx.running);
  }
  for (auto& [id, entry] : runs) {
    if (entry.stop) entry.stop->fire();
  }
}

// Who owns what: this thread owns the loop's runtime (`io`) and is the only one that
// runs it; the stop signals of its runs share it, so one fired late (a cancel on a
// command thread) still posts to a live runtime. Run tasks live on `io`, but while one
// waits on the process-wide runtime (a chat socket, the blocking pool) its frame is held
// there, and the answer comes back to `io`. So the stop goes in this order: no new
// cycle, every run's stop signal fired, then `io` runs until no task and no answer owed
// to it is left; only then is it let go. A run that will not end within the drain limit
// keeps the runtime for good (leaked, never freed under it); the ticket is requeued at
// the next start either way. The process-wide runtime is never destroyed.
void loop_thread(ThreadArgs args) {
  constexpr auto kDrainLimit = std::chrono::seconds(3);
  auto& handle = *args.handle;
  auto& stats = *handle.stats;
  std::shared_ptr<asio::io_context> io;
  try {
    io = std::make_shared<asio::io_context>(1);
  } catch (const std::exception& e) {
    set_last_error(stats, fmt::format("建循环 runtime 失败：{}", e.what()));
    handle.done.store(true);
    return;
  }
  args.ctx->run_runtime = io;
  auto guard = asio::make_work_guard(*io);
  std::uint32_t failures = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> seen;
  // The probe's own connection, so a write is looked at as it lands, even while a cycle
  // waits on a worker or a relay with the store in hand; without one the probe shares the
  // store and waits for the cycle to end.
  std::shared_ptr<Store> probe_store;
  if (auto own = Store::open(args.ctx->store->path().parent_path().parent_path())) {
    probe_store = std::make_shared<Store>(std::move(*own));
  } else {
    log::event(log::Level::Warn, kLog, "新单探测没有自己的连接，改在两轮之间探测",
               {log::display("error", own.error().text())});
  }
  Store& probe = probe_store ? *probe_store : *args.ctx->store;
  // What the file holds now is what the first probe remembers; later writes are news.
  probe_new_tickets(probe, stats, seen);
  StoreWatch::Look look;
  if (probe_store) {
    look = [&probe, &stats, &seen, version = std::optional<std::int64_t>()]() mutable {
      // The probe's connection never writes, so any change of the number is another's commit.
      auto now = data_version(probe);
      if (now && now == version) return;
      version = now;
      probe_new_tickets(probe, stats, seen);
    };
  }
  auto watch = StoreWatch::start(*io, args.ctx->store->path(), std::move(look));
  while (!handle.stop.load()) {
    bool finished = false;
    std::exception_ptr thrown;
    std::optional<StoreResult<TickSummary>> result;
    asio::co_spawn(*io, dispatcher_tick(args.ctx), [&](std::exception_ptr e, StoreResult<TickSummary> r) {
      thrown = e;
      if (!e) result = std::move(r);
      finished = true;
    });
    while (!finished) io->run_one();
    if (thrown) {
      std::string what = "unknown";
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      stats.panics.fetch_add(1);
      set_last_error(stats, fmt::format("tick panic：{}", what));
      log::event(log::Level::Error, kLog, "superagent 一轮 panic（已接住，继续）", {log::display("error", what)});
      ++failures;
    } else if (!*result) {
      stats.failed_rounds.fetch_add(1);
      set_last_error(stats, fmt::format("tick 失败：{}", result->error().text()));
      log::event(log::Level::Warn, kLog, "superagent 一轮失败（继续）",
                 {log::display("error", result->error().text())});
      ++failures;
    } else {
      stats.ticks.fetch_add(1);
      failures = 0;
    }
    if (args.heartbeat) write_heartbeat(*args.heartbeat, stats, !handle.stop.load());
    probe_new_tickets(probe, stats, seen);
    auto pause = args.tick;
    if (failures >= args.failures_before_backoff) {
      set_last_error(stats, "连续失败，退避");
      failures = 0;
      pause = args.backoff;
    }
    // The wait turns the runtime, so runs and relays go on; a stop cuts it short.
    auto until = std::chrono::steady_clock::now() + pause;
    (void)watch->take();  // the probe above saw those writes
    while (!handle.stop.load() && std::chrono::steady_clock::now() < until) {
      io->run_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50),
                                                                until - std::chrono::steady_clock::now()));
      if (watch->take()) probe_new_tickets(probe, stats, seen);
    }
  }
  watch->close();
  stop_active_runs(*args.ctx);
  guard.reset();
  auto drain_until = std::chrono::steady_clock::now() + kDrainLimit;
  while (!io->stopped() && std::chrono::steady_clock::now() < drain_until) {
    io->run_for(std::chrono::milliseconds(50));
  }
  if (!io->stopped()) {
    log::event(log::Level::Warn, kLog, "工单循环停下时仍有任务未结束，保留其 runtime；工单下次启动回队", {});
    static std::mutex kept_mutex;
    static auto* kept = new std::vector<std::shared_ptr<asio::io_context>>();  // never destroyed
    std::lock_guard lock(kept_mutex);
    kept->push_back(io);
  }
  args.ctx->run_runtime.reset();
  io.reset();
  handle.done.store(true);
}

}  // namespace

std::chrono::seconds derive_run_timeout(const fs::path& config_dir) {
  constexpr std::chrono::seconds kDefault{7200};
  auto table = core::parse_toml_file(config_dir / "config.toml");
  if (!table) return kDefault;
  auto t = table->get_int("channels.message_timeout_secs");
  if (!t || *t <= 0) return kDefault;
  std::int64_t k = 4;
  if (auto iters = table->get_int("runtime_profiles.default.max_tool_iterations"); iters && *iters >= 1 && *iters <= 3)
    k = *iters;
  std::uint64_t limit = static_cast<std::uint64_t>(*t);
  limit = limit > UINT64_MAX / static_cast<std::uint64_t>(k) ? UINT64_MAX : limit * static_cast<std::uint64_t>(k);
  limit = std::max<std::uint64_t>(limit, 300);
  // Seconds as a signed count: anything beyond is as good as no limit.
  limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000));
  log::event(log::Level::Info, kLog, "工单单次执行超时",
             {log::display("seconds", std::to_string(limit)), log::text("dir", config_dir.string())});
  return std::chrono::seconds(static_cast<std::int64_t>(limit));
}

LoopConfig fixed_loop_config(std::chrono::seconds run_timeout) {
  LoopConfig c;
  c.max_inflight = 3;
  c.per_worker = 1;
  c.backlog_threshold = 50;
  c.worker_cooldown = std::chrono::seconds(1800);
  c.run_timeout = run_timeout;
  return c;
}

StoreResult<std::size_t> requeue_running_tickets(Store& store) {
  constexpr std::string_view kReason = "进程重启前未完成";
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto st = db.prepare("SELECT id, attempt FROM tickets WHERE state='running'");
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    while (true) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError::sqlite(row.error()));
      if (!*row) break;
      rows.emplace_back(st->column_text(0), st->column_int64(1));
    }
  }
  std::string now = now_rfc3339();
  for (const auto& [id, attempt] : rows) {
    OSTREL_CHECK(
        run_bound(db, "DELETE FROM ticket_runs WHERE ticket_id=?1 AND attempt=?2 AND state='running'", {id, attempt}));
    OSTREL_CHECK(run_bound(db,
                           "UPDATE tickets SET state='queued',\n"
                           "attempt=CASE WHEN attempt > 0 THEN attempt - 1 ELSE 0 END,\n"
                           "started_at=NULL, updated_at=?1,\n"
                           "last_error=?2, last_error_code='disconnected' WHERE id=?3",
                           {now, kReason, id}));
    if (auto e = append_ticket_event(db, id, "failed", "dispatcher",
                                     core::Json{{"code", "disconnected"}, {"error", kReason}, {"recovered", true}});
        !e) {
      return std::unexpected(e.error());
    }
  }
  OSTREL_CHECK(commit_transaction(*tx));
  return rows.size();
}

std::shared_ptr<DispatcherContext> current_dispatcher() {
  auto& slot = current_slot();
  std::lock_guard lock(slot.mutex);
  return slot.ctx.lock();
}

bool cancel_inflight_run(const std::string& ticket_id) {
  auto ctx = current_dispatcher();
  if (!ctx) return false;
  return cancel_inflight_run(*ctx, ticket_id);
}

std::expected<std::shared_ptr<LoopHandle>, std::string> start_ticket_loop(LoopStartOptions options) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.loop) {
    if (!reg.loop->stop.load() && !reg.loop->done.load()) return reg.loop;
    // A loop that ended by itself: its thread is through, but still joinable.
    {
      std::lock_guard thread_lock(reg.loop->thread_mutex);
      if (reg.loop->thread.joinable()) reg.loop->thread.join();
    }
    reg.loop.reset();
  }
  if (!options.store) return std::unexpected(std::string("工单库未打开"));
  if (auto r = requeue_running_tickets(*options.store); !r) {
    log::event(log::Level::Warn, kLog, "启动时回队遗留运行中工单失败", {log::display("error", r.error().text())});
  } else if (*r > 0) {
    log::event(log::Level::Info, kLog, "启动时回队遗留运行中工单", {log::display("count", std::to_string(*r))});
  }
  fs::path config_dir = options.config_dir.value_or(options.data_root / "config");
  LoopConfig config = fixed_loop_config(derive_run_timeout(config_dir));
  if (config.max_inflight == 0) return std::unexpected(std::string("max_inflight 不能是 0"));
  if (config.max_inflight > kMaxInflightCap) {
    return std::unexpected(
        fmt::format("max_inflight={} 超过硬上限 {}（同时跑太多会话没人能解释）", config.max_inflight, kMaxInflightCap));
  }
  if (config.per_worker == 0) return std::unexpected(std::string("per_worker 不能是 0"));
  if (options.tick.count() == 0) return std::unexpected(std::string("tick 不能是 0"));
  if (config.run_timeout.count() == 0) return std::unexpected(std::string("run_timeout 不能是 0"));

  auto ctx = std::make_shared<DispatcherContext>();
  ctx->config_dir = config_dir;
  ctx->config = config;
  ctx->store = options.store;
  auto& c = options.collaborators;
  ctx->profiles = c.profiles ? c.profiles : std::make_shared<WorkerProfiles>(config_dir);
  ctx->run_port = c.run_port;
  if (c.endpoint) {
    ctx->gateway_known = [endpoint = c.endpoint] {
      auto at = endpoint();
      return at && at->port != 0;
    };
  }
  ctx->session_lookup = c.session_lookup;
  ctx->relay = c.relay;
  ctx->dm = c.dm;
  ctx->probe = c.probe;
  CheckExecutor execute = c.execute ? c.execute : blocking_pool_executor();
  std::weak_ptr<DispatcherContext> weak = ctx;
  ctx->verify = [weak, execute]() -> core::Task<StoreResult<std::size_t>> {
    auto self = weak.lock();
    if (!self) co_return std::size_t{0};
    CheckExecutor run_check = execute;
    co_return co_await verify_ticket_acceptance(std::move(self), std::move(run_check));
  };
  {
    auto& slot = current_slot();
    std::lock_guard slot_lock(slot.mutex);
    slot.ctx = ctx;
  }
  auto handle = std::make_shared<LoopHandle>();
  handle->context = ctx;
  ThreadArgs args{options.heartbeat_path, options.tick, options.backoff, options.failures_before_backoff, handle, ctx};
  try {
    std::lock_guard thread_lock(handle->thread_mutex);
    handle->thread = std::thread([args = std::move(args)]() mutable {
      ::pthread_setname_np(::pthread_self(), "superagent-tick");  // 15 bytes at most
      loop_thread(std::move(args));
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("起 superagent 循环线程失败：{}", e.what()));
  }
  reg.loop = handle;
  return handle;
}

void stop_ticket_loop(std::chrono::milliseconds grace) {
  // A start still under way would otherwise begin a loop after this stop.
  ticket_service_start().wait();
  std::shared_ptr<LoopHandle> handle;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    handle = std::move(reg.loop);
  }
  if (!handle) return;
  handle->stop.store(true);
  if (handle->context) handle->context->shutdown.store(true);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!handle->done.load()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log::event(log::Level::Warn, kLog, "工单循环一轮还没跑完（多半在验收），先放手退出；工单下次启动回队",
                 {log::display("grace", fmt::format("{}ms", grace.count()))});
      std::lock_guard thread_lock(handle->thread_mutex);
      if (handle->thread.joinable()) handle->thread.detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::lock_guard thread_lock(handle->thread_mutex);
  if (handle->thread.joinable()) handle->thread.join();
}

}  // namespace ostrel::tickets
