// The store part of the page's two ways to stop a ticket.
#include "tickets/cancel.h"

#include <fmt/format.h>

#include "core/try.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

namespace {

// Has to run before mark_cancelled, which sets ended_at on these very rows and would leave the
// query empty. The lock ends with the function, so both callers can take it again.
StoreResult<std::vector<std::string>> open_run_sessions(Store& store, const std::string& id) {
  auto locked = store.lock();
  return text_rows(locked.db(),
                   "SELECT session_id FROM ticket_runs\n"
                   "WHERE ticket_id=?1 AND ended_at IS NULL ORDER BY id",
                   {id});
}

// Both callers run this between begin and commit, so the ticket, its open runs and the event
// change together. The first failing step returns its error and the commit is not reached.
StoreResult<void> mark_cancelled(core::SqliteDb& db, const std::string& id, std::string_view error,
                                 const core::Json& detail) {
  // One timestamp serves both updates, so the ticket and its runs end at the same moment.
  std::string now = now_rfc3339();
  OSTREL_CHECK(
      run_bound(db, "UPDATE tickets SET state='cancelled', ended_at=?1, updated_at=?1 WHERE id=?2", {now, id}));
  // Runs that had already ended keep their own state, end time and error.
  OSTREL_CHECK(run_bound(db,
                         "UPDATE ticket_runs SET state='cancelled', ended_at=?1, error=?2\n"
                         "    WHERE ticket_id=?3 AND ended_at IS NULL",
                         {now, error, id}));
  return append_ticket_event(db, id, "cancelled", "user", detail);
}

}  // namespace

// Having no turn to interrupt counts as success too. With another outcome the cancel commands
// assume the worker may still be running.
bool interrupted(const std::string& outcome) { return outcome == "aborted" || outcome == "no_active_response"; }

std::expected<std::vector<std::string>, std::string> cancel_waiting(const std::string& id) {
  OSTREL_TRY(store, open_ticket_store_at_home());
  auto sessions = open_run_sessions(*store, id);
  if (!sessions) return std::unexpected(sessions.error().text());
  std::string state;
  {
    // The block releases the lock before it is taken again for the transaction.
    auto locked = store->lock();
    auto s = ticket_state_of(locked.db(), id);
    if (!s) return std::unexpected(s.error().text());
    state = *s;
  }
  if (is_terminal_state(state)) return std::unexpected(terminated_refusal(state).text());
  // Running and verifying tickets are turned away here; cancel_forced takes them.
  if (state != "queued" && state != "waiting") {
    return std::unexpected(fmt::format("只有排队中/等待核验的工单能取消（现在是 {}）；运行中的不做强制终止", state));
  }
  auto locked = store->lock();
  auto& db = locked.db();
  auto tx = begin_transaction(db);
  if (!tx) return std::unexpected(tx.error().text());
  // The first answer may be stale by now. Reading again inside the transaction keeps a ticket that
  // ended in between from being overwritten.
  auto again = ticket_state_of(db, id);
  if (!again) return std::unexpected(again.error().text());
  if (is_terminal_state(*again)) return std::unexpected(terminated_refusal(*again).text());
  if (auto m = mark_cancelled(db, id, "人工取消", core::Json{{"reason", "人工取消"}}); !m)
    return std::unexpected(m.error().text());
  if (auto c = commit_transaction(*tx); !c) return std::unexpected(c.error().text());
  return std::move(*sessions);
}

std::expected<ForceCancelled, std::string> cancel_forced(const std::string& id) {
  OSTREL_TRY(store, open_ticket_store_at_home());
  auto sessions = open_run_sessions(*store, id);
  if (!sessions) return std::unexpected(sessions.error().text());
  auto locked = store->lock();
  auto& db = locked.db();
  auto tx = begin_transaction(db);
  if (!tx) return std::unexpected(tx.error().text());
  auto st = db.prepare("SELECT state, last_error_code FROM tickets WHERE id=?1");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()).text());
  (void)st->bind_text(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()).text());
  if (!*row) return std::unexpected(fmt::format("工单 {} 不存在", id));
  std::string state = st->column_text(0);
  std::optional<std::string> code;
  if (!st->column_is_null(1)) code = st->column_text(1);
  // Ends the read before the same connection writes and commits.
  st->reset();
  // A failure by a denied command is the one ended state that may still be cancelled: failed with
  // command_denied goes on, failed with manual_reject is refused.
  bool denied_failure = state == "failed" && code == "command_denied";
  if (state == "ready" || state == "cancelled" || (state == "failed" && !denied_failure)) {
    return std::unexpected(fmt::format("工单已终止（{}），不能再中止", state));
  }
  if (auto m = mark_cancelled(db, id, "用户强制中止",
                              core::Json{{"force", true}, {"from", state}, {"reason", "用户强制中止"}});
      !m) {
    return std::unexpected(m.error().text());
  }
  if (auto c = commit_transaction(*tx); !c) return std::unexpected(c.error().text());
  return ForceCancelled{state, std::move(*sessions)};
}

// Runs after the cancel has been committed, so it opens the store anew. No value means that the
// event was written.
std::optional<std::string> record_abort_failures(const std::string& id, const std::vector<std::string>& failures) {
  auto store = open_ticket_store_at_home();
  if (!store) return store.error();
  auto locked = store->lock();
  auto r = append_ticket_event(locked.db(), id, "cancel_abort_failed", "user",
                               core::Json{{"failures", failures}, {"force", true}});
  return r ? std::nullopt : std::optional<std::string>(r.error().text());
}

}  // namespace ostrel::tickets
