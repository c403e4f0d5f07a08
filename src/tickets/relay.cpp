// Telling requesters how their tickets ended, and following up the sessions it woke.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::dispatcher";
constexpr std::string_view kDefaultAgent = "ostrel";
constexpr auto kBackoff = std::chrono::seconds(30);
constexpr auto kWakeDelay = std::chrono::seconds(60);

// Appends a relay event; the number of relay_failed events the ticket has, in all windows.
StoreResult<std::int64_t> append_relay_event(Store& store, const std::string& id, std::string_view kind,
                                             const core::Json& detail) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_CHECK(append_ticket_event(db, id, kind, "relay", detail));
  auto st = db.prepare("SELECT COUNT(*) FROM ticket_events WHERE ticket_id=?1 AND kind='relay_failed'");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  (void)st->bind_text(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row ? st->column_int64(0) : 0;
}

StoreResult<void> set_relay_error_if_unset(Store& store, const std::string& id, const std::string& error) {
  auto locked = store.lock();
  auto st = locked.db().prepare(
      "UPDATE tickets SET last_error=?1, last_error_code='relay_failed', updated_at=?2 "
      "WHERE id=?3 AND (last_error_code IS NULL OR last_error_code='')");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  std::string now = now_rfc3339();
  (void)st->bind_text(1, error);
  (void)st->bind_text(2, now);
  (void)st->bind_text(3, id);
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

StoreResult<void> run_update(Store& store, std::string_view sql, std::initializer_list<std::string_view> values) {
  auto locked = store.lock();
  auto st = locked.db().prepare(sql);
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  int i = 1;
  for (auto v : values) (void)st->bind_text(i++, v);
  if (auto r = st->run(); !r) return std::unexpected(StoreError::sqlite(r.error()));
  return {};
}

bool has_kind(const std::vector<TicketEvent>& events, std::string_view kind) {
  return std::any_of(events.begin(), events.end(), [&](const TicketEvent& e) { return e.kind == kind; });
}

// Writes the event only when the ticket has none of that kind yet, in any window.
StoreResult<void> append_once(Store& store, const std::vector<TicketEvent>& events, const std::string& id,
                              std::string_view kind, const core::Json& detail) {
  if (has_kind(events, kind)) return {};
  OSTREL_TRY(r, append_relay_event(store, id, kind, detail));
  return {};
}

// A ticket's result, relayed: true when it counts as relayed in this step.
core::Task<StoreResult<bool>> relay_one(std::shared_ptr<DispatcherContext> ctx, Ticket ticket) {
  Store& store = *ctx->store;
  if (ticket.state != "ready" && ticket.state != "failed" && ticket.state != "waiting") co_return false;
  if (ticket.waived_at) co_return false;
  OSTREL_CO_TRY(events, list_ticket_events(store, ticket.id));
  // The window: what happened since the user last accepted the ticket.
  std::vector<TicketEvent> window;
  for (auto& e : *events) {
    if (e.kind == "accepted")
      window.clear();
    else
      window.push_back(e);
  }
  if (has_kind(window, "relay_giveup") || has_kind(window, "dm_reported") || has_kind(window, "relayed"))
    co_return false;

  auto aliases = ctx->profiles->worker_aliases();
  if (std::find(aliases.begin(), aliases.end(), ticket.requester) == aliases.end()) {
    std::optional<std::string> from;
    {
      auto locked = store.lock();
      auto st = locked.db().prepare("SELECT requester FROM tickets WHERE id=?1");
      if (!st) co_return std::unexpected(StoreError::sqlite(st.error()));
      (void)st->bind_text(1, ticket.id);
      auto row = st->step();
      if (!row) co_return std::unexpected(StoreError::sqlite(row.error()));
      if (*row) from = st->column_text(0);
    }
    if (from) {
      std::string now = now_rfc3339();
      OSTREL_CO_CHECK(run_update(store, "UPDATE tickets SET requester=?1, updated_at=?2 WHERE id=?3",
                                 {kDefaultAgent, now, ticket.id}));
      {
        auto locked = store.lock();
        OSTREL_CO_CHECK(append_ticket_event(locked.db(), ticket.id, "relay_requester_unknown", "relay",
                                            core::Json{{"from", *from}, {"to", kDefaultAgent}}));
      }
      log::event(
          log::Level::Warn, kLog, "requester 不是已配置 agent，已原地回落到默认 agent",
          {log::text("ticket", ticket.id), log::text("from", *from), log::text("to", std::string(kDefaultAgent))});
    }
    auto reloaded = load_ticket(store, ticket.id);
    if (reloaded && *reloaded) ticket = std::move(**reloaded);
  }
  std::int64_t window_failures =
      std::count_if(window.begin(), window.end(), [](const TicketEvent& e) { return e.kind == "relay_failed"; });
  {
    std::lock_guard lock(ctx->relay_state.backoff_mutex);
    auto it = ctx->relay_state.relay_backoff.find(ticket.id);
    if (it != ctx->relay_state.relay_backoff.end() && ctx->now() < it->second) co_return false;
  }
  if (window_failures >= 3) {
    OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "relay_giveup", core::Json{{"failed", window_failures}}));
    OSTREL_CO_CHECK(set_relay_error_if_unset(store, ticket.id, "连续 3 次转达失败"));
    co_return false;
  }

  bool delivered = false;
  auto direct = co_await ctx->relay->relay_direct(ticket);
  if (direct && *direct == DirectDelivery::Sent) {
    {
      std::lock_guard lock(ctx->relay_state.backoff_mutex);
      ctx->relay_state.relay_backoff.erase(ticket.id);
    }
    OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "dm_reported", core::Json::object()));
    delivered = true;
  } else if (direct && *direct == DirectDelivery::Unlinked) {
    OSTREL_CO_CHECK(
        append_once(store, *events, ticket.id, "dm_unlinked",
                    core::Json{{"code", "dm_unlinked"},
                               {"reason", "本机还没有记录主私聊 id（App 启动或下次登录时会补建，之后就能直发）"}}));
    log::event(log::Level::Warn, kLog, "主私聊未建立（从未记录 dm_id），回落到会话转达",
               {log::text("ticket", ticket.id)});
  } else if (direct && *direct == DirectDelivery::Lost) {
    OSTREL_CO_CHECK(
        append_once(store, *events, ticket.id, "dm_failed",
                    core::Json{{"code", "dm_missing"}, {"reason", "主私聊不在了（可能被其他客户端删除）"}}));
    log::event(log::Level::Warn, kLog, "主私聊缺失，回落到会话转达", {log::text("ticket", ticket.id)});
  } else if (!direct) {
    OSTREL_CO_CHECK(append_once(store, *events, ticket.id, "dm_failed",
                                core::Json{{"code", direct.error().code}, {"reason", direct.error().message}}));
    log::event(log::Level::Warn, kLog, "主私聊发送失败，回落到会话转达",
               {log::text("ticket", ticket.id), log::text("code", direct.error().code)});
  }

  if (!delivered) {
    auto session = co_await ctx->relay->relay_to_session(ticket);
    if (!session) {
      const RelayFailure& f = session.error();
      if (f.code == "relay_source_closed" && ticket.source_session) {
        std::string now = now_rfc3339();
        OSTREL_CO_CHECK(
            run_update(store, "UPDATE tickets SET source_session=NULL, updated_at=?1 WHERE id=?2", {now, ticket.id}));
        OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "relay_fallback",
                                           core::Json{{"from", *ticket.source_session}, {"reason", f.message}}));
        log::event(log::Level::Warn, kLog, "来源会话转达失败，回落活跃会话",
                   {log::text("ticket", ticket.id), log::text("from", *ticket.source_session)});
        co_return false;
      }
      if (f.code == "relay_no_session") {
        OSTREL_CO_CHECK(append_once(store, *events, ticket.id, "relay_waiting_session", core::Json::object()));
        co_return false;
      }
      {
        std::lock_guard lock(ctx->relay_state.backoff_mutex);
        ctx->relay_state.relay_backoff[ticket.id] = ctx->now() + kBackoff;
      }
      OSTREL_CO_TRY(total, append_relay_event(store, ticket.id, "relay_failed", core::Json{{"error", f.message}}));
      if (*total >= 3) {
        OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "relay_giveup", core::Json{{"failed", *total}}));
        OSTREL_CO_CHECK(set_relay_error_if_unset(store, ticket.id, f.message));
      }
      co_return false;
    }
  }
  // The user read the outcome in the DM; the requester agent hears it in its session too,
  // or it would go on as if the ticket were still open. The user has the result either way,
  // so a failure here is logged and not retried, and the board does not claim it was heard.
  bool woken = false;
  if (delivered) {
    auto told = co_await ctx->relay->relay_to_session_after_dm(ticket);
    woken = told.has_value();
    if (!told) {
      log::event(log::Level::Warn, kLog, "主私聊已送达，但结果没能转达到 agent 的会话",
                 {log::text("ticket", ticket.id), log::text("code", told.error().code),
                  log::text("error", told.error().message)});
    }
  }
  {
    std::lock_guard lock(ctx->relay_state.backoff_mutex);
    ctx->relay_state.relay_backoff.erase(ticket.id);
  }
  OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "relayed", core::Json::object()));
  if (woken) {
    OSTREL_CO_CHECK(append_relay_event(store, ticket.id, "session_woken", core::Json::object()));
  }
  if ((!delivered || woken) && ctx->probe && ticket.source_session && !core::trim(*ticket.source_session).empty()) {
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    ctx->relay_state.pending_wakes.insert_or_assign(
        *ticket.source_session,
        PendingWake{ticket.id, *ticket.source_session, ticket.requester, ctx->now() + kWakeDelay, std::nullopt, 0});
    log::event(log::Level::Debug, kLog, "转达成功，登记待核对（不阻塞）",
               {log::text("ticket", ticket.id), log::text("session", *ticket.source_session)});
  }
  co_return true;
}

// Counts a failed check after its due time; true when it ended the check.
StoreResult<bool> record_wake_check_failure(DispatcherContext& ctx, const PendingWake& check,
                                            const std::string& error) {
  std::optional<PendingWake> ended;
  {
    std::lock_guard lock(ctx.relay_state.wakes_mutex);
    auto it = ctx.relay_state.pending_wakes.find(check.session_id);
    if (it == ctx.relay_state.pending_wakes.end()) return false;
    if (++it->second.failed_checks <= 2) return false;
    ended = it->second;
    ctx.relay_state.pending_wakes.erase(it);
  }
  log::event(log::Level::Warn, kLog, "核对唤醒连续失败，放弃（不 abort，免得误杀）",
             {log::text("ticket", ended->ticket_id), log::text("session", ended->session_id),
              log::display("checks_failed", std::to_string(ended->failed_checks)), log::display("error", error)});
  auto locked = ctx.store->lock();
  if (auto e = append_ticket_event(
          locked.db(), ended->ticket_id, "wake_check_gaveup", "dispatcher",
          core::Json{{"checks_failed", ended->failed_checks}, {"error", error}, {"session", ended->session_id}});
      !e) {
    return std::unexpected(e.error());
  }
  return true;
}

}  // namespace

core::Task<StoreResult<std::uint64_t>> relay_results(std::shared_ptr<DispatcherContext> ctx) {
  if (!ctx->relay) co_return 0;
  OSTREL_CO_TRY(recent, list_recent_tickets(*ctx->store, 500));
  std::uint64_t relayed = 0;
  for (auto& ticket : *recent) {
    OSTREL_CO_TRY(one, co_await relay_one(ctx, std::move(ticket)));
    relayed += *one ? 1 : 0;
  }
  co_return relayed;
}

core::Task<StoreResult<std::uint64_t>> check_pending_wakes(std::shared_ptr<DispatcherContext> ctx) {
  auto probe = ctx->probe;
  if (!probe) co_return 0;
  Clock::time_point now = ctx->now();
  std::vector<PendingWake> checks;
  {
    std::lock_guard lock(ctx->relay_state.wakes_mutex);
    for (const auto& [session, wake] : ctx->relay_state.pending_wakes) checks.push_back(wake);
  }
  std::uint64_t count = 0;
  for (const PendingWake& c : checks) {
    bool due = now >= c.due;
    if (!due) {
      if (c.last_probe && now - *c.last_probe < std::chrono::seconds(10)) continue;
      std::lock_guard lock(ctx->relay_state.wakes_mutex);
      if (auto it = ctx->relay_state.pending_wakes.find(c.session_id); it != ctx->relay_state.pending_wakes.end()) {
        it->second.last_probe = now;
      }
    }
    auto state = co_await probe->probe_session_state(c.session_id);
    if (!state) {
      if (due) {
        OSTREL_CO_TRY(ended, record_wake_check_failure(*ctx, c, state.error().message));
        count += *ended ? 1 : 0;
      }
      continue;
    }
    // Gone counts as idle: there is no turn left to follow up.
    if (*state != SessionActivity::Running) {
      std::lock_guard lock(ctx->relay_state.wakes_mutex);
      ctx->relay_state.pending_wakes.erase(c.session_id);
      continue;
    }
    if (!due) continue;
    auto running = co_await probe->list_running_sessions();
    if (!running) {
      OSTREL_CO_TRY(ended, record_wake_check_failure(*ctx, c, running.error().message));
      count += *ended ? 1 : 0;
      continue;
    }
    auto listed = running->find(c.session_id);
    bool still_active = listed != running->end() && (!listed->second || *listed->second < 61);
    {
      std::lock_guard lock(ctx->relay_state.wakes_mutex);
      ctx->relay_state.pending_wakes.erase(c.session_id);
    }
    if (still_active) {
      log::event(log::Level::Debug, kLog, "转达后的会话确实还在跑，放行（不 abort）",
                 {log::text("ticket", c.ticket_id), log::text("session", c.session_id)});
      continue;
    }
    auto aborted = co_await probe->abort_zombie_session(c.session_id);
    if (!aborted) {
      log::event(log::Level::Warn, kLog, "打断僵尸会话失败（记录已清，不再每轮重试）",
                 {log::text("ticket", c.ticket_id), log::text("session", c.session_id),
                  log::display("error", aborted.error().message)});
      continue;
    }
    {
      auto locked = ctx->store->lock();
      OSTREL_CO_CHECK(append_ticket_event(locked.db(), c.ticket_id, "wake_aborted", "dispatcher",
                                          core::Json{{"requester", c.requester}, {"session", c.session_id}}));
    }
    ++count;
    if (!ctx->relay) continue;
    OSTREL_CO_TRY(events, list_ticket_events(*ctx->store, c.ticket_id));
    if (has_kind(*events, "wake_resent")) continue;
    OSTREL_CO_TRY(ticket, load_ticket(*ctx->store, c.ticket_id));
    if (!*ticket) continue;
    auto resent = co_await ctx->relay->relay_to_session(**ticket);
    if (!resent) {
      log::event(log::Level::Warn, kLog, "僵尸清理后补发转达失败（不再重试）",
                 {log::text("ticket", c.ticket_id), log::text("session", c.session_id),
                  log::display("error", resent.error().message)});
      continue;
    }
    auto locked = ctx->store->lock();
    OSTREL_CO_CHECK(append_ticket_event(locked.db(), c.ticket_id, "wake_resent", "dispatcher",
                                        core::Json{{"session", c.session_id}}));
  }
  co_return count;
}

}  // namespace ostrel::tickets
