// The agent links driven like the page drives it, through the dispatcher, against the
// stand-in daemon: connect and its events, sending and the offline queue, the connect
// failures and the re-pair, two agents side by side, the registry's limit, abort.
#include "agent_link/agent_link_fixture.h"
#include "agent_link/commands.h"
#include "agent_link/internal.h"
#include "core/time.h"

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace ostrel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Passes only the agent, so the command has to find the session itself; tests that name a session
// call page_call directly.
shell::Reply connect(const std::string& agent = "ostrel") { return page_call("bq_connect", Json{{"agent", agent}}); }
// Without an id the clientMsgId key is left out of the request rather than sent as null. Only
// tests about repeats or dropped messages need one.
shell::Reply send(const std::string& content, std::optional<std::string> id = std::nullopt,
                  const std::string& agent = "ostrel") {
  Json a{{"agent", agent}, {"content", content}};
  if (id) a["clientMsgId"] = *id;
  return page_call("bq_send", a);
}
// Names one agent. Disconnecting the whole registry takes a request without the agent key, which
// this helper cannot make.
shell::Reply disconnect(const std::string& agent = "ostrel") {
  return page_call("bq_disconnect", Json{{"agent", agent}});
}

// Gives an empty text when the answer has no kind, so comparing it with an expected kind also
// fails on a reply that succeeded.
std::string kind_of(const shell::Reply& r) { return r.value.value("kind", ""); }

// The keys of an ordered answer (or of the object at `pointer` in it) as the page reads them.
std::vector<std::string> ordered_keys(const shell::Reply& r, const std::string& pointer = "") {
  // Order is read from the reply's raw text. A reply without that text, or with text that does not
  // parse, yields an empty list, so the caller's ElementsAre fails with a readable message instead
  // of a crash.
  std::vector<std::string> keys;
  auto doc = r.ordered_text ? core::parse_ordered_json(*r.ordered_text) : std::nullopt;
  if (!doc) return keys;
  // The empty pointer selects the whole document; a path such as /messages/0 selects that object,
  // and at() throws if the path does not exist.
  for (auto& [k, v] : doc->at(core::OrderedJson::json_pointer(pointer)).items()) keys.push_back(k);
  return keys;
}

// Follows one whole round: connect, its three states, one message, and the streamed answer. The
// states are compared without a wait because they must be recorded by the time connect answers;
// frames arrive on their own later, so those are waited for.
TEST_F(AgentLinkTest, ConnectAnnouncesEachStepAndASentMessageStreamsBack) {
  start();
  auto reply = connect();
  ASSERT_TRUE(reply.ok) << reply.value;
  ASSERT_TRUE(reply.ordered_text);
  auto ordered = core::parse_ordered_json(*reply.ordered_text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered->items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("clientSessionId", "serverSessionId", "resumed", "messageCount", "url", "connectMs"));
  EXPECT_EQ(reply.value["url"], "ws://127.0.0.1:" + std::to_string(bx::runtime_port()) + "/ws/chat");
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "authenticating 1", "connected 1"));

  auto sent = send("hello");
  ASSERT_TRUE(sent.ok) << sent.value;
  EXPECT_EQ(*sent.ordered_text, R"({"status":"sent","queued":0})");
  // Waiting for the done frame first lets the count below run over a finished answer instead of
  // one still streaming.
  ASSERT_TRUE(recorder().wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "bq:frame" && e.payload.value("type", "") == "done") return true;
    }
    return false;
  }));
  std::size_t chunks = 0;
  for (const auto& e : recorder().events()) {
    if (e.name != "bq:frame") continue;
    EXPECT_EQ(e.payload["agent"], "ostrel");
    // The comparison adds 1 for a chunk frame and 0 for other types.
    chunks += e.payload.value("type", "") == "chunk";
  }
  EXPECT_GT(chunks, 0u);
  EXPECT_THAT(messages_in(1), ElementsAre("hello"));
}

// A disconnect keeps the agent's entry, so messages sent afterwards are accepted and queued, and
// the next connect flushes them in the order they were sent.
TEST_F(AgentLinkTest, OfflineMessagesGoOutInOrderOnTheNextConnect) {
  start();
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(disconnect().ok);
  for (int i = 1; i <= 3; ++i) {
    auto r = send("offline " + std::to_string(i));
    ASSERT_TRUE(r.ok) << r.value;
    // The count includes the message just queued. Doubled braces are literal in fmt, so i = 2
    // expects {"status":"queued","queued":2}.
    EXPECT_EQ(*r.ordered_text, fmt::format(R"({{"status":"queued","queued":{}}})", i));
  }
  EXPECT_TRUE(messages_in().empty());
  // Cleared so that the flush line looked for below can only come from the second connect.
  captured_log().clear();
  ASSERT_TRUE(connect().ok);
  // Delivered before the connect answered.
  EXPECT_TRUE(captured_log().has("bq: 补发 3 条，剩余 0"));
  EXPECT_THAT(messages_in(3), ElementsAre("offline 1", "offline 2", "offline 3"));
}

// Covers the queue limit together with the recognition of repeated ids, both for a message already
// sent and for one still waiting. The daemon should see 51 messages: "once" and the fifty queued
// ones.
TEST_F(AgentLinkTest, TheQueueHoldsFiftyAndAPageRetryIsSentOnce) {
  start();
  ASSERT_TRUE(connect().ok);
  auto first = send("once", "m-1");
  ASSERT_TRUE(first.ok);
  // The repeat gets the same answer as the first send but causes no second write; the count of
  // "once" further down proves that.
  auto again = send("once", "m-1");
  EXPECT_EQ(*again.ordered_text, R"({"status":"sent","queued":0})");
  ASSERT_TRUE(disconnect().ok);
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(send("q" + std::to_string(i), "q-" + std::to_string(i)).ok);
  // The queue is already full here, so the repeat has to be recognised before the limit is
  // applied. Otherwise it would be refused as queue-full, like the new message after it.
  auto same = send("q1", "q-1");
  EXPECT_EQ(*same.ordered_text, R"({"status":"queued","queued":50})");
  auto full = send("one too many");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(kind_of(full), "queue-full");
  EXPECT_THAT(full.value.value("message", ""), HasSubstr("50"));
  ASSERT_TRUE(connect().ok);
  // Index 0 is "once", written while connected, so q1 to q50 stand at indexes 1 to 50.
  auto in = messages_in(51);
  ASSERT_EQ(in.size(), 51u);
  EXPECT_EQ(std::count(in.begin(), in.end(), "once"), 1);
  EXPECT_EQ(in[1], "q1");
  EXPECT_EQ(in[50], "q50");
}

// Counts the writes made through failing_send. The fixture restores the send hook between cases
// but not these two values, so a test that installs the hook must set both before its first send.
// They are atomic because the write need not run on the test's thread.
std::atomic<int> g_writes{0};
// The number of the write to fail, counted from 1; at 0 no write fails, since the counter is
// raised before it is compared.
std::atomic<int> g_fail_on{0};
// The real write, except that the n-th write fails without touching the socket.
core::Task<std::expected<void, bx::WsError>> failing_send(bx::WsChatSession& session, std::string content) {
  // Failed writes are counted too, so exactly one fails: with g_fail_on at 2, write 1 goes out,
  // write 2 fails, and writes 3 and later reach the socket again.
  if (++g_writes == g_fail_on.load())
    co_return std::unexpected(bx::WsError{bx::WsError::Kind::SendFailed, 0, "broken pipe"});
  co_return co_await bx::ws_send_message(session, std::move(content));
}

// The failed write may have reached the daemon: it is dropped, never sent twice, and the
// page hears which message did not go.
TEST_F(AgentLinkTest, AWriteThatFailsInAFlushIsDroppedAndAnnounced) {
  start();
  // Replaces the hook in the program-wide registry; the reset in TearDown puts the real one back.
  agent_link::AgentLinks::process().send_message = &failing_send;
  g_writes = 0;
  // The first connect has nothing to flush, so the write count starts with the second connect: m1
  // is write 1 and goes through, m2 is write 2 and fails, and the flush stops before m3.
  g_fail_on = 2;
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(disconnect().ok);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(send("m" + std::to_string(i), "c" + std::to_string(i)).ok);
  captured_log().clear();
  recorder().clear();
  ASSERT_TRUE(connect().ok);
  EXPECT_THAT(messages_in(1), ElementsAre("m1"));
  EXPECT_TRUE(captured_log().has("bq: flush 中断（seq 2，不再重发），剩余 2 条"));
  auto entry = agent_link::links_get(agent_link::AgentLinks::process(), "ostrel");
  ASSERT_TRUE(entry);
  EXPECT_EQ(agent_link::link_queue_len(*entry), 2u);
  // The loop below checks only dropped events and would pass if there were none, so this wait
  // makes sure at least one was recorded.
  ASSERT_TRUE(
      recorder().wait_for([](const auto& events) { return has_event(events, "bq:state", "ostrel", "dropped"); }));
  for (const auto& e : recorder().events()) {
    if (e.name != "bq:state" || e.payload.value("state", "") != "dropped") continue;
    EXPECT_EQ(e.payload.value("clientMsgId", ""), "c2");
    EXPECT_EQ(e.payload.value("content", ""), "m2");
    EXPECT_EQ(e.payload["error"].value("kind", ""), "send-failed");
  }

  ASSERT_TRUE(disconnect().ok);
  ASSERT_TRUE(connect().ok);
  // The next connect writes m3 but not m2, although m2 is the older message.
  EXPECT_THAT(messages_in(2), ElementsAre("m1", "m3"));
  EXPECT_EQ(agent_link::link_queue_len(*entry), 0u);
}

// A write made directly by a send differs from one made in a flush: on failure its message stays
// queued, and the caller gets a successful reply with status queued instead of an error.
TEST_F(AgentLinkTest, ADirectWriteThatFailsIsQueuedAtTheHead) {
  start();
  agent_link::AgentLinks::process().send_message = &failing_send;
  g_writes = 0;
  g_fail_on = 1;
  ASSERT_TRUE(connect().ok);
  captured_log().clear();
  auto r = send("first");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*r.ordered_text, R"({"status":"queued","queued":1})");
  EXPECT_TRUE(captured_log().has("bq: 发送失败，消息放回队首（返回 queued）：send failed: broken pipe"));
  // Queued messages keep their turn: a new one goes behind, and both go out in order.
  ASSERT_TRUE(send("second").ok);
  // No reconnect was needed. The second send found "first" waiting, and both were written on the
  // connection still open, as writes 2 and 3, which the hook lets through.
  EXPECT_THAT(messages_in(2), ElementsAre("first", "second"));
}

// an entry evicted while a command holds it

// Fills the registry to 32 entries, `oldest` the least recently used of them.
void fill_registry_behind(const std::string& oldest) {
  auto& links = agent_link::AgentLinks::process();
  // Loops on the registry's size rather than a fixed count, so entries already there are included:
  // with only `oldest` present, 31 fillers are added. `oldest` must be in the registry beforehand,
  // or no entry gets the low stamp.
  for (int i = 0; agent_link::links_agents(links).size() < agent_link::kMaxLinks; ++i) {
    ASSERT_TRUE(agent_link::links_reserve_slot(links, "filler-" + std::to_string(i)));
  }
  for (const auto& agent : agent_link::links_agents(links)) {
    // The others are stamped a minute into the future, so `oldest` stays the least recently used
    // even if a command stamps it with the current time before the eviction.
    agent_link::links_get(links, agent)->last_used_ms->store(agent == oldest ? 1 : core::wall_clock_ms() + 60'000);
  }
}

// Raised by the test just before the send that should lose its entry. It is atomic because the
// hook may read it on another thread.
std::atomic<bool> g_evict_in_write{false};
// The first write after the flag is raised meets a 33rd agent admitted on another worker,
// which evicts the writer's entry, and then fails.
core::Task<std::expected<void, bx::WsError>> evicting_send(bx::WsChatSession& session, std::string content) {
  // The exchange lowers the flag as it reads it, so one write is hit and later ones, such as the
  // flush on the next connect, go to the real socket.
  if (g_evict_in_write.exchange(false)) {
    // EXPECT and not ASSERT: a failed ASSERT leaves through a plain return, which a coroutine does
    // not allow.
    EXPECT_TRUE(agent_link::links_reserve_slot(agent_link::AgentLinks::process(), "agent-33"));
    co_return std::unexpected(bx::WsError{bx::WsError::Kind::SendFailed, 0, "broken pipe"});
  }
  co_return co_await bx::ws_send_message(session, std::move(content));
}

// The sending command still holds its entry when that entry leaves the registry and the write
// fails. Putting the message back on the held entry would lose it, so it must end up on the entry
// the registry now has for the agent.
TEST_F(AgentLinkTest, AMessageWhoseEntryIsEvictedDuringItsWriteWaitsWhereTheNextConnectFindsIt) {
  start();
  auto& links = agent_link::AgentLinks::process();
  links.send_message = &evicting_send;
  ASSERT_TRUE(connect().ok);
  fill_registry_behind("ostrel");
  // Raised only after the connect and the filling, so the send of "hello" is the write that
  // triggers the eviction.
  g_evict_in_write = true;
  auto r = send("hello");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(*r.ordered_text, R"({"status":"queued","queued":1})");
  // Looked up again by name, because what matters is the entry a later command would find. An
  // entry reachable only through an old handle would not appear here.
  auto live = agent_link::links_get(links, "ostrel");
  ASSERT_TRUE(live) << "the message was queued on the evicted entry, which nothing reaches";
  EXPECT_EQ(agent_link::link_queue_len(*live), 1u);
  ASSERT_TRUE(connect().ok);
  EXPECT_THAT(messages_in(1), ElementsAre("hello"));
}

// Plays the race step by step on one thread: reserve the entry, evict it, then run the handshake
// on the stale handle. The handle keeps the entry object usable after the registry has dropped it.
TEST_F(AgentLinkTest, AConnectWhoseEntryWasEvictedBeforeItsHandshakeOpensNoSocket) {
  start();
  auto& links = agent_link::AgentLinks::process();
  // What the connect command holds when a 33rd agent is admitted on another worker.
  auto held = agent_link::links_reserve_slot(links, "ostrel");
  ASSERT_TRUE(held);
  fill_registry_behind("ostrel");
  ASSERT_TRUE(agent_link::links_reserve_slot(links, "agent-33"));
  ASSERT_FALSE(agent_link::links_get(links, "ostrel"));

  auto endpoint = bx::daemon_of<shell::AppHandle>(nullptr).endpoint();
  ASSERT_TRUE(endpoint && endpoint->token);
  // link_connect is called directly with hand-made arguments because the page command would
  // reserve a fresh entry first and so miss the case.
  agent_link::ConnectArgs args;
  args.agent = "ostrel";
  args.token = endpoint->token;
  args.port = endpoint->port;
  auto result = core::runtime().block_on(agent_link::link_connect(*held, std::move(args)));
  ASSERT_FALSE(result) << "a live socket was installed in an entry the page can no longer disconnect";
  EXPECT_EQ(result.error().kind, "evicted");
  // The refusal has to come before a socket is opened, not by closing one afterwards; the daemon's
  // record would show even a short-lived connection.
  EXPECT_TRUE(recorded("ws-open").empty()) << "no socket was opened";

  // The page's own connect reserves again and gets the live entry.
  ASSERT_TRUE(connect().ok);
  EXPECT_TRUE(agent_link::link_session_snapshot(*agent_link::links_get(links, "ostrel")).connected);
}

// Limits are checked before the connection matters: nothing is connected here, yet bad content is
// refused instead of queued.
TEST_F(AgentLinkTest, ContentRules) {
  start();
  struct Case {
    std::string content;
    std::string kind;
  };
  std::string three_byte;
  // 87,382 characters of three bytes make 262,146 bytes, two over the limit of 262,144, so a check
  // that counted characters would wrongly accept this text.
  for (int i = 0; i < 87'382; ++i) three_byte += "\xe4\xb8\x80";  // fewer characters than the limit, more bytes
  // The second case contains no ASCII whitespace and still counts as empty, so the blank check
  // must know more than spaces, tabs and newlines. The third is one byte over the limit.
  for (const Case& c : std::vector<Case>{{" \t\n", "empty-content"},
                                         {"\xe3\x80\x80", "empty-content"},
                                         {std::string(262'145, 'x'), "too-long"},
                                         {three_byte, "too-long"}}) {
    auto r = send(c.content);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kind_of(r), c.kind);
  }
  auto named = send(std::string(262'145, 'x'));
  EXPECT_EQ(named.value["message"], "内容太长（262145 字节，上限 262144 字节）");
  // Not connected: the exact limit is accepted (and queued), untrimmed.
  auto edge = send(std::string(262'144, 'x'));
  EXPECT_TRUE(edge.ok);
}

// Time for test_steady in milliseconds; it moves only when a test changes it, so the sixty-second
// window is tested without waiting.
std::atomic<std::int64_t> g_steady_ms{0};
std::chrono::steady_clock::time_point test_steady() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_steady_ms.load()));
}

// The window runs from the first send and is not extended by a recognised repeat. The repeat at
// 59,999 ms is absorbed, and one millisecond later, at exactly 60,000 ms, the same id counts as a
// new message.
TEST_F(AgentLinkTest, APageRetryIsRecognisedForSixtySeconds) {
  // Installed before the first send, so the stored time and the later comparisons use the same
  // clock.
  agent_link::AgentLinks::process().steady_now = &test_steady;
  g_steady_ms = 1'000'000;
  start();
  ASSERT_TRUE(connect().ok);
  ASSERT_TRUE(send("retry me", "r-1").ok);
  g_steady_ms += 59'999;
  EXPECT_EQ(*send("retry me", "r-1").ordered_text, R"({"status":"sent","queued":0})");
  EXPECT_THAT(messages_in(1), ElementsAre("retry me"));
  g_steady_ms += 1;
  ASSERT_TRUE(send("retry me", "r-1").ok);
  EXPECT_THAT(messages_in(2), ElementsAre("retry me", "retry me"));
}

// Covers where a connect gets its session: the bot id from bot-identity.json, an id given by the
// page, or a channel id. When the file gives no usable id the connect still succeeds on another
// session and the log says why.
TEST_F(AgentLinkTest, TheSessionComesFromTheBotIdentityOrTheChannel) {
  start();
  const fs::path identity = app_dir() / "bot-identity.json";
  // The padded bot id is trimmed before it enters the session name, so " 42 " gives
  // s-ostrel--bot--42.
  write_text(identity, R"({"ostrel": {"bot_id": " 42 ", "token": "bot-secret-value"}})");
  auto derived = connect();
  ASSERT_TRUE(derived.ok) << derived.value;
  EXPECT_EQ(derived.value["clientSessionId"], "s-ostrel--bot--42");
  EXPECT_TRUE(captured_log().has("bq: 连接用派生会话 agent=ostrel session_id=s-ostrel--bot--42"));
  ASSERT_TRUE(disconnect().ok);

  struct Case {
    std::string file;  // empty: no file
    std::string warning;
  };
  // Each case breaks a different step: no file, text that is not JSON, an alias that differs only
  // in case, and a bot id that is blank after trimming.
  for (const Case& c : std::vector<Case>{
           {"", "读不到 "},
           {R"({"ostrel": {"bot_id": "x", "token": "bot-secret-value"} trailing)", "不是合法 JSON："},
           {R"({"Ostrel": {"bot_id": "1"}})", "bot-identity.json 里没有别名 `ostrel`"},
           {R"({"ostrel": {"bot_id": "  "}})", "别名 `ostrel` 没有 bot_id"},
       }) {
    if (c.file.empty())
      fs::remove(identity);
    else
      write_text(identity, c.file);
    captured_log().clear();
    auto r = connect();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_NE(r.value["clientSessionId"], "s-ostrel--bot--42");
    EXPECT_TRUE(captured_log().has("bq: 派生 session_id 失败（")) << c.file;
    EXPECT_TRUE(captured_log().has(c.warning)) << captured_log().all();
    // The token stands in the same file as the bot id, and the malformed case contains it too, so
    // a parse warning that quoted the file's text would fail here.
    EXPECT_FALSE(captured_log().has("bot-secret-value"));
    // Needed before the next round: a connect on a live connection may reuse it, and the changed
    // file would then go untested.
    ASSERT_TRUE(disconnect().ok);
  }
  // An id given by the page is used exactly as sent, spaces included, unlike the bot id read from
  // the file.
  auto spaced = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", " s 1 "}});
  EXPECT_EQ(spaced.value["clientSessionId"], " s 1 ");
  ASSERT_TRUE(disconnect().ok);

  auto channel =
      page_call("bq_connect_channel", Json{{"agent", "ostrel"}, {"channelId", "100001990145"}, {"kind", "channel"}});
  ASSERT_TRUE(channel.ok) << channel.value;
  EXPECT_EQ(channel.value["clientSessionId"], "s-ostrel--channel--100001990145");
  recorder().clear();
  struct Refusal {
    std::string channel;
    std::optional<std::string> kind;
    std::string error_kind, message;
  };
  // The first two ids have eleven digits, and eleven digits with a letter. The third has twelve
  // characters, but the last is not an ASCII digit; it also carries the bad kind, so its
  // bad_channel answer shows that the channel is checked first.
  for (const Refusal& c : std::vector<Refusal>{
           {"10000199014", std::nullopt, "bad_channel", "频道 ID 应为 12 位数字（收到 \"10000199014\"）"},
           {"10000199014a", std::nullopt, "bad_channel", "频道 ID 应为 12 位数字（收到 \"10000199014a\"）"},
           {"10000199014\xef\xbc\x91", "DM", "bad_channel",
            "频道 ID 应为 12 位数字（收到 \"10000199014\xef\xbc\x91\"）"},
           {"100001990145", "DM", "bad_kind", "未知会话类型：\"DM\""},
       }) {
    Json a{{"agent", "fresh"}, {"channelId", c.channel}};
    if (c.kind) a["kind"] = *c.kind;
    auto r = page_call("bq_connect_channel", a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kind_of(r), c.error_kind);
    EXPECT_EQ(r.value["message"], c.message);
  }
  // A refused request leaves no trace: no state is announced and no registry slot is taken for
  // "fresh".
  EXPECT_TRUE(recorder().events().empty());
  EXPECT_FALSE(agent_link::links_get(agent_link::AgentLinks::process(), "fresh"));
}

// The page's first connect may come before sign-in wrote bot-identity.json: that made-up
// session must not keep the agent's conversation once the key is known.
TEST_F(AgentLinkTest, AConnectionOnAMadeUpSessionGivesWayToTheFirstConnectThatNamesOne) {
  start();
  const fs::path identity = app_dir() / "bot-identity.json";
  fs::remove(identity);
  auto early = connect();
  ASSERT_TRUE(early.ok) << early.value;
  const std::string made_up = early.value["clientSessionId"];
  EXPECT_EQ(connect().value["clientSessionId"], made_up) << "without a key the live connection is kept";
  // The page names the made-up session when it reconnects, also after the socket dropped.
  auto echoed = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", early.value["serverSessionId"]}});
  EXPECT_EQ(echoed.value["clientSessionId"], made_up);
  ASSERT_TRUE(disconnect().ok);
  // The made-up id survives the disconnect: while no key is known, naming it again returns to the
  // same session instead of making up another.
  auto again = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", early.value["serverSessionId"]}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value["clientSessionId"], made_up);

  // The key appears while the made-up session is still connected, so the next connect must replace
  // a live connection instead of reusing it.
  write_text(identity, R"({"ostrel": {"bot_id": "42"}})");
  auto named = connect();
  ASSERT_TRUE(named.ok) << named.value;
  EXPECT_EQ(named.value["clientSessionId"], "s-ostrel--bot--42");
  ASSERT_TRUE(send("hello").ok);
  // Once the live session is a named one, even a request for a different id gets the existing
  // connection back.
  EXPECT_EQ(page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", "other"}}).value["clientSessionId"],
            "s-ostrel--bot--42")
      << "a connection on a named session is reused as before";
  ASSERT_TRUE(disconnect().ok);
}

// The page may connect once, early, and from then on only send.
TEST_F(AgentLinkTest, AMadeUpSessionGivesWayAtItsFirstMessageButNotOnceItCarriedOne) {
  start();
  const fs::path identity = app_dir() / "bot-identity.json";
  // Reads the session the entry is on now, under the mutex that guards the record, and gives an
  // empty text when there is no record. The entry itself must exist.
  const auto live_session = [] {
    auto entry = agent_link::links_get(agent_link::AgentLinks::process(), "ostrel");
    std::lock_guard lock(entry->info_mutex);
    return entry->info ? entry->info->client_session_id : std::string();
  };

  fs::remove(identity);
  auto early = connect();
  ASSERT_TRUE(early.ok) << early.value;
  // Written after the connect, and the page does not connect again, so the send itself has to
  // notice the key and move the link before it writes.
  write_text(identity, R"({"ostrel": {"bot_id": "42"}})");
  recorder().clear();
  ASSERT_TRUE(send("hello").ok);
  EXPECT_EQ(live_session(), "s-ostrel--bot--42") << "the first message went to the real session";
  // The page waits for the answer to that message: the move is no end of its link.
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "authenticating 1", "connected 1"));
  // The page's echo of the made-up id, after the socket dropped, is the real session too.
  ASSERT_TRUE(disconnect().ok);
  auto echoed = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", early.value["serverSessionId"]}});
  ASSERT_TRUE(echoed.ok) << echoed.value;
  EXPECT_EQ(echoed.value["clientSessionId"], "s-ostrel--bot--42");
  ASSERT_TRUE(disconnect().ok);

  // A made-up session that already carries a turn is left alone: moving would cut it.
  fs::remove(identity);
  auto second = connect();
  ASSERT_TRUE(second.ok) << second.value;
  const std::string made_up = second.value["clientSessionId"];
  // If the two ids were equal, the later check that the session stayed the same would prove
  // nothing.
  ASSERT_NE(made_up, "s-ostrel--bot--42");
  ASSERT_TRUE(send("first").ok);
  write_text(identity, R"({"ostrel": {"bot_id": "42"}})");
  ASSERT_TRUE(send("second").ok);
  EXPECT_EQ(live_session(), made_up);
  // A connect that names the real session still moves it, and the turn it may cut is told.
  recorder().clear();
  ASSERT_TRUE(connect().ok);
  EXPECT_EQ(live_session(), "s-ostrel--bot--42");
  EXPECT_TRUE(has_event(recorder().events(), "bq:state", "ostrel", "disconnected"));
  ASSERT_TRUE(disconnect().ok);
}

// Works on a bare entry with no socket. The snapshot reports a connection only when the flag is
// set and the record has a server id; either one missing is enough for false.
TEST(LinkSessionSnapshot, IsTheRecordsServerIdWhileConnected) {
  agent_link::LinkEntry entry;
  auto empty = agent_link::link_session_snapshot(entry);
  EXPECT_FALSE(empty.server_session_id);
  EXPECT_FALSE(empty.connected);
  entry.info = agent_link::ConnectionRecord{"a", "c-1", "", "ws://x", 1, 0, false};
  entry.connected->store(true);
  EXPECT_FALSE(agent_link::link_session_snapshot(entry).connected);  // an empty id counts as none
  entry.info->server_session_id = "gw_1";
  auto live = agent_link::link_session_snapshot(entry);
  EXPECT_EQ(live.server_session_id, "gw_1");
  EXPECT_TRUE(live.connected);
  // The record keeps its server id here, so the flag alone has to end the connected state.
  entry.connected->store(false);
  EXPECT_FALSE(agent_link::link_session_snapshot(entry).connected);
}

// Adds nothing to the fixture; it only groups the failure cases under a suite name of their own.
class ConnectFailures : public AgentLinkTest {};

TEST_F(ConnectFailures, AnUnreachableSocketIsTriedThreeTimes) {
  start();
  // Set after start(), so the daemon starts and pairs normally and only the chat socket is
  // refused.
  set_standin_scenario({{"ws.refuse-tcp", "true"}});
  captured_log().clear();
  const auto began = std::chrono::steady_clock::now();
  auto r = connect();
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(kind_of(r), "connect");
  // The pauses between the three attempts are 200 ms and 400 ms, 600 ms together. Only the lower
  // bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(600));
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "connecting 2", "connecting 3", "failed 3"));
  EXPECT_TRUE(captured_log().has("bq: 连接失败（attempt 1/3），200ms 后重试："));
  EXPECT_TRUE(captured_log().has("bq: 连接失败（attempt 2/3），400ms 后重试："));
}

// Counts recorded command-line runs that ask for a pairing code. Callers compare the count before
// and after, because runs from the start of the daemon may already be on record.
std::size_t paircode_runs() {
  std::size_t n = 0;
  for (const auto& run : recorded_cli_runs(AgentLinkTest::record_path_of_test()))
    n += run.find("get-paircode") != std::string::npos;
  return n;
}

// Shared by both refusal codes, including the expected log text. The daemon must already be
// started and paired. The refused attempt never reaches authenticating; after the new pairing, the
// second attempt goes through.
void expect_repaired_once(const std::string& refusal) {
  const std::size_t before = paircode_runs();
  set_standin_scenario({{"ws.auth", refusal}});
  EventRecorder::instance().clear();
  auto r = connect();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_THAT(EventRecorder::instance().states("ostrel"),
              ElementsAre("connecting 1", "connecting 2", "authenticating 2", "connected 2"));
  EXPECT_TRUE(captured_log().has("bq: 握手 401，强制重配一次"));
  // The saved token was not reused: a fresh code was asked for and the token saved again.
  EXPECT_EQ(paircode_runs(), before + 1);
  EXPECT_TRUE(fs::exists(app_dir() / "gateway-token"));
}

TEST_F(ConnectFailures, A401IsRepairedOnce) {
  start();
  expect_repaired_once("once-401");
}

TEST_F(ConnectFailures, A403IsRepairedOnce) {
  start();
  expect_repaired_once("once-403");
}

// The handshake gets as far as authenticating and then stalls. Unlike an unreachable socket, this
// is not retried: the failure is announced with attempt 1.
TEST_F(ConnectFailures, ADaemonThatNeverConfirmsIsAProtocolFailure) {
  start();
  set_standin_scenario({{"ws.handshake", "no-connected"}});
  auto r = connect();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(kind_of(r), "protocol");
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "authenticating 1", "failed 1"));
}

// Here the daemon stalls one step earlier, so authenticating must not be announced at all.
TEST_F(ConnectFailures, ADaemonThatNeverStartsTheSessionIsNotAuthenticating) {
  start();
  set_standin_scenario({{"ws.handshake", "no-session-start"}});
  auto r = connect();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(kind_of(r), "protocol");
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "failed 1"));
}

TEST_F(ConnectFailures, TwoConnectsAtOnceGiveOneBusyAndALiveConnectionIsReused) {
  start();
  // Holds the first handshake open for 1.5 seconds, long enough for the second connect to run into
  // it.
  set_standin_scenario({{"ws.handshake", "connected-delay:1500"}});
  std::optional<shell::Reply> other;
  std::thread second([&] {
    // Without this wait the second thread could start its handshake first, and the busy answer
    // would go to the wrong caller.
    recorder().wait_for([](const auto& events) { return has_event(events, "bq:state", "ostrel", "connecting"); });
    other = connect();
  });
  auto first = connect();
  // Joined before `other` is read, since the thread writes it without a lock.
  second.join();
  ASSERT_TRUE(first.ok) << first.value;
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(kind_of(*other), "busy");
  EXPECT_EQ(other->value["message"], "上一次连接还在握手");
  EXPECT_THAT(recorder().states("ostrel"), ElementsAre("connecting 1", "authenticating 1", "connected 1"));

  recorder().clear();
  auto reused = connect();
  ASSERT_TRUE(reused.ok);
  // The whole reply is equal, connectMs included, so a reused connection answers with what was
  // stored at its first connect.
  EXPECT_EQ(reused.value, first.value);
  EXPECT_TRUE(recorder().events().empty());
}

class TwoAgents : public AgentLinkTest {
  // Appended to the valid configuration by the fixture's SetUp. The virtual call is made there and
  // not in a constructor, so this override takes effect.
  std::string extra_config() const override {
    return "\n[agents.second]\nchannels = [\"cli\"]\nrisk_profile = \"second\"\nmodel_provider = \"minimax.ostrel\"\n"
           "\n[risk_profiles.second]\nlevel = \"full\"\n"
           "\n[peer_groups.hub_second]\nchannel = \"cli\"\nagents = [\"ostrel\", \"second\"]\n";
  }
};

TEST_F(TwoAgents, OneAgentsConnectDoesNotSilenceTheOther) {
  start();
  set_standin_scenario({{"ws.close-after-ms", 4000}, {"ws.ping-interval-ms", 100}});
  ASSERT_TRUE(connect("ostrel").ok);
  // Replaces the first scenario before the second agent connects, so only ostrel's socket is
  // closed after four seconds.
  set_standin_scenario({{"ws.ping-interval-ms", 100}});
  ASSERT_TRUE(connect("second").ok);
  // Marks the point where both agents are connected. Only heartbeats recorded after it show that
  // ostrel's link still reports once the second one is up.
  const std::size_t mark = recorder().events().size();
  ASSERT_TRUE(
      recorder().wait_for([](const auto& events) { return has_event(events, "bq:state", "ostrel", "disconnected"); }));
  auto events = recorder().events();
  bool beat_after = false;
  for (std::size_t i = mark; i < events.size(); ++i)
    beat_after = beat_after || has_event({events[i]}, "bq:heartbeat", "ostrel");
  EXPECT_TRUE(beat_after);
  EXPECT_FALSE(has_event(events, "bq:state", "second", "disconnected"));
  auto entry = agent_link::links_get(agent_link::AgentLinks::process(), "ostrel");
  EXPECT_FALSE(entry->connected->load());
}

// Uses a registry of its own, so the program-wide one is untouched. Stamps run from 1000 to 1031;
// a0 has a waiting message and a1 is in a handshake, so the oldest idle entry is a2 with 1002.
TEST(LinkRegistry, AdmitsThirtyTwoThenEvictsTheOldestIdleEntry) {
  agent_link::AgentLinks links;
  CapturedLog::instance().clear();
  for (int i = 0; i < 32; ++i) {
    auto e = agent_link::links_reserve_slot(links, "a" + std::to_string(i));
    ASSERT_TRUE(e);
    (*e)->last_used_ms->store(1000 + i);
  }
  (*agent_link::links_reserve_slot(links, "a0"))->queue.push_back({"waiting", std::nullopt, 1});
  (*agent_link::links_reserve_slot(links, "a1"))->handshaking = true;
  auto e = agent_link::links_reserve_slot(links, "new");
  ASSERT_TRUE(e);
  EXPECT_EQ(links.entries.size(), 32u);
  EXPECT_FALSE(links.entries.contains("a2"));
  EXPECT_TRUE(links.entries.contains("a0"));
  EXPECT_TRUE(CapturedLog::instance().has("bq: 连接数已满（32），驱逐最久未用的空闲连接 a2"));

  // With a message waiting in each of the 32 queues no entry is idle, so a new agent is refused
  // rather than pushing out undelivered messages.
  for (auto& [agent, entry] : links.entries) entry->queue.push_back({"x", std::nullopt, 9});
  auto refused = agent_link::links_reserve_slot(links, "one more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "too-many-agents");
  EXPECT_EQ(refused.error().message, "同时最多 32 个 agent 连接（当前全部在使用中）");
}

// The kinds follow the failure, and for a rejected handshake the HTTP status. Only the 400 message
// names the agent and trims the reply text; the 401, 403 and 500 messages keep it as received,
// spaces and newline included.
TEST(LinkErrors, SocketFailuresMapToKinds) {
  using K = bx::WsError::Kind;
  struct Case {
    bx::WsError error;
    std::string kind;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{K::ConnectFailed, 0, "refused"}, "connect", "无法连接本机网关：refused"},
           {{K::Protocol, 0, "late"}, "protocol", "握手流程不符合预期：late"},
           {{K::SendFailed, 0, "pipe"}, "closed", "发送失败：pipe"},
           {{K::ConnectionClosed, 0, ""}, "closed", "连接已关闭"},
           {{K::HandshakeRejected, 400, "  no agent\n"},
            "bad-request",
            "网关拒绝了请求（HTTP 400，agent=「main」）：no agent"},
           {{K::HandshakeRejected, 401, " x\n"}, "unauthorized", "网关拒绝鉴权（HTTP 401）： x\n"},
           {{K::HandshakeRejected, 403, "x"}, "unauthorized", "网关拒绝鉴权（HTTP 403）：x"},
           {{K::HandshakeRejected, 500, " y"}, "protocol", "握手被拒（HTTP 500）： y"},
       }) {
    auto e = agent_link::link_error_from_ws(c.error, "main");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
  }
  auto secret =
      agent_link::link_error_from_ws({K::ConnectFailed, 0, "Bearer bq_0123456789abcdef0123456789abcdef"}, "main");
  EXPECT_THAT(secret.message, ::testing::StartsWith("无法连接本机网关："));
  // The sixteen characters looked for occur twice in the token, so leaving either half in the
  // message would fail.
  EXPECT_EQ(secret.message.find("0123456789abcdef"), std::string::npos);
}

TEST_F(AgentLinkTest, AbortUsesTheServerSessionAndRefusesTheClientOne) {
  // The prefix makes the two ids differ: client session c-1 becomes server session gw_c-1. With
  // equal ids the test could not tell which one abort compares.
  set_standin_scenario({{"sessions.id-prefix", "gw_"}});
  start();
  auto connected = page_call("bq_connect", Json{{"agent", "ostrel"}, {"sessionId", "c-1"}});
  ASSERT_TRUE(connected.ok) << connected.value;
  EXPECT_EQ(connected.value["serverSessionId"], "gw_c-1");

  auto wrong = page_call("bq_abort", Json{{"agent", "ostrel"}, {"serverSessionId", "c-1"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(kind_of(wrong), "bad-request");
  EXPECT_EQ(wrong.value["message"], "会话不匹配：请求的是 c-1，当前是 gw_c-1");
  // The mismatch has to be found locally: no abort request may have reached the daemon.
  for (const auto& p : http_paths()) EXPECT_EQ(p.find("/abort"), std::string::npos) << p;

  ASSERT_TRUE(send("::sleep 5000").ok);
  ASSERT_TRUE(eventually([] {
    for (const auto& r : recorded("ws-in")) {
      if (r["frame"].value("content", "") == "::sleep 5000") return true;
    }
    return false;
  }));
  shell::Reply aborted;
  // The turn starts just after the message arrived; until then the daemon has nothing to stop.
  ASSERT_TRUE(eventually([&] {
    // Repeated until the daemon reports the stop; `aborted` keeps the last reply for the check
    // after the loop.
    aborted = page_call("bq_abort", Json{{"agent", "ostrel"}, {"serverSessionId", "gw_c-1"}});
    return aborted.ok && aborted.value["status"] == "aborted";
  }));
  EXPECT_EQ(aborted.value["unknownStatus"], false);
  // The aborted frame comes over the chat socket, apart from the reply to the command, so it may
  // arrive later.
  EXPECT_TRUE(recorder().wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.name == "bq:frame" && e.payload.value("type", "") == "aborted") return true;
    }
    return false;
  }));
}

TEST_F(AgentLinkTest, DisconnectingEveryAgentAnnouncesEachOnce) {
  start();
  ASSERT_TRUE(connect().ok);
  // Sending to an agent that has not connected creates its entry and queues the message, which
  // gives two entries without a connection.
  ASSERT_TRUE(send("x", std::nullopt, "idle-one").ok);
  ASSERT_TRUE(send("y", std::nullopt, "idle-two").ok);
  recorder().clear();
  // A request without an agent disconnects each entry in the registry.
  ASSERT_TRUE(page_call("bq_disconnect", Json::object()).ok);
  std::vector<std::string> agents;
  for (const auto& e : recorder().events()) {
    ASSERT_EQ(e.name, "bq:state");
    EXPECT_EQ(e.payload["state"], "disconnected");
    EXPECT_EQ(e.payload["attempt"], 0);
    EXPECT_FALSE(e.payload.contains("error"));
    agents.push_back(e.payload["agent"]);
  }
  // Entries that never connected have no record to name their agent.
  std::sort(agents.begin(), agents.end());
  EXPECT_THAT(agents, ElementsAre("", "", "ostrel"));
  // Their queues wait for the next connect.
  EXPECT_EQ(agent_link::link_queue_len(*agent_link::links_get(agent_link::AgentLinks::process(), "idle-one")), 1u);
}

TEST_F(AgentLinkTest, PingHistoryStateAndDisconnectOfAnAgentWithoutEntry) {
  start();
  for (const std::string name : {"bq_ping", "bq_history", "bq_session_state", "bq_abort"}) {
    auto r = page_call(name, Json{{"agent", "nobody"}});
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(kind_of(r), "not-ready") << name;
    EXPECT_EQ(r.value["message"], "该 agent 没有连接") << name;
  }
  // Unlike the four commands above, a disconnect for an unknown agent succeeds and raises no
  // event.
  auto none = disconnect("nobody");
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(recorder().events().empty());

  ASSERT_TRUE(connect().ok);
  EXPECT_TRUE(page_call("bq_ping", Json{{"agent", "ostrel"}}).ok);
  auto state = page_call("bq_session_state", Json{{"agent", "ostrel"}});
  ASSERT_TRUE(state.ok) << state.value;
  EXPECT_EQ(state.value["state"], "idle");
  EXPECT_THAT(ordered_keys(state), ElementsAre("sessionId", "state", "turnId"));
  ASSERT_TRUE(send("hi").ok);
  shell::Reply history;
  // History is polled until it holds both the user message and the answer, as the send returns
  // before the turn is stored.
  ASSERT_TRUE(eventually([&] {
    history = page_call("bq_history", Json{{"agent", "ostrel"}});
    return history.ok && history.value["messages"].size() >= 2;
  }));
  EXPECT_EQ(history.value["sessionId"], state.value["sessionId"]);
  EXPECT_EQ(history.value["persistence"], true);
  EXPECT_THAT(ordered_keys(history), ElementsAre("sessionId", "messages", "persistence"));
  EXPECT_THAT(ordered_keys(history, "/messages/0"), ElementsAre("role", "content", "createdAt"));
  // The raw history keeps the date line the daemon puts before a user message.
  EXPECT_THAT(history.value["messages"][0]["content"].get<std::string>(),
              ::testing::StartsWith("[CURRENT DATE & TIME: "));
  EXPECT_THAT(history.value["messages"][0]["content"].get<std::string>(), ::testing::EndsWith("\nhi"));
  EXPECT_TRUE(history.value["messages"][0]["createdAt"].is_string());
  auto other = page_call("bq_history", Json{{"agent", "ostrel"}, {"sessionId", "no/such?id"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["message"], "读历史返回 HTTP 404");
  // The slash and the question mark are percent-encoded: "no/such?id" becomes no%2Fsuch%3Fid.
  // Unencoded they would split the path and start a query.
  EXPECT_EQ(http_paths().back(), "GET /api/sessions/no%2Fsuch%3Fid/messages");
  ASSERT_TRUE(disconnect().ok);
  // The entry remains after a disconnect, so the message differs from the one for an agent that
  // has no entry.
  auto after = page_call("bq_ping", Json{{"agent", "ostrel"}});
  EXPECT_EQ(after.value["message"], "AI 运行时尚未就绪");
}

}  // namespace
}  // namespace ostrel::test
