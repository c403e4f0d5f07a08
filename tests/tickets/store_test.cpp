// tickets.db on real files: the schema of a first open, the upgrade of an old file, the
// records read back, and the state changes with their events.
#include "support/temp_home.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ostrel::test {
namespace {

using core::Json;
using tickets::Store;
namespace fs = std::filesystem;

// The path is worked out at each call and not kept in a constant, so it follows whatever data root
// holds at that moment.
fs::path db_file() { return core::data_root() / "superagent" / "tickets.db"; }

// The names come back sorted, so a test can compare the whole list in order. The filter leaves out
// what SQLite makes by itself, such as sqlite_autoindex_... for a TEXT primary key and
// sqlite_sequence for AUTOINCREMENT. The type is pasted into the SQL text, so pass a fixed word
// such as table or index.
std::vector<std::string> names_of(ToolServer& tool, const std::string& type) {
  auto st = tool.db().prepare(
      fmt::format("SELECT name FROM sqlite_master WHERE type='{}' AND name NOT LIKE 'sqlite_%' ORDER BY name", type));
  // A statement that could not be prepared leaves the list empty, which the matchers then show as
  // missing names.
  std::vector<std::string> out;
  while (st && *st->step()) out.push_back(st->column_text(0));
  return out;
}

TEST(TicketStoreOpen, FreshDataRootGetsTheWholeSchemaAndNoBackup) {
  // Opening must start from nothing: with a data root already there this would not test a first
  // open.
  ASSERT_FALSE(fs::exists(core::data_root()));
  {
    // The inner scope closes the store before the second connection is made. The same pattern is
    // used in the tests below wherever an open is the step under test.
    auto store = open_store();
  }
  ToolServer tool = ToolServer::at_home();
  EXPECT_THAT(names_of(tool, "table"),
              ::testing::ElementsAre("superagent_meta", "ticket_checks", "ticket_events", "ticket_runs", "tickets"));
  EXPECT_THAT(names_of(tool, "index"),
              ::testing::ElementsAre("idx_tickets_short_no", "ix_events_ticket", "ix_tickets_created",
                                     "ix_tickets_live", "ix_tickets_unsealed", "ux_tickets_idem"));
  // A backup is taken when an old file is upgraded. Here there was no file to copy, so none may
  // appear.
  EXPECT_FALSE(fs::exists(db_file().string() + std::string(tickets::kBackupSuffix)));
  // There is no old watermark to carry over in a new file, so the meta table starts empty.
  EXPECT_EQ(tool.count("SELECT count(*) FROM superagent_meta"), 0);
  EXPECT_EQ(tool.text("PRAGMA journal_mode"), "wal");
}

// A second open in the same process skips the schema steps only while nobody changed
// the schema or replaced the file; the data steps run on every open.
TEST(TicketStoreOpen, RepeatOpensRedoTheSchemaAfterAnyoneChangesIt) {
  {
    auto store = open_store();
  }
  ToolServer tool = ToolServer::at_home();
  // A change made through another connection is what the next open has to notice; the store object
  // that made the schema is already gone.
  tool.exec("DROP INDEX ix_tickets_created");
  // No acceptance hash makes the ticket unsealed, and the default state queued makes it live, so
  // the data steps must cancel it.
  tool.insert({.id = "unsealed", .sha = std::nullopt});
  tool.insert({.id = "unnumbered"});
  // The number is taken away by hand, to give the number-filling step a row to work on.
  tool.exec("UPDATE tickets SET short_no = NULL WHERE id = 'unnumbered'");
  {
    auto store = open_store();
  }
  // The dropped index is back, so the open went through the schema steps again although this
  // process had already run them.
  EXPECT_THAT(names_of(tool, "index"), ::testing::Contains("ix_tickets_created"));
  EXPECT_EQ(tool.text("SELECT state FROM tickets WHERE id = 'unsealed'"), "cancelled");

  // This round leaves the schema alone and changes rows only. If the data steps were skipped
  // together with the schema steps, both checks after the open would fail.
  tool.insert({.id = "unsealed-later", .sha = std::nullopt});
  tool.exec("UPDATE tickets SET short_no = NULL WHERE id = 'unnumbered'");
  {
    auto store = open_store();
  }  // the schema is as the last open left it
  EXPECT_EQ(tool.text("SELECT state FROM tickets WHERE id = 'unsealed-later'"), "cancelled");
  EXPECT_EQ(tool.count("SELECT count(*) FROM tickets WHERE short_no IS NULL"), 0);

  fs::remove(db_file());
  // The side files must go with the database, because SQLite would otherwise find a log that
  // belongs to another file. On Linux the removed files stay readable for `tool`, which still has
  // them open.
  for (const char* tail : {"-wal", "-shm"}) fs::remove(db_file().string() + tail);
  {
    auto store = open_store();
  }
  // A new connection is needed here, since `tool` goes on reading the removed file and would find
  // the tables there even if the open had made none.
  ToolServer fresh = ToolServer::at_home();
  // A process that remembered the schema by path alone would leave the new file without tables.
  EXPECT_THAT(names_of(fresh, "table"), ::testing::Contains("tickets"));
}

// A file as a version before short numbers, sealing and the later columns wrote it.
void write_old_file() {
  // No store has been opened yet, so the folder has to be made here.
  fs::create_directories(db_file().parent_path());
  auto db = core::SqliteDb::open(db_file());
  ASSERT_TRUE(db);
  // This schema lacks the later columns and has no ticket_events or ticket_checks table. The meta
  // rows cover both cases of the watermark copy: last_distill_count has no short_no partner, while
  // last_notified_count (3) has one that already holds 9.
  ASSERT_TRUE(db->exec(R"SQL(
    CREATE TABLE tickets (id TEXT PRIMARY KEY, title TEXT NOT NULL, task_text TEXT NOT NULL,
      scope TEXT NOT NULL DEFAULT '{}', acceptance TEXT NOT NULL DEFAULT '[]', requester TEXT NOT NULL,
      source_channel TEXT NOT NULL, source_msg_id TEXT, assignee TEXT, state TEXT NOT NULL DEFAULT 'queued',
      priority INTEGER NOT NULL DEFAULT 50, attempt INTEGER NOT NULL DEFAULT 0, max_attempts INTEGER NOT NULL DEFAULT 2,
      created_at TEXT NOT NULL, updated_at TEXT NOT NULL, started_at TEXT, ended_at TEXT, summary TEXT,
      artifacts TEXT NOT NULL DEFAULT '[]', last_error TEXT, last_error_code TEXT, idempotency_key TEXT NOT NULL,
      cost_usd REAL NOT NULL DEFAULT 0, tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE ticket_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket_id TEXT NOT NULL REFERENCES tickets(id),
      attempt INTEGER NOT NULL, worker TEXT NOT NULL, session_id TEXT NOT NULL, state TEXT NOT NULL,
      started_at TEXT NOT NULL, ended_at TEXT, cost_usd REAL NOT NULL DEFAULT 0, error TEXT, UNIQUE(ticket_id, attempt));
    CREATE TABLE superagent_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO superagent_meta VALUES ('last_distill_count', '12');
    INSERT INTO superagent_meta VALUES ('last_notified_count', '3');
    INSERT INTO superagent_meta VALUES ('last_notified_short_no', '9');
  )SQL"));
  // The rows go in as c, b, a2, a1, which is neither creation order nor id order. Numbering by
  // insertion order would therefore give another result than the expected b, a1, a2, c.
  struct Old {
    const char* id;
    const char* created;
    const char* state;
  };
  for (const Old& t :
       {Old{"c", "2026-01-03T00:00:00.000Z", "queued"}, Old{"b", "2026-01-01T00:00:00.000Z", "failed"},
        Old{"a2", "2026-01-02T00:00:00.000Z", "ready"}, Old{"a1", "2026-01-02T00:00:00.000Z", "running"}}) {
    // The id also serves as idempotency key, and the creation time as update time, so one short
    // row fills the NOT NULL columns that have no default.
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO tickets (id, title, task_text, requester, source_channel, state, created_at, updated_at,"
        " idempotency_key) VALUES ('{0}', 't', 'x', 'boss', 'mcp', '{2}', '{1}', '{1}', '{0}')",
        t.id, t.created, t.state)));
  }
  // Ticket a1 is running, so it gets an open run row; the test looks later at what the upgrade
  // does with it.
  ASSERT_TRUE(
      db->exec("INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at)"
               " VALUES ('a1', 1, 'w', 'ticket_a1_a1', 'running', '2026-01-02T00:00:01.000Z')"));
}

TEST(TicketStoreOpen, OldFileIsBackedUpNumberedAndItsUnsealedLiveTicketsCancelled) {
  write_old_file();
  fs::path backup = db_file().string() + std::string(tickets::kBackupSuffix);
  // Plain text sits where the backup will go. Unless the upgrade replaces it, the file cannot be
  // read as a database below.
  write_text(backup, "an older backup");
  {
    auto store = open_store();
  }

  // The backup is the old file: no short numbers in it.
  {
    // The backup is opened by its own path. at_home() would open the upgraded file and send it
    // through the store once more.
    ToolServer old(backup);
    EXPECT_EQ(old.count("SELECT count(*) FROM pragma_table_info('tickets') WHERE name='short_no'"), 0);
    EXPECT_EQ(old.count("SELECT count(*) FROM tickets"), 4);
  }
  ToolServer tool = ToolServer::at_home();
  for (const char* column : {"short_no", "source_session", "acceptance_sha256", "pinned_assignee", "verify_budget_secs",
                             "not_before", "depends_on", "source_channel_id", "waived_at"}) {
    EXPECT_EQ(tool.count(fmt::format("SELECT count(*) FROM pragma_table_info('tickets') WHERE name='{}'", column)), 1)
        << column;
  }
  // Creation order, equal times by id.
  EXPECT_EQ(tool.text("SELECT group_concat(id, ',') FROM (SELECT id FROM tickets ORDER BY short_no)"), "b,a1,a2,c");
  // Numbers start at 1 and have no gaps: b (1 January) gets 1, a1 and a2 (both 2 January) get 2
  // and 3 by id, and c (3 January) gets 4.
  EXPECT_EQ(tool.text("SELECT group_concat(short_no, ',') FROM (SELECT short_no FROM tickets ORDER BY short_no)"),
            "1,2,3,4");
  // Rows written before these columns existed must read as if they had been created with the
  // defaults.
  EXPECT_EQ(tool.count("SELECT count(*) FROM tickets WHERE verify_budget_secs=300 AND not_before=0"), 4);
  // The legacy watermark is copied unless the new key is there already.
  EXPECT_EQ(tool.text("SELECT value FROM superagent_meta WHERE key='last_distill_short_no'"), "12");
  // The old count 3 must not overwrite the 9 that is already under the new key; otherwise the
  // watermark would move back.
  EXPECT_EQ(tool.text("SELECT value FROM superagent_meta WHERE key='last_notified_short_no'"), "9");
  // The copy leaves the old key in place.
  EXPECT_EQ(tool.count("SELECT count(*) FROM superagent_meta WHERE key='last_distill_count'"), 1);

  // Unsealed live tickets (queued c, running a1) are cancelled; finished ones stay.
  EXPECT_EQ(tool.text("SELECT group_concat(id || '=' || state, ',') FROM (SELECT id, state FROM tickets ORDER BY id)"),
            "a1=cancelled,a2=ready,b=failed,c=cancelled");
  // The code tells tickets cancelled by the upgrade from those that a person cancelled.
  EXPECT_EQ(tool.text("SELECT last_error_code FROM tickets WHERE id='c'"), "upgrade_unsealed");
  EXPECT_EQ(tool.text("SELECT last_error FROM tickets WHERE id='c'"), "升级前未封存，不予验收");
  // ended_at was NULL in the old row, so the equality holds only if the upgrade filled it, with
  // the same stamp as updated_at.
  EXPECT_EQ(tool.count("SELECT count(*) FROM tickets WHERE id='c' AND ended_at=updated_at AND ended_at LIKE '20%Z'"),
            1);
  // The old file had no event table, so these two rows come from the upgrade itself: one for each
  // cancelled ticket and none for a2 and b.
  EXPECT_EQ(
      tool.text("SELECT group_concat(ticket_id || ':' || kind || ':' || actor || ':' || detail, ';') FROM "
                "(SELECT * FROM ticket_events ORDER BY ticket_id)"),
      "a1:cancelled:system:{\"reason\":\"升级前未封存，不予验收\"};c:cancelled:system:{\"reason\":\"升级前未封存，不予验收\"}");
  // The open run row of the cancelled ticket is left as it was.
  EXPECT_EQ(tool.text("SELECT state || ',' || ifnull(ended_at, 'open') FROM ticket_runs WHERE ticket_id='a1'"),
            "running,open");

  // A second open writes nothing.
  std::string before = tool.text("PRAGMA data_version");
  {
    auto again = open_store();
  }
  // data_version changes on a connection when another connection commits to the file, and not for
  // its own writes. Both readings must therefore come from the same `tool`, with no other writer
  // between them.
  EXPECT_EQ(tool.text("PRAGMA data_version"), before);
  EXPECT_EQ(tool.count("SELECT count(*) FROM ticket_events"), 2);
}

TEST(TicketStoreOpen, FillsOnlyMissingNumbersAfterTheHighest) {
  {
    auto store = open_store();
  }
  ToolServer tool = ToolServer::at_home();
  // Dropping the index changes the schema, so the next open runs the schema steps as well as the
  // number filling.
  tool.exec("DROP INDEX idx_tickets_short_no");
  // The four tickets share the default creation time of 1 January until the next line moves p to
  // the 5th.
  for (const char* id : {"p", "q", "r", "s"}) tool.insert({.id = id});
  tool.exec("UPDATE tickets SET created_at='2026-01-05T00:00:00.000Z' WHERE id='p'");
  tool.exec("UPDATE tickets SET short_no=4 WHERE id='q'");
  tool.exec("UPDATE tickets SET short_no=7 WHERE id='r'");
  // Now q has 4 and r has 7, while p and s have no number.
  tool.exec("UPDATE tickets SET short_no=NULL WHERE id IN ('p','s')");
  {
    auto store = open_store();
  }
  // The highest number is 7, so filling goes on from 8. s was created first and gets 8, then p
  // gets 9. The free numbers 1 to 3, 5 and 6 are not handed out, and q and r keep theirs.
  EXPECT_EQ(tool.text("SELECT group_concat(id || short_no, ',') FROM (SELECT id, short_no FROM tickets ORDER BY id)"),
            "p9,q4,r7,s8");
}

TEST(TicketStoreOpen, SqliteExecuteRefusesParametersAndRows) {
  auto store = open_store();
  // The guard gives access to the raw connection and has to live as long as the calls made through
  // it.
  auto locked = store.lock();
  // A statement that yields a row is refused: the helper returns a count and has no way to hand
  // the row on.
  auto rows = tickets::sqlite_execute(locked.db(), "SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().text(), ::testing::StartsWith("sqlite: "));
  // Nothing binds ?1, and SQLite would treat an unbound parameter as NULL and delete nothing
  // without a word. The helper reports an error instead.
  auto params = tickets::sqlite_execute(locked.db(), "DELETE FROM tickets WHERE id=?1");
  ASSERT_FALSE(params);
  EXPECT_THAT(params.error().text(), ::testing::HasSubstr("parameters"));
  auto changed = tickets::sqlite_execute(locked.db(), "CREATE TABLE x (a)");
  ASSERT_TRUE(changed);
  // The result is the number of changed rows, which is 0 for a statement that changes the schema.
  EXPECT_EQ(*changed, 0);
}

TEST(TicketRecords, ReadBackLenientlyAndWithTheirDerivedFields) {
  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  // not_before is held in whole seconds since the Unix epoch, so the test computes its own clock
  // in the same unit.
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  tool.insert({.id = "broken", .scope = "{not json", .not_before = now + 90});
  tool.insert({.id = "dep-q", .title = "queued dep"});
  // This ticket gets the title "title dep-r" from the fixture, so a missing depends_on_title below
  // comes from its ready state and not from an empty title.
  tool.insert({.id = "dep-r", .state = "ready"});
  tool.insert({.id = "on-q", .depends_on = std::string("dep-q")});
  tool.insert({.id = "on-r", .depends_on = std::string("dep-r")});
  // The id points at no ticket; loading must still succeed, just without a title.
  tool.insert({.id = "on-missing", .depends_on = std::string("nobody")});
  tool.exec("UPDATE tickets SET cost_usd=2 WHERE id='broken'");

  auto broken = tickets::load_ticket(store, "broken");
  ASSERT_TRUE(broken && *broken);
  // A scope that is not JSON becomes null and the ticket still loads, so one damaged cell does not
  // hide the ticket.
  EXPECT_TRUE((*broken)->scope.is_null());
  EXPECT_EQ((*broken)->acceptance, Json::array());
  EXPECT_DOUBLE_EQ((*broken)->cost_usd, 2.0);
  // The clock moves on between taking `now` and loading, so the delay may be slightly under 90.
  EXPECT_NEAR((*broken)->waiting_delay_secs, 90, 2);
  struct Dep {
    const char* id;
    std::optional<std::string> title;
  };
  // The title is given while the ticket still waits for its dependency: queued dep-q shows it,
  // finished dep-r and the missing one do not.
  for (const Dep& d : {Dep{"on-q", "queued dep"}, Dep{"on-r", std::nullopt}, Dep{"on-missing", std::nullopt}}) {
    auto t = tickets::load_ticket(store, d.id);
    ASSERT_TRUE(t && *t) << d.id;
    EXPECT_EQ((*t)->depends_on_title, d.title) << d.id;
    // not_before is 0, far in the past; the delay stops at 0 and does not turn negative.
    EXPECT_EQ((*t)->waiting_delay_secs, 0);
  }
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // there is such a ticket. An unknown id is not an error.
  auto none = tickets::load_ticket(store, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Text in an INTEGER column fails the row, and the whole list holding it.
  tool.exec("UPDATE tickets SET priority='high' WHERE id='dep-r'");
  // SQLite keeps 'high' as text because it cannot be turned into an integer. The error names the
  // column, so the bad cell can be found.
  auto listed = tickets::list_recent_tickets(store, 100);
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().text(), ::testing::HasSubstr("priority"));
}

TEST(TicketRecords, UserAcceptedCountsOnlyAUsersIntegerAttempt) {
  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  struct Case {
    const char* actor;
    const char* detail;
    bool accepted;
  };
  // Acceptance must come from the user and carry the ticket's current attempt, here 2, as a JSON
  // integer. The text "2", the float 2.0, the earlier attempt 1 and a detail that is not JSON do
  // not count.
  const Case cases[] = {{"user", R"({"attempt":2})", true},    {"system", R"({"attempt":2})", false},
                        {"user", R"({"attempt":"2"})", false}, {"user", R"({"attempt":2.0})", false},
                        {"user", R"({"attempt":1})", false},   {"user", "oops", false}};
  int n = 0;
  for (const Case& c : cases) {
    // A separate ticket for each case keeps one case's event from deciding the next.
    std::string id = fmt::format("t{}", n++);
    tool.insert({.id = id, .attempt = 2});
    tool.exec(fmt::format(
        "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES ('{}', 'x', 'accepted', '{}', '{}')", id,
        c.actor, c.detail));
    auto t = tickets::load_ticket(store, id);
    ASSERT_TRUE(t && *t);
    EXPECT_EQ((*t)->user_accepted, c.accepted) << c.actor << " " << c.detail;
  }
}

TEST(TicketRecords, MetaShortNumbersAndTimeStamps) {
  auto store = open_store();
  // An empty table gives 0 and not an error, so the first number to hand out is 1.
  EXPECT_EQ(*tickets::max_short_no(store), 0);
  EXPECT_EQ(*tickets::meta_get(store, "k"), std::nullopt);
  ASSERT_TRUE(tickets::meta_set(store, "k", "1"));
  // Setting a key that exists replaces its value.
  ASSERT_TRUE(tickets::meta_set(store, "k", "2"));
  EXPECT_EQ(*tickets::meta_get(store, "k"), "2");
  using namespace std::chrono;
  EXPECT_EQ(core::format_utc_rfc3339(sys_days{2026y / 3 / 4} + 12h), "2026-03-04T12:00:00.000Z");
  // Microseconds are cut off, not rounded: 89 ms and 999 us give .089 and not .090. The fraction
  // keeps three digits, as the .000Z above also shows.
  EXPECT_EQ(core::format_utc_rfc3339(sys_days{2025y / 3 / 4} + 5h + 6min + 7s + 89ms + 999us),
            "2025-03-04T05:06:07.089Z");
  // Ten o'clock at +08:00 is two o'clock UTC. The two texts also differ in having a fraction,
  // which may be left out.
  EXPECT_EQ(core::parse_rfc3339_millis("2026-01-01T10:00:00+08:00"),
            core::parse_rfc3339_millis("2026-01-01T02:00:00.000Z"));
  EXPECT_EQ(core::parse_rfc3339_millis("yesterday"), std::nullopt);
}

TEST(TicketStateChanges, FailTicketClosesEveryOpenRunAndRefusesFinishedTickets) {
  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "t", .state = "running", .attempt = 2});
  // Two runs are open, although the ticket is at attempt 2; closing just the current attempt's run
  // would leave the first one open.
  tool.exec(
      "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at) VALUES"
      " ('t', 1, 'w', 's1', 'running', 'x'), ('t', 2, 'w', 's2', 'running', 'x')");
  tool.exec(
      "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at, ended_at) VALUES"
      " ('t', 3, 'w', 's3', 'done', 'x', 'closed-before')");
  ASSERT_TRUE(tickets::fail_ticket(store, "t", "attach_failed", "no inbox"));
  EXPECT_EQ(tool.text("SELECT state || '|' || last_error_code || '|' || last_error FROM tickets"),
            "failed|attach_failed|no inbox");
  // The last field is 1 where the old end time was kept and 0 where a new one was written. With
  // ended_at still NULL the joined text would be NULL and group_concat would drop the row, so the
  // two zeros also prove that both runs got an end time.
  EXPECT_EQ(
      tool.text("SELECT group_concat(state || ':' || ifnull(error, '-') || ':' || (ended_at = 'closed-before'), ',')"
                " FROM (SELECT * FROM ticket_runs ORDER BY attempt)"),
      "failed:no inbox:0,failed:no inbox:0,done:-:1");
  EXPECT_EQ(tool.text("SELECT detail FROM ticket_events WHERE kind='failed'"),
            R"({"code":"attach_failed","error":"no inbox"})");

  tool.insert({.id = "c", .state = "cancelled"});
  // A finished ticket may not be failed again, since that would overwrite how it ended.
  auto refused = tickets::fail_ticket(store, "c", "x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "工单已终止（cancelled）");
  auto missing = tickets::fail_ticket(store, "nobody", "x", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "工单 nobody 不存在");
  // A refusal leaves no event behind, for the cancelled ticket or for the unknown id.
  EXPECT_EQ(tool.count("SELECT count(*) FROM ticket_events WHERE ticket_id!='t'"), 0);
}

TEST(TicketStateChanges, RetryOrFailFollowsAttemptsAndTheAcceptanceRule) {
  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  struct Case {
    const char* id;
    const char* state;
    std::int64_t attempt, max;
    std::optional<std::string> code;
    std::string result;  // "true", "false" or the refusal
    const char* after;
    const char* event;
  };
  // Attempt 2 of 2 is spent and fails; 1 of 2 goes back to the queue, from running or failed
  // alike. verify_failed ends the ticket with an attempt still left, because the acceptance
  // conditions are fixed and a second run would meet the same ones. ready and cancelled are
  // refused with their state in the message.
  const Case cases[] = {
      {"last", "running", 2, 2, std::nullopt, "false", "failed", R"(failed:{"attempt":2,"retry":false})"},
      {"one-left", "running", 1, 2, std::nullopt, "true", "queued", R"(queued:{"retry":true})"},
      {"failed-left", "failed", 1, 2, std::nullopt, "true", "queued", R"(queued:{"retry":true})"},
      {"verify", "verifying", 1, 2, std::string("verify_failed"), "false", "failed",
       R"(retry_suppressed:{"attempt":1,"code":"verify_failed","reason":"验收条件建单后不可改，重试会在同一个条件上再失败一次（白烧一轮并覆盖现场）"})"},
      {"done", "ready", 1, 2, std::nullopt, "ready 是终态，不能重试", "ready", ""},
      {"gone", "cancelled", 0, 2, std::nullopt, "cancelled 是终态，不能重试", "cancelled", ""},
  };
  for (const Case& c : cases) {
    // started_at is filled in, so that the check after the loop can see it cleared by the requeue.
    tool.insert({.id = c.id,
                 .state = c.state,
                 .attempt = c.attempt,
                 .max_attempts = c.max,
                 .last_error_code = c.code,
                 .started_at = std::string("2026-01-01T00:00:01.000Z")});
    auto r = tickets::retry_or_fail_ticket(store, c.id);
    // The three outcomes, requeued, failed and refused, are folded into one text to compare with
    // the table.
    std::string got = r ? (*r ? "true" : "false") : r.error().text();
    EXPECT_EQ(got, c.result) << c.id;
    EXPECT_EQ(tool.text(fmt::format("SELECT state FROM tickets WHERE id='{}'", c.id)), c.after) << c.id;
    // group_concat over no rows gives NULL, which ifnull turns into the empty text expected of the
    // refused cases.
    std::string events = tool.text(fmt::format(
        "SELECT ifnull(group_concat(kind || ':' || detail), '') FROM ticket_events WHERE ticket_id='{}' AND actor='dispatcher'",
        c.id));
    EXPECT_EQ(events, c.event) << c.id;
  }
  EXPECT_EQ(tool.text("SELECT ifnull(started_at, 'cleared') FROM tickets WHERE id='one-left'"), "cleared");
  EXPECT_EQ(tool.text("SELECT ended_at IS NOT NULL FROM tickets WHERE id='last'"), "1");
  auto missing = tickets::retry_or_fail_ticket(store, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "工单 nobody 不存在");
}

TEST(TicketStateChanges, WaitsForTheToolServersWriteLockInsteadOfFailing) {
  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "t", .state = "running"});
  // The tool server takes the write lock and keeps it while the change starts.
  tool.exec("BEGIN IMMEDIATE");
  tool.exec("UPDATE tickets SET summary='mid-write' WHERE id='t'");
  // The change has to run on a thread of its own, because it blocks on the lock that this thread
  // gives up further down.
  auto change = std::async(std::launch::async, [&] { return tickets::fail_ticket(store, "t", "c", "e"); });
  // A timeout here is the wanted answer: the change is still waiting, and has not come back with a
  // busy error.
  EXPECT_EQ(change.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  tool.exec("COMMIT");
  auto done = change.get();
  ASSERT_TRUE(done) << done.error().text();
  // Both writes are there: the change waited for the commit and left the summary written meanwhile
  // as it was.
  EXPECT_EQ(tool.text("SELECT state || ',' || summary FROM tickets"), "failed,mid-write");
}

TEST(TicketChangeHook, EmitsOnlyWhileInstalledAndReachesTheLatestHook) {
  // The hook belongs to the whole process, so one left over from an earlier test is removed first.
  tickets::install_ticket_hook(nullptr);
  tickets::emit_ticket_changed("t", "queued");  // nothing installed: nothing happens
  std::vector<std::string> first, second;
  tickets::install_ticket_hook([&](const std::string& id, const std::string& s) { first.push_back(id + "=" + s); });
  tickets::install_ticket_hook([&](const std::string& id, const std::string& s) { second.push_back(id + "=" + s); });
  // No ticket called ghost exists; emitting passes the id and state on without looking them up.
  for (int i = 0; i < 3; ++i) tickets::emit_ticket_changed("ghost", "ready");
  EXPECT_TRUE(first.empty());
  EXPECT_THAT(second, ::testing::ElementsAre("ghost=ready", "ghost=ready", "ghost=ready"));

  auto store = open_store();
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "t", .state = "waiting"});
  tickets::notify_ticket_reload(store, "t");
  // A reload reads the current state from the store before it emits. For an unknown id there is no
  // state to send, so the count goes from 3 to 4 and not to 5.
  tickets::notify_ticket_reload(store, "nobody");
  EXPECT_EQ(second.back(), "t=waiting");
  EXPECT_EQ(second.size(), 4u);
  // The hook refers to local vectors and must be gone before they are destroyed.
  tickets::install_ticket_hook(nullptr);
}

}  // namespace
}  // namespace ostrel::test
