// The page's session commands through the dispatcher: listing, deletion and its follow-up
// tick, the typing probe, the history merge, the session keys with their map file, and the
// reset that reconnects the agent link, against the stand-in daemon where one is needed.
#include "agent_link/agent_link_fixture.h"
#include "agent_link/commands.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "sessions/commands.h"
#include "sessions/session_seed.h"
#include "sessions/sessions.h"
#include "support/ordered_keys.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

namespace ostrel::test {
namespace {

using sessions::SessionMessage;
using ::testing::ElementsAre;

// Exercises the session commands in three groups. The key tests need no daemon: they derive a key,
// take it apart again and look at the map file written on the way. The merge test calls
// `merge_history` directly with a table of lists. The rest use the `SessionCommands` fixture,
// which puts `test_clock` in place of the real clock, so waiting times pass only when a test adds
// to `g_now`; they seed what they need first and then call `start()`. Most commands go through
// `page_call`, while `open_chat` talks to the daemon directly and so plays a second client.
std::atomic<std::uint64_t> g_now{1'000'000};
// Lets a test see that a call on another thread has got as far as reading the clock.
std::atomic<int> g_clock_reads{0};
// Installed as a plain function pointer, which is why its state is global. Both values are atomic
// because a probe may read the clock from a second thread.
std::uint64_t test_clock() {
  ++g_clock_reads;
  return g_now.load();
}

// Binary mode and stream iterators pass on each byte unchanged. A file that cannot be opened reads
// as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// keys and the map file (no daemon)

TEST(SessionKeys, DerivedThroughTheDispatcher) {
  const std::string a24(24, 'a');
  const std::string u40(40, 'u');
  struct Case {
    std::string agent, kind, user;
    std::string key;
  };
  // The suffix is the first 8 hex digits of the SHA-256 of the raw form,
  // `agent:<agent>:<kind>:<user>`, in which names keep their original spelling.
  auto hash = [](const std::string& raw) { return core::sha256_hex(raw).substr(0, 8); };
  // A key gets the hash when a part had to be replaced or cut, so that two names shortened to the
  // same text stay apart; lower-casing `MAIN` adds none. Users are cut at 40 characters, and
  // further if the key would pass 64: `s-`, 24 letters, `--channel--` and the 9 characters of `-`
  // and hash make 46, which leaves 18 for the user. `a--b` becomes `a-b`, as `--` separates the
  // parts.
  for (const Case& c : std::vector<Case>{
           {"main", "dm", "alice", "s-main--dm--alice"},
           {"MAIN", "dm", "alice", "s-main--dm--alice"},
           {"", "dm", "", "s-agent--dm--empty-" + hash("agent::dm:")},
           {"a", "dm", std::string(30, 'z'), "s-a--dm--" + std::string(30, 'z')},
           {"a", "dm", std::string(41, 'z'),
            "s-a--dm--" + std::string(40, 'z') + "-" + hash("agent:a:dm:" + std::string(41, 'z'))},
           {a24, "channel", u40,
            "s-" + a24 + "--channel--" + std::string(18, 'u') + "-" + hash("agent:" + a24 + ":channel:" + u40)},
           {"my agent", "bot", "u1", "s-my-agent--bot--u1-" + hash("agent:my agent:bot:u1")},
           {"a--b", "group", "a_-_b", "s-a-b--group--a_-_b-" + hash("agent:a--b:group:a_-_b")},
           {"main", "channel", "100001990145", "s-main--channel--100001990145"},
       }) {
    auto r = page_call("session_key_for", Json{{"agent", c.agent}, {"kind", c.kind}, {"user", c.user}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value["sessionId"], c.key) << c.agent << "/" << c.user;
    EXPECT_LE(c.key.size(), 64u);
    // The answer gives the agent as it was passed in, not in the form used in the key.
    EXPECT_EQ(r.value["agent"], c.agent);
    EXPECT_EQ(r.value["fromMap"], true);
    EXPECT_EQ(r.value["persisted"], true);
  }
  // Unlike the agent, the kind is not lower-cased: `DM` is an unknown kind and is refused.
  auto upper = page_call("session_key_for", Json{{"agent", "a"}, {"kind", "DM"}, {"user", "u"}});
  EXPECT_FALSE(upper.ok);
  EXPECT_EQ(*upper.ordered_text, R"({"kind":"bad-response","message":"会话列表格式看不懂：未知会话类型：DM"})");
}

TEST(SessionKeys, ResolvedFromTheMapOrFromTheKey) {
  // Recorded first, because a key with a hash can only be traced back to its names through the
  // map.
  ASSERT_TRUE(page_call("session_key_for", Json{{"agent", "my agent"}, {"kind", "bot"}, {"user", "u1"}}).ok);
  const std::string hashed = "s-my-agent--bot--u1-" + core::sha256_hex("agent:my agent:bot:u1").substr(0, 8);
  // `answer` is the complete reply, so each field is compared.
  struct Case {
    std::string key;
    Json answer;  // null: not resolvable
  };
  // An unrecorded key is split at `--`, and whatever follows the kind is the user, so `b--c` stays
  // whole. No answer is given for a key that ends like a hash but is not in the map, or for one
  // with a capital in the agent, an unknown kind, another prefix, a missing user, an empty agent
  // or a space.
  for (const Case& c : std::vector<Case>{
           {"s-ops--dm--alice", Json{{"sessionId", "s-ops--dm--alice"},
                                     {"agent", "ops"},
                                     {"kind", "dm"},
                                     {"user", "alice"},
                                     {"fromMap", false},
                                     {"persisted", true}}},
           {"s-a--dm--b--c", Json{{"sessionId", "s-a--dm--b--c"},
                                  {"agent", "a"},
                                  {"kind", "dm"},
                                  {"user", "b--c"},
                                  {"fromMap", false},
                                  {"persisted", true}}},
           {hashed, Json{{"sessionId", hashed},
                         {"agent", "my agent"},
                         {"kind", "bot"},
                         {"user", "u1"},
                         {"fromMap", true},
                         {"persisted", true}}},
           {"s-ops--dm--alice-bob-1a2b3c4d", nullptr},
           {"s-Ops--dm--alice", nullptr},
           {"s-ops--sms--alice", nullptr},
           {"x-main--dm--a", nullptr},
           {"s-main--dm", nullptr},
           {"s--main--dm--a", nullptr},
           {"s-main--dm--a b", nullptr},
       }) {
    auto r = page_call("session_key_resolve", Json{{"sessionId", c.key}});
    // A key that cannot be resolved is a successful call answering null, not an error.
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, c.answer) << c.key;
  }
}

TEST(SessionKeys, TheMapFileIsWrittenWholeAndOnlyForNewKeys) {
  const fs::path file = core::data_root() / "sessions-map.json";
  ASSERT_TRUE(page_call("session_key_for", Json{{"agent", "main"}, {"kind", "dm"}, {"user", "alice"}}).ok);
  // The exact file content: two-space indent, fixed key order and no newline at the end.
  const std::string expected =
      "{\n  \"v\": 1,\n  \"map\": {\n    \"s-main--dm--alice\": {\n      \"agent\": \"main\",\n      \"kind\": \"dm\",\n"
      "      \"user\": \"alice\",\n      \"raw\": \"agent:main:dm:alice\"\n    }\n  }\n}";
  EXPECT_EQ(read_file(file), expected);
  // `Main` gives the same key as `main`, so the second call has nothing new to record, and an
  // unchanged time shows that nothing was written.
  const auto written = fs::last_write_time(file);
  auto again = page_call("session_key_for", Json{{"agent", "Main"}, {"kind", "dm"}, {"user", "alice"}});
  EXPECT_EQ(again.value["persisted"], true);
  EXPECT_EQ(fs::last_write_time(file), written);
  EXPECT_EQ(read_file(file), expected);  // the first recording keeps its entry

  // A list is read by position, version first and map second, so the 7 is still there after the
  // next key is added.
  write_text(file, "[7, {}]");
  ASSERT_TRUE(page_call("session_key_for", Json{{"agent", "b"}, {"kind", "dm"}, {"user", "c"}}).ok);
  EXPECT_EQ(core::parse_json(read_file(file))->at("v"), 7);
  // A file whose entry is followed by a NUL byte is as broken as one followed by text.
  const std::string nul_trailed = std::string(R"({"v":1,"map":{"s-a--dm--u":{"agent":"a","kind":"dm","user":"u",)"
                                              R"("raw":"agent:a:dm:u"}}})") +
                                  '\0';
  // In order: no version, a version given twice, text after the end, and a NUL after the end.
  for (const std::string& broken : {std::string("{\"map\": {}}"), std::string("{\"v\":1,\"v\":1,\"map\":{}}"),
                                    std::string("{\"v\":1,\"map\":{}} x"), nul_trailed}) {
    write_text(file, broken);
    ASSERT_TRUE(page_call("session_key_for", Json{{"agent", "b"}, {"kind", "dm"}, {"user", "c"}}).ok);
    auto doc = core::parse_json(read_file(file));
    ASSERT_TRUE(doc) << broken;
    EXPECT_EQ(doc->at("v"), 1) << broken;
    // Only the key just recorded is left. The last broken text held an entry of its own, so a size
    // of 1 also shows that nothing is rescued from such a file.
    EXPECT_EQ(doc->at("map").size(), 1u) << broken;
  }
}

TEST(SessionKeys, ConcurrentRecordingsLoseNoKey) {
  // Each thread records 50 users under its own agent, so no two keys are the same and the file
  // must end with 100. Two updates working from the same old content would lose some.
  auto record = [](const std::string& agent) {
    for (int i = 0; i < 50; ++i) {
      auto r = page_call("session_key_for", Json{{"agent", agent}, {"kind", "dm"}, {"user", "u" + std::to_string(i)}});
      EXPECT_TRUE(r.ok && r.value["persisted"] == true);
    }
  };
  std::thread one(record, "left");
  std::thread two(record, "right");
  one.join();
  two.join();
  auto doc = core::parse_json(read_file(core::data_root() / "sessions-map.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("map").size(), 100u);
}

// the history merge

TEST(SessionHistoryMerge, ThePagesListAgainstTheDaemons) {
  // The time defaults to the same value everywhere, as it matters in just one case.
  auto m = [](std::string role, std::string content, std::string at = "t") {
    return SessionMessage{role, content, at};
  };
  // `appended` counts the fresh messages after the common start, and `rewritten` is set when the
  // page had messages but the two lists share no start. `start` is where the window begins.
  struct Case {
    std::vector<SessionMessage> prev, fresh;
    std::uint32_t window;
    std::vector<std::string> contents;
    std::uint64_t appended;
    bool rewritten;
    std::uint64_t start;
  };
  std::vector<SessionMessage> many;
  for (int i = 0; i < 120; ++i) many.push_back(m("user", std::to_string(i)));
  // Messages match by role and content, not by time. With `a, x` against `a, y, z` the common
  // start is 1, so 2 are appended and the list does not count as rewritten. With another role in
  // first place nothing is shared, so it does. A shorter fresh list cuts the page's list down. A
  // window of 0 acts as 1: of 10 messages it starts at 9.
  const std::vector<Case> cases{
      {{}, {m("user", "a"), m("assistant", "b")}, 50, {"a", "b"}, 2, false, 0},
      {{m("user", "a", "page")}, {m("user", "a", "daemon")}, 50, {"a"}, 0, false, 0},
      {{m("user", "a"), m("assistant", "b"), m("user", "c")},
       {m("user", "a"), m("assistant", "b"), m("user", "c"), m("assistant", "d"), m("user", "e")},
       50,
       {"a", "b", "c", "d", "e"},
       2,
       false,
       0},
      {{m("assistant", "a")}, {m("user", "a"), m("user", "b")}, 50, {"a", "b"}, 2, true, 0},
      {{m("user", "a"), m("user", "x")},
       {m("user", "a"), m("user", "y"), m("user", "z")},
       50,
       {"a", "y", "z"},
       2,
       false,
       0},
      {{m("user", "a"), m("user", "b")}, {m("user", "a")}, 50, {"a"}, 0, false, 0},
      {{m("user", "a")}, {}, 50, {}, 0, true, 0},
      {{},
       std::vector<SessionMessage>(many.begin(), many.begin() + 10),
       0,
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
       10,
       false,
       9},
  };
  for (const Case& c : cases) {
    auto merged = sessions::merge_history(c.prev, c.fresh, c.window);
    std::vector<std::string> contents;
    for (const auto& x : merged.messages) contents.push_back(x.content);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(merged.appended, c.appended);
    EXPECT_EQ(merged.rewritten, c.rewritten);
    EXPECT_EQ(merged.window_start, c.start);
    EXPECT_EQ(merged.window_end, merged.messages.size());
  }
  // A matched message keeps the time the page already had.
  EXPECT_EQ(sessions::merge_history({m("user", "a", "page")}, {m("user", "a", "daemon")}, 50).messages[0].created_at,
            "page");
  // 120 messages and a window of 50: 120 - 50 = 70.
  EXPECT_EQ(sessions::merge_history({}, many, 50).window_start, 70u);
}

// against the daemon

class SessionCommands : public AgentLinkTest {
 protected:
  void SetUp() override {
    AgentLinkTest::SetUp();
    // The clock is replaced before a test body runs, so no command in it sees real time.
    sessions::set_session_clock(&test_clock);
  }
  void TearDown() override {
    sessions::set_session_clock(nullptr);
    // Set by the reset test only, but cleared here so that it does not leak into later tests if
    // that one stops early.
    agent_link::set_reset_id_source(nullptr);
    AgentLinkTest::TearDown();
  }
  // Connects to the daemon without the page's agent link. On failure it reports the error and
  // returns an empty session, since reading a failed result would be undefined.
  static bx::WsChatSession open_chat(const std::string& session_id) {
    bx::WsConnectArgs args;
    args.endpoint = bx::ws_chat_url(bx::runtime_port());
    args.token = bx::gateway_token();
    args.agent = "ostrel";
    args.session_id = session_id;
    auto chat = core::runtime().block_on(bx::ws_connect_session(std::move(args)));
    if (!chat) ADD_FAILURE() << bx::fmt_ws_error(chat.error());
    return chat ? std::move(*chat) : bx::WsChatSession{};
  }
  // A failed assertion leaves only this helper; the calling test goes on.
  static void say(bx::WsChatSession& chat, std::string content) {
    auto sent = core::runtime().block_on(bx::ws_send_message(chat, std::move(content)));
    ASSERT_TRUE(sent);
  }
  // A failed call counts as not running, so this can be polled until the daemon gets there.
  static bool running(const std::string& id) {
    auto r = page_call("session_state", Json{{"sessionId", id}});
    return r.ok && r.value == "running";
  }
};

// The page reads each answer as an ordered object: its keys stay in the order written.
TEST_F(SessionCommands, AnswersKeepTheirKeyOrder) {
  // The second message has an empty time and must still have all three keys.
  seed_standin_sessions({{"s-shape", {{"user", "hi", "2026-01-01T00:00:01Z"}, {"assistant", "yo", ""}}}});
  start();
  // `pointer` is a JSON pointer to the object whose keys are checked; an empty one means the whole
  // answer.
  struct Case {
    const char* command;
    Json args;
    std::string pointer;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> message{"role", "content", "createdAt"};
  for (const Case& c : {
           Case{"sessions_list",
                {{"agent", "ostrel"}},
                "/0",
                {"sessionId", "sessionKey", "agentAlias", "messageCount", "createdAt", "lastActivity", "title"}},
           Case{"session_messages", {{"sessionId", "s-shape"}}, "", {"sessionId", "messages", "persistent"}},
           Case{"session_messages", {{"sessionId", "s-shape"}}, "/messages/1", message},
           Case{"session_history",
                {{"sessionId", "s-shape"}},
                "",
                {"sessionId", "messages", "persistent", "appended", "rewritten", "windowStart", "windowEnd"}},
           Case{"session_history", {{"sessionId", "s-shape"}}, "/messages/0", message},
           Case{"session_typing",
                {{"sessionId", "s-shape"}, {"localStreaming", false}},
                "",
                {"kind", "label", "serverState", "nextIntervalMs", "agent", "gone", "polls"}},
           Case{"session_key_for",
                {{"agent", "main"}, {"kind", "dm"}, {"user", "alice"}},
                "",
                {"sessionId", "agent", "kind", "user", "fromMap", "persisted"}},
       }) {
    auto r = page_call(c.command, c.args);
    ASSERT_TRUE(r.ok && r.ordered_text) << c.command << " " << r.value;
    // Taken from the answer's text, because that is where the written order can be seen.
    EXPECT_EQ(ordered_keys(*r.ordered_text, c.pointer), c.keys) << c.command << " " << c.pointer;
  }
}

TEST_F(SessionCommands, ListingIsLatestFirstAndLimited) {
  // The inserts below need the `session_metadata` table to be there, so this comes before them.
  seed_standin_sessions({});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((daemon_config_dir() / "data" / "sessions" / "sessions.db").c_str(), &db), SQLITE_OK);
    // The three values are session id, agent and last activity. `b` goes in before `a` with the
    // same date, so insertion order cannot explain `a` coming first. `d` has no date and must sort
    // last. `e` is the newest but belongs to `Ostrel`, which is a different agent.
    for (const auto& [id, agent, at] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"b", "ostrel", "2026-01-02"},
                                                                        {"a", "ostrel", "2026-01-02"},
                                                                        {"c", "ostrel", "2026-01-03"},
                                                                        {"d", "ostrel", ""},
                                                                        {"e", "Ostrel", "2026-01-09"}}) {
      // `?1` stands twice in the statement, so the id fills the first two columns.
      exec_bound(db, "INSERT INTO session_metadata VALUES (?1, ?1, ?2, '2026-01-01', ?3, 0)", {id, agent, at});
    }
    // Closed before `start()`, so the rows are in place and no second connection is open when the
    // daemon comes up.
    sqlite3_close(db);
  }
  start();
  auto all = page_call("sessions_list", Json{{"agent", "ostrel"}});
  ASSERT_TRUE(all.ok) << all.value;
  std::vector<std::string> ids;
  for (const auto& s : all.value) {
    ids.push_back(s["sessionId"]);
    EXPECT_TRUE(s["title"].is_null());
  }
  EXPECT_THAT(ids, ElementsAre("c", "a", "b", "d"));
  // A limit of 0 means no entries, not no limit.
  EXPECT_EQ(page_call("sessions_list", Json{{"agent", "ostrel"}, {"limit", 0}}).value, Json::array());
  EXPECT_EQ(page_call("sessions_list", Json{{"agent", "ostrel"}, {"limit", 2}}).value.size(), 2u);
  EXPECT_EQ(page_call("running_by_agent", Json{{"agent", "ostrel"}}).value, Json::array());
}

TEST_F(SessionCommands, AGatewayNotStartedIsGatewayDownForEveryCommand) {
  // `start()` is not called in this test, so there is no gateway to answer.
  for (const auto& [name, a] :
       std::vector<std::pair<std::string, Json>>{{"sessions_list", {{"agent", "ostrel"}}},
                                                 {"session_messages", {{"sessionId", "x"}}},
                                                 {"session_state", {{"sessionId", "x"}}},
                                                 {"running_by_agent", {{"agent", "ostrel"}}},
                                                 {"session_history", {{"sessionId", "x"}}},
                                                 {"session_typing", {{"sessionId", "x"}, {"localStreaming", false}}},
                                                 {"session_delete", {{"sessionId", "x"}}},
                                                 {"session_reset", {{"agent", "ostrel"}, {"sessionId", "x"}}}}) {
    auto r = page_call(name, a);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value.value("kind", ""), "gateway-down") << name;
  }
  // The wrong `prev` is reported even though the gateway is down, so arguments are checked first.
  auto bad_prev =
      page_call("session_history", Json{{"sessionId", "x"}, {"prev", Json::array({Json::array({"a", "b"})})}});
  EXPECT_THAT(bad_prev.value.get<std::string>(),
              ::testing::StartsWith("invalid args `prev` for command `session_history`"));
}

TEST_F(SessionCommands, DeleteIsVerifiedAndTheTickReportsItOnceAfterThreeSeconds) {
  start();
  {
    // Opening and closing a chat is enough to make the daemon know the session.
    auto chat = open_chat("s-del");
    core::runtime().block_on(bx::ws_close_session(std::move(chat)));
  }
  auto deleted = page_call("session_delete", Json{{"sessionId", "s-del"}, {"localStreaming", true}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_EQ(*deleted.ordered_text, R"({"sessionId":"s-del","alreadyGone":false})");
  // The clock is at 1000 ms after the deletion, too early for a report.
  g_now += 1000;
  EXPECT_EQ(page_call("session_delete_tick", Json{{"sessionId", "s-del"}}).value, nullptr);
  // Now 3500 ms, past the three seconds.
  g_now += 2500;
  EXPECT_EQ(page_call("session_delete_tick", Json{{"sessionId", "s-del"}}).value, "会话已删除（未能确认）");
  // The report has been handed out, so a further tick has nothing to say.
  EXPECT_EQ(page_call("session_delete_tick", Json{{"sessionId", "s-del"}}).value, nullptr);

  // Deleting a session that no longer exists succeeds and says so.
  auto gone = page_call("session_delete", Json{{"sessionId", "s-del"}});
  EXPECT_EQ(gone.value["alreadyGone"], true);

  {
    auto chat = open_chat("s-keep");
    core::runtime().block_on(bx::ws_close_session(std::move(chat)));
  }
  set_standin_scenario({{"sessions.delete", "keep"}});
  auto kept = page_call("session_delete", Json{{"sessionId", "s-keep"}});
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(
      *kept.ordered_text,
      R"({"kind":"delete-verify-failed","message":"删除没有生效：删除后 /state 仍然返回 Idle（不是 404）。请刷新会话列表确认。"})");
}

TEST_F(SessionCommands, TypingProbeSequence) {
  start();
  auto chat = open_chat("s-typing");
  // Keeps the session running for as long as the probes below need it.
  say(chat, "::sleep 30000");
  ASSERT_TRUE(eventually([] { return running("s-typing"); }));
  // `local` says whether this page is itself showing the answer being generated.
  auto typing = [](bool local, const std::string& id = "s-typing") {
    auto r = page_call("session_typing", Json{{"sessionId", id}, {"localStreaming", local}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  };
  auto first = typing(false);
  EXPECT_EQ(first["kind"], "idle");  // seen running once: not yet somewhere else
  EXPECT_EQ(first["serverState"], "running");
  EXPECT_EQ(first["polls"], 1);
  EXPECT_EQ(first["nextIntervalMs"], 3000);
  // The clock has not moved, so no probe is due: the server state is null and the count stays at
  // 1.
  auto early = typing(false);
  EXPECT_TRUE(early["serverState"].is_null());
  EXPECT_EQ(early["polls"], 1);
  g_now += 3000;
  // Seen running for the second time in a row and not by this page, so it is now reported as
  // running elsewhere.
  auto foreign = typing(false);
  EXPECT_EQ(foreign["kind"], "foreign");
  EXPECT_EQ(foreign["agent"], "ostrel");
  EXPECT_EQ(foreign["label"], "ostrel 另一处正在生成…");
  EXPECT_EQ(foreign["polls"], 2);
  // The page knows its own stream, so the daemon is not asked and there is no server state.
  auto local = typing(true);
  EXPECT_EQ(local["kind"], "local");
  EXPECT_EQ(local["label"], "正在生成…");
  EXPECT_TRUE(local["serverState"].is_null());
  // Local streaming has cleared the foreign state, and with no probe due the count is still 2.
  auto after_local = typing(false);
  EXPECT_EQ(after_local["kind"], "idle");
  EXPECT_EQ(after_local["polls"], 2);

  // A stop that lands while a probe is out: the next call probes afresh.
  set_standin_scenario({{"http.delay", "/api/sessions/running=1500"}});
  g_now += 10'000;
  // Set to zero before the thread starts, so the wait below can only be ended by a clock read from
  // the new call.
  g_clock_reads = 0;
  std::thread probing([&] { typing(false); });
  ASSERT_TRUE(eventually([] { return g_clock_reads.load() >= 1; }));
  EXPECT_EQ(page_call("session_typing_stop", Json{{"sessionId", "s-typing"}}).value, nullptr);
  probing.join();
  set_standin_scenario(Json::object());
  auto fresh = typing(false);
  // A count of 1 means the late answer of the stopped probe did not bring the old state back. The
  // clock has not moved either, so the probe was sent because the state is new.
  EXPECT_EQ(fresh["polls"], 1);
  EXPECT_FALSE(fresh["serverState"].is_null());

  // The daemon unreachable: the interval backs off and no error reaches the page.
  bx::set_runtime_port(1);
  // A session id not used before starts with a backoff of its own.
  std::vector<std::uint64_t> intervals;
  for (int i = 0; i < 6; ++i) {
    auto down = typing(false, "s-down");
    EXPECT_EQ(down["kind"], "idle");
    intervals.push_back(down["nextIntervalMs"]);
    // Moves on by exactly the interval just given, so each call is due and fails anew.
    g_now += intervals.back();
  }
  // Doubles from one second; after 8000 the next step would be 16000 and is held at 10000.
  EXPECT_THAT(intervals, ElementsAre(1000, 2000, 4000, 8000, 10000, 10000));
  core::runtime().block_on(bx::ws_close_session(std::move(chat)));
}

bool is_uuid_v4(const std::string& id) {
  // `regex_match` has to cover the whole text. The fixed 4 is the version digit, and one of 8, 9,
  // a or b marks the variant.
  return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

TEST_F(SessionCommands, ResetGivesAnEmptySessionAndFallsBackWhenTheDaemonKeepsIt) {
  start();
  auto connected = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", "s-reset"}});
  ASSERT_TRUE(connected.ok) << connected.value;
  ASSERT_TRUE(page_call("bq_send", Json{{"agent", "ostrel"}, {"content", "remember this"}}).ok);
  // Waits for the turn to finish, so the reset meets a session with content and no answer still
  // under way.
  ASSERT_TRUE(recorder().wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "bq:frame" && e.payload.value("type", "") == "done") return true;
    }
    return false;
  }));
  auto reset = page_call("session_reset", Json{{"agent", "ostrel"}, {"sessionId", "s-reset"}});
  ASSERT_TRUE(reset.ok) << reset.value;
  EXPECT_EQ(*reset.ordered_text, R"({"sessionId":"s-reset","fellBack":false,"message":"会话已重置。"})");

  // There is no new `bq_connect` before this, so it only works if the reset has connected the link
  // again.
  ASSERT_TRUE(page_call("bq_send", Json{{"agent", "ostrel"}, {"content", "again"}}).ok);
  // Two messages are the question and its answer, so the session is not empty when the next reset
  // tries to clear it.
  ASSERT_TRUE(eventually([] {
    auto m = page_call("session_messages", Json{{"sessionId", "s-reset"}});
    return m.ok && m.value["messages"].size() >= 2;
  }));
  // With the old session kept by the daemon, the reset has to move to a new id to give the page an
  // empty one.
  set_standin_scenario({{"sessions.delete", "keep"}});
  auto fell = page_call("session_reset", Json{{"agent", "ostrel"}, {"sessionId", "s-reset"}});
  ASSERT_TRUE(fell.ok) << fell.value;
  const std::string id = fell.value["sessionId"];
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(fell.value["fellBack"], true);
  // The message shows the first 8 characters, the first group of the new id.
  EXPECT_EQ(fell.value["message"], "原会话没能重置干净，已改用新会话（" + id.substr(0, 8) + "）。");

  // The daemon still keeps sessions, so the reset needs a new id again, and this time making one
  // throws. The page must get an ordinary error reply, with the exception caught on the way.
  agent_link::set_reset_id_source([]() -> std::string { throw std::runtime_error("RAND_bytes failed"); });
  auto no_random = page_call("session_reset", Json{{"agent", "ostrel"}, {"sessionId", id}});
  EXPECT_FALSE(no_random.ok);
  EXPECT_EQ(no_random.value["kind"], "reset-failed");
}

}  // namespace
}  // namespace ostrel::test
