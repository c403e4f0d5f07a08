/*
 * Answers the page's monitor commands from monitors.db and turns rows into ordered JSON. A command
 * opens the database through open_db, reads or updates it under the handle's mutex, and returns
 * either an answer or one failure text. The read helpers list_monitors, recent_checks and
 * count_unread take the mutex themselves, so commands call them with no lock held. Commands that
 * change a monitor and answer with it reload the row after the write, so the page gets what was
 * stored. Deleted monitors keep their row and are filtered out by deleted_at.
 */
#include "monitors/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <variant>

#include "core/json_record.h"
#include "core/strict_json.h"
#include "core/time.h"
#include "core/try.h"

namespace ostrel::monitor {

using core::OrderedJson;

namespace {

// One row of the checks table. An absent evidence stands for SQL NULL, which differs from stored
// empty text.
struct CheckRecord {
  std::int64_t id = 0;
  std::string monitor_id;
  std::string ts;
  MonitorState state = MonitorState::Unknown;
  std::string summary;
  core::Json metrics = core::Json::object();
  std::optional<std::string> evidence;
  std::int64_t duration_ms = 0;
};

template <typename T>
OrderedJson opt(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// Converts between the two JSON types by way of text, so keys end up in the order dump() writes
// them.
OrderedJson to_ordered(const core::Json& v) { return OrderedJson::parse(v.dump()); }

constexpr auto kStateText = [](MonitorState s) { return std::string(monitor::state_text(s)); };

// muted_until is left to the mute, which writes it after these keys.
constexpr core::JsonRecord kNotifyJson{
    core::Field{"quiet", &Notify::quiet},
    core::Field{"consecutive", &Notify::consecutive},
    core::Field{"alias", &Notify::alias},
    core::Field{"mode",
                [](const Notify& n) {
                  return n.mode ? std::optional<std::string>(monitor::mode_text(*n.mode)) : std::nullopt;
                }},
    core::Field{"dm_id", &Notify::dm_id},
};

constexpr core::JsonRecord kCheckJson{
    core::Field{"id", &CheckRecord::id},
    core::Field{"monitor_id", &CheckRecord::monitor_id},
    core::Field{"ts", &CheckRecord::ts},
    core::Field{"state", [](const CheckRecord& c) { return kStateText(c.state); }},
    core::Field{"summary", &CheckRecord::summary},
    core::Field{"metrics", [](const CheckRecord& c) { return to_ordered(c.metrics); }},
    core::Field{"evidence", &CheckRecord::evidence},
    core::Field{"duration_ms", &CheckRecord::duration_ms},
};

OrderedJson check_to_json(const CheckRecord& c) { return kCheckJson.of(c); }

// One inbox entry. The monitor's name is read from the notifications row itself, with no join, so
// an entry can be listed whatever has become of its monitor.
struct NotificationRow {
  std::int64_t id = 0;
  std::string monitor_id;
  std::string monitor_name;
  MonitorState state = MonitorState::Unknown;
  std::string summary;
  std::string created_at;
  std::optional<std::string> read_at;
  std::optional<std::string> send_error;
};

constexpr core::JsonRecord kNotificationJson{
    core::Field{"id", &NotificationRow::id},
    core::Field{"monitor_id", &NotificationRow::monitor_id},
    core::Field{"monitor_name", &NotificationRow::monitor_name},
    core::Field{"state", [](const NotificationRow& n) { return kStateText(n.state); }},
    core::Field{"summary", &NotificationRow::summary},
    core::Field{"created_at", &NotificationRow::created_at},
    core::Field{"read_at", &NotificationRow::read_at},
    core::Field{"send_error", &NotificationRow::send_error},
};

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

using Bound = std::variant<std::string_view, std::int64_t>;

// Runs `sql` with `values` bound as ?1, ?2, …; "{what}失败：{}" when it cannot.
std::expected<void, shell::PageError> run_update(core::SqliteDb& conn, std::string_view what, std::string_view sql,
                                                 std::initializer_list<Bound> values) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(shell::PageError(fmt::format("{}失败：{}", what, st.error().text())));
  // SQLite numbers parameters from 1, so the first value in the list is ?1.
  int i = 1;
  // Text is held as a view, so the caller's strings must live until the statement has run.
  // Temporaries in the braced list do, as they last to the end of the calling expression.
  for (const Bound& v : values) {
    if (const auto* n = std::get_if<std::int64_t>(&v))
      (void)st->bind_int64(i++, *n);
    else
      (void)st->bind_text(i++, std::get<std::string_view>(v));
  }
  if (auto r = st->run(); !r)
    return std::unexpected(shell::PageError(fmt::format("{}失败：{}", what, r.error().text())));
  return {};
}

std::string not_found(const std::string& id) { return fmt::format("监控不存在或已删除：{}", id); }

std::expected<monitor::MonitorDbHandle, std::string> open_db() {
  auto db = monitor::open_monitor_db();
  if (!db) return std::unexpected(fmt::format("打开监控库失败：{}", db.error()));
  return db;
}

// Separates a failed load, a monitor that isn't there and a found one. The first two become
// failure texts, the last the monitor's JSON.
shell::Outcome reply_monitor(std::expected<std::optional<Monitor>, std::string> result, const std::string& id) {
  if (!result) return fail(result.error());
  if (!*result) return fail(not_found(id));
  return shell::Answer::ordered(monitor_to_json(**result));
}

// Without a state, every monitor not deleted is returned. Sorting by id after created_at keeps the
// order fixed when two were created at the same time.
std::expected<std::vector<Monitor>, std::string> list_monitors(MonitorDb& db, std::optional<MonitorState> state) {
  std::lock_guard lock(db.mutex);
  auto st =
      db.conn.prepare(state ? "SELECT * FROM monitors WHERE deleted_at IS NULL AND state=?1 ORDER BY created_at, id"
                            : "SELECT * FROM monitors WHERE deleted_at IS NULL ORDER BY created_at, id");
  if (!st) return std::unexpected(st.error().text());
  // Only the filtered query has a ?1 to bind.
  if (state) (void)st->bind_text(1, monitor::state_text(*state));
  std::vector<Monitor> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    OSTREL_TRY(m, monitor::map_monitor_row(*st));
    out.push_back(std::move(*m));
  }
  return out;
}

// Newest first by id, so callers take the front element as the latest check. The lock is held
// until all rows are copied out.
std::expected<std::vector<CheckRecord>, std::string> recent_checks(MonitorDb& db, const std::string& id,
                                                                   std::int64_t limit) {
  std::lock_guard lock(db.mutex);
  auto st = db.conn.prepare(
      "SELECT id, monitor_id, ts, state, summary, metrics, evidence, duration_ms\n"
      "FROM checks WHERE monitor_id=?1 ORDER BY id DESC LIMIT ?2");
  if (!st) return std::unexpected(st.error().text());
  (void)st->bind_text(1, id);
  (void)st->bind_int64(2, limit);
  std::vector<CheckRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    CheckRecord c;
    c.id = st->column_int64(0);
    c.monitor_id = st->column_text(1);
    c.ts = st->column_text(2);
    c.state = monitor::parse_monitor_state(st->column_text(3));
    c.summary = st->column_text(4);
    auto metrics = core::parse_strict_json(st->column_text(5));
    // Metrics that don't parse become an empty object, so one damaged row doesn't fail the whole
    // history.
    c.metrics = metrics ? *metrics : core::Json::object();
    if (!st->column_is_null(6)) c.evidence = st->column_text(6);
    c.duration_ms = st->column_int64(7);
    out.push_back(std::move(c));
  }
  return out;
}

std::expected<std::int64_t, std::string> count_unread(MonitorDb& db) {
  std::lock_guard lock(db.mutex);
  auto st = db.conn.prepare("SELECT COUNT(*) FROM notifications WHERE read_at IS NULL");
  if (!st) return std::unexpected(fmt::format("数未读通知失败：{}", st.error().text()));
  auto row = st->step();
  if (!row) return std::unexpected(fmt::format("数未读通知失败：{}", row.error().text()));
  return *row ? st->column_int64(0) : 0;
}

// The words are checked here because parse_monitor_state returns a state for whatever it is given
// and can't report a bad word. An unknown word gives nullopt, which list_monitors takes as no
// filter.
std::optional<MonitorState> filter_state(std::string_view f) {
  if (f == "ok" || f == "warn" || f == "bad" || f == "unknown" || f == "paused") return monitor::parse_monitor_state(f);
  return std::nullopt;
}

// RFC 3339 with an offset ("T", "t" or a space between date and time) to epoch seconds,
// the fraction dropped (rounded down, also before 1970).
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto ms = core::parse_rfc3339_millis(s);
  if (!ms) return std::nullopt;
  // Integer division rounds toward zero, so negative times with a remainder need one less: -1500
  // ms gives -1 with remainder -500, hence -2. For 1500 ms the result stays 1.
  return *ms / 1000 - (*ms % 1000 < 0 ? 1 : 0);
}

// Severity used to pick one state for a time slot. Unknown outranks Warn, and states not listed,
// such as paused, rank 0.
int rank(MonitorState s) {
  switch (s) {
    case MonitorState::Ok: return 1;
    case MonitorState::Warn: return 2;
    case MonitorState::Unknown: return 3;
    case MonitorState::Bad: return 4;
    default: return 0;
  }
}

std::string hm(core::SystemTime t) { return core::local_strftime(t, "%H:%M"); }

}  // namespace

namespace {

// The notify object here has only the keys of kNotifyJson, so muted_until is stored by the mute
// but not part of this answer.
constexpr core::JsonRecord kMonitorJson{
    core::Field{"id", &Monitor::id},
    core::Field{"name", &Monitor::name},
    core::Field{"goal", &Monitor::goal},
    core::Field{"kind", [](const Monitor& m) { return std::string(monitor::kind_text(m.kind)); }},
    core::Field{"spec", [](const Monitor& m) { return to_ordered(m.spec); }},
    core::Field{"interval_secs", &Monitor::interval_secs},
    core::Field{"rule", [](const Monitor& m) { return OrderedJson{{"consecutive_bad", m.rule.consecutive_bad}}; }},
    core::Field{"notify", [](const Monitor& m) { return kNotifyJson.of(m.notify); }},
    core::Field{"state", [](const Monitor& m) { return kStateText(m.state); }},
    core::Field{"state_since", &Monitor::state_since},
    core::Field{"consecutive_bad", &Monitor::consecutive_bad},
    core::Field{"last_check_at", &Monitor::last_check_at},
    core::Field{"next_run_at", &Monitor::next_run_at},
    core::Field{"created_at", &Monitor::created_at},
    core::Field{"updated_at", &Monitor::updated_at},
    core::Field{"last_notified_state",
                [](const Monitor& m) {
                  return m.last_notified_state ? std::optional<std::string>(kStateText(*m.last_notified_state))
                                               : std::nullopt;
                }},
    core::Field{"last_notify_error", &Monitor::last_notify_error},
};

}  // namespace

OrderedJson monitor_to_json(const Monitor& m) { return kMonitorJson.of(m); }

// Counts cover all live monitors and are taken before the filter, so the totals stay the same
// whichever filter is chosen.
shell::Outcome cmd_monitor_list(std::optional<std::string> filter) {
  auto db = open_db();
  if (!db) return fail(db.error());
  auto all = list_monitors(**db, std::nullopt);
  if (!all) return fail(all.error());
  OrderedJson counts = {{"total", all->size()}, {"ok", 0}, {"warn", 0}, {"bad", 0}, {"unknown", 0}, {"paused", 0}};
  for (const auto& m : *all) {
    // The slot is found by the state's text, so these texts have to match the keys set up above
    // for a count to land in them.
    auto& slot = counts[std::string(monitor::state_text(m.state))];
    slot = slot.get<std::int64_t>() + 1;
  }
  std::vector<Monitor> shown;
  // No filter, an empty one and "all" reuse the rows already loaded; anything else runs a second
  // query.
  if (filter && !filter->empty() && *filter != "all") {
    auto picked = list_monitors(**db, filter_state(*filter));
    if (!picked) return fail(picked.error());
    shown = std::move(*picked);
  } else {
    shown = std::move(*all);
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& m : shown) {
    OrderedJson entry = OrderedJson::object();
    entry["monitor"] = monitor_to_json(m);
    auto last = recent_checks(**db, m.id, 1);
    // A failed lookup of the latest check shows as null, the same as a monitor never checked, and
    // the list still goes out.
    entry["last_check"] = last && !last->empty() ? check_to_json(last->front()) : OrderedJson(nullptr);
    list.push_back(std::move(entry));
  }
  OrderedJson answer = OrderedJson::object();
  answer["monitors"] = std::move(list);
  answer["counts"] = std::move(counts);
  // A failed count shows as 0 here, whereas cmd_monitor_notifications_unread reports the failure.
  answer["unread"] = count_unread(**db).value_or(0);
  answer["fetched_at"] = monitor::rfc3339_seconds(monitor::system_now());
  return shell::Answer::ordered(answer);
}

// Returns the monitor, its 50 newest checks and a 24-hour strip of 96 slots, each 900 seconds long
// and showing the worst state in it. The strip is built from the newest 500 checks at most, so
// frequent checks may not reach back the full day.
shell::Outcome cmd_monitor_get(std::string id) {
  auto db = open_db();
  if (!db) return fail(db.error());
  // The clock is read once, so the start and end of the window belong together.
  std::int64_t t = monitor::epoch_seconds(monitor::system_now());
  auto m = monitor::load_live_monitor(**db, id);
  if (!m) return fail(m.error());
  if (!*m) return fail(not_found(id));
  auto checks = recent_checks(**db, id, 500);
  if (!checks) return fail(checks.error());
  std::array<int, 96> best{};
  std::array<MonitorState, 96> states{};
  std::array<bool, 96> seen{};
  std::int64_t s = t - 86400;
  for (const auto& c : *checks) {
    auto at = parse_rfc3339(c.ts);
    // Checks with unreadable times or outside the window are passed over. Times up to 900 seconds
    // ahead are let in and land in the last slot.
    if (!at || *at < s || *at > t + 900) continue;
    // A check 30 minutes old gives (86400 - 1800) / 900 = 94. One at exactly t gives 96, past the
    // end of the arrays, so it is held to 95.
    auto bucket = std::min<std::int64_t>((*at - s) / 900, 95);
    int r = rank(c.state);
    // The seen flag is needed because a paused check ranks 0, which is not above the initial best
    // of 0; by rank alone it would leave its slot empty.
    if (!seen[bucket] || r > best[bucket]) {
      seen[bucket] = true;
      best[bucket] = r;
      states[bucket] = c.state;
    }
  }
  OrderedJson buckets = OrderedJson::array();
  for (std::size_t i = 0; i < 96; ++i) {
    // Null marks a slot without checks, distinct from one whose state is unknown.
    buckets.push_back(seen[i] ? OrderedJson(std::string(monitor::state_text(states[i]))) : OrderedJson(nullptr));
  }
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = 0; i < checks->size() && i < 50; ++i) list.push_back(check_to_json((*checks)[i]));
  OrderedJson answer = OrderedJson::object();
  answer["monitor"] = monitor_to_json(**m);
  answer["checks"] = std::move(list);
  answer["buckets"] = std::move(buckets);
  // The newest check comes first, so front() holds the latest duration.
  answer["last_duration_ms"] = checks->empty() ? OrderedJson(nullptr) : OrderedJson(checks->front().duration_ms);
  answer["notify_error"] = opt((*m)->last_notify_error);
  return shell::Answer::ordered(answer);
}

shell::Outcome cmd_monitor_pause(std::string id) {
  auto db = open_db();
  if (!db) return fail(db.error());
  {
    std::lock_guard lock((*db)->mutex);
    OSTREL_CHECK(run_update((*db)->conn, "暂停",
                            "UPDATE monitors SET state='paused', state_since=?2, updated_at=?2,\n"
                            "last_notified_state='paused' WHERE id=?1 AND deleted_at IS NULL",
                            {id, monitor::rfc3339_seconds(monitor::system_now())}));
    // No changed row means the id doesn't exist or was deleted. The count belongs to the
    // connection's latest write, so it is read before the lock is released.
    if ((*db)->conn.changes() == 0) return fail(not_found(id));
  }
  // Runs after the lock's block has ended; code that still holds the mutex uses
  // load_live_monitor_locked instead.
  return reply_monitor(monitor::load_live_monitor(**db, id), id);
}

// Puts the monitor back to unknown with its bad streak cleared, and sets next_run_at to now so it
// is due at once instead of waiting out its interval.
shell::Outcome cmd_monitor_resume(std::string id) {
  auto db = open_db();
  if (!db) return fail(db.error());
  auto m = monitor::load_live_monitor(**db, id);
  if (!m) return fail(m.error());
  // The update below doesn't test deleted_at or count changed rows, so a missing or deleted
  // monitor has to be caught here.
  if (!*m) return fail(not_found(id));
  {
    std::lock_guard lock((*db)->mutex);
    // One clock reading serves both time columns, so state_since and next_run_at name the same
    // second.
    auto now = monitor::system_now();
    OSTREL_CHECK(run_update((*db)->conn, "恢复",
                            "UPDATE monitors SET state='unknown', state_since=?2, consecutive_bad=0,\n"
                            "next_run_at=?3, updated_at=?2 WHERE id=?1",
                            {id, monitor::rfc3339_seconds(now), monitor::epoch_seconds(now)}));
  }
  return reply_monitor(monitor::load_live_monitor(**db, id), id);
}

// Marks the row as deleted and keeps it. A second delete matches no row and answers false, not a
// failure.
shell::Outcome cmd_monitor_delete(std::string id) {
  auto db = open_db();
  if (!db) return fail(db.error());
  std::lock_guard lock((*db)->mutex);
  OSTREL_CHECK(run_update((*db)->conn, "删除",
                          "UPDATE monitors SET deleted_at=?2, state='paused', updated_at=?2\n"
                          "WHERE id=?1 AND deleted_at IS NULL",
                          {id, monitor::rfc3339_seconds(monitor::system_now())}));
  return (*db)->conn.changes() > 0;
}

shell::Outcome monitor_mute_at(std::string id, std::optional<std::uint32_t> hours, core::SystemTime now) {
  auto db = open_db();
  if (!db) return fail(db.error());
  // No hours means 8, and the range is one hour to one week: 0 becomes 1, and 1000 becomes 168.
  std::uint32_t h = std::clamp<std::uint32_t>(hours.value_or(8), 1, 168);
  auto end = now + std::chrono::hours(h);
  // The window holds clock times only: 8 hours from 22:30 gives 22:30-06:30, and 24 hours normally
  // gives the same time twice. The exact end is kept in muted_until.
  std::string window = fmt::format("{}-{}", hm(now), hm(end));
  {
    // Only notify changes, read and written in one transaction: the rest of the row
    // (an unparsable spec included) stays byte for byte, and a concurrent edit is not lost.
    std::lock_guard lock((*db)->mutex);
    auto& conn = (*db)->conn;
    auto tx = core::SqliteTransaction::begin(conn);
    if (!tx) return fail(fmt::format("改监控失败：{}", tx.error().text()));
    auto live = monitor::load_live_monitor_locked(**db, id);
    if (!live) return fail(live.error());
    if (!*live) return fail(not_found(id));
    if ((*live)->interval_secs < 1) return fail("interval_secs 必须 >= 1");
    // The raw text is read as well because the loaded Notify has only the fields this code knows;
    // other keys would be lost on writing it back.
    std::string stored;
    {
      auto st = conn.prepare("SELECT notify FROM monitors WHERE id=?1");
      if (!st) return fail(fmt::format("改监控失败：{}", st.error().text()));
      (void)st->bind_text(1, id);
      if (auto row = st->step(); row && *row) stored = st->column_text(0);
    }
    OrderedJson notify = kNotifyJson.of((*live)->notify);
    notify["quiet"] = window;
    notify["muted_until"] = monitor::epoch_seconds(end);
    if (auto parsed = core::parse_strict_json(stored); parsed && parsed->is_object()) {
      // Parsed again into the ordered type so that extra keys keep their stored order. The false
      // argument makes a parse error return a non-object instead of throwing.
      auto original = OrderedJson::parse(stored, nullptr, false);
      if (original.is_object()) {
        for (auto& [k, v] : original.items()) {
          // Only keys not yet present are copied, so an older quiet or muted_until in the stored
          // text can't overwrite the new values.
          if (!notify.contains(k)) notify[k] = v;
        }
      }
    }
    OSTREL_CHECK(run_update(conn, "改监控", "UPDATE monitors SET notify=?2, updated_at=?3 WHERE id=?1",
                            {id, core::to_compact(notify), monitor::rfc3339_seconds(now)}));
    if (auto c = tx->commit(); !c) return fail(fmt::format("改监控失败：{}", c.error().text()));
  }
  // The block has ended, so the transaction is committed and the mutex free before the reload.
  return reply_monitor(monitor::load_live_monitor(**db, id), id);
}

shell::Outcome cmd_monitor_mute(std::string id, std::optional<std::uint32_t> hours) {
  return monitor_mute_at(std::move(id), hours, monitor::system_now());
}

shell::Outcome cmd_monitor_notifications(std::optional<std::uint64_t> limit) {
  // Defaults to 50 and stays within 1 to 200. Clamping before the cast keeps a huge unsigned limit
  // from turning negative, which SQLite would read as no limit.
  std::int64_t n = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit.value_or(50), 1, 200));
  auto db = open_db();
  if (!db) return fail(db.error());
  // Held to the end of the function because the rows are stepped through on the shared connection.
  std::lock_guard lock((*db)->mutex);
  auto st = (*db)->conn.prepare(
      "SELECT id, monitor_id, monitor_name, state, summary, created_at, read_at, send_error\n"
      "FROM notifications ORDER BY id DESC LIMIT ?1");
  if (!st) return fail(st.error().text());
  (void)st->bind_int64(1, n);
  OrderedJson list = OrderedJson::array();
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error().text());
    if (!*row) break;
    // Tells NULL from empty text: a null read_at means the entry is unread.
    auto text_or_null = [&](int c) { return st->column_is_null(c) ? std::nullopt : std::optional(st->column_text(c)); };
    list.push_back(kNotificationJson.of(NotificationRow{
        .id = st->column_int64(0),
        .monitor_id = st->column_text(1),
        .monitor_name = st->column_text(2),
        .state = monitor::parse_monitor_state(st->column_text(3)),
        .summary = st->column_text(4),
        .created_at = st->column_text(5),
        .read_at = text_or_null(6),
        .send_error = text_or_null(7),
    }));
  }
  return shell::Answer::ordered(list);
}

shell::Outcome cmd_monitor_notifications_unread() {
  auto db = open_db();
  if (!db) return fail(db.error());
  auto n = count_unread(**db);
  if (!n) return fail(n.error());
  return *n;
}

shell::Outcome cmd_monitor_notifications_read_all() {
  auto db = open_db();
  if (!db) return fail(db.error());
  std::lock_guard lock((*db)->mutex);
  // The WHERE clause keeps the read time of entries already read and makes changes() the number
  // newly marked, so a second call in a row answers 0 unless new entries arrived.
  OSTREL_CHECK(run_update((*db)->conn, "标记已读", "UPDATE notifications SET read_at=?1 WHERE read_at IS NULL",
                          {monitor::rfc3339_seconds(monitor::system_now())}));
  return (*db)->conn.changes();
}

}  // namespace ostrel::monitor
