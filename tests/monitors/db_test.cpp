// The monitor database: migrations from every earlier version, and the reading of rows
// whose columns hold what an outside writer put there.
#include <gtest/gtest.h>

#include "fixture.h"

namespace ostrel::test {
namespace {

using monitor::MonitorState;

// The first test builds a database file by hand for each earlier version, closes it, lets
// open_monitor_db bring it up to version 3 and inspects the result through a fresh connection. The
// second inserts rows with malformed columns and reads them with load_live_monitor. This text is
// the version 1 schema with one check row, and its %s marks where monitors_sql puts the optional
// error column.
constexpr const char* kMonitorsV1 = R"(CREATE TABLE monitors (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, goal TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL,
  spec TEXT NOT NULL DEFAULT '{}', interval_secs INTEGER NOT NULL,
  rule TEXT NOT NULL DEFAULT '{"consecutive_bad":1}', notify TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'unknown', state_since TEXT NOT NULL, consecutive_bad INTEGER NOT NULL DEFAULT 0,
  last_check_at TEXT, next_run_at INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
  last_notified_state TEXT, deleted_at TEXT%s);
CREATE INDEX ix_monitors_due ON monitors(state, next_run_at);
CREATE TABLE checks (id INTEGER PRIMARY KEY AUTOINCREMENT, monitor_id TEXT NOT NULL, ts TEXT NOT NULL,
  state TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '', metrics TEXT NOT NULL DEFAULT '{}', evidence TEXT,
  duration_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX ix_checks_monitor ON checks(monitor_id, id DESC);
INSERT INTO checks (monitor_id, ts, state) VALUES ('m1', '2026-01-01T00:00:00Z', 'ok');
)";

// The part that version 2 added. Its two indexes and the two of the version 1 schema make up the
// four the test counts.
constexpr const char* kNotifications = R"(CREATE TABLE notifications (id INTEGER PRIMARY KEY AUTOINCREMENT,
  monitor_id TEXT NOT NULL, monitor_name TEXT NOT NULL, state TEXT NOT NULL, summary TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL, read_at TEXT, send_error TEXT);
CREATE INDEX ix_notifications_created ON notifications(id DESC);
CREATE INDEX ix_notifications_monitor ON notifications(monitor_id, id DESC);
)";

// The marker is replaced as plain text, not by a printf call, so it must occur exactly once in the
// schema.
std::string monitors_sql(bool with_error_column) {
  std::string s = kMonitorsV1;
  auto at = s.find("%s");
  s.replace(at, 2, with_error_column ? ", last_notify_error TEXT" : "");
  return s;
}

// What the file holds before it is opened. The version number is separate from the flags, because
// an outside writer may have added the error column without raising the version.
struct Fixture {
  const char* name;
  int version;
  bool monitors;
  bool error_column;
  bool notifications;
};

TEST(MonitorDb, EveryEarlierVersionOpensAtThreeWithItsRowsAndALaterOneIsLeftAlone) {
  // In the third case the column is already there, and SQLite refuses to add a column twice, so
  // the migration has to cope with finding it. In the version 2 case it is absent and must be
  // added.
  const Fixture cases[] = {
      {"empty file", 0, false, false, false},
      {"version 1", 1, true, false, false},
      {"version 1 with last_notify_error from the MCP server", 1, true, true, false},
      {"version 2", 2, true, false, true},
      {"version 3", 3, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the whole directory also takes away the WAL files SQLite keeps beside the database,
    // so no case sees the rows of the one before.
    std::filesystem::remove_all(monitor_db_file().parent_path());
    std::filesystem::create_directories(monitor_db_file().parent_path());
    {
      // The block closes this connection before the program opens the file, so the migration does
      // not run beside it.
      auto db = writer_conn();
      if (c.monitors) {
        sql(db, monitors_sql(c.error_column));
        MonitorRow row;
        insert_monitor(db, row);
      }
      if (c.notifications) sql(db, kNotifications);
      sql(db, "PRAGMA user_version = " + std::to_string(c.version));
    }
    auto opened = monitor::open_monitor_db();
    ASSERT_TRUE(opened) << opened.error();
    // The program's handle is dropped first, so the checks below read what was left in the file.
    opened->reset();
    auto db = writer_conn();
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), "3");
    EXPECT_EQ(
        scalar(
            db,
            "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('monitors','checks','notifications')"),
        "3");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'ix_%'"), "4");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('monitors') WHERE name='last_notify_error'"), "1");
    // WAL mode is recorded in the file itself, so a new connection sees it.
    EXPECT_EQ(scalar(db, "SELECT journal_mode FROM pragma_journal_mode"), "wal");
    if (c.monitors) {
      // Rows present before the migration must survive it; the empty file has none to look for.
      EXPECT_EQ(scalar(db, "SELECT name FROM monitors WHERE id='m1'"), "站点");
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM checks"), "1");
    }
  }

  std::filesystem::remove_all(monitor_db_file().parent_path());
  std::filesystem::create_directories(monitor_db_file().parent_path());
  {
    auto db = writer_conn();
    // A file from a later version, holding none of the known tables.
    sql(db, "CREATE TABLE later (x); PRAGMA user_version = 5;");
  }
  // Opening succeeds, but the version stays 5 and no tables are created.
  ASSERT_TRUE(monitor::open_monitor_db());
  auto db = writer_conn();
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), "5");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='monitors'"), "0");
}

TEST(MonitorDb, RowsReadTheirColumnsLeniently) {
  auto opened = monitor::open_monitor_db();
  ASSERT_TRUE(opened) << opened.error();
  auto db = writer_conn();
  struct Case {
    const char* kind;
    const char* state;
    const char* spec;
    const char* rule;
    const char* notify;
    monitor::MonitorKind want_kind;
    MonitorState want_state;
    bool want_spec_empty;
    std::int64_t want_bad;
    bool want_mode_set;
    bool want_dm_set;
  };
  // An unknown kind reads as Http and an unknown state as Unknown, and "OK" in capitals is unknown
  // too. A spec with trailing text counts as unparsable and becomes an empty object, while the
  // array [1,2] is valid JSON and is kept. A failure count of 2.5 or null falls back to 1. A wrong
  // mode such as "sms", or a repeated key, discards the whole notify, dm_id included; a null mode
  // merely leaves the mode unset.
  const Case cases[] = {
      {"HTTP", "OK", "not json", "{}", R"({"mode":"sms","dm_id":"d"})", monitor::MonitorKind::Http,
       MonitorState::Unknown, true, 1, false, false},
      {"shell", "", R"({"command":"x"} trailing)", R"({"consecutive_bad":3,"other":1})", R"({"mode":null,"dm_id":"d"})",
       monitor::MonitorKind::Shell, MonitorState::Unknown, true, 3, false, true},
      {"metric", "bad", R"([1,2])", R"({"consecutive_bad":2.5})", R"({"mode":"dm","mode":"ui"})",
       monitor::MonitorKind::Metric, MonitorState::Bad, false, 1, false, false},
      {"weird", "paused", R"({"a":1})", R"({"consecutive_bad":null})", R"({"mode":"both"})", monitor::MonitorKind::Http,
       MonitorState::Paused, false, 1, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    MonitorRow row{.id = "r" + std::to_string(n++),
                   .kind = c.kind,
                   .spec = c.spec,
                   .rule = c.rule,
                   .notify = c.notify,
                   .state = c.state};
    insert_monitor(db, row);
    auto m = monitor::load_live_monitor(**opened, row.id);
    // There are two layers: the outer result says the query worked, the inner one that a live row
    // was found.
    ASSERT_TRUE(m && *m) << row.id;
    SCOPED_TRACE(row.id);
    EXPECT_EQ((*m)->kind, c.want_kind);
    EXPECT_EQ((*m)->state, c.want_state);
    EXPECT_EQ((*m)->spec == core::Json::object(), c.want_spec_empty);
    EXPECT_EQ((*m)->rule.consecutive_bad, c.want_bad);
    EXPECT_EQ((*m)->notify.mode.has_value(), c.want_mode_set);
    EXPECT_EQ((*m)->notify.dm_id.has_value(), c.want_dm_set);
  }
  sql(db, "UPDATE monitors SET deleted_at='2026-01-02T00:00:00Z' WHERE id='r0'");
  auto gone = monitor::load_live_monitor(**opened, "r0");
  // A deleted monitor is not an error: the call succeeds and holds no monitor.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace ostrel::test
