// The ticket board through the dispatcher, as the page calls it, on a real tickets.db in
// the test's own data root, with a second connection standing for the tool server.
#include "agent_link/agent_link.h"
#include "app/page_call.h"
#include "support/captured_log.h"
#include "support/temp_home.h"
#include "tickets/runtime.h"
#include "tickets/ticket_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

namespace ostrel::test {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Every "ticket:changed" the commands raise.
class ChangedEvents {
 public:
  // The hook captures this, so the destructor has to uninstall it before the members go away. The
  // lock lets a command raise its event on a different thread from the one that calls take().
  ChangedEvents() {
    tickets::install_ticket_hook([this](const std::string& id, const std::string& state) {
      std::lock_guard lock(mutex_);
      seen_.push_back(id + "=" + state);
    });
  }
  ~ChangedEvents() { tickets::install_ticket_hook(nullptr); }
  // Taking also empties the list, so each call answers only for the events since the previous one.
  // Tests rely on this to tie an announcement to a single command.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Turns minutes after midnight into a time stamp: 75 gives 2026-01-01T01:15:00.000Z. The fixed
// width makes text order equal time order, which the ORDER BY created_at queries need. Keep minute
// between 0 and 1439, or the hour leaves its range.
std::string stamp(int minute) { return fmt::format("2026-01-01T{:02}:{:02}:00.000Z", minute / 60, minute % 60); }

TEST(TicketList, NewestTicketsPlusEveryLiveOneHoweverOld) {
  {
    // Asked before any ticket is inserted: an empty board is a successful answer with empty lists,
    // not an error.
    auto empty = page_call("ticket_list");
    ASSERT_TRUE(empty.ok) << reply_text(empty);
    EXPECT_EQ(empty.ordered_text.value_or(""),
              R"({"tickets":[],"dispatch":{"capable":[],"blocked":[],"reason":"no_worker"},"total":0})");
  }
  ToolServer tool = ToolServer::at_home();
  // The oldest ticket is the only live one, so it can appear under a small limit only by the rule
  // for live tickets, and it has to come last.
  tool.insert({.id = "old-queued", .created_at = stamp(0)});
  for (int i = 1; i <= 60; ++i)
    tool.insert({.id = fmt::format("done-{:02}", i), .state = "ready", .created_at = stamp(i)});
  struct Case {
    Json args;
    std::size_t listed;
  };
  // With 61 tickets, a missing or null limit means the 50 newest plus the old live one, 51 in all.
  // Limit 0 leaves just the live one, 3 gives 3 + 1 = 4, and -1 lifts the bound and gives all 61,
  // with the live one not listed twice.
  for (const Case& c : {Case{Json::object(), 51}, Case{Json{{"limit", nullptr}}, 51}, Case{Json{{"limit", 0}}, 1},
                        Case{Json{{"limit", -1}}, 61}, Case{Json{{"limit", 3}}, 4}}) {
    auto reply = page_call("ticket_list", c.args);
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    const Json& tickets = reply.value["tickets"];
    ASSERT_EQ(tickets.size(), c.listed) << c.args.dump();
    // The total counts the whole table, whatever the limit cut off.
    EXPECT_EQ(reply.value["total"], 61);
    EXPECT_EQ(tickets.back()["id"], "old-queued");
    EXPECT_EQ(tickets.back()["waiting_for_worker"], true);
    // With limit 0 the sole row is old-queued itself, so front and back are the same ticket and
    // the checks on done-60 would not apply.
    if (c.listed > 1) {
      EXPECT_EQ(tickets.front()["id"], "done-60");
      EXPECT_EQ(tickets.front()["waiting_for_worker"], false);
    }
  }
  // A fractional limit is refused rather than rounded.
  auto fraction = page_call("ticket_list", Json{{"limit", 1.5}});
  EXPECT_FALSE(fraction.ok);
}

// The listing and the cycle's queue count read indexes instead of the table; on a table
// of mixed states, shared creation times and uneven events they answer what the plain
// queries they replace answer.
TEST(TicketList, IndexedQueriesAnswerAsThePlainOnesOnAMixedTable) {
  ToolServer tool = ToolServer::at_home();
  const char* states[] = {"queued", "running", "verifying", "waiting", "ready", "failed", "cancelled", "odd"};
  // A fixed seed gives the same table on every run, so a mismatch can be reproduced.
  std::uint32_t r = 12345;
  // A small linear congruential generator. The unsigned arithmetic wraps by definition, and the
  // shift and mask return 15 of the upper bits, 0 to 32767.
  auto next = [&r] { return r = r * 1103515245u + 12345u, (r >> 16) & 0x7fff; };
  // The first 200 tickets draw from all eight states, the last 100 only from the four that are not
  // live (index 4 to 7). "odd" stands for a state that none of the queries name.
  for (int i = 0; i < 300; ++i) {
    // Live tickets mostly old, so some lie beyond any small limit.
    std::string state = states[next() % (i < 200 ? 8 : 4) + (i < 200 ? 0 : 4)];
    // The random first letter makes id order differ from insertion order, and the counter behind
    // it keeps the ids unique.
    std::string id = fmt::format("{:c}{:03}", 'a' + static_cast<char>(next() % 26), i);
    // Three hundred tickets share 40 creation minutes, so many tie and the id has to decide their
    // order.
    tool.insert({.id = id, .state = state, .created_at = stamp(static_cast<int>(next() % 40))});
    // Zero to three events each, so some tickets have no latest event at all.
    for (std::uint32_t e = next() % 4; e > 0; --e) {
      tool.exec("INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES ('" + id +
                "', 'x', 'note', 'system', '{}')");
    }
  }
  // The reference answer: the newest tickets up to the limit, plus the live ones, each with its
  // highest event id. The LEFT JOIN keeps tickets without events, which are written with "-" in
  // place of the id. The listing below is put into the same "id/event" form so that the two can be
  // compared directly, order included.
  auto plain = [&tool](std::int64_t limit) {
    auto st = tool.db().prepare(
        "SELECT t.id, e.id FROM tickets t\n"
        "LEFT JOIN ticket_events e ON e.id = (SELECT MAX(id) FROM ticket_events WHERE ticket_id = t.id)\n"
        "WHERE t.id IN (SELECT id FROM tickets ORDER BY created_at DESC, id DESC LIMIT ?1)\n"
        "OR t.state IN ('queued','running','verifying','waiting')\n"
        "ORDER BY t.created_at DESC, t.id DESC");
    // EXPECT rather than ASSERT, because this lambda returns a value and ASSERT needs a void
    // function.
    EXPECT_TRUE(st);
    (void)st->bind_int64(1, limit);
    std::vector<std::string> rows;
    while (*st->step()) rows.push_back(st->column_text(0) + "/" + (st->column_is_null(1) ? "-" : st->column_text(1)));
    return rows;
  };
  auto store = tickets::Store::open(core::data_root());
  ASSERT_TRUE(store);
  // The limits take in nothing (0), the table's size of 300 from both sides, far more than it
  // holds, and no bound (-1).
  for (std::int64_t limit : {0, 1, 7, 50, 299, 300, 1000, -1}) {
    auto reply = page_call("ticket_list", Json{{"limit", limit}});
    ASSERT_TRUE(reply.ok) << reply_text(reply);
    std::vector<std::string> listed;
    for (const Json& t : reply.value["tickets"]) {
      const Json& e = t["last_event"];
      listed.push_back(t["id"].get<std::string>() + "/" +
                       (e.is_null() ? "-" : std::to_string(e["id"].get<std::int64_t>())));
    }
    EXPECT_EQ(listed, plain(limit)) << "limit " << limit;

    // The count is checked against the queued tickets among those that list_recent_tickets gives
    // for the same limit, so the two functions have to agree on which tickets a limit covers, ties
    // included.
    auto recent = tickets::list_recent_tickets(*store, limit);
    ASSERT_TRUE(recent);
    std::uint64_t queued = 0;
    for (const auto& t : *recent) queued += t.state == "queued" ? 1 : 0;
    auto counted = tickets::count_recent_queued(*store, limit);
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_EQ(*counted, queued) << "limit " << limit;
  }
}

TEST(TicketList, SummariesCarryTheLatestEventDurationAndWaits) {
  ToolServer tool = ToolServer::at_home();
  {
    auto store = open_store();
  }
  // The start carries an offset: 10:00+08:00 is 02:00 UTC. The ticket has no end, so its duration
  // runs up to now and only its sign can be checked.
  tool.insert(
      {.id = "b", .state = "running", .created_at = stamp(5), .started_at = std::string("2026-01-01T10:00:00+08:00")});
  tool.insert({.id = "a", .state = "queued", .created_at = stamp(5), .depends_on = std::string("b")});
  // A start time that cannot be parsed gives a null duration and does not fail the listing.
  tool.insert({.id = "c", .state = "failed", .created_at = stamp(1), .started_at = std::string("not a time")});
  // The start is minute 9 and the end, set below, minute 8. The difference would be -60000 ms and
  // is reported as 0.
  tool.insert({.id = "d", .state = "ready", .created_at = stamp(0), .started_at = std::string(stamp(9))});
  tool.exec("UPDATE tickets SET ended_at='" + stamp(8) + "', waived_at=1767225600 WHERE id='d'");
  // Both events belong to one ticket, and the later row has to win. Its detail "oops" is not JSON,
  // so it is shown as null while the rest of the event stays.
  tool.exec(
      "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES"
      " ('a', 'x', 'first', 'system', '{}'), ('a', 'y', 'latest', 'user', 'oops')");
  auto reply = page_call("ticket_list");
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  const Json& t = reply.value["tickets"];
  ASSERT_EQ(t.size(), 4u);
  // Equal creation times: by id, descending.
  EXPECT_EQ(t[0]["id"], "b");
  EXPECT_EQ(t[1]["id"], "a");
  EXPECT_EQ(t[1]["last_event"]["kind"], "latest");
  EXPECT_TRUE(t[1]["last_event"]["detail"].is_null());
  EXPECT_EQ(t[1]["depends_on_title"], "title b");
  EXPECT_TRUE(t[0]["last_event"].is_null());
  EXPECT_GT(t[0]["duration_ms"].get<std::int64_t>(), 0);
  EXPECT_TRUE(t[2]["duration_ms"].is_null());
  EXPECT_EQ(t[3]["duration_ms"], 0);  // ended before it started
  // A waived ticket is ready too: only waived_at tells them apart.
  EXPECT_EQ(t[3]["waived_at"], 1767225600);
  EXPECT_TRUE(t[0]["waived_at"].is_null());
  // The key order is read from the reply's text, which is what the page gets. A new field in the
  // summary has to be added to this list at its exact place.
  auto ordered = core::parse_ordered_json(reply.ordered_text.value_or("{}"));
  ASSERT_TRUE(ordered);
  std::vector<std::string> keys;
  for (auto it = (*ordered)["tickets"][0].begin(); it != (*ordered)["tickets"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "short_no", "title", "state", "requester", "assignee", "attempt",
                                           "max_attempts", "priority", "created_at", "updated_at", "started_at",
                                           "ended_at", "duration_ms", "last_error", "last_error_code", "summary",
                                           "waiting_for_worker", "last_event", "verify_budget_secs",
                                           "waiting_delay_secs", "depends_on_title", "waived_at"));
}

// The answer's text is what the page parses: on tickets with every kind of field (text
// that needs escaping, missing values, an event detail with unsorted keys and one that is
// not JSON, a dependency, a waiver) it stays these bytes. A live ticket's duration runs
// with the clock, so it is masked.
TEST(TicketList, AnswerTextOnAFixtureStaysWhatThePageReads) {
  ToolServer tool = ToolServer::at_home();
  // The title mixes quotes, a backslash, a newline, a tab and a control character, each of which
  // has its own escaped form in the expected text. The space after \x01 ends the hex escape;
  // without it the "e" of "end" would be read as another hex digit.
  tool.insert({.id = "dep",
               .state = "ready",
               .created_at = stamp(1),
               .title = "先做\u8fd9\"个\"\\ \n\t\x01 end",
               .started_at = std::string(stamp(2))});
  // This dependency is already ready, so depends_on_title comes out null. The next ticket depends
  // on this one, which is still running, and there the title is shown.
  tool.insert(
      {.id = "live", .state = "running", .created_at = stamp(3), .attempt = 1, .depends_on = std::string("dep")});
  tool.insert({.id = "waits", .state = "queued", .created_at = stamp(4), .depends_on = std::string("live")});
  tool.insert({.id = "bad",
               .state = "failed",
               .created_at = stamp(2),
               .last_error_code = std::string("verify_failed"),
               .last_error = std::string("没过 \"x\""),
               .started_at = std::string("not a time")});
  tool.exec("UPDATE tickets SET ended_at='" + stamp(9) + "', summary='做完 ✔', assignee='writer' WHERE id='dep'");
  tool.exec("UPDATE tickets SET ended_at='" + stamp(8) + "', waived_at=1767225600 WHERE id='bad'");
  // The rows get event ids 1 to 4 in this order, and both the pattern below and the expected text
  // name them. The second detail has its keys unsorted (z, a, m, big) and comes out sorted (a,
  // big, m, z), with the largest unsigned 64-bit number kept exact.
  tool.exec(
      "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES"
      " ('dep', 'a', 'created', 'system', '{}'),"
      " ('dep', 'b', 'progress', 'worker', '{\"z\":1,\"a\":[1.5,-2,\"é\\n\"],\"m\":{\"y\":null,\"b\":true},\"big\":18446744073709551615}'),"
      " ('bad', 'c', 'failed', 'system', 'not json'),"
      " ('live', 'd', 'dispatched', 'dispatcher', '{\"assignee\":\"writer\"}')");
  auto reply = page_call("ticket_list");
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  std::string text = reply.ordered_text.value_or("");
  // Each pattern is anchored on the fields that follow the duration, so it hits just one of the
  // live tickets, and $1 puts those fields back. The finished ticket is left unmasked: minute 2 to
  // minute 9 is 7 * 60 * 1000 = 420000 ms.
  static const std::regex live_duration(
      R"("duration_ms":\d+,("last_error":null,"last_error_code":null,"summary":null,"waiting_for_worker":false,"last_event":\{"id":4,))");
  text = std::regex_replace(text, live_duration, R"("duration_ms":LIVE,$1)");
  static const std::regex queued_duration(
      R"("duration_ms":\d+,("last_error":null,"last_error_code":null,"summary":null,"waiting_for_worker":true,"last_event":null))");
  text = std::regex_replace(text, queued_duration, R"("duration_ms":LIVE,$1)");
  // The short numbers follow creation time rather than insertion: "bad" was inserted last but
  // created second, and it has number 2. Neither live ticket has a start time, yet both carry a
  // duration.
  EXPECT_EQ(
      text,
      R"json({"tickets":[{"id":"waits","short_no":4,"title":"title waits","state":"queued","requester":"boss","assignee":null,"attempt":0,"max_attempts":2,"priority":50,"created_at":"2026-01-01T00:04:00.000Z","updated_at":"2026-01-01T00:04:00.000Z","started_at":null,"ended_at":null,"duration_ms":LIVE,"last_error":null,"last_error_code":null,"summary":null,"waiting_for_worker":true,"last_event":null,"verify_budget_secs":300,"waiting_delay_secs":0,"depends_on_title":"title live","waived_at":null},)json"
      R"json({"id":"live","short_no":3,"title":"title live","state":"running","requester":"boss","assignee":null,"attempt":1,"max_attempts":2,"priority":50,"created_at":"2026-01-01T00:03:00.000Z","updated_at":"2026-01-01T00:03:00.000Z","started_at":null,"ended_at":null,"duration_ms":LIVE,"last_error":null,"last_error_code":null,"summary":null,"waiting_for_worker":false,"last_event":{"id":4,"ticket_id":"live","at":"d","kind":"dispatched","actor":"dispatcher","detail":{"assignee":"writer"}},"verify_budget_secs":300,"waiting_delay_secs":0,"depends_on_title":null,"waived_at":null},)json"
      R"json({"id":"bad","short_no":2,"title":"title bad","state":"failed","requester":"boss","assignee":null,"attempt":0,"max_attempts":2,"priority":50,"created_at":"2026-01-01T00:02:00.000Z","updated_at":"2026-01-01T00:02:00.000Z","started_at":"not a time","ended_at":"2026-01-01T00:08:00.000Z","duration_ms":null,"last_error":"没过 \"x\"","last_error_code":"verify_failed","summary":null,"waiting_for_worker":false,"last_event":{"id":3,"ticket_id":"bad","at":"c","kind":"failed","actor":"system","detail":null},"verify_budget_secs":300,"waiting_delay_secs":0,"depends_on_title":null,"waived_at":1767225600},)json"
      R"json({"id":"dep","short_no":1,"title":"先做这\"个\"\\ \n\t\u0001 end","state":"ready","requester":"boss","assignee":"writer","attempt":0,"max_attempts":2,"priority":50,"created_at":"2026-01-01T00:01:00.000Z","updated_at":"2026-01-01T00:01:00.000Z","started_at":"2026-01-01T00:02:00.000Z","ended_at":"2026-01-01T00:09:00.000Z","duration_ms":420000,"last_error":null,"last_error_code":null,"summary":"做完 ✔","waiting_for_worker":false,"last_event":{"id":2,"ticket_id":"dep","at":"b","kind":"progress","actor":"worker","detail":{"a":[1.5,-2,"é\n"],"big":18446744073709551615,"m":{"b":true,"y":null},"z":1}},"verify_budget_secs":300,"waiting_delay_secs":0,"depends_on_title":null,"waived_at":null}])json"
      R"json(,"dispatch":{"capable":[],"blocked":[],"reason":"no_worker"},"total":4})json");
}

// The board keeps its connection between listings; what other connections commit in
// between still shows at once (numbered, counted, an unsealed live ticket cancelled, as a
// fresh open would), and a new file put at the path is read instead of the old one.
TEST(TicketList, KeptConnectionFollowsOtherWritersAndAReplacedFile) {
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "first", .state = "ready", .created_at = stamp(1)});
  auto listed = [](const shell::Reply& r) {
    std::vector<std::string> out;
    for (const auto& t : r.value["tickets"])
      out.push_back(t["id"].get<std::string>() + "#" + t["short_no"].dump() + "=" + t["state"].get<std::string>());
    return out;
  };
  auto before = page_call("ticket_list");
  ASSERT_TRUE(before.ok) << reply_text(before);
  EXPECT_THAT(listed(before), ::testing::ElementsAre("first#1=ready"));
  tool.insert({.id = "second", .state = "queued", .created_at = stamp(2)});
  // Without a sha this live ticket counts as unsealed. The next listing numbers it like the others
  // but shows it as cancelled.
  tool.insert({.id = "unsealed", .state = "queued", .created_at = stamp(3), .sha = std::nullopt});
  auto after = page_call("ticket_list");
  ASSERT_TRUE(after.ok) << reply_text(after);
  EXPECT_EQ(after.value["total"], 3);
  EXPECT_THAT(listed(after), ::testing::ElementsAre("unsealed#3=cancelled", "second#2=queued", "first#1=ready"));
  // Read through the tool server's connection: the cancellation is stored in the database and not
  // just shown in the answer.
  EXPECT_EQ(tool.text("SELECT last_error_code FROM tickets WHERE id='unsealed'"), "upgrade_unsealed");

  // Another file renamed over the path, as a restore would leave it.
  fs::path db_file = core::data_root() / "superagent" / "tickets.db";
  fs::path other = core::data_root() / "other.db";
  {
    // This connection lives in its own scope so that it is gone before its file is renamed.
    ToolServer fresh(other);
    // The tickets table is copied from the live database's own schema, so it keeps up with changes
    // to that table. The events table below is written out by hand and has to be kept in step.
    fresh.exec(tool.text("SELECT sql FROM sqlite_master WHERE name='tickets'"));
    fresh.insert({.id = "restored", .state = "ready", .created_at = stamp(4)});
    fresh.exec(
        "CREATE TABLE ticket_events (id INTEGER PRIMARY KEY AUTOINCREMENT, ticket_id TEXT NOT NULL, at TEXT NOT NULL,"
        " kind TEXT NOT NULL, actor TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '{}')");
    // Moves everything from the write-ahead log into the main file. Only that file is renamed, so
    // rows still in the log would be left behind.
    fresh.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::error_code ec;
  // The old database's side files have to go before the rename, or its log would lie next to a
  // database it does not belong to. The error code overload keeps a missing file from throwing.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(db_file.string() + suffix), ec);
  fs::rename(other, db_file);
  auto replaced = page_call("ticket_list");
  ASSERT_TRUE(replaced.ok) << reply_text(replaced);
  // A total of 1 shows that the new file was read: the old one holds three tickets.
  EXPECT_EQ(replaced.value["total"], 1);
  EXPECT_THAT(listed(replaced), ::testing::ElementsAre("restored#1=ready"));
}

TEST(TicketList, DispatchPictureFollowsTheConfiguredWorkers) {
  // The ostrel agent has the same open profile as worker but is not listed as capable. The agent
  // timid names no risk profile and is reported as blocked at level "supervised". The reason is
  // null here because there is a capable worker; on the empty board it is "no_worker".
  write_text(core::data_root() / "config" / "config.toml",
             "[agents.ostrel]\nrisk_profile = \"open\"\n[agents.worker]\nrisk_profile = \"open\"\n"
             "[agents.timid]\n[risk_profiles.open]\nlevel = \"full\"\nblock_high_risk_commands = false\n");
  auto reply = page_call("ticket_list");
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  EXPECT_THAT(
      reply.ordered_text.value_or(""),
      ::testing::HasSubstr(
          R"("dispatch":{"capable":["worker"],"blocked":[{"agent":"timid","level":"supervised"}],"reason":null})"));
}

TEST(TicketDetail, OneTicketWithItsChecksEventsAndRuns) {
  // An unknown id is an error that names the id, not an empty detail.
  auto missing = page_call("ticket_detail", Json{{"id", "nobody"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(reply_text(missing), "没有这张工单：nobody");

  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "t", .state = "waiting", .attempt = 1, .scope = R"({"dir":"x"})"});
  tool.exec(
      "INSERT INTO ticket_events (ticket_id, at, kind, actor, detail) VALUES ('t', 'a', 'one', 's', '{}'), ('t', 'b', 'two', 's', '{\"k\":1}')");
  // The rows go in out of order and get ids 1 to 3. The answer sorts them by attempt and then idx,
  // so the row inserted last, with id 3, comes first and attempt 2 comes last.
  tool.exec(
      "INSERT INTO ticket_checks (ticket_id, attempt, idx, kind, ok, detail, checked_at) VALUES"
      " ('t', 2, 0, 'file', 1, '{}', 'x'), ('t', 1, 1, 'manual', NULL, 'bad', 'x'), ('t', 1, 0, 'file', 0, '{}', 'x')");
  tool.exec(
      "INSERT INTO ticket_runs (ticket_id, attempt, worker, session_id, state, started_at, cost_usd) VALUES"
      " ('t', 1, 'w', 'ticket_t_a1', 'running', 'x', 0)");
  auto reply = page_call("ticket_detail", Json{{"id", "t"}});
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  const Json& d = reply.value;
  EXPECT_EQ(d["task_text"], "do it");
  EXPECT_EQ(d["scope"], Json({{"dir", "x"}}));
  // The events run from oldest to newest, so the ticket's last_event has to equal the final one.
  EXPECT_EQ(d["ticket"]["last_event"], d["events"].back());
  ASSERT_EQ(d["checks"].size(), 3u);
  EXPECT_THAT(
      reply.ordered_text.value_or(""),
      ::testing::HasSubstr(
          R"({"id":3,"ticket_id":"t","attempt":1,"idx":0,"kind":"file","ok":false,"detail":{},"checked_at":"x"})"));
  // A NULL in ok is a check nobody has decided yet. It stays null and must not turn into false,
  // which would mean a failed check.
  EXPECT_TRUE(d["checks"][1]["ok"].is_null());
  EXPECT_TRUE(d["checks"][1]["detail"].is_null());
  EXPECT_EQ(d["checks"][2]["attempt"], 2);
  EXPECT_THAT(
      reply.ordered_text.value_or(""),
      ::testing::HasSubstr(
          R"("runs":[{"id":1,"ticket_id":"t","attempt":1,"worker":"w","session_id":"ticket_t_a1","state":"running","started_at":"x","ended_at":null,"cost_usd":0.0,"error":null}])"));
}

// One command on one fresh ticket. For a refused command, state_after repeats the starting state
// and event is empty, which shows that a refusal changes nothing.
struct StateCase {
  const char* name;
  NewTicket ticket;
  const char* command;
  Json args;          // the id is added
  std::string error;  // empty: the command succeeds
  const char* state_after;
  const char* event;  // "kind|actor|detail" of the one event written, or ""
};

TEST(TicketStateCommands, MovesRefusalsEventsAndAnnouncements) {
  // The rows also pin which check speaks. A command_denied ticket cannot be retried but can be
  // accepted. A reason of spaces is trimmed to nothing and refused. The stranger is turned away on
  // a ticket whose state would allow a waiver, while the empty actor passes the permission check
  // and is stopped by the state.
  const std::vector<StateCase> cases{
      {"retry failed",
       {.state = "failed",
        .attempt = 1,
        .last_error_code = std::string("verify_failed"),
        .last_error = std::string("no")},
       "ticket_retry",
       Json::object(),
       "",
       "queued",
       R"(retried|user|{"from":"failed"})"},
      {"retry waiting",
       {.state = "waiting", .attempt = 1},
       "ticket_retry",
       Json::object(),
       "",
       "queued",
       R"(retried|user|{"from":"waiting"})"},
      {"retry queued",
       {.state = "queued"},
       "ticket_retry",
       Json::object(),
       "只有等待或失败的工单能重试（现在是 queued）",
       "queued",
       ""},
      {"retry denied",
       {.state = "failed", .last_error_code = std::string("command_denied")},
       "ticket_retry",
       Json::object(),
       "这张单是命令被拦下失败，重试还是同一条命令，不会再跑",
       "failed",
       ""},
      {"accept denied",
       {.state = "failed", .attempt = 1, .last_error_code = std::string("command_denied")},
       "ticket_accept",
       Json::object(),
       "",
       "ready",
       R"(accepted|user|{"attempt":1,"from":"failed","waived":[]})"},
      {"accept queued",
       {.state = "queued"},
       "ticket_accept",
       Json::object(),
       "只有等待核验或失败的工单才能确认完成（当前 queued）",
       "queued",
       ""},
      {"reject waiting",
       {.state = "waiting"},
       "ticket_reject",
       Json{{"reason", "  not done \n"}},
       "",
       "failed",
       R"(rejected|user|{"reason":"not done"})"},
      {"reject blank",
       {.state = "waiting"},
       "ticket_reject",
       Json{{"reason", "   "}},
       "判为未完成必须写一句原因",
       "waiting",
       ""},
      {"reject failed",
       {.state = "failed"},
       "ticket_reject",
       Json{{"reason", "x"}},
       "只有等待人工核验的工单才能判未完成（当前 failed）",
       "failed",
       ""},
      {"waive by stranger",
       {.state = "failed"},
       "ticket_waive",
       Json{{"actor", " mallory "}, {"reason", ""}},
       "「mallory」不是总管，没有作废验收的权限",
       "failed",
       ""},
      {"waive waiting",
       {.state = "waiting"},
       "ticket_waive",
       Json{{"actor", ""}, {"reason", ""}},
       "只有失败的工单能作废验收（现在是 waiting）",
       "waiting",
       ""},
  };
  ChangedEvents changed;
  ToolServer tool = ToolServer::at_home();
  {
    auto store = open_store();
  }
  int n = 0;
  // The ids come from the position in the table: t0 is "retry failed" and t6 is "reject waiting".
  // The checks after the loop name these two, so new cases belong at the end.
  for (const StateCase& c : cases) {
    NewTicket t = c.ticket;
    t.id = fmt::format("t{}", n++);
    t.started_at = std::string("2026-01-01T00:00:00.000Z");
    tool.insert(t);
    // The assignee and the start time are set so that the check on t0 below can see a retry clear
    // them.
    tool.exec("UPDATE tickets SET assignee='w' WHERE id='" + t.id + "'");
    Json args = c.args;
    args["id"] = t.id;
    auto reply = page_call(c.command, args);
    // Success means a null value and exactly one announcement with the new state. A refusal must
    // announce nothing, because the page would otherwise be told of a change that did not happen.
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok) << c.name << ": " << reply_text(reply);
      EXPECT_TRUE(reply.value.is_null()) << c.name;
      EXPECT_THAT(changed.take(), ::testing::ElementsAre(t.id + "=" + c.state_after)) << c.name;
    } else {
      EXPECT_FALSE(reply.ok) << c.name;
      EXPECT_EQ(reply_text(reply), c.error) << c.name;
      EXPECT_TRUE(changed.take().empty()) << c.name;
    }
    EXPECT_EQ(tool.text("SELECT state FROM tickets WHERE id='" + t.id + "'"), c.state_after) << c.name;
    // group_concat joins all of the ticket's events, so a second event would show up as extra text
    // and fail the comparison. With no events it gives NULL, which ifnull turns into the empty
    // string of the refused cases.
    EXPECT_EQ(
        tool.text(
            "SELECT ifnull(group_concat(kind || '|' || actor || '|' || detail), '') FROM ticket_events WHERE ticket_id='" +
            t.id + "'"),
        c.event)
        << c.name;
  }
  // A retried ticket starts clean.
  EXPECT_EQ(tool.text("SELECT ifnull(assignee, '-') || ifnull(started_at, '-') || ifnull(ended_at, '-') || "
                      "ifnull(last_error, '-') || ifnull(last_error_code, '-') FROM tickets WHERE id='t0'"),
            "-----");
  // A rejection stores the trimmed reason as the ticket's last error, next to a code of its own.
  EXPECT_EQ(tool.text("SELECT last_error || ',' || last_error_code FROM tickets WHERE id='t6'"),
            "not done,manual_reject");
  // With an unknown id the four commands share one message, and the last check of this test makes
  // sure that none of them announced anything.
  for (const char* command : {"ticket_retry", "ticket_accept"}) {
    auto reply = page_call(command, Json{{"id", "nobody"}});
    EXPECT_EQ(reply_text(reply), "工单 nobody 不存在");
  }
  EXPECT_EQ(reply_text(page_call("ticket_reject", Json{{"id", "nobody"}, {"reason", "r"}})), "工单 nobody 不存在");
  EXPECT_EQ(reply_text(page_call("ticket_waive", Json{{"id", "nobody"}, {"actor", ""}, {"reason", ""}})),
            "工单 nobody 不存在");
  EXPECT_TRUE(changed.take().empty());
}

TEST(TicketStateCommands, RetryOfAnExhaustedTicketGivesItOneMoreAttempt) {
  ToolServer tool = ToolServer::at_home();
  {
    auto store = open_store();
  }
  // Both attempts are used up. The retry raises max_attempts from 2 to 3 and leaves attempt at 2,
  // so the ticket has one try left and its history is not reset.
  tool.insert({.id = "t", .state = "failed", .attempt = 2, .max_attempts = 2});
  ASSERT_TRUE(page_call("ticket_retry", Json{{"id", "t"}}).ok);
  EXPECT_EQ(tool.text("SELECT state || ',' || attempt || ',' || max_attempts FROM tickets"), "queued,2,3");
}

TEST(TicketStateCommands, AcceptListsThePendingManualChecksOfTheCurrentAttempt) {
  ToolServer tool = ToolServer::at_home();
  {
    auto store = open_store();
  }
  tool.insert({.id = "t", .state = "waiting", .attempt = 2});
  // Only two of the four rows belong in the event: the undecided manual checks of attempt 2. The
  // file check and the manual check of attempt 1 stay out. The two are inserted with idx 2 first
  // and have to be listed with idx 0 first.
  tool.exec(
      "INSERT INTO ticket_checks (ticket_id, attempt, idx, kind, ok, detail, checked_at) VALUES"
      " ('t', 2, 2, 'manual', NULL, '{\"q\":2}', 'x'), ('t', 2, 1, 'file', 1, '{}', 'x'),"
      " ('t', 2, 0, 'manual', NULL, '{\"q\":0}', 'x'), ('t', 1, 3, 'manual', NULL, '{}', 'x')");
  ASSERT_TRUE(page_call("ticket_accept", Json{{"id", "t"}}).ok);
  // A waived check's detail is carried as the stored text, not as parsed JSON, hence the escaped
  // quotes.
  EXPECT_EQ(
      tool.text("SELECT detail FROM ticket_events"),
      R"({"attempt":2,"from":"waiting","waived":[{"detail":"{\"q\":0}","idx":0,"kind":"manual"},{"detail":"{\"q\":2}","idx":2,"kind":"manual"}]})");
  // Accepting does not decide the checks: all three undecided rows stay NULL, and the event alone
  // records what was waived.
  EXPECT_EQ(tool.count("SELECT count(*) FROM ticket_checks WHERE ok IS NULL"), 3);
  EXPECT_EQ(tool.text("SELECT ended_at = updated_at FROM tickets"), "1");
}

TEST(TicketStateCommands, WaiveBySupervisorsOnlyStampsTheWaiver) {
  ToolServer tool = ToolServer::at_home();
  {
    auto store = open_store();
  }
  // Slot 2 has a different alias, name and label, so the test can tell which of them counts.
  // "Named" is refused and "chief2" is accepted, so it is the alias.
  write_text(core::data_root() / "supervisors.json",
             R"({"version":1,"slots":[{"slot":1,"alias":"ostrel","bot_id":"1","name":"O","label":"大总管"},
                {"slot":2,"alias":"chief2","bot_id":"2","name":"Named","label":"Labelled"}]})");
  ChangedEvents changed;
  tool.insert({.id = "named", .state = "failed"});
  EXPECT_EQ(reply_text(page_call("ticket_waive", Json{{"id", "named"}, {"actor", "Named"}, {"reason", ""}})),
            "「Named」不是总管，没有作废验收的权限");
  tool.insert({.id = "t",
               .state = "failed",
               .attempt = 1,
               .last_error_code = std::string("verify_failed"),
               .last_error = std::string("check 0 failed")});
  // The spaces around the actor and the reason are trimmed, as the event's detail below shows.
  ASSERT_TRUE(page_call("ticket_waive", Json{{"id", "t"}, {"actor", " chief2 "}, {"reason", " fine "}}).ok);
  tool.insert({.id = "d", .state = "failed", .attempt = 1});
  // An empty actor stands for the ostrel supervisor, and an empty reason is replaced by a fixed
  // sentence. Both show up in the event checked below.
  ASSERT_TRUE(page_call("ticket_waive", Json{{"id", "d"}, {"actor", ""}, {"reason", ""}}).ok);
  EXPECT_THAT(changed.take(), ::testing::ElementsAre("t=ready", "d=ready"));
  // The waiver clears last_error on the ticket, so the event keeps the old error and its code. Its
  // "at" has to be the same stamp as the ticket's ended_at. The doubled braces are how fmt writes
  // a literal brace.
  EXPECT_EQ(
      tool.text("SELECT detail FROM ticket_events WHERE ticket_id='t'"),
      fmt::format(
          R"({{"actor":"chief2","at":"{}","attempt":1,"from":"failed","last_error":"check 0 failed","last_error_code":"verify_failed","note":"验收作废，转人工核验（验收条件本身未被修改）","reason":"fine"}})",
          tool.text("SELECT ended_at FROM tickets WHERE id='t'")));
  EXPECT_EQ(tool.text("SELECT actor || '|' || json_extract(detail, '$.reason') FROM ticket_events WHERE ticket_id='d'"),
            "ostrel|人工点击作废（未填写理由）");
  // waived_at is the epoch second of the event's time stamp.
  EXPECT_EQ(
      tool.text(
          "SELECT waived_at = CAST(strftime('%s', ended_at) AS INTEGER) AND last_error IS NULL FROM tickets WHERE id='t'"),
      "1");
}

TEST(DistillConfig, ThresholdWithinItsBoundsIsStoredAndReadBack) {
  auto fresh = page_call("distill_config_get");
  ASSERT_TRUE(fresh.ok) << reply_text(fresh);
  EXPECT_EQ(fresh.value, Json({{"everyN", 50}}));
  ToolServer tool = ToolServer::at_home();
  // Reading the default of 50 must not store it: the table is still empty after the first get.
  EXPECT_EQ(tool.count("SELECT count(*) FROM superagent_meta"), 0);
  struct Case {
    Json value;
    std::string answer;  // the reply's text
    const char* stored;
  };
  // The rows build on each other. The stored column shows what is in the database after the call,
  // so a refused value leaves the one from the row before: after 0 it is still 20, and after
  // 100001 and -5 it is still 100000.
  const Case cases[] = {
      {20, R"({"everyN":20})", "20"},
      {0, "保存蒸馏阈值失败：蒸馏阈值必须是 1–100000 之间的整数，收到 0", "20"},
      {1, R"({"everyN":1})", "1"},
      {100000, R"({"everyN":100000})", "100000"},
      {100001, "保存蒸馏阈值失败：蒸馏阈值必须是 1–100000 之间的整数，收到 100001", "100000"},
      {-5, "保存蒸馏阈值失败：蒸馏阈值必须是 1–100000 之间的整数，收到 -5", "100000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_text(page_call("distill_config_set", Json{{"everyN", c.value}})), c.answer) << c.value;
    EXPECT_EQ(tool.text("SELECT value FROM superagent_meta WHERE key='distill_every_n'"), c.stored);
  }
  // A fraction and a number in quotes are both refused when they come from the page, although the
  // stored value is itself text.
  EXPECT_FALSE(page_call("distill_config_set", Json{{"everyN", 2.5}}).ok);
  EXPECT_FALSE(page_call("distill_config_set", Json{{"everyN", "20"}}).ok);
  // These values are written behind the command's back. Reading trims spaces and takes a plus
  // sign; text that is no number or lies outside 1 to 100000 reads as the default of 50.
  for (auto [stored, read] : {std::pair{" 30 ", 30}, {"+30", 30}, {"abc", 50}, {"0", 50}, {"200000", 50}}) {
    tool.exec(fmt::format("UPDATE superagent_meta SET value='{}' WHERE key='distill_every_n'", stored));
    EXPECT_EQ(page_call("distill_config_get").value, Json({{"everyN", read}})) << stored;
  }
}

TEST(SupervisorApplyFiles, WritesListedFilesAndSkipsTheRest) {
  fs::path target = core::data_root() / "config" / "agents" / "chief" / "workspace";
  // File names are matched with their case: "Identity.MD" and "soul.md" are skipped, not
  // corrected. The target directory does not exist yet, so the call has to create it.
  Json files{
      {"TOOLS.md", "tools"}, {"AGENTS.md", "agents"}, {"Identity.MD", "me"}, {"soul.md", "s"}, {"SOUL.md", "soul"}};
  auto first = page_call("supervisor_apply_files", Json{{"targetDir", target.string()}, {"files", files}});
  ASSERT_TRUE(first.ok) << reply_text(first);
  EXPECT_EQ(first.ordered_text.value_or(""),
            R"({"written":["AGENTS.md","SOUL.md","TOOLS.md"],"skipped":["Identity.MD","soul.md"]})");
  EXPECT_EQ(read_text(target / "SOUL.md"), "soul");
  // SOUL.md keeps its content and moves to the skipped list, because a file that already holds the
  // same text is not written again. Only TOOLS.md has changed.
  files["SOUL.md"] = "soul";
  files["TOOLS.md"] = "new tools";
  auto second = page_call("supervisor_apply_files", Json{{"targetDir", target.string()}, {"files", files}});
  EXPECT_EQ(second.ordered_text.value_or(""),
            R"({"written":["TOOLS.md"],"skipped":["AGENTS.md","Identity.MD","SOUL.md","soul.md"]})");
}

TEST(SupervisorApplyFiles, RefusesTargetsOutsideTheAgentsRootAndLinks) {
  fs::path root = core::data_root() / "config" / "agents";
  fs::path outside = test_root() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  // The link lies inside the agents root but leads out of it, so a check on the path's text alone
  // would let it through.
  fs::create_directory_symlink(outside, root / "escape");
  struct Case {
    std::string target;
    Json files;
    std::string error;
  };
  Json one{{"SOUL.md", "x"}};
  // The first four cases are refused without following a link; "a/../../x" climbs out of the root
  // although it begins with it. The last two are refused after links are resolved. "deeper" does
  // not exist, so the message names the directory its existing part leads to.
  const std::vector<Case> cases{
      {root.string() + "/a", Json::object(), "设定包为空：服务端没有下发任何文件"},
      {"relative/dir", one, "目标目录必须是绝对路径：relative/dir"},
      {root.string(), one,
       fmt::format("目标目录必须在 {} 之下（且不能是它本身），实际：{}", root.string(), root.string())},
      {root.string() + "/a/../../x", one,
       fmt::format("目标目录必须在 {} 之下（且不能是它本身），实际：{}", root.string(), root.string() + "/a/../../x")},
      {(root / "escape").string(), one,
       fmt::format("目标目录（解析符号链接后）不在 {} 之下：{}", fs::canonical(root).string(),
                   fs::canonical(outside).string())},
      {(root / "escape" / "deeper").string(), one,
       fmt::format("目标目录（解析符号链接后）不在 {} 之下：{}", fs::canonical(root).string(),
                   fs::canonical(outside).string())},
  };
  for (const Case& c : cases) {
    auto reply = page_call("supervisor_apply_files", Json{{"targetDir", c.target}, {"files", c.files}});
    EXPECT_FALSE(reply.ok) << c.target;
    EXPECT_EQ(reply_text(reply), c.error) << c.target;
  }
  // Nothing was created or written through the link.
  EXPECT_TRUE(fs::is_empty(outside));

  // A planted USER.md link fails the call; the files before it in name order stay written.
  fs::path target = root / "chief";
  fs::create_directories(target);
  fs::path victim = outside / "victim.md";
  write_text(victim, "keep");
  fs::create_symlink(victim, target / "USER.md");
  // The files are written in name order, so AGENTS.md is on disk before USER.md is refused. A
  // failed call can therefore leave part of the set behind, and the text behind the link has to
  // stay "keep".
  auto reply = page_call("supervisor_apply_files",
                         Json{{"targetDir", target.string()}, {"files", {{"AGENTS.md", "a"}, {"USER.md", "evil"}}}});
  EXPECT_EQ(reply_text(reply), fmt::format("目标文件是符号链接，拒绝写入：{}", (target / "USER.md").string()));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_text(target / "AGENTS.md"), "a");
}

// The ticket service opens tickets.db behind the window. A listing the page asks for
// before that start has put back what a kill left running waits for it, and shows the
// ticket queued again rather than running. The tool server's write lock holds the start
// back until the listing is known to be waiting.
TEST(TicketList, AListingAskedBeforeTheServiceStartedShowsWhatTheStartPutBack) {
  ToolServer tool = ToolServer::at_home();
  tool.insert({.id = "left-running", .state = "running", .attempt = 1, .started_at = stamp(1)});
  // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write, so the service's
  // start cannot put the running ticket back until the rollback below.
  tool.exec("BEGIN IMMEDIATE");
  tickets::start_ticket_service_in_background(core::data_root(), agent_link::AgentLinks::process());

  // Tells the waiting main thread that the listing has answered, even if it never waited for the
  // start.
  std::atomic<bool> answered{false};
  shell::Reply reply;
  std::thread page([&] {
    reply = page_call("ticket_list");
    answered = true;
    // The nudge comes after the flag is set, so that wait_for_waiters looks at it again. Without
    // it, a listing that answered without waiting could leave the test hanging instead of failing.
    tickets::ticket_service_start().nudge();
  });
  // Goes on once one listing is waiting for the start, or once the listing has already answered.
  // Rolling back earlier could let the start finish first, and the test would no longer show that
  // the listing waits.
  tickets::ticket_service_start().wait_for_waiters(1, [&] { return answered.load(); });
  tool.exec("ROLLBACK");
  // reply is a plain variable written by the other thread, so it may be read only after the join.
  page.join();
  // The background start also runs the ticket loop, which has to stop before the test ends.
  tickets::stop_ticket_loop();

  ASSERT_TRUE(reply.ok) << reply_text(reply);
  ASSERT_EQ(reply.value["tickets"].size(), 1u);
  EXPECT_EQ(reply.value["tickets"][0]["id"], "left-running");
  EXPECT_EQ(reply.value["tickets"][0]["state"], "queued");
}

// The start-up line names the loop's completed cycles, read from the loop it started.
TEST(TicketService, TheStartLineCarriesTheLoopsTicks) {
  // The log is shared by the whole process, so lines from earlier tests are dropped before the
  // start line is counted.
  CapturedLog::instance().clear();
  tickets::start_ticket_service(core::data_root(), agent_link::AgentLinks::process());
  tickets::stop_ticket_loop();
  std::vector<LoggedLine> started;
  for (auto& line : CapturedLog::instance().take("ostrelai_lib::superagent::service")) {
    if (line.message == "superagent 工单循环已启动") started.push_back(std::move(line));
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, log::Level::Info);
  // The field has to be present before it is indexed below. Its value depends on how far the loop
  // got, so only its form as a whole number is checked.
  ASSERT_TRUE(started[0].fields.contains("ticks"));
  EXPECT_THAT(started[0].fields["ticks"], ::testing::MatchesRegex("[0-9]+"));
}

}  // namespace
}  // namespace ostrel::test
