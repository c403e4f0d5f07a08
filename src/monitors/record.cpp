#include <fmt/format.h>

#include <ctime>

#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::superagent::monitor";
constexpr std::int64_t kHistory = 500;
constexpr const char* kNoTarget = "没有可用的私聊目标（notify.dm_id 与 monitor-config.json 的 default_dm_id 都为空）";

std::optional<int> parse_hm(std::string_view text) {
  text = core::trim(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() - colon - 1 != 2) return std::nullopt;
  int h = 0, m = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    h = h * 10 + (c - '0');
  }
  for (char c : text.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    m = m * 10 + (c - '0');
  }
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

std::string_view label(MonitorState s) {
  switch (s) {
    case MonitorState::Ok: return "正常";
    case MonitorState::Warn: return "注意";
    case MonitorState::Bad: return "异常";
    default: return "未知";
  }
}

bool should_notify(const Monitor& m2, core::SystemTime now) {
  auto s = m2.state;
  if (m2.last_notified_state && *m2.last_notified_state == s) return false;
  switch (s) {
    case MonitorState::Ok:
    case MonitorState::Warn: return m2.last_notified_state.has_value() && !quiet_now(m2.notify, now);
    case MonitorState::Bad: return m2.consecutive_bad >= std::max<std::int64_t>(1, m2.rule.consecutive_bad);
    default: return true;
  }
}

std::string db_text(const core::SqliteError& e) { return e.text(); }

}  // namespace

bool quiet_now(const Notify& notify, core::SystemTime now) {
  if (notify.muted_until && epoch_seconds(now) < *notify.muted_until) return true;
  if (!notify.quiet) return false;
  auto dash = notify.quiet->find('-');
  if (dash == std::string::npos) return false;
  auto start = parse_hm(std::string_view(*notify.quiet).substr(0, dash));
  auto end = parse_hm(std::string_view(*notify.quiet).substr(dash + 1));
  if (!start || !end) return false;
  auto tm = core::local_tm(now);
  int t = tm.tm_hour * 60 + tm.tm_min;
  if (*end < *start) return t >= *start || t < *end;
  return *start <= t && t < *end;
}

std::expected<void, std::string> set_last_notify_error(MonitorDb& db, const std::string& id,
                                                       const std::optional<std::string>& text) {
  std::lock_guard lock(db.mutex);
  auto st = db.conn.prepare("UPDATE monitors SET last_notify_error=?2 WHERE id=?1");
  if (!st) return std::unexpected(fmt::format("记发送失败原因失败：{}", db_text(st.error())));
  (void)st->bind_text(1, id);
  if (text)
    (void)st->bind_text(2, *text);
  else
    (void)st->bind_null(2);
  if (auto r = st->run(); !r) return std::unexpected(fmt::format("记发送失败原因失败：{}", db_text(r.error())));
  return {};
}

namespace {

// Steps 4 to 11: the record, the state move, the trim and the read-back as one unit.
// Nothing when the row changed no state (paused or deleted meanwhile).
std::expected<std::optional<Monitor>, std::string> record(MonitorDb& db, const Monitor& m, const CheckResult& r,
                                                          const std::string& now) {
  std::int64_t bad = r.state == MonitorState::Bad ? m.consecutive_bad + 1 : 0;
  std::string since = r.state == m.state ? m.state_since : now;
  std::string metrics = core::to_compact(r.metrics.is_object() ? r.metrics : Json::object());
  std::lock_guard lock(db.mutex);
  auto tx = core::SqliteTransaction::begin(db.conn);
  if (!tx) return std::unexpected(db_text(tx.error()));
  {
    auto st = db.conn.prepare(
        "INSERT INTO checks (monitor_id, ts, state, summary, metrics, evidence, duration_ms)\n"
        "  VALUES (?1,?2,?3,?4,?5,?6,?7)");
    if (!st) return std::unexpected(fmt::format("写检查失败：{}", db_text(st.error())));
    (void)st->bind_text(1, m.id);
    (void)st->bind_text(2, now);
    (void)st->bind_text(3, state_text(r.state));
    (void)st->bind_text(4, r.summary);
    (void)st->bind_text(5, metrics);
    if (r.evidence)
      (void)st->bind_text(6, *r.evidence);
    else
      (void)st->bind_null(6);
    (void)st->bind_int64(7, static_cast<std::int64_t>(r.duration_ms));
    if (auto run = st->run(); !run) return std::unexpected(fmt::format("写检查失败：{}", db_text(run.error())));
  }
  {
    // A pause or delete made while the check ran is never overwritten.
    auto st = db.conn.prepare(
        "UPDATE monitors SET state=?2, state_since=?3, consecutive_bad=?4, last_check_at=?5,\n"
        "  next_run_at=?6, updated_at=?5 WHERE id=?1 AND deleted_at IS NULL AND state <> 'paused'");
    if (!st) return std::unexpected(fmt::format("更新监控失败：{}", db_text(st.error())));
    (void)st->bind_text(1, m.id);
    (void)st->bind_text(2, state_text(r.state));
    (void)st->bind_text(3, since);
    (void)st->bind_int64(4, bad);
    (void)st->bind_text(5, now);
    (void)st->bind_int64(6, m.next_run_at);
    if (auto run = st->run(); !run) return std::unexpected(fmt::format("更新监控失败：{}", db_text(run.error())));
    if (db.conn.changes() == 0) return std::optional<Monitor>{};  // the guard rolls back
  }
  {
    // Per monitor: the 500 newest rows stay however many other monitors run.
    auto st = db.conn.prepare(
        "DELETE FROM checks WHERE monitor_id=?1 AND id < (\n"
        "  SELECT id FROM checks WHERE monitor_id=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2\n"
        ")");
    if (!st) return std::unexpected(fmt::format("裁剪历史失败：{}", db_text(st.error())));
    (void)st->bind_text(1, m.id);
    (void)st->bind_int64(2, kHistory - 1);
    if (auto run = st->run(); !run) return std::unexpected(fmt::format("裁剪历史失败：{}", db_text(run.error())));
  }
  Monitor m2;
  {
    auto st = db.conn.prepare("SELECT * FROM monitors WHERE id=?1");
    if (!st) return std::unexpected(db_text(st.error()));
    (void)st->bind_text(1, m.id);
    auto row = st->step();
    if (!row) return std::unexpected(db_text(row.error()));
    if (!*row) return std::unexpected("Query returned no rows");
    OSTREL_TRY(mapped, map_monitor_row(*st));
    m2 = std::move(*mapped);
  }
  if (auto c = tx->commit(); !c) return std::unexpected(fmt::format("提交失败：{}", db_text(c.error())));
  return std::optional<Monitor>(std::move(m2));
}

}  // namespace

std::expected<Monitor, std::string> run_monitor_check(const Monitor& m, const CheckEnv& env) {
  CheckResult r = execute_check(m, env.cancel);
  // A result cut short by the exit is not a finding.
  if (env.cancel && env.cancel->stop.load()) return std::unexpected(std::string("调度停止，本次结果不记"));
  if (r.state == MonitorState::Bad && m.state != MonitorState::Bad) {
    if (auto sentence = env.explainer->explain(m, r)) r.summary = *sentence;
  }
  auto& db = *env.db;
  auto recorded = record(db, m, r, rfc3339_seconds(env.clock()));
  if (!recorded) {
    log::event(log::Level::Warn, kTarget, "监控检查失败（库层）",
               {log::text("monitor", m.id), log::text("error", recorded.error())});
    return std::unexpected(recorded.error());
  }
  if (!*recorded) {
    log::event(log::Level::Info, kTarget, "监控在检查期间被暂停或删除，本次结果不记", {log::text("monitor", m.id)});
    return std::unexpected(std::string("监控在检查期间被暂停或删除"));
  }
  Monitor m2 = std::move(**recorded);
  auto mode = m2.notify.mode.value_or(NotifyMode::Ui);
  if (mode == NotifyMode::Ui && m2.last_notify_error) (void)set_last_notify_error(db, m2.id, std::nullopt);
  if (!should_notify(m2, env.clock())) return m2;

  std::string text = fmt::format("【监控·{}】{}\n目标：{}\n结论：{}", label(r.state), m2.name,
                                 m2.goal.empty() ? std::string(kind_text(m2.kind)) : m2.goal, r.summary);
  if (r.state == MonitorState::Bad && m2.consecutive_bad >= 2)
    text += fmt::format("（连续 {} 次）", m2.consecutive_bad);
  text += fmt::format("\n时间：{}", core::local_strftime(env.clock(), "%m-%d %H:%M"));

  std::optional<std::string> send_error;
  if (mode == NotifyMode::Dm || mode == NotifyMode::Both) {
    std::optional<std::string> target = trimmed_nonblank(m2.notify.dm_id);
    if (!target) target = env.notifier->default_dm_id();
    if (!target) {
      (void)set_last_notify_error(db, m2.id, std::string(kNoTarget));
      send_error = kNoTarget;
    } else {
      auto outcome = env.notifier->send_dm(*target, text);
      switch (outcome.kind) {
        case NotifyOutcome::Kind::Sent:
          log::event(log::Level::Info, kTarget, "监控通知已通过系统服务号发出",
                     {log::display("event", "monitor_notify_sent"), log::text("monitor", m2.id),
                      log::text("dm", *target), log::text("message_id", outcome.message_id.value_or("")),
                      log::text("sender_name", outcome.sender_name.value_or(""))});
          (void)set_last_notify_error(db, m2.id, std::nullopt);
          break;
        case NotifyOutcome::Kind::Failed:
        case NotifyOutcome::Kind::Missing: {
          const bool failed = outcome.kind == NotifyOutcome::Kind::Failed;
          log::event(log::Level::Warn, kTarget,
                     failed ? "监控通知发送失败（会写进 notifications 显形）" : "监控通知发不出去（配置不全）",
                     {log::display("event", failed ? "monitor_notify_failed" : "monitor_notify_missing"),
                      log::text("monitor", m2.id), log::text("error", outcome.message)});
          (void)set_last_notify_error(db, m2.id, outcome.message);
          send_error = outcome.message;
          break;
        }
      }
    }
  }
  if (!(mode == NotifyMode::Dm && !send_error)) {
    std::lock_guard lock(db.mutex);
    auto st = db.conn.prepare(
        "INSERT INTO notifications (monitor_id, monitor_name, state, summary, created_at, read_at, send_error)\n"
        "  VALUES (?1,?2,?3,?4,?5,NULL,?6)");
    std::optional<std::string> failure;
    if (!st) {
      failure = fmt::format("写通知失败：{}", db_text(st.error()));
    } else {
      (void)st->bind_text(1, m2.id);
      (void)st->bind_text(2, m2.name);
      (void)st->bind_text(3, state_text(m2.state));
      (void)st->bind_text(4, text);
      (void)st->bind_text(5, rfc3339_seconds(env.clock()));
      if (send_error)
        (void)st->bind_text(6, *send_error);
      else
        (void)st->bind_null(6);
      if (auto run = st->run(); !run) failure = fmt::format("写通知失败：{}", db_text(run.error()));
    }
    if (failure)
      log::event(log::Level::Warn, kTarget, "写站内通知失败",
                 {log::text("monitor", m2.id), log::text("error", *failure)});
  }
  {
    std::lock_guard lock(db.mutex);
    if (auto st = db.conn.prepare("UPDATE monitors SET last_notified_state=?2 WHERE id=?1")) {
      (void)st->bind_text(1, m2.id);
      (void)st->bind_text(2, state_text(m2.state));
      (void)st->run();
    }
  }
  auto reloaded = load_live_monitor(db, m2.id);
  if (reloaded && *reloaded) return std::move(**reloaded);
  return m2;
}

}  // namespace ostrel::monitor
