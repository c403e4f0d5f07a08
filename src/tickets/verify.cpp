// The sealed acceptance list and the verification of finished work, once per cycle.
#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "tickets/verify.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::verify";
constexpr std::string_view kTampered = "验收条件在建单后被改过（哈希对不上），本轮不验收";

// The fallback "unknown" is what the ticket_checks row and its event carry when the item is not an
// object or its kind is not text.
std::string kind_text(const core::Json& check) {
  if (check.is_object()) {
    if (auto k = check.find("kind"); k != check.end() && k->is_string()) return k->get<std::string>();
  }
  return "unknown";
}

// The line of a failed result: its hint, else its reason, else (blank or none) its code.
std::string failure_text(const CheckOutcome& outcome) {
  std::optional<std::string> text = core::get_string(outcome.detail, "hint");
  if (!text) text = core::get_string(outcome.detail, "reason");
  // A hint that is present but blank gives the code at once; the reason is only looked at when
  // there is no hint.
  if (!text || core::trim(*text).empty()) return outcome.reason;
  return *text;
}

// The event kind logged for a move into `state`. "verifying" has no kind of its own and is logged
// as "progress".
std::string_view event_kind_for(std::string_view state) {
  if (state == "ready") return "done";
  if (state == "failed") return "failed";
  if (state == "queued") return "queued";
  if (state == "running") return "dispatched";
  if (state == "waiting") return "waiting";
  if (state == "cancelled") return "cancelled";
  return "progress";
}

// The state machine that transition_ticket_state enforces. "ready" and "cancelled" have no way
// out, "failed" leads only back to "queued", and a "verifying" ticket cannot be cancelled by this
// route. Staying in the same state is refused too.
bool legal_move(std::string_view from, std::string_view to) {
  auto any = [&](std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed) {
      if (a == to) return true;
    }
    return false;
  };
  if (from == "queued") return any({"running", "cancelled"});
  if (from == "running") return any({"failed", "queued", "waiting", "verifying", "cancelled"});
  if (from == "verifying") return any({"ready", "failed", "queued", "waiting"});
  if (from == "waiting") return any({"ready", "failed", "running", "cancelled"});
  if (from == "failed") return to == "queued";
  return false;
}

// A whole number that is not negative (JSON text gives these as unsigned).
bool is_unsigned_int(const core::Json& v) {
  // The second test accepts values stored as signed integers, 0 included. A float such as 5.0
  // passes neither test, so normalize_acceptance drops it.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Seconds for one whole verification. Zero or a negative value gives 300, and anything above
// kMaxVerifyBudgetSecs is cut to it.
std::int64_t budget_of(std::int64_t verify_budget_secs) {
  if (verify_budget_secs < 1) return 300;
  return std::min(verify_budget_secs, kMaxVerifyBudgetSecs);
}

// A verifying ticket nobody sealed is treated as every store open treats one.
StoreResult<bool> cancel_unsealed(Store& store, const std::string& id) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  // The state is matched again inside the transaction, so a ticket that left "verifying" after it
  // was listed is not touched and the result is false.
  OSTREL_TRY(changed, cancel_if_unsealed(db, id, "state='verifying'"));
  OSTREL_CHECK(commit_transaction(*tx));
  return *changed;
}

// A snapshot: the lock is released on return, so any of these tickets may change state before its
// turn comes. Later steps therefore check the state again when they write.
StoreResult<std::vector<Ticket>> verifying_tickets(Store& store) {
  auto locked = store.lock();
  return ticket_rows(
      locked.db(),
      fmt::format("SELECT {} FROM tickets WHERE state='verifying' ORDER BY created_at DESC, id DESC", kTicketColumns));
}

// Recognises a refusal by the start of its message. "非法迁移" is the text transition_ticket_state
// builds, so rewording it there without changing it here would turn a harmless skip into an error
// that ends the pass.
bool is_refusal_of_move(const StoreError& e) {
  return e.kind == StoreError::Kind::Refusal &&
         (e.message.starts_with("工单已终止") || e.message.starts_with("非法迁移"));
}

}  // namespace

// Brings items to the one form that is hashed. The two known kinds are rebuilt from their known
// keys, so extra keys do not count; other items are copied unchanged, and a value that is not an
// array becomes []. Example: {"kind":"exit_code","program":"make","timeout_secs":-1,"x":1} becomes
// {"expect":0,"kind":"exit_code","program":"make"}.
core::Json normalize_acceptance(const core::Json& acceptance) {
  core::Json out = core::Json::array();
  if (!acceptance.is_array()) return out;
  for (const auto& item : acceptance) {
    std::string kind = item.is_object() ? core::get_string(item, "kind").value_or("") : "";
    if (kind == "exit_code") {
      core::Json n = core::Json::object();
      if (auto a = item.find("args"); a != item.end()) n["args"] = *a;
      auto e = item.find("expect");
      // Filling in 0 makes an omitted `expect` and an explicit 0 give the same seal.
      n["expect"] = e != item.end() ? *e : core::Json(0);
      n["kind"] = "exit_code";
      n["program"] = core::get_string(item, "program").value_or("");
      if (auto t = item.find("timeout_secs"); t != item.end() && is_unsigned_int(*t)) n["timeout_secs"] = *t;
      out.push_back(std::move(n));
    } else if (kind == "file_exists") {
      core::Json n = core::Json::object();
      // `path` is folded into `arg`, so {"path":"a.txt"} and {"arg":"a.txt"} hash alike. When both
      // are present `arg` wins, even if it holds no text.
      if (item.contains("arg"))
        n["arg"] = core::get_string(item, "arg").value_or("");
      else if (item.contains("path"))
        n["arg"] = core::get_string(item, "path").value_or("");
      else
        n["arg"] = "";
      n["kind"] = "file_exists";
      if (auto m = item.find("min_bytes"); m != item.end() && is_unsigned_int(*m)) n["min_bytes"] = *m;
      out.push_back(std::move(n));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

std::string canonical_acceptance_text(const core::Json& acceptance) {
  // Keys sorted at every depth, no spaces, minimal escapes with lowercase hex, raw UTF-8,
  // whole floats keeping ".0": the compact form of a byte-ordered value.
  return core::to_compact(normalize_acceptance(acceptance));
}

// Verification recomputes this and compares it with the stored hash. Any change to the normal form
// or to the compact text changes the seals of tickets already stored, which would then fail as
// tampered.
std::string acceptance_seal(const core::Json& acceptance) {
  return core::sha256_hex(canonical_acceptance_text(acceptance));
}

// Returns the items as stored, not normalized, and never an empty list: without items the work
// must leave a report.json. The seal of such a ticket still covers [] and not this default.
std::vector<core::Json> acceptance_check_list(const core::Json& acceptance) {
  if (acceptance.is_array() && !acceptance.empty()) return {acceptance.begin(), acceptance.end()};
  return {core::Json{{"arg", "report.json"}, {"kind", "file_exists"}}};
}

// Stops at the first failed check and returns its message; none means nothing failed. Denied,
// pending and aborted checks are passed over here. The budget is shared by all checks and not
// adjusted, so 0 returns none before anything runs.
std::optional<std::string> precheck_acceptance(const std::vector<core::Json>& checks, const fs::path& work_dir,
                                               std::int64_t budget_secs, const std::atomic<bool>& shutdown) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget_secs);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
    if (left.count() <= 0) {
      log::event(log::Level::Warn, kLog, "验收预检预算用尽，后续项交给正式验收",
                 {log::display("idx", std::to_string(i))});
      return std::nullopt;
    }
    CheckOutcome outcome = run_acceptance_check(checks[i], work_dir, left, shutdown);
    if (outcome.kind != CheckOutcome::Kind::Failed) continue;
    const core::Json& c = checks[i];
    std::string kind = core::get_string(c, "kind").value_or("?");
    std::string target = "-";
    // Names the target by `arg`, then `path`, then `program`. If the second of three checks fails
    // on report.json, the message reads "第 2 项（共 3 项，file_exists report.json）".
    if (c.is_object() && c.contains("arg")) {
      target = core::get_string(c, "arg").value_or("-");
    } else if (auto p = core::get_string(c, "path")) {
      target = *p;
    } else if (auto p = core::get_string(c, "program")) {
      target = *p;
    }
    return fmt::format("交单前预检未通过：第 {} 项（共 {} 项，{} {}）—— {}", i + 1, checks.size(), kind, target,
                       failure_text(outcome));
  }
  return std::nullopt;
}

StoreResult<void> transition_ticket_state(Store& store, std::string_view id, std::string_view to) {
  auto locked = store.lock();
  auto& db = locked.db();
  OSTREL_TRY(tx, begin_transaction(db));
  // Read inside the write transaction, so no other process can change the state between this test
  // and the update.
  OSTREL_TRY(from, ticket_state_of(db, id));
  if (!legal_move(*from, to)) return std::unexpected(StoreError::refusal(fmt::format("非法迁移：{} → {}", *from, to)));
  // ended_at is stamped only on entering a terminal state; a move from "failed" back to "queued"
  // keeps the old value.
  OSTREL_CHECK(run_bound(db,
                         "UPDATE tickets SET state=?1, updated_at=?2,\n"
                         "ended_at=CASE WHEN ?1 IN ('ready','failed','cancelled') THEN ?2 ELSE ended_at END\n"
                         "WHERE id=?3",
                         {to, now_rfc3339(), id}));
  // Part of the same transaction, so a state change and its event are stored together or not at
  // all.
  OSTREL_CHECK(append_ticket_event(db, id, event_kind_for(to), "system", core::Json{{"from", *from}}));
  OSTREL_CHECK(commit_transaction(*tx));
  return {};
}

CheckExecutor blocking_pool_executor() {
  // The lambda captures nothing, and `job` is taken by value so that it lives in the coroutine's
  // frame while the pool runs it.
  return [](std::function<CheckOutcome()> job) -> core::Task<CheckOutcome> {
    co_return co_await core::run_blocking(std::move(job));
  };
}

// Takes each verifying ticket through seal, checks and verdict, and returns how many it dealt
// with. A store error ends the pass; check rows already written are reused by the next one.
core::Task<StoreResult<std::size_t>> verify_ticket_acceptance(std::shared_ptr<DispatcherContext> ctx,
                                                              CheckExecutor execute) {
  Store& store = *ctx->store;
  OSTREL_CO_TRY(tickets, verifying_tickets(store));
  std::size_t concluded = 0;
  for (const Ticket& ticket : *tickets) {
    if (!ticket.acceptance_sha256) {
      OSTREL_CO_TRY(c, cancel_unsealed(store, ticket.id));
      if (*c) {
        log::event(log::Level::Warn, kLog, "验收中的工单没有封存，取消", {log::text("ticket", ticket.id)});
        notify_ticket_reload(store, ticket.id);
        ++concluded;
      }
      continue;
    }
    std::string seal = acceptance_seal(ticket.acceptance);
    if (seal != *ticket.acceptance_sha256) {
      {
        // The inner scope releases the store before fail_ticket, which locks the same
        // non-recursive mutex itself.
        auto locked = store.lock();
        OSTREL_CO_CHECK(append_ticket_event(locked.db(), ticket.id, "acceptance_tampered", "verifier",
                                            core::Json{{"new", seal}, {"old", *ticket.acceptance_sha256}}));
      }
      // Unlike a failed check, a broken seal is not followed by retry_or_fail_ticket, so the
      // ticket gets no new attempt here.
      if (auto f = fail_ticket(store, ticket.id, "acceptance_tampered", kTampered); !f) {
        if (!is_refusal_of_move(f.error())) co_return std::unexpected(f.error());
      }
      notify_ticket_reload(store, ticket.id);
      ++concluded;
      continue;
    }
    std::int64_t budget = budget_of(ticket.verify_budget_secs);
    // One deadline for all of the ticket's checks together, not one per check.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(budget);
    auto checks = acceptance_check_list(ticket.acceptance);
    fs::path work_dir = ticket_work_dir(ctx->config_dir, ticket.assignee.value_or(""), ticket.id);
    // Verdicts already stored for this attempt, by check index, so a pass that was cut short
    // resumes where it stopped. Rows of other attempts are ignored: a new attempt is checked from
    // the start.
    std::map<std::int64_t, CheckOutcome> earlier;
    {
      OSTREL_CO_TRY(rows, list_ticket_checks(store, ticket.id));
      for (const auto& row : *rows) {  // ordered by id within (attempt, idx): the last wins
        if (row.attempt != ticket.attempt) continue;
        CheckOutcome o;
        // A denied check was also stored without a verdict and comes back as pending; both make
        // the ticket wait, so the outcome is the same.
        if (!row.ok)
          o = {CheckOutcome::Kind::Pending, "待人工", core::Json::object()};
        else if (*row.ok)
          o = {CheckOutcome::Kind::Passed, "", core::Json{{"reused", true}}};
        else
          o = {CheckOutcome::Kind::Failed, "verify_failed", core::Json{{"reused", true}}};
        earlier[row.idx] = std::move(o);
      }
    }
    // The path checks only look at the work folder, and an unsafe assignee or id would
    // move it; such a ticket's checks all fail without running anything.
    bool safe_dir = is_safe_path_component(ticket.id) && (!ticket.assignee || is_safe_path_component(*ticket.assignee));
    std::vector<CheckOutcome> results;
    bool aborted = false;
    for (std::size_t i = 0; i < checks.size(); ++i) {
      std::string kind = kind_text(checks[i]);
      // Reused results are not inserted again, which avoids duplicate rows and events.
      if (auto it = earlier.find(static_cast<std::int64_t>(i)); it != earlier.end()) {
        results.push_back(it->second);
        continue;
      }
      std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
      CheckOutcome outcome;
      if (!safe_dir) {
        outcome = {CheckOutcome::Kind::Failed, "verify_failed",
                   core::Json{{"reason", fmt::format("工单 id 或执行人不能用作目录名：{}", ticket.id)}}};
      } else if (left.count() <= 0) {
        outcome = {CheckOutcome::Kind::Failed, "check_timeout",
                   core::Json{{"reason", fmt::format("整体 {} 秒预算用尽", budget)}}};
      } else {
        core::Json check = checks[i];
        // The job may run on another thread, so it owns copies of its inputs, and this pointer
        // keeps the context with its shutdown flag alive.
        auto shared = ctx;
        // Named before the await: g++ 12 destroys a temporary argument of a co_await twice.
        std::function<CheckOutcome()> job = [check, work_dir, left, shared] {
          return run_acceptance_check(check, work_dir, left, shared->shutdown);
        };
        outcome = co_await execute(std::move(job));
      }
      // An aborted check is not recorded and the ticket stays "verifying". If the third of four
      // checks is aborted, the next pass reuses indexes 0 and 1 and runs from index 2.
      if (outcome.kind == CheckOutcome::Kind::Aborted) {
        aborted = true;
        break;
      }
      core::Json detail;
      // Stays empty for denied and pending checks and is then stored as NULL.
      std::optional<bool> ok;
      std::string_view event = "check";
      switch (outcome.kind) {
        case CheckOutcome::Kind::Passed:
          ok = true;
          detail = outcome.detail;
          break;
        case CheckOutcome::Kind::Failed:
          ok = false;
          // Copied, not moved: failure_text still reads the outcome's own detail when the failure
          // message is built.
          detail = outcome.detail;
          if (detail.is_object()) detail["code"] = outcome.reason;
          break;
        case CheckOutcome::Kind::Denied:
          detail = core::Json{{"reason", outcome.reason}};
          event = "check_denied";
          break;
        default:
          detail = core::Json{{"reason", outcome.reason}};
          event = "check_pending";
          break;
      }
      {
        // Locked only after the await has finished, so the mutex is never held across a
        // suspension, where the coroutine could resume on another thread.
        auto locked = store.lock();
        auto& db = locked.db();
        auto st = db.prepare(
            "INSERT INTO ticket_checks (ticket_id, attempt, idx, kind, ok, detail, checked_at)\n"
            "VALUES (?1,?2,?3,?4,?5,?6,?7)");
        if (!st) co_return std::unexpected(StoreError::sqlite(st.error()));
        (void)st->bind_text(1, ticket.id);
        (void)st->bind_int64(2, ticket.attempt);
        (void)st->bind_int64(3, static_cast<std::int64_t>(i));
        (void)st->bind_text(4, kind);
        if (ok)
          (void)st->bind_int64(5, *ok ? 1 : 0);
        else
          (void)st->bind_null(5);
        (void)st->bind_text(6, core::to_compact(detail));
        (void)st->bind_text(7, now_rfc3339());
        if (auto r = st->run(); !r) co_return std::unexpected(StoreError::sqlite(r.error()));
        OSTREL_CO_CHECK(append_ticket_event(db, ticket.id, event, "verifier",
                                            core::Json{{"detail", detail}, {"idx", i}, {"kind", kind}}));
      }
      results.push_back(std::move(outcome));
    }
    if (aborted) co_return concluded;

    // Waiting is tested before failure: passed, denied and failed together give "waiting", while
    // passed and failed give a failed attempt.
    bool waits = false, all_passed = true;
    for (const auto& r : results) {
      if (r.kind == CheckOutcome::Kind::Denied || r.kind == CheckOutcome::Kind::Pending) waits = true;
      if (r.kind != CheckOutcome::Kind::Passed) all_passed = false;
    }
    // A user who moved the ticket meanwhile decided it; the pass goes on with the next.
    auto settle = [&](StoreResult<void> r) -> std::optional<StoreError> {
      if (r) return std::nullopt;
      if (is_refusal_of_move(r.error())) {
        log::event(log::Level::Info, kLog, "验收期间工单被人动过，跳过",
                   {log::text("ticket", ticket.id), log::display("error", r.error().text())});
        return std::nullopt;
      }
      return r.error();
    };
    if (waits) {
      if (auto e = settle(transition_ticket_state(store, ticket.id, "waiting"))) co_return std::unexpected(*e);
      notify_ticket_reload(store, ticket.id);
    } else if (all_passed) {
      auto moved = transition_ticket_state(store, ticket.id, "ready");
      // Noted before settle, which hides a refusal; the "verified" event must be written only if
      // this pass made the move.
      bool did_move = bool(moved);
      if (auto e = settle(std::move(moved))) co_return std::unexpected(*e);
      notify_ticket_reload(store, ticket.id);
      if (did_move) {
        auto locked = store.lock();
        OSTREL_CO_CHECK(
            append_ticket_event(locked.db(), ticket.id, "verified", "verifier", core::Json{{"checks", checks.size()}}));
      }
    } else {
      std::string lines;
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].kind != CheckOutcome::Kind::Failed) continue;
        if (!lines.empty()) lines += "；";
        lines += fmt::format("第 {} 项——{}", i + 1, failure_text(results[i]));
      }
      std::string message = fmt::format("验收未通过（共 {} 项）：{}", checks.size(), lines);
      // Failing comes first, then retry_or_fail_ticket may put the ticket back in the queue. It is
      // skipped when the failure was refused, so a ticket someone else moved is not requeued.
      auto f = fail_ticket(store, ticket.id, "verify_failed", message);
      bool did_fail = bool(f);
      if (auto e = settle(std::move(f))) co_return std::unexpected(*e);
      if (did_fail) {
        OSTREL_CO_CHECK(retry_or_fail_ticket(store, ticket.id));
      }
      // Announced after the retry decision, so the page is told the state the ticket ended up in
      // and not the passing "failed".
      notify_ticket_reload(store, ticket.id);
    }
    // Tickets whose move was refused are counted as well.
    ++concluded;
  }
  co_return concluded;
}

}  // namespace ostrel::tickets
