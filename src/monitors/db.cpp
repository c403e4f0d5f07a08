#include <fmt/format.h>

#include <cmath>
#include <ctime>

#include "core/json_fields.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/try.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

core::SystemTime system_now() { return std::chrono::system_clock::now(); }

std::int64_t epoch_seconds(core::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string rfc3339_seconds(core::SystemTime t) {
  std::tm local = core::local_tm(t);
  std::string date = core::format_tm(local, "%Y-%m-%dT%H:%M:%S");
  long off = local.tm_gmtoff;
  if (off == 0) return fmt::format("{}Z", date);
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", date, sign, off / 3600, (off % 3600) / 60);
}

MonitorKind parse_monitor_kind(std::string_view text) {
  if (text == "shell") return MonitorKind::Shell;
  if (text == "metric") return MonitorKind::Metric;
  return MonitorKind::Http;
}

MonitorState parse_monitor_state(std::string_view text) {
  if (text == "ok") return MonitorState::Ok;
  if (text == "warn") return MonitorState::Warn;
  if (text == "bad") return MonitorState::Bad;
  if (text == "paused") return MonitorState::Paused;
  return MonitorState::Unknown;
}

std::string_view kind_text(MonitorKind kind) {
  switch (kind) {
    case MonitorKind::Shell: return "shell";
    case MonitorKind::Metric: return "metric";
    default: return "http";
  }
}

std::string_view state_text(MonitorState state) {
  switch (state) {
    case MonitorState::Ok: return "ok";
    case MonitorState::Warn: return "warn";
    case MonitorState::Bad: return "bad";
    case MonitorState::Paused: return "paused";
    default: return "unknown";
  }
}

std::string_view mode_text(NotifyMode mode) {
  switch (mode) {
    case NotifyMode::Dm: return "dm";
    case NotifyMode::Both: return "both";
    default: return "ui";
  }
}

namespace {

// A repeated key rejects the whole value, which nlohmann's parser would silently merge.
bool has_duplicate_keys(std::string_view text) {
  std::vector<std::vector<std::string>> stack;
  bool dup = false;
  auto cb = [&](int depth, Json::parse_event_t ev, Json& parsed_value) {
    (void)depth;
    if (ev == Json::parse_event_t::object_start)
      stack.emplace_back();
    else if (ev == Json::parse_event_t::object_end) {
      if (!stack.empty()) stack.pop_back();
    } else if (ev == Json::parse_event_t::key && !stack.empty()) {
      auto key = parsed_value.get<std::string>();
      for (const auto& k : stack.back()) {
        if (k == key) dup = true;
      }
      stack.back().push_back(std::move(key));
    }
    return true;
  };
  if (!core::json_depth_within(text)) return true;
  [[maybe_unused]] auto whole = Json::parse(text, cb, false);
  return dup;
}

std::optional<Json> parse_strict_object(std::string_view text) {
  auto parsed = core::parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (has_duplicate_keys(text)) return std::nullopt;
  return *parsed;
}

}  // namespace

Rule parse_rule(std::string_view text) {
  auto obj = parse_strict_object(text);
  if (!obj) return {};
  auto it = obj->find("consecutive_bad");
  if (it == obj->end()) return {};
  auto n = core::json_int64(*it);
  if (!n) return {};
  return Rule{*n};
}

Notify parse_notify(std::string_view text) {
  auto obj = parse_strict_object(text);
  if (!obj) return {};
  Notify n;
  auto str = [&](const char* key, std::optional<std::string>& out) {
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::optional<std::int64_t>& out) {
    auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return true;
    out = core::json_int64(*it);
    return out.has_value();
  };
  if (!str("quiet", n.quiet) || !integer("consecutive", n.consecutive) || !str("alias", n.alias) ||
      !str("dm_id", n.dm_id) || !integer("muted_until", n.muted_until)) {
    return {};
  }
  if (auto it = obj->find("mode"); it != obj->end() && !it->is_null()) {
    if (!it->is_string()) return {};
    auto m = it->get<std::string>();
    if (m == "ui")
      n.mode = NotifyMode::Ui;
    else if (m == "dm")
      n.mode = NotifyMode::Dm;
    else if (m == "both")
      n.mode = NotifyMode::Both;
    else
      return {};
  }
  return n;
}

fs::path monitors_db_path(const fs::path& data_root) { return data_root / "superagent" / "monitors.db"; }

namespace {

constexpr const char* kBatchA = R"(CREATE TABLE IF NOT EXISTS monitors (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  goal TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  spec TEXT NOT NULL DEFAULT '{}',
  interval_secs INTEGER NOT NULL,
  rule TEXT NOT NULL DEFAULT '{"consecutive_bad":1}',
  notify TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'unknown',
  state_since TEXT NOT NULL,
  consecutive_bad INTEGER NOT NULL DEFAULT 0,
  last_check_at TEXT,
  next_run_at INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_notified_state TEXT,
  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS ix_monitors_due ON monitors(state, next_run_at);
CREATE TABLE IF NOT EXISTS checks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  state TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  metrics TEXT NOT NULL DEFAULT '{}',
  evidence TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ix_checks_monitor ON checks(monitor_id, id DESC);)";

constexpr const char* kBatchB = R"(CREATE TABLE IF NOT EXISTS notifications (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id TEXT NOT NULL,
  monitor_name TEXT NOT NULL,
  state TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  read_at TEXT,
  send_error TEXT
);
CREATE INDEX IF NOT EXISTS ix_notifications_created ON notifications(id DESC);
CREATE INDEX IF NOT EXISTS ix_notifications_monitor ON notifications(monitor_id, id DESC);)";

constexpr const char* kBatchC = "ALTER TABLE monitors ADD COLUMN last_notify_error TEXT;";

std::expected<bool, core::SqliteError> has_column(core::SqliteDb& db, std::string_view table, std::string_view col) {
  OSTREL_TRY(st, db.prepare(fmt::format("PRAGMA table_info({})", table)));
  for (;;) {
    OSTREL_TRY(row, st->step());
    if (!*row) return false;
    if (st->column_text(1) == col) return true;
  }
}

std::expected<void, core::SqliteError> migrate(core::SqliteDb& db, std::int64_t version) {
  if (version <= 0) {
    if (auto r = db.exec(kBatchA); !r) return r;
  }
  if (version <= 1) {
    if (auto r = db.exec(kBatchB); !r) return r;
  }
  // The MCP server may have added the column itself; a second ALTER would lock the
  // user out of a file that is otherwise fine.
  OSTREL_TRY(has, has_column(db, "monitors", "last_notify_error"));
  if (!*has) {
    if (auto r = db.exec(kBatchC); !r) return r;
  }
  return db.exec(fmt::format("PRAGMA user_version = {};", kSchemaVersion));
}

}  // namespace

std::expected<MonitorDbHandle, std::string> open_monitor_db_at(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  auto db = core::SqliteDb::open(path, core::SqliteOpen{.busy_timeout = std::chrono::milliseconds(5000)});
  if (!db) return std::unexpected(db.error().text());
  {
    auto wal = db->prepare("PRAGMA journal_mode=WAL");
    if (!wal) return std::unexpected(wal.error().text());
    if (auto s = wal->step(); !s) return std::unexpected(s.error().text());
  }
  std::int64_t version = 0;
  {
    auto st = db->prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error().text());
    auto s = st->step();
    if (!s) return std::unexpected(s.error().text());
    if (*s) version = st->column_int64(0);
  }
  if (version < kSchemaVersion) {
    if (auto b = db->exec("BEGIN IMMEDIATE;"); !b) return std::unexpected(b.error().text());
    if (auto m = migrate(*db, version); !m) {
      (void)db->exec("ROLLBACK;");
      return std::unexpected(m.error().text());
    }
    if (auto c = db->exec("COMMIT;"); !c) return std::unexpected(c.error().text());
  }
  return std::make_shared<MonitorDb>(path, std::move(*db));
}

std::expected<MonitorDbHandle, std::string> open_monitor_db() {
  monitor_scheduler_start().wait();
  return open_monitor_db_at(monitors_db_path(core::data_root()));
}
std::expected<Monitor, std::string> map_monitor_row(core::SqliteStatement& row) {
  // Positions of "SELECT *": the contract fixes the column order.
  int count = row.column_count();
  auto text = [&](int i, const char* name) -> std::expected<std::string, std::string> {
    if (i >= count) return std::unexpected(fmt::format("no such column: {}", name));
    if (row.column_is_null(i))
      return std::unexpected(fmt::format("Invalid column type Null at index: {}, name: {}", i, name));
    return row.column_text(i);
  };
  auto integer = [&](int i, const char* name) -> std::expected<std::int64_t, std::string> {
    if (i >= count) return std::unexpected(fmt::format("no such column: {}", name));
    if (row.column_is_null(i))
      return std::unexpected(fmt::format("Invalid column type Null at index: {}, name: {}", i, name));
    return row.column_int64(i);
  };
  auto opt_text = [&](int i) -> std::optional<std::string> {
    if (i >= count || row.column_is_null(i)) return std::nullopt;
    return row.column_text(i);
  };
  Monitor m;
  OSTREL_TRY(id, text(0, "id"));
  OSTREL_TRY(name, text(1, "name"));
  OSTREL_TRY(goal, text(2, "goal"));
  OSTREL_TRY(kind, text(3, "kind"));
  OSTREL_TRY(spec, text(4, "spec"));
  OSTREL_TRY(interval, integer(5, "interval_secs"));
  OSTREL_TRY(rule, text(6, "rule"));
  OSTREL_TRY(notify, text(7, "notify"));
  OSTREL_TRY(state, text(8, "state"));
  OSTREL_TRY(since, text(9, "state_since"));
  OSTREL_TRY(bad, integer(10, "consecutive_bad"));
  OSTREL_TRY(next, integer(12, "next_run_at"));
  OSTREL_TRY(created, text(13, "created_at"));
  OSTREL_TRY(updated, text(14, "updated_at"));
  m.id = std::move(*id);
  m.name = std::move(*name);
  m.goal = std::move(*goal);
  m.kind = parse_monitor_kind(*kind);
  auto parsed_spec = core::parse_strict_json(*spec);
  m.spec = parsed_spec ? *parsed_spec : Json::object();
  m.interval_secs = *interval;
  m.rule = parse_rule(*rule);
  m.notify = parse_notify(*notify);
  m.state = parse_monitor_state(*state);
  m.state_since = std::move(*since);
  m.consecutive_bad = *bad;
  m.last_check_at = opt_text(11);
  m.next_run_at = *next;
  m.created_at = std::move(*created);
  m.updated_at = std::move(*updated);
  if (auto l = opt_text(15)) m.last_notified_state = parse_monitor_state(*l);
  m.last_notify_error = opt_text(17);
  return m;
}

std::expected<std::optional<Monitor>, std::string> load_live_monitor_locked(MonitorDb& db, const std::string& id) {
  auto st = db.conn.prepare("SELECT * FROM monitors WHERE id=?1 AND deleted_at IS NULL");
  if (!st) return std::unexpected(fmt::format("查监控失败：{}", st.error().text()));
  (void)st->bind_text(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(fmt::format("查监控失败：{}", row.error().text()));
  if (!*row) return std::optional<Monitor>{};
  auto m = map_monitor_row(*st);
  if (!m) return std::unexpected(fmt::format("查监控失败：{}", m.error()));
  return std::optional<Monitor>(std::move(*m));
}

std::expected<std::optional<Monitor>, std::string> load_live_monitor(MonitorDb& db, const std::string& id) {
  std::lock_guard lock(db.mutex);
  return load_live_monitor_locked(db, id);
}

}  // namespace ostrel::monitor
