// Dispatch of queued tickets to workers, and the run task of each attempt.
#include "tickets/dispatcher.h"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/try.h"

namespace ostrel::tickets {

namespace asio = core::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::dispatcher";

// Wall-clock seconds, because `not_before` is stored as Unix time. Cool-downs and run ages use the
// steady `Clock` instead, so the two kinds of time must not be compared with each other.
std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The eligibility test of a queued ticket, on the table alias `t`; ?3 (or the given
// parameter) is the current Unix time.
std::string eligible(std::string_view alias, std::string_view now_param) {
  // `{0}` is the table alias and `{1}` the SQL parameter that holds the time. A ticket with
  // max_attempts 3 still passes at attempt 2 and is out at attempt 3. A dependency holds a ticket
  // back only while its row exists in a state other than ready, failed or cancelled, so a
  // dependency whose row is gone does not block.
  return fmt::format(
      "{0}.attempt < {0}.max_attempts AND {0}.state = 'queued' AND {0}.not_before <= {1} AND "
      "({0}.depends_on IS NULL OR NOT EXISTS (SELECT 1 FROM tickets d WHERE d.id = {0}.depends_on "
      "AND d.state NOT IN ('ready','failed','cancelled')))",
      alias, now_param);
}

// Shared by the look at the queue's head and by the claim, so both rank tickets alike. The rowid
// settles ties between tickets created at the same time and keeps the order deterministic.
constexpr std::string_view kOrder = "ORDER BY priority DESC, created_at ASC, rowid ASC";

// A lower rank is chosen first. An empty or unknown level lands between "full" and "readonly".
int level_rank(const std::string& level) {
  if (level == "full") return 0;
  if (level == "readonly") return 2;
  return 1;
}

// Takes the ledger's mutex itself, so it must not be called with that mutex held. Once an attempt
// has a cancel flag, the run task and the canceller call this only after winning `claim()`, which
// keeps one run from freeing two slots.
void give_back(DispatcherContext& ctx, const std::string& worker) {
  std::lock_guard lock(ctx.ledger_mutex);
  release_worker_slot(ctx.ledger, worker);
}

// Binds by position starting at 1, so the order of the list must match ?1, ?2 and so on. The text
// values are views, and their strings have to outlive the call. Stops at the first failed bind.
StoreResult<void> bind_all(core::SqliteStatement& st,
                           std::initializer_list<std::variant<std::string_view, std::int64_t>> values) {
  int i = 1;
  for (const auto& v : values) {
    auto b = std::holds_alternative<std::int64_t>(v) ? st.bind_int64(i, std::get<std::int64_t>(v))
                                                     : st.bind_text(i, std::get<std::string_view>(v));
    if (!b) return std::unexpected(StoreError::sqlite(b.error()));
    ++i;
  }
  return {};
}

struct Claimed {
  Ticket ticket;
};

// The claim: one conditional UPDATE in a BEGIN IMMEDIATE transaction, with its run row
// and events. None when no ticket was eligible for the worker any more.
StoreResult<std::optional<Ticket>> claim_for(Store& store, const std::string& worker) {
  auto locked = store.lock();
  auto& db = locked.db();
  // The ticket update, its run row and its events all belong to this transaction. The error
  // returns below leave before the commit, so a claim is never committed without its run row.
  OSTREL_TRY(tx, begin_transaction(db));
  std::string now = now_rfc3339();
  std::int64_t unix_now = unix_seconds();
  // The subquery picks the best ticket this worker may take, and the outer WHERE tests that same
  // row again before changing it. `attempt+1` reads the old value while RETURNING yields the new
  // one: a ticket at attempt 0 comes back as attempt 1, the number used for the run row and the
  // session name.
  std::string sql = fmt::format(
      "UPDATE tickets SET state='running', assignee=?2, attempt=attempt+1, started_at=?1, updated_at=?1 "
      "WHERE {} AND (tickets.pinned_assignee IS NULL OR tickets.pinned_assignee = ?2) AND id = (SELECT t.id FROM tickets t "
      "WHERE {} AND (t.pinned_assignee IS NULL OR t.pinned_assignee = ?2) {} LIMIT 1) RETURNING {}",
      eligible("tickets", "?3"), eligible("t", "?3"), kOrder, kTicketColumns);
  std::optional<Ticket> claimed;
  {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    OSTREL_CHECK(bind_all(*st, {now, worker, unix_now}));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (*row) {
      OSTREL_TRY(t, map_ticket_row(*st));
      claimed = std::move(*t);
      // RETURNING rows are final only once the statement has run to its end.
      while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(StoreError::sqlite(more.error()));
        if (!*more) break;
      }
    }
  }
  // An empty result is a normal answer and not an error. The transaction is still committed to end
  // it, and the caller gives back the slot it reserved.
  if (!claimed) {
    OSTREL_CHECK(commit_transaction(*tx));
    return std::optional<Ticket>{};
  }
  const Ticket& t = *claimed;
  // Eligibility also lets a ticket through when its dependency failed, was cancelled or no longer
  // exists. The dep_widened event records that the ticket started without a ready dependency: a
  // cancelled one gives dep_state "cancelled", a missing row gives null, and "ready" writes no
  // event.
  if (t.depends_on) {
    auto st = db.prepare("SELECT state FROM tickets WHERE id=?1");
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    (void)st->bind_text(1, *t.depends_on);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    core::Json dep_state = *row ? core::Json(st->column_text(0)) : core::Json(nullptr);
    // The state has already been copied into `dep_state`, which matters because SQLite column text
    // does not survive a reset.
    st->reset();
    if (dep_state != "ready") {
      if (auto e = append_ticket_event(db, t.id, "dep_widened", "dispatcher",
                                       core::Json{{"dep_state", dep_state}, {"depends_on", *t.depends_on}});
          !e) {
        return std::unexpected(e.error());
      }
    }
  }
  {
    auto st = db.prepare(
        "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at) VALUES (?1, ?2, ?3, ?4, 'running', ?5)");
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    // Ticket 7 on its second attempt gets the session "ticket_7_a2", so each attempt has its own
    // name. Dispatch recognises sessions of tickets by this "ticket_" prefix, so the two must
    // change together.
    std::string session = fmt::format("ticket_{}_a{}", t.id, t.attempt);
    OSTREL_CHECK(bind_all(*st, {t.id, t.attempt, worker, session, now}));
    if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  }
  if (auto e = append_ticket_event(db, t.id, "dispatched", fmt::format("worker:{}", worker),
                                   core::Json{{"assignee", worker}, {"attempt", t.attempt}});
      !e) {
    return std::unexpected(e.error());
  }
  OSTREL_CHECK(commit_transaction(*tx));
  return claimed;
}

StoreResult<void> stamp_source_session(Store& store, const std::string& id, const std::string& session) {
  auto locked = store.lock();
  auto& db = locked.db();
  // Only a missing or blank source session is filled in. A value that is already there wins, and a
  // second call with the same arguments changes nothing.
  auto st = db.prepare(
      "UPDATE tickets SET source_session=?1, updated_at=?2 WHERE id=?3 AND (source_session IS NULL OR trim(source_session)='')");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  std::string now = now_rfc3339();
  OSTREL_CHECK(bind_all(*st, {session, now, id}));
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  // The change count refers to the UPDATE just run, so it has to be read before another statement
  // writes. Without a changed row there is no event.
  if (db.changes() > 0)
    return append_ticket_event(db, id, "source_session_stamped", "dispatcher", core::Json{{"session", session}});
  return {};
}

// Both sides are trimmed before comparing. A blank name is never a supervisor, even if the list
// holds a blank entry.
bool is_supervisor(const WorkerProfileSnapshot& snap, const std::string& name) {
  std::string_view trimmed = core::trim(name);
  if (trimmed.empty()) return false;
  return std::any_of(snap.supervisors.begin(), snap.supervisors.end(),
                     [&](const std::string& s) { return core::trim(s) == trimmed; });
}

// Keeps the snapshot's order, which later decides between workers of equal level, and leaves the
// names untrimmed.
std::vector<std::string> admitted_workers(const WorkerProfileSnapshot& snap) {
  std::vector<std::string> out;
  for (const auto& w : snap.workers) {
    // A name that cannot be one folder of a path is no worker: its work folder would lie elsewhere.
    if (is_dispatchable_worker(snap, w) && is_safe_path_component(w)) out.push_back(w);
  }
  return out;
}

}  // namespace

// the ledger

bool worker_available(const WorkerLedger& ledger, std::uint32_t per_worker, Clock::time_point now,
                      const std::string& worker) {
  // A worker without an entry has nothing in flight and no cool-down. With per_worker 1, a single
  // run makes the worker unavailable. A cool-down ends exactly at its time point, and an expired
  // entry may stay in the map because only the comparison counts.
  auto it = ledger.in_flight.find(worker);
  std::uint64_t count = it == ledger.in_flight.end() ? 0 : it->second;
  if (count >= per_worker) return false;
  auto cool = ledger.cooldown_until.find(worker);
  return cool == ledger.cooldown_until.end() || now >= cool->second;
}

void record_worker_failure(WorkerLedger& ledger, const std::string& worker, Clock::duration cooldown,
                           Clock::time_point now) {
  // The first failure inserts a streak of 1 and returns, the second makes it 2, and the third
  // starts the cool-down. The streak is not reset by the cool-down, so a fourth failure after it
  // has passed starts a new one at once; only `clear_worker_failures` begins the count again.
  auto [it, inserted] = ledger.failure_streak.try_emplace(worker, 1);
  if (inserted) return;
  ++it->second;
  if (it->second >= 3) ledger.cooldown_until[worker] = now + cooldown;
}

// Forgets the streak only. A cool-down already set runs to its end.
void clear_worker_failures(WorkerLedger& ledger, const std::string& worker) { ledger.failure_streak.erase(worker); }

void release_worker_slot(WorkerLedger& ledger, const std::string& worker) {
  // The count is unsigned, so the check against zero keeps an extra release from wrapping it to a
  // huge number that would block the worker.
  auto it = ledger.in_flight.find(worker);
  if (it != ledger.in_flight.end() && it->second > 0) --it->second;
}

// the stop signal

StopSignal::StopSignal(asio::any_io_executor executor, std::shared_ptr<void> keep_alive)
    : keep_alive_(std::move(keep_alive)), timer_(executor, Clock::time_point::max()) {}

core::Task<void> StopSignal::wait() {
  // A signal that fired before the wait began has no waiter to cancel, so the flag is checked
  // first. If it fires after this check, the cancel is posted to the loop's single thread and runs
  // only once this coroutine has suspended on the timer. The timer never expires by itself.
  // Redirecting the error makes the cancelled wait end normally; an exception would not count as a
  // success in the race with the run.
  if (fired_.load()) co_return;
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void StopSignal::Sender::fire() {
  // The exchange lets only the first call through, so the destructor's `fire()` does nothing after
  // an explicit one.
  if (!signal_ || signal_->fired_.exchange(true)) return;
  // The timer belongs to the ticket loop's thread; the sender may fire from another one.
  // Weak: a handler left in a runtime that is no longer run must not keep the signal
  // (and with it that runtime) alive.
  std::weak_ptr<StopSignal> weak = signal_;
  asio::post(signal_->timer_.get_executor(), [weak] {
    if (auto signal = weak.lock()) signal->timer_.cancel();
  });
}

// pinned tickets

StoreResult<std::size_t> fail_pinned_tickets(DispatcherContext& ctx, const std::string& pinned) {
  // The snapshot and the worker list serve only to word the reason; the tickets are failed
  // whatever they say.
  auto snap = ctx.profiles->snapshot();
  auto workers = admitted_workers(snap);
  std::string trimmed(core::trim(pinned));
  std::string reason;
  if (trimmed.empty()) {
    reason = fmt::format("指定的工人「{}」当前不可派，这张单等不到人来领", pinned);
  } else {
    std::string line;
    for (const auto& w : workers) line += (line.empty() ? "" : "、") + w;
    if (line.empty()) line = "（当前没有可派的工人）";
    if (is_supervisor(snap, trimmed)) {
      reason =
          fmt::format("assignee「{}」是总管：总管只派单、不接活，不能作为 assignee。当前可派工人：{}", trimmed, line);
    } else if (std::find(workers.begin(), workers.end(), trimmed) == workers.end()) {
      reason = fmt::format(
          "assignee「{}」不在可派工人名单里（名字写错 / 机器人被删 / 不是 full 档），这张单等不到人来领。当前可派工人：{}",
          trimmed, line);
    } else {
      // Reached when the trimmed name is an admitted worker. Dispatch compares the pin untrimmed,
      // so a pin of "bob " with a trailing space does not match the worker "bob" and ends here.
      reason = fmt::format("指定的工人「{}」当前不可派，这张单等不到人来领", pinned);
    }
  }
  // Every queued ticket with that pin, however old: a pinned head older than the newest
  // thousand would otherwise stay at the head and stall dispatch for good.
  std::vector<std::string> ids;
  {
    // The ids are collected first and the lock ends with this scope, because the loop below passes
    // the store itself to `fail_ticket`. The query matches the pin exactly as stored, not its
    // trimmed form.
    auto locked = ctx.store->lock();
    OSTREL_TRY(queued, text_rows(locked.db(),
                                 "SELECT id FROM tickets WHERE state='queued' AND pinned_assignee=?1 ORDER BY "
                                 "created_at DESC, id DESC",
                                 {pinned}));
    ids = std::move(*queued);
  }
  std::size_t failed = 0;
  for (const auto& id : ids) {
    // The first store error ends the loop. Tickets handled before it stay failed, and the caller
    // gets the error instead of a count.
    OSTREL_CHECK(fail_ticket(*ctx.store, id, "assignee_unavailable", reason));
    notify_ticket_reload(*ctx.store, id);
    log::event(log::Level::Warn, kLog, "指定的工人不可派，已判失败",
               {log::text("ticket", id), log::text("pinned", pinned)});
    ++failed;
  }
  return failed;
}

// dispatch

core::Task<StoreResult<std::size_t>> dispatch_queued_tickets(std::shared_ptr<DispatcherContext> ctx) {
  auto executor = co_await asio::this_coro::executor;
  // One snapshot serves the whole pass, so a change of profiles takes effect with the next pass.
  auto snap = ctx->profiles->snapshot();
  std::vector<std::string> admitted = admitted_workers(snap);
  std::size_t started = 0;
  while (true) {
    {
      std::lock_guard lock(ctx->running_mutex);
      // Checked again in each round, since every started run adds an entry. With max_inflight 2
      // and one run active, a pass can start one more.
      if (ctx->running.size() >= ctx->config.max_inflight) co_return started;
    }
    // Until the daemon's endpoint is known (at start, or while it restarts) the queue
    // waits as it is: no claim, no attempt spent, no event.
    if (ctx->gateway_known && !ctx->gateway_known()) co_return started;
    Clock::time_point cycle_start = Clock::now();
    std::int64_t unix_now = unix_seconds();
    std::optional<std::string> pin;
    bool has_head = false;
    {
      // Looks at the best eligible ticket without regard to who could take it. Its pin only steers
      // the choice of worker; the claim then selects the ticket anew for that worker. On an empty
      // queue no pin is set, a free worker is still reserved, and the claim finds nothing and the
      // slot goes back.
      auto locked = ctx->store->lock();
      auto st = locked.db().prepare(
          fmt::format("SELECT t.pinned_assignee FROM tickets t WHERE {} {} LIMIT 1", eligible("t", "?1"), kOrder));
      if (!st) co_return std::unexpected(StoreError::sqlite(st.error()));
      (void)st->bind_int64(1, unix_now);
      auto row = st->step();
      if (!row) co_return std::unexpected(StoreError::sqlite(row.error()));
      has_head = *row;
      if (*row && !st->column_is_null(0)) pin = st->column_text(0);
    }
    std::optional<std::string> worker;
    {
      std::lock_guard lock(ctx->ledger_mutex);
      if (!pin) {
        auto ranked = admitted;
        // The stable sort keeps the snapshot's order within a level. The first free worker is
        // taken, so a "full" worker is filled up to per_worker before one of a lower level gets
        // anything.
        std::stable_sort(ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
          return level_rank(snap.levels[a]) < level_rank(snap.levels[b]);
        });
        for (const auto& w : ranked) {
          if (worker_available(ctx->ledger, ctx->config.per_worker, cycle_start, w)) {
            worker = w;
            break;
          }
        }
      } else if (std::find(admitted.begin(), admitted.end(), *pin) != admitted.end() &&
                 worker_available(ctx->ledger, ctx->config.per_worker, cycle_start, *pin)) {
        worker = *pin;
      }
      // Reserved before the claim, so the count covers the run from its choice on.
      if (worker) ++ctx->ledger.in_flight[*worker];
    }
    // With no pin, everyone is busy or cooling down and the queue waits. With a pin to an admitted
    // worker, the pass also ends, so a head waiting for its worker holds back the tickets behind
    // it for this pass. Only a pin that names no admitted worker fails its tickets, and the queue
    // behind them is looked at in the next pass.
    if (!worker) {
      if (!pin || !has_head) co_return started;
      if (std::find(admitted.begin(), admitted.end(), *pin) != admitted.end()) co_return started;
      OSTREL_CO_CHECK(fail_pinned_tickets(*ctx, *pin));
      co_return started;
    }
    auto claimed = claim_for(*ctx->store, *worker);
    if (!claimed || !*claimed) {
      give_back(*ctx, *worker);
      if (!claimed) co_return std::unexpected(claimed.error());
      co_return started;
    }
    Ticket ticket = std::move(**claimed);
    notify_ticket_reload(*ctx->store, ticket.id);

    // The wait for the lookup runs with no mutex held. A session of a ticket is not stamped as a
    // source: "gw_gw_ticket_7_a2" is stripped to "ticket_7_a2" and skipped. The stripped form
    // serves only this test; what gets stored is the session as it was returned.
    if (!ticket.source_session && ctx->session_lookup) {
      auto session = co_await ctx->session_lookup(ticket.requester);
      if (session) {
        std::string_view rest = *session;
        while (rest.starts_with("gw_")) rest.remove_prefix(3);
        if (!rest.starts_with("ticket_")) {
          if (auto s = stamp_source_session(*ctx->store, ticket.id, *session); !s) {
            give_back(*ctx, *worker);
            co_return std::unexpected(s.error());
          }
        }
      }
    }
    auto runs = list_ticket_runs(*ctx->store, ticket.id);
    if (!runs) {
      give_back(*ctx, *worker);
      co_return std::unexpected(runs.error());
    }
    std::int64_t run_id = 0;
    // `claim_for` inserted this row with the same attempt number, which tells it apart from the
    // runs of earlier attempts. The outcome is later recorded under this id.
    for (const auto& r : *runs) {
      if (r.attempt == ticket.attempt) run_id = r.id;
    }
    // The task waits on the signal while the table entry owns its sender, so removing the entry
    // stops the run. The flag is shared by both and decides who returns the slot.
    auto stop = std::make_shared<StopSignal>(executor, ctx->run_runtime);
    auto flag = std::make_shared<CancelFlag>();
    {
      std::lock_guard lock(ctx->running_mutex);
      // Entered before the task is spawned, so `cancel_inflight_run` can find the attempt from its
      // start. Assigning over an older entry of the same ticket drops that entry's sender and
      // thereby stops its run.
      RunEntry entry{*worker, run_id, ctx->now(), std::make_unique<StopSignal::Sender>(stop), false, flag};
      ctx->running.insert_or_assign(ticket.id, std::move(entry));
    }
    std::expected<std::vector<StagedFile>, std::string> staged;
    // The id becomes a folder name, so it is checked before any path is built from it.
    if (!is_safe_path_component(ticket.id)) {
      staged = std::unexpected(fmt::format("工单 id 不能用作目录名：{}", ticket.id));
    } else {
      staged = stage_inbox_files(ctx->config_dir, ticket.id, *worker);
    }
    if (!staged) {
      (void)fail_ticket(*ctx->store, ticket.id, "attach_failed", staged.error());
      notify_ticket_reload(*ctx->store, ticket.id);
      // Declared outside the lock's scope, so the entry and its stop sender are destroyed after
      // the mutex is released.
      std::optional<RunEntry> taken;
      {
        std::lock_guard lock(ctx->running_mutex);
        if (auto it = ctx->running.find(ticket.id); it != ctx->running.end()) {
          taken = std::move(it->second);
          ctx->running.erase(it);
        }
      }
      (void)flag->claim();
      give_back(*ctx, *worker);
      log::event(log::Level::Warn, kLog, "素材搬运失败",
                 {log::text("ticket", ticket.id), log::display("error", staged.error())});
      // Nothing was started, so the count stays as it is. The ticket is no longer queued, and the
      // loop goes on with the next one.
      continue;
    }
    for (const auto& file : *staged) {
      auto locked = ctx->store->lock();
      (void)append_ticket_event(locked.db(), ticket.id, "attached", "system",
                                core::Json{{"bytes", file.bytes}, {"name", file.name}, {"sha256", file.sha256}});
    }
    // The task outlives this pass, so its coroutine takes everything by value or shared pointer.
    // The ticket is moved and must not be used after this.
    asio::co_spawn(executor, ticket_run_task(ctx, std::move(ticket), *worker, stop, flag), asio::detached);
    ++started;
  }
}

// the run task

namespace {

// The run, with an escaped exception turned into a failed run: the race with the stop
// signal waits for one side to succeed.
core::Task<RunOutcome> guarded_run(std::shared_ptr<DispatcherContext> ctx, Ticket ticket, std::string worker) {
  std::optional<std::string> escaped;
  try {
    co_return co_await ctx->run_port(std::move(ticket), std::move(worker));
  } catch (const std::exception& e) {
    // The text is copied because the exception object ends with its handler. The code
    // "worker_error" used below counts towards the worker's failure streak but does not put the
    // ticket back in the queue.
    escaped = e.what();
  }
  co_return RunOutcome(RunFailed{*escaped, "worker_error"});
}

}  // namespace

bool cancel_inflight_run(DispatcherContext& ctx, const std::string& ticket_id) {
  // Taking the entry out under the lock settles who handles the attempt: a run task that finishes
  // afterwards finds no entry and records nothing. The variable lives until the function returns,
  // so the sender fires after the mutex is released and after the slot was given back.
  std::optional<RunEntry> taken;
  {
    std::lock_guard lock(ctx.running_mutex);
    auto it = ctx.running.find(ticket_id);
    if (it == ctx.running.end()) return false;
    taken = std::move(it->second);
    ctx.running.erase(it);
  }
  taken->cancelled = true;
  if (taken->flag && taken->flag->claim()) give_back(ctx, taken->worker);
  // Dropping the entry drops its stop sender, which stops the run task.
  return true;
}

core::Task<void> ticket_run_task(std::shared_ptr<DispatcherContext> ctx, Ticket ticket, std::string worker,
                                 std::shared_ptr<StopSignal> stop, std::shared_ptr<CancelFlag> flag) {
  // The race flattens to RunDone, RunFailed or (stopped) monostate.
  auto first = co_await (guarded_run(ctx, ticket, worker) || stop->wait());
  // monostate is the result of the stop wait, so this branch means the signal won over the run.
  if (std::holds_alternative<std::monostate>(first)) {
    // Stopped: the canceller (or the time-out) records the ticket; the slot goes back
    // once, from whoever sets the flag first.
    {
      std::lock_guard lock(ctx->running_mutex);
      ctx->running.erase(ticket.id);
    }
    if (flag->claim()) give_back(*ctx, worker);
    ctx->wakes.fetch_add(1);
    co_return;
  }
  // Whoever removes the entry owns the ending of the attempt. From here on a cancel finds nothing
  // and returns false, so it cannot record a second ending beside this one.
  std::optional<RunEntry> entry;
  {
    std::lock_guard lock(ctx->running_mutex);
    if (auto it = ctx->running.find(ticket.id); it != ctx->running.end()) {
      entry = std::move(it->second);
      ctx->running.erase(it);
    }
  }
  if (!entry) {
    // A time-out or a cancel took the entry meanwhile: nothing is recorded here, and the
    // slot goes back only if that one has not set the flag yet.
    if (flag->claim()) give_back(*ctx, worker);
    co_return;
  }
  RunOutcome outcome = std::holds_alternative<RunDone>(first) ? RunOutcome(std::get<RunDone>(std::move(first)))
                                                              : RunOutcome(std::get<RunFailed>(std::move(first)));
  Store& store = *ctx->store;
  if (auto* failed = std::get_if<RunFailed>(&outcome)) {
    if (failed->code == "approval_required") {
      core::Json request = lenient_json(failed->message);
      // The lenient result is kept only if the message also parses strictly. A plain text such as
      // "please confirm" is stored as {"raw": "please confirm"}, so no text is lost.
      if (!core::parse_json(failed->message)) request = core::Json{{"raw", failed->message}};
      if (auto r = finish_run_approval_required(store, entry->run_id, request); !r) {
        log::event(log::Level::Warn, kLog, "审批收口写库失败",
                   {log::text("ticket", ticket.id), log::display("error", r.error().text())});
      }
      notify_ticket_reload(store, ticket.id);
    } else {
      // Read before `fail_ticket`, which may itself make the ticket terminal. If the ticket had
      // already ended, failed writes are expected and not logged, and the worker's streak is left
      // alone. A failed load counts as not ended.
      auto before = load_ticket(store, ticket.id);
      bool finished = before && *before && is_terminal_state((*before)->state);
      if (auto f = fail_ticket(store, ticket.id, failed->code, failed->message); !f && !finished) {
        log::event(log::Level::Warn, kLog, "失败收口写库失败",
                   {log::text("ticket", ticket.id), log::display("error", f.error().text())});
      }
      // Only these two codes go on to `retry_or_fail_ticket`, after the failure has been recorded.
      // Together with the streak below, "timeout" and "disconnected" do both, "worker_error" only
      // adds to the streak, and other codes do neither.
      if (failed->code == "disconnected" || failed->code == "timeout") {
        if (auto r = retry_or_fail_ticket(store, ticket.id); !r && !finished) {
          log::event(log::Level::Warn, kLog, "回队写库失败",
                     {log::text("ticket", ticket.id), log::display("error", r.error().text())});
        }
      }
      notify_ticket_reload(store, ticket.id);
      if (!finished &&
          (failed->code == "timeout" || failed->code == "disconnected" || failed->code == "worker_error")) {
        std::lock_guard lock(ctx->ledger_mutex);
        record_worker_failure(ctx->ledger, worker, ctx->config.worker_cooldown, Clock::now());
      }
    }
  } else {
    auto& done = std::get<RunDone>(outcome);
    log::event(log::Level::Debug, kLog, "run 完成",
               {log::text("ticket", ticket.id), log::display("artifacts", done.artifacts.dump())});
    // A refusal "工单已终止" is a normal result; anything else is logged.
    auto warn_unless_terminated = [&](const StoreResult<void>& r, std::string_view what) {
      // The refusal is recognised by the start of its message, so rewording it where it is
      // produced would turn normal endings into warnings.
      if (!r && !r.error().message.starts_with("工单已终止")) {
        log::event(log::Level::Warn, kLog, std::string(what),
                   {log::text("ticket", ticket.id), log::display("error", r.error().text())});
      }
    };
    // A run that reported no status is finished like a ready one. The streak is cleared even if
    // the write failed, since it measures the worker and not the store. Blocked runs neither clear
    // nor extend it.
    if (done.status != RunDone::Status::Blocked) {
      warn_unless_terminated(finish_run_done(store, entry->run_id, done.summary), "完成收口写库失败");
      std::lock_guard lock(ctx->ledger_mutex);
      clear_worker_failures(ctx->ledger, worker);
    } else if (!done.detail) {
      warn_unless_terminated(finish_run_blocked(store, entry->run_id, done.summary), "阻塞收口写库失败");
    } else {
      auto r = finish_run_command_denied(store, entry->run_id, done.summary, *done.detail);
      if (!r && !r.error().message.starts_with("工单已终止")) {
        log::event(log::Level::Warn, kLog, "执行前拦截收口写库失败",
                   {log::text("ticket", ticket.id), log::display("error", r.error().text())});
      }
    }
    notify_ticket_reload(store, ticket.id);
  }
  // The slot is returned after the outcome is recorded, unless a canceller already claimed the
  // flag. The wake count is raised last, so a cycle that reacts to it finds the slot free.
  if (flag->claim()) give_back(*ctx, worker);
  ctx->wakes.fetch_add(1);
}

}  // namespace ostrel::tickets
