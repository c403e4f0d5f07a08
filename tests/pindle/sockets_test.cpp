// Live sync: who receives which frame, the echo faults, bot posts and the scripted account.
#include "pindle/harness.h"

#include <gtest/gtest.h>

namespace pindle_test {
namespace {

// The id reads as 200001, then 99, then 200002, the two users of this DM. The bot DMs below have
// the same shape: 30000000199200001 is 300000001, 99, 200001.
constexpr const char* kAliceBobDm = "20000199200002";

// GoogleTest builds a new fixture object for each test, so each one starts its own Service and
// logs in again. Ids, queued faults and log entries are therefore looked up on that test's Service
// alone.
class PindleSockets : public ::testing::Test {
 protected:
  Service svc;
  // Must stay declared after svc: members are initialised in declaration order, and this
  // initialiser calls svc.
  std::string alice = svc.login("200001", "alice-pass");

  // The checks are EXPECT because ASSERT needs a void function; after a failed open the socket is
  // still returned and the test goes on. The caller owns the socket, which closes out with the
  // test's scope.
  std::unique_ptr<Socket> socket_of(const std::string& user) {
    auto s = std::make_unique<Socket>();
    EXPECT_EQ(s->open(svc.port()), 0);
    EXPECT_TRUE(s->register_as(user));
    return s;
  }
  // Nothing reached `s` before now: a ping sent now is answered first.
  static bool nothing_before_ack(Socket& s) {
    // Reads exactly one frame. On success the ack is used up, so the socket can be read on as
    // before; if an older frame was waiting, that frame is used up instead and the result is
    // false.
    s.send({{"type", "ping"}});
    auto f = s.next();
    return f && f->value("type", "") == "ack" && f->value("for", "") == "ping";
  }
};

TEST_F(PindleSockets, DmPostReachesBothSidesOnce) {
  auto a = socket_of("200001");
  // A second socket for the same user shows that delivery is per socket, not per user.
  auto a2 = socket_of("200001");
  auto b = socket_of("200002");
  auto c = socket_of("295003");
  Http r = svc.send("POST", std::string("/api/channels/") + kAliceBobDm + "/messages",
                    {{"id", "1700000000654321"}, {"content", "hi bob"}}, alice);
  ASSERT_EQ(r.status, 200) << r.body;
  for (Socket* s : {a.get(), a2.get(), b.get()}) {
    // The poster's own sockets are in the list too: the sender gets its message back like the
    // other side does.
    auto f = s->next_message();
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["message_id"], "1700000000654321");
    EXPECT_EQ((*f)["channel_id"], kAliceBobDm);
    EXPECT_EQ((*f)["sender_id"], "200001");
    EXPECT_EQ((*f)["content"], "hi bob");
    EXPECT_TRUE((*f)["timestamp"].is_number());
    EXPECT_TRUE(nothing_before_ack(*s)) << "one frame per socket";
  }
  EXPECT_TRUE(nothing_before_ack(*c)) << "a user outside the DM gets nothing";
}

TEST_F(PindleSockets, EchoFaults) {
  auto a = socket_of("200001");
  const std::string path = std::string("/api/channels/") + kAliceBobDm + "/messages";
  // Picks one message's entries out of the log and keeps their order, so a result of frame, answer
  // means the socket frame went out before the HTTP answer. The log is fetched again on each call.
  auto order = [&](const std::string& id) {
    std::vector<std::string> seen;
    Json log = svc.get("/__control/log").json()["order"];
    for (const Json& e : log) {
      if (e["id"] == id) seen.push_back(e["sent"]);
    }
    return seen;
  };
  // Default: the echo leaves before the answer.
  Http first = svc.send("POST", path, {{"content", "first"}}, alice);
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(a->next_message());
  // This post carried no id, so the one to look up comes from the answer.
  EXPECT_EQ(order(first.json()["id"]), (std::vector<std::string>{"frame", "answer"}));

  // With times at 1 the rule is meant for the next post alone; the third post gets a fault of its
  // own.
  ASSERT_EQ(svc.send("POST", "/__control/faults",
                     {{"method", "POST"}, {"path", path}, {"replace_id", "9999"}, {"echo", "after"}, {"times", 1}})
                .status,
            200);
  Http r = svc.send("POST", path, {{"id", "1700000000111111"}, {"content", "second"}}, alice);
  EXPECT_EQ(r.json()["id"], "9999") << "the service replaced the client's id";
  // Wait for the frame before reading the log. Here it leaves after the answer, so a log read
  // straight after the post could still lack the frame entry.
  auto f = a->next_message();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["message_id"], "9999");
  EXPECT_EQ(order("9999"), (std::vector<std::string>{"answer", "frame"}));

  ASSERT_EQ(svc.send("POST", "/__control/faults", {{"path", path}, {"drop_sockets", true}, {"times", 1}}).status, 200);
  EXPECT_EQ(svc.send("POST", path, {{"content", "third"}}, alice).status, 200);
  // Discards whatever is still queued until next gives nothing. That alone could also be a five
  // second silence, so closed() is checked afterwards.
  while (a->next(5s)) {
  }
  EXPECT_TRUE(a->closed()) << "the fault dropped the socket";
}

TEST_F(PindleSockets, SyncMessageSenders) {
  auto a = socket_of("200001");
  auto b = socket_of("200002");
  // Alice's bot is in its DM with Alice; posting as it is fine, as Bob's bot is not.
  a->send({{"type", "sync_message"},
           {"message_id", "msg_1_abc"},
           {"channel_id", "30000000199200001"},
           {"bot_id", "300000001"},
           {"sender_id", "300000001"},
           {"sender_type", "bot"},
           {"sender_name", "alice-bot"},
           {"content", "from my bot"}});
  auto own = a->next_message();
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["message_id"], "msg_1_abc");
  EXPECT_EQ((*own)["sender_type"], "bot");
  // Same channel, bot and sender as Alice's accepted frame; what differs in standing is the user
  // the socket registered as, so the refusal has to come from that.
  b->send({{"type", "sync_message"},
           {"message_id", "msg_2_abc"},
           {"channel_id", "30000000199200001"},
           {"bot_id", "300000001"},
           {"sender_id", "300000001"},
           {"sender_type", "bot"},
           {"content", "not my bot"}});
  auto refused = b->next_message();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["type"], "error");
  b->send({{"type", "sync_message"}, {"channel_id", kAliceBobDm}, {"sender_id", "200001"}, {"content", "as alice"}});
  // If no frame came, value_or supplies a null Json, whose type compares unequal to the string.
  // The check then fails instead of dereferencing an empty optional.
  EXPECT_EQ(b->next_message().value_or(Json())["type"], "error") << "a user posts as itself only";
  EXPECT_TRUE(nothing_before_ack(*a)) << "nothing refused reached alice";
  b->send({{"type", "mp_reply"}, {"mp_msg_id", "mp-1"}, {"content", "ok"}, {"error", nullptr}});
  // The ping gives the test something to wait for, so the stored rows are read only after the
  // service has sent a frame back.
  b->send({{"type", "ping"}});
  ASSERT_TRUE(b->next());
  auto rows = svc.get("/__control/rows/mp_replies").json()["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["mp_msg_id"], "mp-1");
}

TEST_F(PindleSockets, BotPostsWithItsToken) {
  auto a = socket_of("200001");
  // The empty fourth argument leaves out the user's login, so the X-Bot-Auth token is the only
  // thing that identifies the caller.
  auto post = [&](const std::string& token, const std::string& channel) {
    return svc.send("POST", "/api/bot/messages",
                    {{"channel_id", channel}, {"channel_type", "dm"}, {"content", "bot says"}}, "",
                    {{"X-Bot-Auth", token}});
  };
  Http ok = post("bt-alice-bot", "30000000199200001");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto f = a->next_message();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["sender_id"], "300000001");
  EXPECT_EQ((*f)["sender_type"], "bot");
  EXPECT_EQ((*f)["message_id"], ok.json()["id"]);
  // An unknown or empty token gives 401, while a known bot posting to a channel it is not in gives
  // 403.
  EXPECT_EQ(post("bt-wrong", "30000000199200001").status, 401);
  EXPECT_EQ(post("", "30000000199200001").status, 401);
  EXPECT_EQ(post("bt-bob-bot", "30000000199200001").status, 403) << "a bot outside the channel";

  Http sys = svc.send("POST", "/api/system/messages",
                      {{"system_id", "000003"}, {"channel_id", "30000000199200001"}, {"content", "monitor"}}, "",
                      {{"X-Bot-Auth", "sys-monitor-token"}});
  ASSERT_EQ(sys.status, 200) << sys.body;
  EXPECT_EQ(sys.json()["sender_type"], "system");
  // The request sends no name, so the service must supply it from the system account.
  EXPECT_EQ(sys.json()["sender_name"], "监控通知");
  auto sf = a->next_message();
  ASSERT_TRUE(sf);
  EXPECT_EQ((*sf)["sender_id"], "000003");
  EXPECT_EQ((*sf)["message_id"], sys.json()["id"]);
  EXPECT_EQ(svc.send("POST", "/api/system/messages", {{"channel_id", "30000000199200001"}, {"content", "x"}}, "",
                     {{"X-Bot-Auth", "nope"}})
                .status,
            401);
}

TEST_F(PindleSockets, LogisticsAccountAnswersQueries) {
  auto a = socket_of("200001");
  a->send({{"type", "sync_message"},
           {"message_id", "msg_q"},
           {"channel_id", "30000000199000031"},
           {"bot_id", "300000001"},
           {"sender_id", "300000001"},
           {"sender_type", "bot"},
           {"sender_name", "alice-bot"},
           {"content", R"({"op":"query","no":"SF123","request_id":"lg_1_abcdef"})"},
           {"mentioned_ids", Json::array()}});
  // Alice's socket first gets the query itself and then the reply, so the two reads must stay in
  // this order.
  auto query = a->next_message();
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["message_id"], "msg_q");
  auto answer = a->next_message();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["sender_id"], "000031");
  EXPECT_EQ((*answer)["channel_id"], "30000000199000031");
  // The content field is a string that itself holds JSON, so it needs a second parse. The
  // request_id must come back unchanged to tie the reply to its query.
  Json content = Json::parse((*answer)["content"].get<std::string>());
  EXPECT_EQ(content["op"], "query_result");
  EXPECT_EQ(content["request_id"], "lg_1_abcdef");
}

TEST_F(PindleSockets, ControlPostAndPush) {
  auto b = socket_of("200002");
  Http posted = svc.send("POST", "/__control/post",
                         {{"as", "300000001"}, {"channel_id", "100000000001"}, {"content", "hello club"}});
  ASSERT_EQ(posted.status, 200) << posted.body;
  auto f = b->next_message();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["sender_type"], "bot");
  // The answer counts the sockets reached: 1, as b is the only one opened for 200002.
  EXPECT_EQ(
      svc.send("POST", "/__control/push", {{"user_id", "200002"}, {"frame", {{"type", "new_bot"}, {"bot_id", "1"}}}})
          .json()["sockets"],
      1);
  EXPECT_EQ(b->next_message().value_or(Json())["type"], "new_bot");
}

TEST_F(PindleSockets, OtherFramesFollowChanges) {
  // One socket collects the frames of all the changes below. Each step reads its frame before the
  // next change, since a skipped read would shift every later check by one.
  auto a = socket_of("200001");
  Json made = svc.send("POST", "/api/user/bots", {{"user_id", "200001"}, {"name", "b2"}}, alice).json();
  EXPECT_EQ(a->next_message().value_or(Json())["type"], "new_bot");
  svc.send("PUT", "/api/user/bots/" + made["bot_id"].get<std::string>(), {{"name", "b3"}}, alice);
  auto updated = a->next_message();
  EXPECT_EQ(updated.value_or(Json())["type"], "bot_updated");
  EXPECT_EQ(updated.value_or(Json())["name"], "b3");
  Http m = svc.send("POST", "/api/channels/100000000001/messages", {{"content", "pin me"}}, alice);
  // Takes the post's own frame off the queue so that the next read finds the pin frame.
  ASSERT_TRUE(a->next_message());
  svc.send("PUT", "/api/channels/100000000001/messages/" + m.json()["id"].get<std::string>() + "/pin", nullptr, alice);
  EXPECT_EQ(a->next_message().value_or(Json())["type"], "message_pinned");
  svc.send("DELETE", "/api/channels/100000000001/messages/" + m.json()["id"].get<std::string>(), nullptr, alice);
  EXPECT_EQ(a->next_message().value_or(Json())["type"], "message_deleted");
  svc.send("POST", "/api/dm",
           {{"initiator_id", "200001"}, {"participant_ids", {"200002", "295003"}}, {"dm_type", "group"}}, alice);
  EXPECT_EQ(a->next_message().value_or(Json())["type"], "new_group");
  svc.send("DELETE", "/api/user/bots/" + made["bot_id"].get<std::string>(), nullptr, alice);
  EXPECT_EQ(a->next_message().value_or(Json())["type"], "bot_deleted");
}

TEST(PindleCors, OriginsTable) {
  Service svc;
  struct Case {
    std::string origin;
    bool allowed;
  };
  // Each origin goes through a preflight, a plain GET and a socket handshake, and must get the
  // same verdict from all three.
  for (const Case& c : {Case{"http://page.test", true}, Case{"http://evil.test", false}}) {
    SCOPED_TRACE(c.origin);
    Http pre = http(svc.port(), "OPTIONS", "/api/bot/messages", "",
                    {{"Origin", c.origin},
                     {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "authorization, content-type, x-bot-auth"}});
    EXPECT_EQ(pre.status, c.allowed ? 204 : 403);
    EXPECT_EQ(pre.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    std::string allow = pre.header("access-control-allow-headers");
    // The search is case-sensitive: the answer must spell the names with these capitals although
    // the request listed them in lower case. For the refused origin none of them may appear.
    for (const char* h : {"Authorization", "Content-Type", "X-Bot-Auth"}) {
      EXPECT_EQ(allow.find(h) != std::string::npos, c.allowed) << h;
    }
    // Expected for both origins, because the answer depends on the Origin header and a cache must
    // not reuse it for another one.
    EXPECT_NE(pre.header("vary").find("Origin"), std::string::npos);
    Http get = http(svc.port(), "GET", "/api/version", "", {{"Origin", c.origin}});
    EXPECT_EQ(get.status, c.allowed ? 200 : 403);
    EXPECT_EQ(get.header("access-control-allow-origin"), c.allowed ? c.origin : "");
    Socket s;
    // Browsers do not apply CORS to WebSocket handshakes, so the service has to check the origin
    // here itself. open gives 0 on success and the HTTP status on refusal.
    EXPECT_EQ(s.open(svc.port(), c.origin), c.allowed ? 0 : 403);
  }
  Http native = http(svc.port(), "GET", "/api/version");
  EXPECT_EQ(native.status, 200) << "no Origin: the desktop side's own calls";
  EXPECT_EQ(native.header("access-control-allow-origin"), "");
}

}  // namespace
}  // namespace pindle_test
