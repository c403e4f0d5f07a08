// Requests and their answers: sign-in, authorisation, messages, ids, the desktop side's calls.
#include "pindle/harness.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

namespace pindle_test {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts its own server on a
// fresh copy of the small.json seed. Codes spent, bots made or faults set in one test are not seen
// by another.
class PindleHttp : public ::testing::Test {
 protected:
  Service svc;
  // Reads the code from the control routes in place of a phone, so it needs the service to run
  // with --control. The first entry listed for the target is returned; a test that asks twice
  // counts on that being the code now in force.
  std::string code_for(const std::string& target) {
    Json codes = svc.get("/__control/codes").json()["codes"];
    for (const Json& c : codes) {
      if (c["target"] == target) return c["code"];
    }
    // No code was issued for this target. Callers that go on to use the result check its length or
    // send it and look at the refusal.
    return "";
  }
};

// Runs the table of single sign-ins first, then the two flows that need a code issued by the
// service: one used twice, and one used up by wrong guesses.
TEST_F(PindleHttp, SignInTable) {
  struct Case {
    std::string name;
    Json body;
    int status;
    std::string expect;  // a field of the answer, or text the message contains
  };
  std::vector<Case> cases = {
      {"id and password", {{"login_type", "id"}, {"account", "200001"}, {"password", "alice-pass"}}, 200, "token"},
      {"email and password",
       {{"login_type", "email"}, {"account", "alice@example.test"}, {"password", "alice-pass"}},
       200,
       "token"},
      {"phone and password",
       {{"login_type", "phone"}, {"account", "13900000001"}, {"password", "alice-pass"}},
       200,
       "token"},
      {"wrong password", {{"login_type", "id"}, {"account", "200001"}, {"password", "nope"}}, 400, "账号或密码错误"},
      {"unknown account",
       {{"login_type", "email"}, {"account", "x@y.z"}, {"password", "alice-pass"}},
       400,
       "账号或密码错误"},
      {"phone with a wrong code",
       {{"login_type", "phone"}, {"account", "13900000001"}, {"code", "000000"}},
       400,
       "验证码"},
      {"device check on a known device",
       {{"login_type", "id"}, {"account", "200002"}, {"password", "bob-pass1"}, {"machine_hash", "bob-laptop"}},
       200,
       "token"},
      {"device check on a new device",
       {{"login_type", "id"}, {"account", "200002"}, {"password", "bob-pass1"}, {"machine_hash", "elsewhere"}},
       200,
       "challenge_token"},
      {"unknown login type",
       {{"login_type", "qq"}, {"account", "200001"}, {"password", "alice-pass"}},
       400,
       "登录方式"},
  };
  for (const Case& c : cases) {
    // The rows share the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    Http r = svc.send("POST", "/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    Json j = r.json();
    // The status decides how expect is read: a field name for 200, otherwise a piece of the
    // message. A wrong password and an unknown account expect the same text, so the answer does
    // not tell which accounts exist.
    if (c.status == 200) {
      EXPECT_TRUE(j.contains(c.expect)) << r.body;
      if (c.expect == "token") {
        // A six-character account is itself the user id, so "200002" must come back as "200002".
        // The email and the 11-digit phone in the table both belong to 200001. The challenge row
        // expects another field and skips this check.
        EXPECT_EQ(j["user"]["id"],
                  c.body["account"].get<std::string>().size() == 6 ? c.body["account"] : Json("200001"));
      }
    } else {
      EXPECT_NE(j.value("message", "").find(c.expect), std::string::npos) << r.body;
    }
  }

  // A phone code sent through the service signs in once.
  ASSERT_EQ(svc.send("POST", "/api/auth/verification/send", {{"target", "13900000001"}, {"verification_type", "phone"}})
                .status,
            200);
  std::string code = code_for("13900000001");
  // Stops here when no code was found; an empty code would be refused below and make the later 400
  // checks pass for the wrong reason.
  ASSERT_EQ(code.size(), 6u);
  Json by_code = {{"login_type", "phone"}, {"account", "13900000001"}, {"code", code}};
  EXPECT_EQ(svc.send("POST", "/api/auth/login", by_code).status, 200);
  EXPECT_EQ(svc.send("POST", "/api/auth/login", by_code).status, 400) << "a code is used once";

  // Five wrong guesses spend a code: the right one no longer works.
  svc.send("POST", "/api/auth/verification/send", {{"target", "13900000001"}, {"verification_type", "phone"}});
  // The first code was spent by the sign-in above, so the guesses need a new one.
  code = code_for("13900000001");
  // Picked to differ from the real code whatever that is: "000000" normally, "111111" when the
  // code happens to be "000000".
  std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    svc.send("POST", "/api/auth/login", {{"login_type", "phone"}, {"account", "13900000001"}, {"code", wrong}});
  }
  EXPECT_EQ(
      svc.send("POST", "/api/auth/login", {{"login_type", "phone"}, {"account", "13900000001"}, {"code", code}}).status,
      400);
}

// A challenge allows three tries. The test walks through them, shows that the spent challenge
// refuses the right code too, then passes a new challenge and lastly lets one expire.
TEST_F(PindleHttp, NewDeviceChallengeCountsTries) {
  // Signing in with the right password from a device not yet known yields a challenge instead of a
  // token. The same request also issues the code for the account's phone, which is why no
  // verification/send call is made before code_for.
  auto challenge = [&] {
    Http r =
        svc.send("POST", "/api/auth/login",
                 {{"login_type", "id"}, {"account", "200002"}, {"password", "bob-pass1"}, {"machine_hash", "new-pc"}});
    Json j = r.json();
    EXPECT_EQ(j["requires_2fa"], true);
    EXPECT_EQ(j["default_method"], "phone");
    // The first three and last four digits stay: 13900000002 becomes 139****0002.
    EXPECT_EQ(j["available_methods"][0]["masked_target"], "139****0002");
    return j["challenge_token"].get<std::string>();
  };
  auto verify = [&](const std::string& token, const std::string& code) {
    return svc.send("POST", "/api/auth/verify-device",
                    {{"challenge_token", token}, {"code", code}, {"method", "phone"}});
  };
  std::string token = challenge();
  std::string good = code_for("13900000002");
  // Differs from the real code in either case, so a bad try cannot succeed by chance.
  std::string bad = good == "111111" ? "222222" : "111111";
  Http first = verify(token, bad);
  EXPECT_EQ(first.status, 400);
  // The message counts the tries left: 2 after the first wrong code, 1 after the second, and too
  // many tries after the third.
  EXPECT_NE(first.json()["message"].get<std::string>().find("剩余 2 次"), std::string::npos) << first.body;
  EXPECT_NE(verify(token, bad).json()["message"].get<std::string>().find("剩余 1 次"), std::string::npos);
  EXPECT_NE(verify(token, bad).json()["message"].get<std::string>().find("次数过多"), std::string::npos);
  EXPECT_NE(verify(token, good).json()["message"].get<std::string>().find("验证超时"), std::string::npos)
      << "a spent challenge does not accept the right code";

  // A new challenge brings its own count and its own code, so the code is read again after it and
  // not taken from good.
  token = challenge();
  Http ok = verify(token, code_for("13900000002"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["user"]["id"], "200002");
  // The device is known from now on: no second challenge.
  Http again =
      svc.send("POST", "/api/auth/login",
               {{"login_type", "id"}, {"account", "200002"}, {"password", "bob-pass1"}, {"machine_hash", "new-pc"}});
  EXPECT_TRUE(again.json().contains("token")) << again.body;

  // An old challenge times out.
  ASSERT_EQ(svc.send("POST", "/__control/settings", {{"challenge_ttl_ms", 0}}).status, 200);
  // Uses a third device name because new-pc is known by now and would get a token with no
  // challenge. With a lifetime of 0 ms the challenge has expired before verify is called, so the
  // right code gets the time-out message.
  token = [&] {
    return svc
        .send("POST", "/api/auth/login",
              {{"login_type", "id"}, {"account", "200002"}, {"password", "bob-pass1"}, {"machine_hash", "third-pc"}})
        .json()["challenge_token"]
        .get<std::string>();
  }();
  EXPECT_NE(verify(token, code_for("13900000002")).json()["message"].get<std::string>().find("验证超时"),
            std::string::npos);
}

// Follows registration through its refusals: a bad invite, a phone already registered, a one-use
// invite used twice, and a code that was never sent.
TEST_F(PindleHttp, RegisterNeedsCodeAndInvite) {
  // Requests a new code for the phone before each attempt, so the invite or the phone is what
  // decides the answer.
  auto reg = [&](const std::string& phone, const std::string& invite) {
    svc.send("POST", "/api/auth/verification/send", {{"target", phone}, {"verification_type", "phone"}});
    return svc.send("POST", "/api/auth/register",
                    {{"phone", phone},
                     {"password", "secret12"},
                     {"code", code_for(phone)},
                     {"invite_code", invite},
                     {"machine_hash", "m"}});
  };
  EXPECT_EQ(svc.get("/api/auth/invite/validate?code=good01").json()["valid"], true) << "checked upper-case";
  EXPECT_EQ(svc.get("/api/auth/invite/validate?code=NOPE00").json()["valid"], false);
  // The refused attempt must not take the phone: the same number registers with a valid invite
  // just below.
  Http bad = reg("13700000001", "NOPE00");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.json()["message"].get<std::string>().find("邀请码"), std::string::npos);
  Http ok = reg("13700000001", "good01");
  ASSERT_EQ(ok.status, 200) << ok.body;
  std::string id = ok.json()["user"]["id"];
  // A new id has six digits, no leading zero, and neither 95 nor 99 in it. Those pairs are the
  // separators in channel ids, as in 200001 99 295003, so one inside an id could be taken for a
  // separator.
  EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{5}")) && id.find("95") == std::string::npos &&
              id.find("99") == std::string::npos)
      << id;
  EXPECT_EQ(svc.get("/api/users/" + id + "/xp", ok.json()["token"]).status, 200) << "the register token signs in";
  EXPECT_EQ(svc.get("/api/auth/phone/check?phone=13700000001").json()["registered"], true);
  EXPECT_EQ(reg("13700000001", "GOOD01").status, 409) << "a phone registers once";
  EXPECT_EQ(reg("13700000002", "ONCE01").status, 200);
  EXPECT_EQ(reg("13700000003", "ONCE01").status, 400) << "a one-use invite is spent";
  // The invite was accepted above and the phone is new, which leaves the code as the reason for
  // the refusal.
  EXPECT_EQ(
      svc.send("POST", "/api/auth/register",
               {{"phone", "13700000009"}, {"password", "secret12"}, {"code", "123456"}, {"invite_code", "GOOD01"}})
          .status,
      400)
      << "no code was sent";
}

// Separates the refusals: 401 for a missing or unknown token, 403 for a valid token reaching for
// another user's data, 404 for a channel or route that does not exist. The rows with an empty
// token and 200 are the routes open to everyone.
TEST_F(PindleHttp, AuthorisationTable) {
  std::string alice = svc.login("200001", "alice-pass");
  // Carol is outside both the community channel 100000000001 and the DM 20000199200002, whose id
  // names its two sides, 200001 and 200002.
  std::string carol = svc.login("295003", "carol-pass");
  struct Case {
    std::string method, target;
    std::string token;
    int status;
  };
  std::vector<Case> cases = {
      {"GET", "/api/users/200001/xp", "", 401},
      {"GET", "/api/users/200001/xp", "pt_not-a-token", 401},
      {"GET", "/api/communities", "", 401},
      {"GET", "/api/users/200001/xp", alice, 200},
      {"GET", "/api/users/200002/xp", alice, 403},
      {"GET", "/api/users/200002/devices", alice, 403},
      {"GET", "/api/notifications/200002", alice, 403},
      {"GET", "/api/dm/list?user_id=200002", alice, 403},
      {"GET", "/api/user/bots?uid=200002", alice, 403},
      {"GET", "/api/messages/sync?channel_id=100000000001", carol, 403},
      {"GET", "/api/messages/sync?channel_id=100000000001", alice, 200},
      {"GET", "/api/messages/sync?channel_id=20000199200002", carol, 403},
      {"GET", "/api/dm/20000199200002/members", carol, 403},
      {"GET", "/api/messages/sync?channel_id=999999999999", alice, 404},
      {"GET", "/api/ai/providers", "", 200},
      {"GET", "/api/version?product=ostrelai", "", 200},
      {"GET", "/api/harrowen-agents?machine_hash=alice-pc", "", 200},
      {"GET", "/__control/log", "", 200},
      {"GET", "/api/nothing-here", alice, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Http r = c.method == "GET" ? svc.get(c.target, c.token) : svc.send(c.method, c.target, nullptr, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A refusal has to stay readable to the client, so its body must be JSON with a message.
    if (c.status == 401) {
      EXPECT_TRUE(r.json().contains("message"));
    }
  }
  // Browsers send beacons without an Authorization header, so the body's machine_hash and uid are
  // what identify the sender here.
  Http beacon = http(svc.port(), "POST", "/api/bot/offline", R"({"machine_hash":"alice-pc","uid":"200001"})",
                     {{"Content-Type", "text/plain;charset=UTF-8"}});
  EXPECT_EQ(beacon.status, 200) << "a beacon needs no token and may be text/plain";
}

// The bot record and the presence answer speak of one state in their own words.
TEST_F(PindleHttp, ASyncedBotIsActiveInItsRecordAndOnlineInPresence) {
  std::string alice = svc.login("200001", "alice-pass");
  std::string bot = svc.send("POST", "/api/user/bots",
                             {{"user_id", "200001"}, {"name", "helper"}, {"machine_hash", "alice-pc"}}, alice)
                        .json()["bot_id"];
  // Keeps three outcomes apart for the assertions: the status text, an empty string when the
  // record has no status string, and "missing" when the bot is not listed. An empty device list
  // makes at(0) throw.
  auto record = [&] {
    Json devices = svc.get("/api/user/bots?uid=200001&machine_hash=alice-pc", alice).json()["devices"];
    for (const Json& b : devices.at(0)["bots"])
      if (b["bot_id"] == bot) return b.value("status", Json()).is_string() ? b["status"].get<std::string>() : "";
    return std::string("missing");
  };
  // Asks about this one bot; the answer is a map under data, keyed by bot id.
  auto presence = [&] {
    return svc.send("POST", "/api/online-status/batch", {{"user_ids", Json::array()}, {"bot_ids", {bot}}}, alice)
        .json()["data"][bot]
        .get<std::string>();
  };
  ASSERT_EQ(
      svc.send("POST", "/api/bot/sync", {{"machine_hash", "alice-pc"}, {"uid", "200001"}, {"bot_ids", {bot}}}, alice)
          .status,
      200);
  // One state, two words: the sync gives "active" in the record and "online" in presence. After
  // the offline call both say "offline".
  EXPECT_EQ(record(), "active");
  EXPECT_EQ(presence(), "online");
  ASSERT_EQ(svc.send("POST", "/api/bot/offline", {{"machine_hash", "alice-pc"}, {"uid", "200001"}}, alice).status, 200);
  EXPECT_EQ(record(), "offline");
  EXPECT_EQ(presence(), "offline");
}

// Sends the same kinds of request as the community's owner and as a plain member. The member may
// delete his own message but not the owner's, nor rename or clear the channel, remove a member or
// add a channel.
TEST_F(PindleHttp, ManagingACommunityChannelNeedsTheRole) {
  std::string alice = svc.login("200001", "alice-pass");                   // the community's owner
  std::string bob = svc.login("200002", "bob-pass1", "id", "bob-laptop");  // a member
  // One message from each side, so the table can tell deleting your own from deleting someone
  // else's.
  std::string mine =
      svc.send("POST", "/api/channels/100000000001/messages", {{"content", "alice's"}}, alice).json()["id"];
  std::string his = svc.send("POST", "/api/channels/100000000001/messages", {{"content", "bob's"}}, bob).json()["id"];
  struct Case {
    std::string method, target;
    bool owner;  // sent by the owner, else by the member
    int status;
  };
  // The order matters, as the rows act on one channel. The refused delete of alice's message comes
  // before the one that succeeds, and the owner's clearing comes last because it would remove the
  // messages that the single deletes name.
  std::vector<Case> cases = {
      {"PUT", "/api/channels/100000000001", false, 403},
      {"DELETE", "/api/channels/100000000001/messages", false, 403},
      {"DELETE", "/api/channels/100000000001/messages/" + mine, false, 403},
      {"DELETE", "/api/channels/100000000001/members/200001", false, 403},
      {"POST", "/api/channels", false, 403},
      {"DELETE", "/api/channels/100000000001/messages/" + his, false, 200},
      {"DELETE", "/api/channels/100000000001/messages/" + mine, true, 200},
      {"PUT", "/api/channels/100000000001", true, 200},
      {"DELETE", "/api/channels/100000000001/messages", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.owner ? " by the owner" : " by a member"));
    // A new channel has to name its community, which is where the role is looked up. The other
    // rows carry a new name, which matters to PUT.
    Json body =
        c.target == "/api/channels" ? Json{{"name", "x"}, {"community_id", "10000001"}} : Json{{"name", "renamed"}};
    EXPECT_EQ(svc.send(c.method, c.target, body, c.owner ? alice : bob).status, c.status);
  }
  // In a DM either side may clear it.
  EXPECT_EQ(svc.send("DELETE", "/api/channels/20000199200002/messages", nullptr, bob).status, 200);
}

// Builds up one channel's history and checks ids, refusals, paging, unread counts and export
// against it. The later counts depend on exactly which of the earlier posts were stored.
TEST_F(PindleHttp, MessagesKeepIdsRefuseWordsAndPage) {
  std::string alice = svc.login("200001", "alice-pass");
  const std::string ch = "/api/channels/100000000001/messages";
  // An id chosen by the sender is kept as long as it is unused.
  Http kept = svc.send("POST", ch, {{"id", "1700000000123456"}, {"content", "hello"}, {"sender_id", "200001"}}, alice);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["id"], "1700000000123456");
  EXPECT_TRUE(kept.json().contains("sender_xp") && kept.json().contains("sender_level"));
  // Posting the same id again is accepted as a new message under a new 16-digit id. That id is
  // kept in fresh, as the read mark further down uses it.
  Http reused = svc.send("POST", ch, {{"id", "1700000000123456"}, {"content", "again"}}, alice);
  std::string fresh = reused.json()["id"];
  EXPECT_NE(fresh, "1700000000123456") << "a used id is replaced";
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9]{16}"))) << fresh;
  Http refused = svc.send("POST", ch, {{"content", "这里有违禁词"}}, alice);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.json()["message"].get<std::string>().find("违规"), std::string::npos);
  EXPECT_EQ(svc.send("POST", ch, {{"content", "as bob"}, {"sender_id", "200002"}}, alice).status, 403);

  // With "hello" and "again" the channel now has seven messages from alice; the two refused posts
  // are not among them.
  for (int i = 0; i < 5; ++i) svc.send("POST", ch, {{"content", "m" + std::to_string(i)}}, alice);
  // Three of the seven fit, the newest ones in rising order: m2, m3, m4. The rest make has_more
  // true.
  Json page = svc.get("/api/messages/sync?channel_id=100000000001&limit=3", alice).json();
  ASSERT_EQ(page["messages"].size(), 3u);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["messages"][2]["content"], "m4") << "newest last";
  // Posts take sender_id, while the sync answer names the same value senderId.
  EXPECT_EQ(page["messages"][0]["senderId"], "200001");
  EXPECT_TRUE(page["messages"][0].contains("mentionedIds"));
  std::int64_t oldest = page["messages"][0]["timestamp"];
  // before is exclusive: with the time of m2, messages at that same millisecond are left out too,
  // hence the strict comparison below.
  Json older =
      svc.get("/api/messages/sync?channel_id=100000000001&limit=50&before=" + std::to_string(oldest), alice).json();
  EXPECT_EQ(older["has_more"], false);
  for (const Json& m : older["messages"]) EXPECT_LT(m["timestamp"].get<std::int64_t>(), oldest);
  // The page sends the time as ISO 8601 (encoded): it pages the same way.
  std::time_t secs = oldest / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char iso[64];
  // The %%3A prints a literal %3A, the URL-encoded colon. The milliseconds come from the
  // remainder: 1700000000123 gives 2023-11-14T22%3A13%3A20.123Z. gmtime_r is needed because the
  // trailing Z means UTC.
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d%%3A%02d%%3A%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(oldest % 1000));
  Json by_iso = svc.get("/api/messages/sync?channel_id=100000000001&limit=50&before=" + std::string(iso), alice).json();
  EXPECT_EQ(by_iso["messages"], older["messages"]) << iso;

  // Unread counts follow read marks.
  std::string bob = svc.login("200002", "bob-pass1", "id", "bob-laptop");
  Json unread = svc.get("/api/channels/unread-batch?channel_ids=100000000001", bob).json();
  // The seven are hello, again and m0 to m4. Marking "again" as read covers it and what came
  // before, which leaves the five m messages.
  EXPECT_EQ(unread["data"]["100000000001"], 7);
  ASSERT_EQ(svc.send("PUT", "/api/channels/100000000001/read-status", {{"last_read_msg_id", fresh}}, bob).status, 200);
  EXPECT_EQ(svc.get("/api/channels/unread-batch?channel_ids=100000000001", bob).json()["data"]["100000000001"], 5);

  Http text = svc.get("/api/channels/100000000001/export", alice);
  EXPECT_EQ(text.status, 200);
  EXPECT_NE(text.header("content-type").find("text/plain"), std::string::npos);
  EXPECT_NE(text.body.find("alice: hello"), std::string::npos) << text.body;
}

// Channel ids are built from the ids of their members, so each kind of conversation has its own
// shape. The test makes one of each and compares the whole id.
TEST_F(PindleHttp, ChannelIdShapes) {
  std::string alice = svc.login("200001", "alice-pass");
  std::string carol = svc.login("295003", "carol-pass");
  Json dm = svc.send("POST", "/api/dm", {{"initiator_id", "200001"}, {"participant_ids", {"295003"}}}, alice).json();
  EXPECT_EQ(dm["data"]["id"], "20000199295003") << "lower 99 higher";
  Json group = svc.send("POST", "/api/dm",
                        {{"initiator_id", "295003"},
                         {"participant_ids", {"200001", "200002"}},
                         {"dm_type", "group"},
                         {"name", "trio"}},
                        carol)
                   .json();
  // Creator 295003, then 95, then a running number that is 1 for the first group.
  EXPECT_EQ(group["data"]["id"],
            "29500395"
            "1")
      << "creator 95 n";
  // The creator counts as a member besides the two participants.
  EXPECT_EQ(group["data"]["member_count"], 3);
  Json bot_dm =
      svc.send("POST", "/api/dm/find-or-create", {{"user_id", "200001"}, {"target_id", "300000001"}}, alice).json();
  EXPECT_EQ(bot_dm["data"]["dm_id"], "30000000199200001") << "bot 99 user";
  // The bot 300000001 belongs to alice, so she may open a DM in its name. The target keeps its
  // leading zeros in the channel id, so ids have to be handled as text.
  Json logistics =
      svc.send("POST", "/api/dm/find-or-create", {{"user_id", "300000001"}, {"target_id", "000031"}}, alice).json();
  EXPECT_EQ(logistics["data"]["dm_id"], "30000000199000031") << "a bot of the caller as user_id";
  EXPECT_EQ(
      svc.send("POST", "/api/dm/find-or-create", {{"user_id", "300000002"}, {"target_id", "000031"}}, alice).status,
      403)
      << "another user's bot";
  Json community = svc.send("POST", "/api/channels", {{"name", "new"}, {"community_id", "10000001"}}, alice).json();
  std::string cid = community["id"];
  // Twelve digits with no 95 or 99, so a community channel cannot be read as a group or a DM.
  EXPECT_TRUE(std::regex_match(cid, std::regex("[0-9]{12}")) && cid.find("95") == std::string::npos &&
              cid.find("99") == std::string::npos)
      << cid;
  Json groups = svc.get("/api/groups?user_id=200001", alice).json();
  // Alice is in the group as a participant, not as its creator, and the DMs opened above are not
  // listed as groups.
  ASSERT_EQ(groups["data"].size(), 1u);
  EXPECT_EQ(groups["data"][0]["name"], "trio");
}

// Takes one bot from creation through renaming, a new token, binding to an agent and unbinding to
// its deletion. Each stage starts from the state the one before it left.
TEST_F(PindleHttp, BotsAndBindings) {
  std::string alice = svc.login("200001", "alice-pass");
  Json made =
      svc.send("POST", "/api/user/bots",
               {{"user_id", "200001"}, {"name", "helper"}, {"machine_hash", "alice-pc"}, {"device_name", "PC (AI)"}},
               alice)
          .json();
  std::string bot = made["bot_id"];
  EXPECT_TRUE(std::regex_match(bot, std::regex("[0-9]{9}"))) << bot;
  Json devices = svc.get("/api/user/bots?uid=200001&machine_hash=alice-pc", alice).json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // The new bot joins one that the seed already has on this device.
  EXPECT_EQ(devices[0]["bots"].size(), 2u);
  EXPECT_EQ(svc.send("PUT", "/api/user/bots/" + bot, {{"name", "renamed"}}, alice).json()["name"], "renamed");
  std::string token = svc.send("PUT", "/api/user/bots/" + bot + "/token", nullptr, alice).json()["token"];
  // Asking for a token replaces the one handed out at creation.
  EXPECT_NE(token, made["token"]);
  EXPECT_EQ(svc.send("PUT", "/api/user/bots/300000002", {{"name", "x"}}, alice).status, 403);

  struct Bind {
    Json body;
    int status;
    std::string text;
  };
  // The requests carry no bearer token; uid, bot and machine in the body are what is checked. A
  // wrong uid gets 404 like an unknown bot, not 403. The row with status 200 makes the binding
  // that the rest of the test relies on.
  std::vector<Bind> binds = {
      {{{"agent_id", "ostrelai/helper"}, {"bot_id", bot}, {"uid", "200001"}, {"machine_hash", ""}},
       400,
       "device_id required"},
      {{{"agent_id", "ostrelai/helper"}, {"bot_id", "999999999"}, {"uid", "200001"}, {"machine_hash", "alice-pc"}},
       404,
       ""},
      {{{"agent_id", "ostrelai/helper"}, {"bot_id", bot}, {"uid", "200002"}, {"machine_hash", "alice-pc"}}, 404, ""},
      {{{"agent_id", "ostrelai/helper"}, {"bot_id", bot}, {"uid", "200001"}, {"machine_hash", "alice-pc"}}, 200, ""},
      {{{"agent_id", "ostrelai/helper"}, {"bot_id", bot}, {"uid", "200001"}, {"machine_hash", "other-pc"}},
       403,
       "another device"},
  };
  for (const Bind& b : binds) {
    SCOPED_TRACE(b.body.dump());
    Http r = svc.send("POST", "/api/harrowen-agents/bind", b.body);
    EXPECT_EQ(r.status, b.status) << r.body;
    // An empty text means that the status alone is checked.
    if (!b.text.empty()) {
      EXPECT_NE(r.body.find(b.text), std::string::npos) << r.body;
    }
  }
  Json listed = svc.get("/api/harrowen-agents?machine_hash=alice-pc").json();
  ASSERT_EQ(listed["devices"].size(), 1u);
  EXPECT_EQ(listed["devices"][0]["agents"].size(), 2u);
  // Switches the same listing from an object with devices to a bare array, so both shapes are
  // covered.
  svc.send("POST", "/__control/settings", {{"agents_list_shape", "array"}});
  Json bare = svc.get("/api/harrowen-agents?machine_hash=alice-pc").json();
  ASSERT_TRUE(bare.is_array());
  EXPECT_EQ(bare[0]["device_id"], "alice-pc");
  EXPECT_EQ(svc.get("/api/harrowen-agents/bot/" + bot).json()["agent_id"], "ostrelai/helper");
  // The answer is keyed by bot id, and an unbound bot is reported with bound false instead of
  // being left out.
  EXPECT_EQ(svc.send("POST", "/api/harrowen-agents/bots/bindings", {{"bot_ids", {bot, "300000002"}}})
                .json()["300000002"]["bound"],
            false);
  // The agent id contains a slash, which has to go as %2F to stay a single path segment.
  EXPECT_EQ(http(svc.port(), "DELETE", "/api/harrowen-agents/ostrelai%2Fhelper").status, 200);
  EXPECT_EQ(svc.get("/api/harrowen-agents/bot/" + bot).json()["bound"], false);
  // From here on the device is refused, so the same bind that got 200 in the table now gets 403.
  svc.send("POST", "/__control/settings", {{"refuse_bind_devices", {"alice-pc"}}});
  Http refused =
      svc.send("POST", "/api/harrowen-agents/bind",
               {{"agent_id", "ostrelai/helper"}, {"bot_id", bot}, {"uid", "200001"}, {"machine_hash", "alice-pc"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("another device"), std::string::npos);
  EXPECT_EQ(svc.send("DELETE", "/api/user/bots/" + bot, nullptr, alice).status, 200);
  // Once deleted, the bot is not found: 404, where another user's bot gave 403.
  EXPECT_EQ(svc.send("PUT", "/api/user/bots/" + bot, {{"name", "x"}}, alice).status, 404);
}

TEST_F(PindleHttp, VersionAndDeepBodies) {
  Json v = svc.get("/api/version?product=ostrelai").json();
  EXPECT_EQ(v["version"], "2.1.0");
  EXPECT_EQ(v["changelog"][0], "fixes");
  // Nesting is counted with the outer object. This one makes 130 levels inside {"a":...} and is
  // refused, while ok has 127 arrays plus the object, 128 levels, and still parses.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  std::string ok = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(http(svc.port(), "POST", "/api/auth/login", "{\"a\":" + deep + "}").status, 400);
  EXPECT_EQ(http(svc.port(), "POST", "/api/auth/login", ok).status, 400) << "parsed, then refused as a bad sign-in";
  // Both bodies get 400, so the status cannot tell them apart. The message about the login type
  // comes from the sign-in check, which shows that parsing went through.
  EXPECT_NE(http(svc.port(), "POST", "/api/auth/login", ok).body.find("登录方式"), std::string::npos);
  EXPECT_EQ(http(svc.port(), "POST", "/api/auth/login", "{not json").status, 400);
}

// Sends a password, a token, a phone code and an invite through different parts of a request, then
// searches the request log for each.
TEST_F(PindleHttp, ControlLogHoldsNoSecrets) {
  std::string alice = svc.login("200001", "alice-pass");
  svc.send("POST", "/api/auth/verification/send", {{"target", "13900000001"}, {"verification_type", "phone"}});
  std::string code = code_for("13900000001");
  // Puts the invite in the query string, so a log that kept whole URLs would show it.
  svc.get("/api/auth/invite/validate?code=GOOD01");
  svc.get("/api/users/200001/xp", alice);
  std::string log = svc.get("/__control/log").body;
  // Searches the raw text of the answer, so a secret in any field or path is found.
  for (const std::string& secret : {std::string("alice-pass"), alice, code, std::string("GOOD01")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  Json entries = Json::parse(log)["requests"];
  bool saw_user = false;
  for (const Json& e : entries)
    saw_user = saw_user || (e["path"] == "/api/users/200001/xp" && e["user_id"] == "200001");
  EXPECT_TRUE(saw_user) << "who authenticated is logged";
}

// Faults set through the control routes replace the normal answer of the paths they match, for a
// number of times or until they are removed.
TEST_F(PindleHttp, FaultsAnswerAsSet) {
  struct Case {
    Json fault;
    int status;
    bool json;
  };
  // The method may be left out, and a path ending in * covers what lies below it. The second row
  // keeps status 200 and breaks just the body.
  std::vector<Case> cases = {
      {{{"method", "GET"}, {"path", "/api/version"}, {"status", 503}, {"times", 1}}, 503, true},
      {{{"path", "/api/version"}, {"non_json", true}, {"times", 1}}, 200, false},
      {{{"path", "/api/ai/*"}, {"status", 500}, {"body", {{"message", "boom"}}}, {"times", 1}}, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    ASSERT_EQ(svc.send("POST", "/__control/faults", c.fault).status, 200);
    // The wildcard is no path to request, so a route below it stands in.
    std::string path = c.fault["path"] == "/api/ai/*" ? "/api/ai/providers" : "/api/version";
    Http r = svc.get(path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(!r.json().is_null(), c.json) << r.body;
    // Also shows that the fault is used up before the next row sets its own; the first two rows
    // share a path.
    EXPECT_EQ(svc.get(path).status, 200) << "times counts down";
  }
  // No times here, so the fault stays until the DELETE below.
  ASSERT_EQ(svc.send("POST", "/__control/faults", {{"path", "/api/version"}, {"hold", true}}).status, 200);
  // The short limit ends the wait; with the default the test would sit for 10 seconds. Status 0
  // means that no answer came.
  EXPECT_EQ(http(svc.port(), "GET", "/api/version", "", {}, 300ms).status, 0) << "held without an answer";
  ASSERT_EQ(http(svc.port(), "DELETE", "/__control/faults").status, 200);
  EXPECT_EQ(svc.get("/api/version").status, 200);
}

// Uses TEST and its own Service, because the fixture's one has the control routes switched on.
TEST(PindleControl, OnlyWithTheFlag) {
  Service plain("small.json", {}, false);
  EXPECT_EQ(plain.get("/__control/log").status, 404);
  EXPECT_EQ(plain.send("POST", "/__control/reset", Json::object()).status, 404);
  // Shows that the server is up and answering, so the two 404s come from the missing control
  // routes.
  EXPECT_EQ(plain.get("/api/version").status, 200);
}

}  // namespace
}  // namespace pindle_test
