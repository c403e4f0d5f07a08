// One dispatcher cycle, and the end of runs that took too long.
#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/try.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

namespace asio = core::asio;

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::dispatcher";
constexpr auto kFlagPoll = std::chrono::milliseconds(20);

void give_back(DispatcherContext& ctx, const std::string& worker) {
  std::lock_guard lock(ctx.ledger_mutex);
  release_worker_slot(ctx.ledger, worker);
}

// Tickets the database shows running for longer than the window, without a run here.
StoreResult<std::uint64_t> fail_stale_running_tickets(DispatcherContext& ctx) {
  std::int64_t minutes = std::max<std::int64_t>(1, ctx.config.run_timeout.count() / 60);
  std::string cutoff = core::format_utc_rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
  std::vector<std::string> stale;
  {
    auto locked = ctx.store->lock();
    auto rows = ticket_rows(locked.db(),
                            fmt::format("SELECT {} FROM tickets WHERE state = 'running' AND started_at IS NOT NULL "
                                        "AND started_at < ?1 ORDER BY started_at ASC",
                                        kTicketColumns),
                            {cutoff});
    if (!rows) return std::unexpected(rows.error());
    for (const auto& t : *rows) stale.push_back(t.id);
  }
  std::uint64_t expired = 0;
  for (const auto& id : stale) {
    {
      std::lock_guard lock(ctx.running_mutex);
      if (ctx.running.contains(id)) continue;
    }
    if (auto f = fail_ticket(*ctx.store, id, "timeout", fmt::format("running 超过 {} 分钟，按超时失败并重试", minutes));
        !f) {
      return std::unexpected(f.error());
    }
    if (auto r = retry_or_fail_ticket(*ctx.store, id); !r) return std::unexpected(r.error());
    notify_ticket_reload(*ctx.store, id);
    ++expired;
  }
  return expired;
}

}  // namespace

core::Task<StoreResult<std::uint64_t>> reap_timed_out_runs(std::shared_ptr<DispatcherContext> ctx) {
  auto executor = co_await asio::this_coro::executor;
  Clock::time_point now = ctx->now();
  std::vector<std::string> overdue;
  {
    std::lock_guard lock(ctx->running_mutex);
    for (const auto& [id, entry] : ctx->running) {
      if (now - entry.started >= ctx->config.run_timeout) overdue.push_back(id);
    }
  }
  std::uint64_t expired = 0;
  for (const auto& id : overdue) {
    std::optional<RunEntry> entry;
    {
      std::lock_guard lock(ctx->running_mutex);
      auto it = ctx->running.find(id);
      if (it == ctx->running.end()) continue;
      entry = std::move(it->second);
      ctx->running.erase(it);
    }
    if (entry->stop) entry->stop->fire();
    // The old run gets its grace to stop; the runtime must keep turning meanwhile, so
    // its task can notice the signal.
    const auto grace = ctx->reap_grace;
    const auto grace_secs = std::chrono::duration_cast<std::chrono::seconds>(grace).count();
    auto deadline = Clock::now() + grace;
    bool released_here = false;
    {
      // Woken by whoever sets the flag (the run task leaving, a cancel), else at the deadline.
      auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
      bool waiting =
          entry->flag->wake_on_set([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
      if (waiting) {
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    while (true) {
      if (entry->flag->is_set()) {
        log::event(log::Level::Debug, kLog, "旧会话已退出，再还名额", {log::text("ticket", id)});
        break;
      }
      if (Clock::now() >= deadline) {
        // The grace is over: the reap takes the flag, and with it the slot, unless the
        // run task got there in the same moment.
        released_here = entry->flag->claim();
        std::optional<StoreError> append_error;
        {
          auto locked = ctx->store->lock();
          auto appended = append_ticket_event(locked.db(), id, "reap_grace_expired", "dispatcher",
                                              core::Json{{"grace_secs", grace_secs}, {"worker", entry->worker}});
          if (!appended) append_error = appended.error();
        }
        if (append_error) {
          if (released_here) give_back(*ctx, entry->worker);
          co_return std::unexpected(std::move(*append_error));
        }
        log::event(log::Level::Warn, kLog, fmt::format("超时后等不到旧会话退出，已按 {} 秒放手", grace_secs),
                   {log::text("ticket", id), log::text("worker", entry->worker)});
        break;
      }
      asio::steady_timer pause(executor, kFlagPoll);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    std::string message = fmt::format("超过 {} 秒没有返回，按超时失败并重试", ctx->config.run_timeout.count());
    if (auto f = fail_ticket(*ctx->store, id, "timeout", message); !f) {
      log::event(log::Level::Warn, kLog, "超时收口写库失败（仍还名额）",
                 {log::text("ticket", id), log::display("error", f.error().text())});
    }
    if (auto r = retry_or_fail_ticket(*ctx->store, id); !r) {
      log::event(log::Level::Warn, kLog, "超时回队失败（仍还名额）",
                 {log::text("ticket", id), log::display("error", r.error().text())});
    }
    // The page learns the new state here too, as for a stale ticket.
    notify_ticket_reload(*ctx->store, id);
    if (released_here) give_back(*ctx, entry->worker);
    ++expired;
  }
  OSTREL_CO_TRY(stale, fail_stale_running_tickets(*ctx));
  co_return expired + *stale;
}

core::Task<StoreResult<TickSummary>> dispatcher_tick(std::shared_ptr<DispatcherContext> ctx) {
  TickSummary summary;
  // Wakes sent by run tasks since the last cycle change nothing: the cycle runs anyway.
  ctx->wakes.store(0);
  OSTREL_CO_TRY(expired, co_await reap_timed_out_runs(ctx));
  summary.expired_runs = *expired;
  OSTREL_CO_TRY(dispatched, co_await dispatch_queued_tickets(ctx));
  summary.dispatched_runs = *dispatched;
  if (ctx->verify) {
    OSTREL_CO_CHECK(co_await ctx->verify());
  }
  OSTREL_CO_CHECK(co_await relay_results(ctx));
  if (ctx->probe) {
    OSTREL_CO_CHECK(co_await check_pending_wakes(ctx));
  }
  if (ctx->dm) {
    log_distill_outcome(co_await check_distill_reminder(ctx));
  }
  OSTREL_CO_TRY(queued, count_recent_queued(*ctx->store, 1000));
  summary.queued_tickets = *queued;
  summary.backlog = summary.queued_tickets > ctx->config.backlog_threshold;
  co_return summary;
}

}  // namespace ostrel::tickets
