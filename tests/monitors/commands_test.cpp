// The page's monitor commands through the dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include "app/page_call.h"
#include "fixture.h"

namespace ostrel::test {
namespace {

// Each test seeds the database through a second connection, calls a command by name with page_call
// and unwraps the reply with answer or error_of. A reply carries either ordered text or a plain
// value, and answer accepts both, so tests about content need not know which one a command uses.
// Tests about key order read the ordered text itself. Direct SQL between calls plays the outside
// writer and also checks what a command really stored.
core::Json answer(const shell::Reply& r) {
  EXPECT_TRUE(r.ok) << reply_text(r);
  return r.ordered_text ? core::Json::parse(*r.ordered_text) : r.value;
}

// A reply that unexpectedly succeeded fails the test but still returns its text, so the comparison
// that follows shows what came back.
std::string error_of(const shell::Reply& r) {
  EXPECT_FALSE(r.ok);
  return reply_text(r);
}

// The order matters: the plain connection creates no tables, so inserts through it need the
// program's open to have run first.
core::SqliteDb opened_writer() {
  EXPECT_TRUE(monitor::open_monitor_db());  // the schema, as the program makes it
  return writer_conn();
}

// Three live monitors, one ok and two bad, plus a deleted one. The connection stays open for the
// whole test, so commands run beside another writer's open connection.
struct Seeded {
  core::SqliteDb w;
  Seeded() : w(opened_writer()) {
    insert_monitor(w, {.id = "a", .state = "ok"});
    insert_monitor(w, {.id = "b", .state = "bad"});
    insert_monitor(w, {.id = "c", .state = "bad"});
    insert_monitor(w, {.id = "gone", .state = "ok"});
    // Deletion is a timestamp on a row that stays in the table, so each command has to leave such
    // rows out itself.
    sql(w, "UPDATE monitors SET deleted_at='2026-01-01T00:00:00Z' WHERE id='gone'");
  }
};

TEST(MonitorCommands, ListCountsAllLiveMonitorsAndFiltersByExactState) {
  Seeded s;
  // The first check holds unparsable metrics, which must not break the list. The second has the
  // higher id and is therefore the one shown as last_check.
  sql(s.w, "INSERT INTO checks (monitor_id, ts, state, metrics) VALUES ('a','x','ok','{bad'), ('a','y','warn','{}')");
  sql(s.w, "INSERT INTO notifications (monitor_id, monitor_name, state, created_at) VALUES ('a','n','ok','t')");
  struct Case {
    core::Json args;
    std::vector<std::string> ids;
  };
  // The filter matches state names exactly. "BAD", "all" and the empty string name no state, and
  // all three return the full list.
  const Case cases[] = {{core::Json::object(), {"a", "b", "c"}},
                        {{{"filter", "bad"}}, {"b", "c"}},
                        {{{"filter", "BAD"}}, {"a", "b", "c"}},
                        {{{"filter", "all"}}, {"a", "b", "c"}},
                        {{{"filter", ""}}, {"a", "b", "c"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto list = answer(page_call("monitor_list", c.args));
    std::vector<std::string> ids;
    for (const auto& e : list["monitors"]) ids.push_back(e["monitor"]["id"]);
    EXPECT_EQ(ids, c.ids);
    // The counts ignore the filter: total is 3 even when just the two bad monitors are listed, and
    // the deleted one is not counted.
    EXPECT_EQ(list["counts"],
              (core::Json{{"total", 3}, {"ok", 1}, {"warn", 0}, {"bad", 2}, {"unknown", 0}, {"paused", 0}}));
    EXPECT_EQ(list["unread"], 1);
  }
  auto list = answer(page_call("monitor_list"));
  EXPECT_EQ(list["monitors"][0]["last_check"]["state"], "warn");
  EXPECT_TRUE(list["monitors"][1]["last_check"].is_null());
  auto r = page_call("monitor_list");
  // The raw text is compared because the order of keys is part of the answer and a parsed object
  // need not keep it.
  EXPECT_TRUE(r.ordered_text->starts_with(R"({"monitors":[{"monitor":{"id":"a","name":)")) << *r.ordered_text;
  std::vector<std::string> keys;
  auto whole = core::parse_ordered_json(*r.ordered_text);
  ASSERT_TRUE(whole);
  for (auto& [k, v] : whole->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"monitors", "counts", "unread", "fetched_at"}));
}

TEST(MonitorCommands, DetailBucketsKeepTheWorstStateOfTheirQuarterHour) {
  Seeded s;
  auto now = std::chrono::system_clock::now();
  // A negative argument gives a time ahead of now, as a writer with a fast clock would store.
  auto ts = [&](std::chrono::seconds ago) { return monitor::rfc3339_seconds(now - ago); };
  struct Row {
    std::string ts;
    const char* state;
  };
  // The 96 buckets of 15 minutes cover 24 hours. The two rows an hour old share a bucket, where
  // warn wins although ok was inserted later; two hours back, bad wins over unknown. A row up to
  // one bucket ahead counts in the last bucket, a row further ahead is dropped, and so is one
  // whose time cannot be read.
  const Row rows[] = {{ts(std::chrono::seconds(86401)), "bad"},  // a day and a second old: out
                      {ts(std::chrono::seconds(-1200)), "bad"},  // 20 min ahead: out
                      {ts(std::chrono::seconds(-600)), "warn"},  // 10 min ahead: last bucket
                      {ts(std::chrono::seconds(3600)), "warn"},
                      {ts(std::chrono::seconds(3600)), "ok"},
                      {ts(std::chrono::seconds(7200)), "unknown"},
                      {ts(std::chrono::seconds(7200)), "bad"},
                      {"not a time", "bad"}};
  for (const auto& r : rows) {
    auto st = s.w.prepare(
        "INSERT INTO checks (monitor_id, ts, state, metrics, duration_ms) VALUES ('a', ?1, ?2, '{oops', 7)");
    (void)st->bind_text(1, r.ts);
    (void)st->bind_text(2, r.state);
    ASSERT_TRUE(st->run());
  }
  auto d = answer(page_call("monitor_get", {{"id", "a"}}));
  ASSERT_EQ(d["buckets"].size(), 96u);
  std::map<std::string, int> seen;
  for (const auto& b : d["buckets"]) seen[b.is_null() ? "null" : b.get<std::string>()]++;
  // Three buckets are filled: warn an hour ago, bad two hours ago and warn in the last one. The
  // other 93 are null, which means no check and differs from "unknown".
  EXPECT_EQ(seen, (std::map<std::string, int>{{"null", 93}, {"warn", 2}, {"bad", 1}}));
  EXPECT_EQ(d["buckets"][95], "warn");
  // The check list still holds all 8 rows, including those that fell outside the buckets.
  EXPECT_EQ(d["checks"].size(), 8u);
  // Unparsable metrics are answered as an empty object, so the page can always read fields from
  // them.
  EXPECT_EQ(d["checks"][0]["metrics"], core::Json::object());
  EXPECT_EQ(d["last_duration_ms"], 7);
  EXPECT_EQ(error_of(page_call("monitor_get", {{"id", "gone"}})), "监控不存在或已删除：gone");
  auto empty = answer(page_call("monitor_get", {{"id", "b"}}));
  EXPECT_TRUE(empty["last_duration_ms"].is_null());
}

TEST(MonitorCommands, PauseResumeDeleteAndMute) {
  Seeded s;
  auto paused = answer(page_call("monitor_pause", {{"id", "b"}}));
  EXPECT_EQ(paused["state"], "paused");
  // Pausing also sets the last notified state to paused.
  EXPECT_EQ(paused["last_notified_state"], "paused");
  EXPECT_EQ(error_of(page_call("monitor_pause", {{"id", "gone"}})), "监控不存在或已删除：gone");
  // Resuming does not restore the old bad state. It starts from unknown with no failures counted
  // and is due at once, with 5 s allowed for the clock to move on.
  auto resumed = answer(page_call("monitor_resume", {{"id", "b"}}));
  EXPECT_EQ(resumed["state"], "unknown");
  EXPECT_EQ(resumed["consecutive_bad"], 0);
  EXPECT_LE(
      std::abs(resumed["next_run_at"].get<std::int64_t>() - monitor::epoch_seconds(std::chrono::system_clock::now())),
      5);
  EXPECT_EQ(answer(page_call("monitor_delete", {{"id", "c"}})), true);
  // Deleting twice is not an error; the answer says whether this call deleted something. Resuming
  // a deleted monitor does fail.
  EXPECT_EQ(answer(page_call("monitor_delete", {{"id", "c"}})), false);
  EXPECT_EQ(error_of(page_call("monitor_resume", {{"id", "c"}})), "监控不存在或已删除：c");

  // Four fields are set beforehand to show that muting adds its end time without losing the
  // others.
  sql(s.w, R"(UPDATE monitors SET notify='{"alias":"al","mode":"dm","dm_id":"d","consecutive":2}' WHERE id='a')");
  // Each pair is the argument and the hours really applied: left out gives 8, 0 is raised to 1,
  // 500 is cut to 168, and 48 passes unchanged.
  for (auto [hours, span] : std::vector<std::pair<core::Json, int>>{{nullptr, 8}, {0, 1}, {500, 168}, {48, 48}}) {
    core::Json args = {{"id", "a"}};
    if (!hours.is_null()) args["hours"] = hours;
    auto m = answer(page_call("monitor_mute", args));
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(m["notify"]["alias"], "al");
    EXPECT_EQ(m["notify"]["mode"], "dm");
    EXPECT_EQ(m["notify"]["consecutive"], 2);
    // The end time is read from the stored column, so the test proves the write and not just the
    // reply.
    auto stored = core::Json::parse(scalar(s.w, "SELECT notify FROM monitors WHERE id='a'"));
    EXPECT_NEAR(stored["muted_until"].get<double>(),
                monitor::epoch_seconds(std::chrono::system_clock::now()) + span * 3600.0, 5);
  }
  // A negative number is refused as a wrong argument, unlike 0, which is raised to the minimum.
  EXPECT_NE(error_of(page_call("monitor_mute", {{"id", "a"}, {"hours", -1}}))
                .find("invalid args `hours` for command `monitor_mute`"),
            std::string::npos);
  // Muting checks the monitor's other settings too, so a bad interval written by someone else
  // makes it fail.
  sql(s.w, "UPDATE monitors SET interval_secs=0 WHERE id='a'");
  EXPECT_EQ(error_of(page_call("monitor_mute", {{"id", "a"}})), "interval_secs 必须 >= 1");
}

TEST(MonitorCommands, TheInboxListsCountsAndMarksRead) {
  Seeded s;
  // One transaction avoids a separate commit for each of the 250 inserts.
  sql(s.w, "BEGIN");
  for (int i = 0; i < 250; ++i) {
    sql(s.w, "INSERT INTO notifications (monitor_id, monitor_name, state, created_at) VALUES ('a','n','weird','t')");
  }
  sql(s.w, "COMMIT");
  struct Case {
    core::Json args;
    std::size_t rows;
  };
  // The default is 50 rows, and a limit outside 1 to 200 is moved to the nearer end.
  for (const auto& c : std::vector<Case>{{core::Json::object(), 50}, {{{"limit", 0}}, 1}, {{{"limit", 1000}}, 200}}) {
    auto list = answer(page_call("monitor_notifications", c.args));
    EXPECT_EQ(list.size(), c.rows) << c.args.dump();
    // The newest row comes first, and its state "weird", which is no known name, reads as unknown.
    EXPECT_EQ(list[0]["id"], 250);
    EXPECT_EQ(list[0]["state"], "unknown");
  }
  EXPECT_NE(error_of(page_call("monitor_notifications", {{"limit", -1}})).find("invalid args `limit`"),
            std::string::npos);
  // A number in a string is refused, not converted.
  EXPECT_NE(error_of(page_call("monitor_notifications", {{"limit", "5"}})).find("invalid args `limit`"),
            std::string::npos);
  EXPECT_EQ(answer(page_call("monitor_notifications_unread")), 250);
  // The answer is the number of rows newly marked, so the second call gives 0.
  EXPECT_EQ(answer(page_call("monitor_notifications_read_all")), 250);
  EXPECT_EQ(answer(page_call("monitor_notifications_read_all")), 0);
  EXPECT_EQ(answer(page_call("monitor_notifications_unread")), 0);
}

// The page and the monitors' companion read these answers in the order they are written.
TEST(MonitorCommands, AnswersKeepTheirKeyOrder) {
  Seeded s;
  sql(s.w,
      "INSERT INTO checks (monitor_id, ts, state, metrics, evidence) VALUES ('a','x','warn','{\"b\":1,\"a\":2}','e')");
  sql(s.w, "INSERT INTO notifications (monitor_id, monitor_name, state, created_at) VALUES ('a','n','ok','t')");
  // The EXPECT does not leave the lambda, so a reply without ordered text returns an empty value
  // instead of dereferencing nothing.
  auto ordered = [](const shell::Reply& r) {
    EXPECT_TRUE(r.ok && r.ordered_text) << reply_text(r);
    return r.ordered_text ? core::OrderedJson::parse(*r.ordered_text) : core::OrderedJson();
  };
  // Every key is followed by a space, which is why the expected strings end in one.
  auto keys = [](const core::OrderedJson& o) {
    std::string out;
    for (auto it = o.begin(); it != o.end(); ++it) out += it.key() + " ";
    return out;
  };
  const std::string monitor =
      "id name goal kind spec interval_secs rule notify state state_since consecutive_bad last_check_at next_run_at "
      "created_at updated_at last_notified_state last_notify_error ";
  auto list = ordered(page_call("monitor_list"));
  EXPECT_EQ(keys(list), "monitors counts unread fetched_at ");
  EXPECT_EQ(keys(list["counts"]), "total ok warn bad unknown paused ");
  const auto& entry = list["monitors"][0];
  EXPECT_EQ(keys(entry), "monitor last_check ");
  EXPECT_EQ(keys(entry["monitor"]), monitor);
  // The stored notify is "{}", yet all five keys are answered. The end of a mute is not among them
  // while none is set.
  EXPECT_EQ(keys(entry["monitor"]["notify"]), "quiet consecutive alias mode dm_id ");
  EXPECT_EQ(entry["monitor"]["rule"].dump(), R"({"consecutive_bad":1})");
  EXPECT_EQ(keys(entry["last_check"]), "id monitor_id ts state summary metrics evidence duration_ms ");
  // The metrics were stored with b first and come back with a first: the fixed order holds for the
  // answer's own fields, not for free-form content inside them.
  EXPECT_EQ(entry["last_check"]["metrics"].dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(entry["last_check"]["evidence"], "e");
  auto detail = ordered(page_call("monitor_get", {{"id", "a"}}));
  EXPECT_EQ(keys(detail), "monitor checks buckets last_duration_ms notify_error ");
  EXPECT_EQ(keys(detail["monitor"]), monitor);
  auto inbox = ordered(page_call("monitor_notifications"));
  EXPECT_EQ(keys(inbox[0]), "id monitor_id monitor_name state summary created_at read_at send_error ");
}

}  // namespace
}  // namespace ostrel::test
