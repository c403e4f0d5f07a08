// Moving tickets between states with a trace of why, the change hook that tells the
// page, and the settings kept in superagent_meta.
#include <fmt/format.h>

#include <memory>

#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "events/events.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

namespace {

// Moves a ticket to failed or back to queued, tells an installed hook about the new state, and
// reads a numeric setting. Each of the two state changes holds the store lock and uses one
// transaction for the ticket row and its event, so the two are committed together. A timed-out
// ticket goes through fail_ticket, then retry_or_fail_ticket, which may put it back in the queue,
// then notify_ticket_reload, which loads the row again and hands its state to the hook.
constexpr std::string_view kLog = "ostrelai_lib::superagent::store";

constexpr std::string_view kRetrySuppressed =
    "验收条件建单后不可改，重试会在同一个条件上再失败一次（白烧一轮并覆盖现场）";

app::HookSlot<TicketChangedHook>& hook_slot() {
  static app::HookSlot<TicketChangedHook> slot;
  return slot;
}

}  // namespace

StoreResult<void> fail_ticket(Store& store, std::string_view id, std::string_view code, std::string_view error) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  OSTREL_TRY(state, ticket_state_of(db, id));
  // The state is read in the same transaction that changes it, so a ticket already in a terminal
  // state keeps the error and end time it has.
  if (is_terminal_state(*state)) return std::unexpected(terminated_refusal(*state));
  std::string now = now_rfc3339();
  OSTREL_CHECK(run_bound(db,
                         "UPDATE tickets SET state='failed', last_error=?1, last_error_code=?2,\n"
                         "ended_at=?3, updated_at=?3 WHERE id=?4",
                         {error, code, now, id}));
  // Closes only the run still open. Runs of earlier attempts have an ended_at and keep their own
  // error.
  OSTREL_CHECK(run_bound(db,
                         "UPDATE ticket_runs SET state='failed', ended_at=?1, error=?2\n"
                         "WHERE ticket_id=?3 AND ended_at IS NULL",
                         {now, error, id}));
  if (auto e = append_ticket_event(db, id, "failed", "system", core::Json{{"code", code}, {"error", error}}); !e) {
    return std::unexpected(e.error());
  }
  OSTREL_CHECK(commit_transaction(*tx));
  return {};
}

StoreResult<bool> retry_or_fail_ticket(Store& store, std::string_view id) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  std::string state;
  std::int64_t attempt = 0, max_attempts = 0;
  std::optional<std::string> code;
  {
    auto st = db.prepare("SELECT state, attempt, max_attempts, last_error_code FROM tickets WHERE id=?1");
    if (!st) return std::unexpected(StoreError::sqlite(st.error()));
    (void)st->bind_text(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return std::unexpected(StoreError::refusal(fmt::format("工单 {} 不存在", id)));
    state = st->column_text(0);
    attempt = st->column_int64(1);
    max_attempts = st->column_int64(2);
    if (!st->column_is_null(3)) code = st->column_text(3);
  }
  // 'failed' is let through on purpose: callers run fail_ticket first, so that is the state a
  // ticket normally arrives in.
  if (state == "ready" || state == "cancelled") {
    return std::unexpected(StoreError::refusal(fmt::format("{} 是终态，不能重试", state)));
  }
  std::string now = now_rfc3339();
  bool requeued = false;
  // A ticket without an error code holds an empty optional, which never equals the literal, so it
  // goes on to the attempt count.
  if (code == "verify_failed") {
    OSTREL_CHECK(
        run_bound(db, "UPDATE tickets SET state='failed', ended_at=COALESCE(ended_at, ?1), updated_at=?1 WHERE id=?2",
                  {now, id}));
    core::Json detail{{"attempt", attempt}, {"code", "verify_failed"}, {"reason", kRetrySuppressed}};
    OSTREL_CHECK(append_ticket_event(db, id, "retry_suppressed", "dispatcher", detail));
  } else if (attempt < max_attempts) {
    // The attempt is compared but not raised here. With max_attempts 2, attempt 1 is queued again
    // (1 < 2) and attempt 2 takes the last branch. last_error and its code stay on the requeued
    // row.
    OSTREL_CHECK(run_bound(
        db, "UPDATE tickets SET state='queued', started_at=NULL, ended_at=NULL, updated_at=?1 WHERE id=?2", {now, id}));
    if (auto e = append_ticket_event(db, id, "queued", "dispatcher", core::Json{{"retry", true}}); !e) {
      return std::unexpected(e.error());
    }
    requeued = true;
  } else {
    // COALESCE keeps the end time fail_ticket already wrote; the current time is used only if
    // there is none.
    OSTREL_CHECK(
        run_bound(db, "UPDATE tickets SET state='failed', ended_at=COALESCE(ended_at, ?1), updated_at=?1 WHERE id=?2",
                  {now, id}));
    if (auto e =
            append_ticket_event(db, id, "failed", "dispatcher", core::Json{{"attempt", attempt}, {"retry", false}});
        !e) {
      return std::unexpected(e.error());
    }
  }
  OSTREL_CHECK(commit_transaction(*tx));
  return requeued;
}

void notify_ticket_reload(Store& store, std::string_view id) {
  auto ticket = load_ticket(store, id);
  // A failed load or a missing ticket just means no notice; the state change itself is already
  // committed.
  if (!ticket || !*ticket) return;
  emit_ticket_changed((*ticket)->id, (*ticket)->state);
}

void install_ticket_hook(TicketChangedHook hook) { hook_slot().install(std::move(hook)); }

void emit_ticket_changed(const std::string& id, const std::string& state) {
  // Outside the lock: a hook that changes tickets itself cannot deadlock with the slot.
  auto hook = hook_slot().get();
  if (hook && *hook) (*hook)(id, state);
}

std::int64_t read_distill_every_n(Store& store) {
  auto value = meta_get(store, "distill_every_n");
  if (!value) {
    log::warn(kLog, "读 distill_every_n 失败，按默认 {} 处理", kDistillDefault);
    return kDistillDefault;
  }
  // An absent key is the normal unset case, so it gets the default without a warning.
  if (!*value) return kDistillDefault;
  auto n = core::parse_i64(core::trim(**value));
  // Both bounds are allowed values. A number outside them gives the default, not the nearest
  // bound.
  if (!n || *n < kDistillMin || *n > kDistillMax) {
    log::warn(kLog, "distill_every_n 不是合法整数或越界，按默认 {} 处理", kDistillDefault);
    return kDistillDefault;
  }
  return *n;
}

}  // namespace ostrel::tickets
