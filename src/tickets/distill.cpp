// The reminder to the supervisor persona that a distillation is due.
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "tickets/dispatcher.h"

namespace ostrel::tickets {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::distill";
// The outcome is the dispatcher cycle's line.
constexpr std::string_view kCycleLog = "ostrelai_lib::superagent::dispatcher";
// Twenty minutes in seconds, used when the stored setting is absent, unreadable or out of range.
constexpr std::int64_t kDefaultInterval = 1200;
// Seven days in seconds (7 × 86400). The reminder text names the same seven days, so change the
// two together.
constexpr std::int64_t kCurateAfter = 604800;

// A failed read, a missing key, unparsable text and a negative number all come back as 0, so
// callers can't tell them apart. Used as a bound, 0 makes every ticket with a positive number
// count as new.
std::int64_t read_meta_count(Store& store, std::string_view key) {
  auto value = meta_get(store, key);
  if (!value) {
    log::event(log::Level::Warn, kLog, "读 meta 失败，按 0 处理",
               {log::text("key", std::string(key)), log::display("error", value.error().text())});
    return 0;
  }
  if (!*value) return 0;
  auto n = core::parse_i64(core::trim(**value));
  return n && *n > 0 ? *n : 0;
}

// Counts rows instead of subtracting numbers, so gaps don't inflate the result. With bound 10 and
// short numbers 9, 10, 12, 15 and NULL the answer is 2.
StoreResult<std::int64_t> count_tickets_above(Store& store, std::int64_t bound) {
  auto locked = store.lock();
  auto st = locked.db().prepare("SELECT count(*) FROM tickets WHERE short_no IS NOT NULL AND short_no > ?1");
  if (!st) return std::unexpected(StoreError::sqlite(st.error()));
  (void)st->bind_int64(1, bound);
  auto row = st->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  return *row ? st->column_int64(0) : 0;
}

std::int64_t unix_now_secs() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

// Each call hands out the same object, so the recorded start and interval last as long as the
// process and no longer.
std::shared_ptr<DistillTimer> process_distill_timer() {
  static auto timer = std::make_shared<DistillTimer>();
  return timer;
}

// The three counts share one type and fill the placeholders by position, so swapped arguments
// would compile and show only in the message sent.
std::string distill_reminder_text(std::int64_t delta, std::int64_t cur, std::int64_t since_watermark,
                                  bool curate_hint) {
  std::string text = fmt::format(
      "自上次蒸馏后又完成 {} 单工单，累计 {} 单（距上次蒸馏已多出 {} 单）。该蒸馏了：请参考 ostrel-zhengliu skill 派一张蒸馏单。"
      "政策：需要用户拍板的结果必须推可回传画布（见 ostrel-zhengliu ⑨），不需要的只落盘。",
      delta, cur, since_watermark);
  if (curate_hint)
    text += "\n另：距上次记忆整理已超过 7 天，建议同时派单按 ostrel-memory-curate 整理各机器人的 MEMORY.md。";
  return text;
}

// Passes two time gates, then two ticket thresholds, then sends, and records the reminder only
// once delivery is confirmed. The timer's mutex is released before any store access and before the
// send suspends, so a slow send never blocks another user of the timer.
core::Task<DistillOutcome> check_distill_reminder(std::shared_ptr<DispatcherContext> ctx) {
  using Kind = DistillOutcome::Kind;
  Clock::time_point now = ctx->now();
  DistillTimer& timer = *ctx->distill_timer;
  std::int64_t elapsed = 0;
  {
    std::lock_guard lock(timer.mutex);
    // The first check only starts the clock, so nothing is evaluated until a full interval has
    // passed.
    if (!timer.last_check) {
      timer.last_check = now;
      log::event(log::Level::Debug, kLog, "蒸馏提醒计时起点已记录",
                 {log::display("interval", std::to_string(timer.interval_secs))});
      co_return DistillOutcome{.kind = Kind::FirstCycle};
    }
    // Truncated to whole seconds, so 1199.9 s is still short of 1200. A clock reading before the
    // recorded start counts as 0.
    elapsed =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *timer.last_check).count());
    // This gate uses the interval remembered from the last read, which spares the store while
    // nothing is due. A setting lowered from 1200 to 60 is therefore noticed only once the 1200 s
    // are over.
    const auto in_force = static_cast<std::int64_t>(timer.interval_secs);
    if (elapsed < in_force)
      co_return DistillOutcome{.kind = Kind::NotDue, .elapsed_secs = elapsed, .interval_secs = in_force};
  }
  Store& store = *ctx->store;
  std::int64_t interval = kDefaultInterval;
  auto configured = meta_get(store, "distill_check_interval_secs");
  if (!configured) {
    log::event(log::Level::Warn, kLog,
               fmt::format("读 distill_check_interval_secs 失败，按默认 {} 处理", kDefaultInterval),
               {log::display("error", configured.error().text())});
  } else if (*configured) {
    auto n = core::parse_i64(core::trim(**configured));
    // Both ends are accepted: 60 and 86400 pass, while 59 falls back to 1200 and not to the
    // interval in force before.
    if (n && *n >= 60 && *n <= 86400) {
      interval = *n;
    } else {
      log::event(log::Level::Warn, kLog,
                 fmt::format("distill_check_interval_secs 不是合法整数或越界（{}–{}），按默认 {} 处理", 60, 86400,
                             kDefaultInterval),
                 {log::text("raw", **configured)});
    }
  }
  {
    std::lock_guard lock(timer.mutex);
    timer.interval_secs = static_cast<std::uint64_t>(interval);
    // The setting may have grown since the first gate. With 1200 remembered, 1300 elapsed and 3600
    // now configured, the check is not due, and the start stays put so that the elapsed time keeps
    // growing.
    if (elapsed < interval)
      co_return DistillOutcome{.kind = Kind::NotDue, .elapsed_secs = elapsed, .interval_secs = interval};
    // Moved before the counting and sending, so a failure further down waits a whole interval
    // before the next attempt.
    timer.last_check = now;
  }
  // Read before the counts and the send: a ticket numbered after this point lies above the value
  // stored later, so it is counted next time and not lost.
  auto cur = max_short_no(store);
  if (!cur) co_return DistillOutcome{Kind::Failed, 0, 0, cur.error().text()};
  std::int64_t watermark = read_meta_count(store, "last_distill_short_no");
  std::int64_t last_notified = read_meta_count(store, "last_notified_short_no");
  std::int64_t n = read_distill_every_n(store);
  auto since = count_tickets_above(store, watermark);
  if (!since) co_return DistillOutcome{Kind::Failed, *cur, 0, since.error().text()};
  auto delta = count_tickets_above(store, last_notified);
  if (!delta) co_return DistillOutcome{Kind::Failed, *cur, 0, delta.error().text()};
  // Both conditions must hold. With n = 10, watermark 40, last notice at 50 and no gaps, ticket 51
  // gives 11 and 1, which is too few; ticket 52 gives 12 and 2 and passes. The watermark is not
  // moved here, so two further tickets are enough for another reminder.
  if (*since < n || *delta < 2) {
    co_return DistillOutcome{.kind = Kind::BelowThreshold,
                             .cur = *cur,
                             .delta = *delta,
                             .watermark = watermark,
                             .last_notified = last_notified,
                             .n = n};
  }
  const log::Field f_cur = log::display("cur", std::to_string(*cur));
  const log::Field f_watermark = log::display("watermark", std::to_string(watermark));
  const log::Field f_notified = log::display("last_notified", std::to_string(last_notified));
  const log::Field f_n = log::display("n", std::to_string(n));
  std::int64_t curated = read_meta_count(store, "last_memory_curate_at");
  // A zero, meaning no usable record, also raises the hint.
  bool hint = curated == 0 || unix_now_secs() - curated >= kCurateAfter;
  std::string text = distill_reminder_text(*delta, *cur, *since, hint);
  if (!ctx->dm) co_return DistillOutcome{Kind::DmUnavailable, *cur, *delta, "not_configured"};
  auto sent = co_await ctx->dm->send("ostrel", text);
  if (!sent) {
    log::event(log::Level::Warn, kLog, "蒸馏提醒发送失败，下轮再试",
               {f_cur, f_watermark, f_notified, f_n, log::display("error", sent.error().text())});
    co_return DistillOutcome{Kind::SendFailed, *cur, *delta, sent.error().text()};
  }
  if (*sent != DirectDelivery::Sent) {
    // The last branch takes in every remaining value, so a newly added delivery result would be
    // reported as "missing_dm".
    std::string reason = *sent == DirectDelivery::NoIdentity ? "not_configured"
                         : *sent == DirectDelivery::Unlinked ? "unlinked"
                                                             : "missing_dm";
    log::event(log::Level::Warn, kLog, "蒸馏提醒发不出去（私聊不可用），不写任何值，下轮再试",
               {f_cur, f_watermark, f_notified, f_n, log::text("reason", reason)});
    co_return DistillOutcome{Kind::DmUnavailable, *cur, *delta, reason};
  }
  // The message is already out here. If this write fails the outcome is Failed although the
  // reminder arrived, and a later check can send it again.
  if (auto set = meta_set(store, "last_notified_short_no", std::to_string(*cur)); !set) {
    co_return DistillOutcome{Kind::Failed, *cur, *delta, set.error().text()};
  }
  log::event(log::Level::Info, kLog, "蒸馏提醒已发到总管私聊（last_notified_short_no = 当前最大短号）",
             {f_cur, f_watermark, f_notified, f_n, log::display("delta", std::to_string(*delta))});
  co_return DistillOutcome{Kind::Sent, *cur, *delta};
}

// Waiting and below-threshold outcomes stay at Debug and a delivery is Info, while the three kinds
// that stopped a reminder or the check are Warn.
void log_distill_outcome(const DistillOutcome& o) {
  using Kind = DistillOutcome::Kind;
  auto num = [](std::string key, std::int64_t v) { return log::display(std::move(key), std::to_string(v)); };
  switch (o.kind) {
    case Kind::FirstCycle: log::event(log::Level::Debug, kCycleLog, "蒸馏提醒：本进程首轮只记时，不评估", {}); return;
    case Kind::NotDue:
      log::event(log::Level::Debug, kCycleLog, "蒸馏提醒：评估间隔未到",
                 {num("elapsed_secs", o.elapsed_secs), num("interval_secs", o.interval_secs)});
      return;
    case Kind::BelowThreshold:
      log::event(
          log::Level::Debug, kCycleLog, "蒸馏提醒：未达阈值",
          {num("cur", o.cur), num("watermark", o.watermark), num("last_notified", o.last_notified), num("n", o.n)});
      return;
    case Kind::Sent:
      log::event(log::Level::Info, kCycleLog, "蒸馏提醒：已发到总管私聊", {num("cur", o.cur), num("delta", o.delta)});
      return;
    case Kind::DmUnavailable:
      log::event(log::Level::Warn, kCycleLog, "蒸馏提醒：私聊路不通，未发出",
                 {log::text("reason", o.text), num("cur", o.cur)});
      return;
    case Kind::SendFailed:
      log::event(log::Level::Warn, kCycleLog, "蒸馏提醒：发送失败，下轮再试",
                 {log::display("error", o.text), num("cur", o.cur)});
      return;
    case Kind::Failed:
      log::event(log::Level::Warn, kCycleLog, "蒸馏提醒检查失败（不影响调度）", {log::display("error", o.text)});
      return;
  }
}

}  // namespace ostrel::tickets
