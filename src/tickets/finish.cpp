// Recording how an attempt ended: its run row, the ticket's next state and the events.
#include <fmt/format.h>

#include "core/try.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

namespace {

// Read inside the transaction that later writes. The single time stamp goes into both the run and
// the ticket row, so their times agree exactly.
struct Opening {
  std::string ticket_id;
  std::int64_t attempt = 0;
  std::string now;
  std::string state;
};

// The common opening: the run's ticket and attempt, the time, the ticket's state.
StoreResult<Opening> open_finish(core::SqliteDb& db, std::int64_t run_id) {
  auto st = db.prepare("SELECT ticket_id, attempt FROM ticket_runs WHERE id=?1");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  (void)st->bind_int64(1, run_id);
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  // An unknown run id is a refusal and not a database error, and it comes before any write.
  if (!*row) return std::unexpected(StoreError::refusal(fmt::format("run {} 不存在", run_id)));
  // The columns are copied out before the reset below, which ends the current row. The state stays
  // empty until the second query fills it.
  Opening o{st->column_text(0), st->column_int64(1), now_rfc3339(), {}};
  st->reset();
  OSTREL_TRY(state, ticket_state_of(db, o.ticket_id));
  o.state = std::move(*state);
  return o;
}

// Runs `body` in one IMMEDIATE transaction: the opening reads before anything is written.
template <typename Body>
StoreResult<void> in_transaction(Store& store, std::int64_t run_id, Body body) {
  // Held until the function returns, so the reads, the body's writes and the commit form one unit
  // for other users of this store.
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  OSTREL_TRY(opening, open_finish(db, run_id));
  // A body's error means nothing of it stays; a refusal after writes asks to commit them.
  std::optional<StoreError> after_commit;
  OSTREL_CHECK(body(db, *opening, after_commit));
  // If the commit itself fails, that error is returned and the pending refusal is dropped.
  OSTREL_CHECK(commit_transaction(*tx));
  // The caller sees an error here although the writes are committed, so an error from this
  // function does not prove that nothing changed.
  if (after_commit) return std::unexpected(std::move(*after_commit));
  return {};
}

// A run that ended after its ticket did: the run is closed with why its result is not
// taken, the event carries `detail` with the attempt, run and state, and the caller is
// refused once this is committed.
StoreResult<void> close_after_terminated(core::SqliteDb& db, const Opening& o, std::int64_t run_id, core::Json detail,
                                         std::optional<StoreError>& after) {
  std::string why = fmt::format("工单已终止（{}），本次运行结果不再采用", o.state);
  // Only the run row is closed. The ticket keeps the state, summary and times it ended with.
  OSTREL_CHECK(
      run_bound(db, "UPDATE ticket_runs SET state='done', ended_at=?1, error=?2 WHERE id=?3", {o.now, why, run_id}));
  // These keys are added to what the caller passed: a blocked run ends up with blocked, ok,
  // attempt, run and state in one object.
  detail["attempt"] = o.attempt;
  detail["run"] = run_id;
  detail["state"] = o.state;
  OSTREL_CHECK(append_ticket_event(db, o.ticket_id, "run_finished_after_terminated", "system", detail));
  // Set last, once both writes have succeeded. Returning success lets the transaction commit, and
  // only then does the refusal reach the caller.
  after = terminated_refusal(o.state);
  return {};
}

}  // namespace

// A finished run does not finish its ticket: the ticket goes to 'verifying', and acceptance is
// decided elsewhere.
StoreResult<void> finish_run_done(Store& store, std::int64_t run_id, const std::string& summary) {
  return in_transaction(
      store, run_id, [&](core::SqliteDb& db, const Opening& o, std::optional<StoreError>& after) -> StoreResult<void> {
        // Checked in the same transaction as the updates, so the ticket cannot be terminated
        // between this test and the writes.
        if (is_terminal_state(o.state)) return close_after_terminated(db, o, run_id, {{"ok", true}}, after);
        // The null clears any error text the run row held.
        OSTREL_CHECK(run_bound(db, "UPDATE ticket_runs SET state=?1, ended_at=?2, error=?3 WHERE id=?4",
                               {"done", o.now, nullptr, run_id}));
        // The ticket is still open while it is verified, so its end time is cleared, not set.
        OSTREL_CHECK(
            run_bound(db, "UPDATE tickets SET state='verifying', summary=?1, updated_at=?2, ended_at=NULL WHERE id=?3",
                      {summary, o.now, o.ticket_id}));
        return append_ticket_event(db, o.ticket_id, "done", "system",
                                   core::Json{{"attempt", o.attempt}, {"run", run_id}});
      });
}

// The run and the ticket part ways here: the run is 'done' because the worker stopped, while the
// ticket becomes 'waiting' with no end time. The event's reason "blocked" records why.
StoreResult<void> finish_run_blocked(Store& store, std::int64_t run_id, const std::string& summary) {
  return in_transaction(
      store, run_id, [&](core::SqliteDb& db, const Opening& o, std::optional<StoreError>& after) -> StoreResult<void> {
        if (is_terminal_state(o.state)) {
          return close_after_terminated(db, o, run_id, {{"blocked", true}, {"ok", false}}, after);
        }
        OSTREL_CHECK(run_bound(db, "UPDATE ticket_runs SET state='done', ended_at=?1 WHERE id=?2", {o.now, run_id}));
        OSTREL_CHECK(
            run_bound(db, "UPDATE tickets SET state='waiting', summary=?1, updated_at=?2, ended_at=NULL WHERE id=?3",
                      {summary, o.now, o.ticket_id}));
        return append_ticket_event(db, o.ticket_id, "waiting", "system",
                                   core::Json{{"attempt", o.attempt}, {"reason", "blocked"}, {"run", run_id}});
      });
}

// Fails both the run and the ticket, with one message shared by the run's error, the ticket's last
// error and the event.
StoreResult<void> finish_run_command_denied(Store& store, std::int64_t run_id, const std::string& summary,
                                            const core::Json& detail) {
  return in_transaction(
      store, run_id, [&](core::SqliteDb& db, const Opening& o, std::optional<StoreError>&) -> StoreResult<void> {
        // Returned as the body's own error, so nothing is written, unlike the done and blocked
        // paths, which close the run first.
        if (is_terminal_state(o.state)) return std::unexpected(terminated_refusal(o.state));
        // The default for a command that could not be parsed. It stands unless the detail holds a
        // non-empty string under "command".
        std::string message = "工人想执行的 shell 命令解析不出（fail-closed），被执行前拦截拦下；这张单没做完";
        if (detail.is_object()) {
          auto command = detail.find("command");
          if (command != detail.end() && command->is_string() && !command->get<std::string>().empty()) {
            auto pattern = detail.find("pattern");
            // The pattern is optional: without a string here the message still names the command
            // and leaves the pattern blank.
            std::string p = pattern != detail.end() && pattern->is_string() ? pattern->get<std::string>() : "";
            message =
                fmt::format("工人想递归删根（`{}`，命中 {}），被拦下；这张单没做完", command->get<std::string>(), p);
          }
        }
        OSTREL_CHECK(run_bound(db, "UPDATE ticket_runs SET state='failed', ended_at=?1, error=?2 WHERE id=?3",
                               {o.now, message, run_id}));
        // COALESCE keeps the earlier summary when ?1 is NULL. ?3 is used twice, so the end and
        // update times are identical.
        OSTREL_CHECK(run_bound(db,
                               "UPDATE tickets SET state='failed', summary=COALESCE(?1, summary),\n"
                               "                    last_error=?2, last_error_code='command_denied',\n"
                               "                    ended_at=?3, updated_at=?3 WHERE id=?4",
                               {summary, message, o.now, o.ticket_id}));
        return append_ticket_event(db, o.ticket_id, "failed", "system",
                                   core::Json{{"attempt", o.attempt}, {"code", "command_denied"}, {"error", message}});
      });
}

// Ends the attempt instead of pausing it, since tickets have no way to grant the approval. The
// message tells the reader to find another approach or handle the ticket by hand.
StoreResult<void> finish_run_approval_required(Store& store, std::int64_t run_id, const core::Json& request) {
  return in_transaction(
      store, run_id, [&](core::SqliteDb& db, const Opening& o, std::optional<StoreError>&) -> StoreResult<void> {
        if (is_terminal_state(o.state)) return std::unexpected(terminated_refusal(o.state));
        // A request that is no object, a missing key and a non-string value all give an empty
        // string, so the message can be built from incomplete input.
        auto text_of = [&](const char* key) {
          if (!request.is_object()) return std::string();
          auto it = request.find(key);
          return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        std::string message = fmt::format(
            "工具 {} 需要人工批准（{}）；本版工单不代为批准（D36），也没有在会话 {} 里批准的入口 —— 请换个不需要审批的做法，或人工处理这张单",
            text_of("tool"), text_of("arguments_summary"), text_of("session"));
        OSTREL_CHECK(run_bound(db, "UPDATE ticket_runs SET state='failed', ended_at=?1, error=?2 WHERE id=?3",
                               {o.now, message, run_id}));
        // The summary is left alone here, because this path receives none.
        OSTREL_CHECK(
            run_bound(db,
                      "UPDATE tickets SET state='failed', last_error=?1, last_error_code='approval_required',\n"
                      "                    updated_at=?2, ended_at=?2 WHERE id=?3",
                      {message, o.now, o.ticket_id}));
        core::Json copy = request;
        // The added keys overwrite any of the same name in the request. A request that is not an
        // object is recorded as it came, without them.
        if (copy.is_object()) {
          copy["run"] = run_id;
          copy["attempt"] = o.attempt;
          copy["resolvable"] = false;
        }
        // The request is logged before the failure it causes. Both events share the transaction
        // with the updates, so they are kept or dropped together.
        OSTREL_CHECK(append_ticket_event(db, o.ticket_id, "approval_required", "system", copy));
        return append_ticket_event(
            db, o.ticket_id, "failed", "system",
            core::Json{{"attempt", o.attempt}, {"reason", "approval_required"}, {"run", run_id}});
      });
}

}  // namespace ostrel::tickets
