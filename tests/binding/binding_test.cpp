// Binding settings, the device identity rules and the bot bindings, the latter against
// the companion stand-in on a loopback port.
#include "app/page_call.h"
#include "binding/binding.h"
#include "core/paths.h"
#include "device/device_identity.h"
#include "pindle/harness.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace ostrel::binding {
namespace {

using test::page_call;
using test::read_text;
using test::write_text;
using Json = nlohmann::json;

fs::path root() { return core::data_root(); }

TEST(DeviceIdentityRules, ExamplesOfTheIdAndTheName) {
  struct Case {
    std::string id, name;
    std::string base, suffixed, shown;
  };
  const Case ok[] = {
      {"4f2a", "studio", "4f2a", "4f2a_ostrelai", "studio (AI)"},
      {"4F2A_OSTRELAI", "studio (ai)", "4F2A", "4F2A_ostrelai", "studio (ai)"},
      {"  \n4f2a \n", "studio(AI)", "4f2a", "4f2a_ostrelai", "studio(AI) (AI)"},
      {"abc_OstrelAI", "AI)", "abc", "abc_ostrelai", "AI) (AI)"},
      {"abc", "", "abc", "abc_ostrelai", "未知设备 (AI)"},
  };
  for (const auto& c : ok) {
    auto identity = device::device_identity_from(c.id, c.name);
    ASSERT_TRUE(identity) << c.id << ": " << identity.error();
    EXPECT_EQ(identity->base, c.base) << c.id;
    EXPECT_EQ(identity->id, c.suffixed) << c.id;
    EXPECT_EQ(identity->name, c.shown) << c.name;
  }
  for (std::string bad : {"_ostrelai", "4f2a_ostrelai_OSTRELAI"}) {
    auto identity = device::device_identity_from(bad, "h");
    ASSERT_FALSE(identity) << bad;
    EXPECT_EQ(identity.error(), "设备标识「" + bad + "」带有重复后缀（_ostrelai）。这是数据损坏，请重新识别设备。");
  }
  auto blank = device::device_identity_from(" \t\n", "h");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "设备标识为空，无法生成设备身份。");
}

TEST(BindingSettings, FileBytesDefaultsAndModeSelection) {
  // No file: defaults; a reset writes them and answers null.
  auto got = page_call("binding_settings_get");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.ordered_text.value_or(""), R"({"legacyPrefix":false,"deviceIdMode":null})");
  auto reset = page_call("binding_reset_device_mode");
  ASSERT_TRUE(reset.ok) << test::reply_text(reset);
  EXPECT_TRUE(reset.value.is_null());
  EXPECT_EQ(read_text(root() / "binding.json"), "{\n  \"legacyPrefix\": false,\n  \"deviceIdMode\": null\n}");

  // A set keeps the stored raw mode, in the answer and in the file.
  write_text(root() / "binding.json", R"({"deviceIdMode":"raw","other":1})");
  auto set = page_call("binding_settings_set", {{"legacyPrefix", true}});
  ASSERT_TRUE(set.ok) << test::reply_text(set);
  EXPECT_EQ(set.ordered_text.value_or(""), R"({"legacyPrefix":true,"deviceIdMode":"raw"})");
  EXPECT_EQ(read_text(root() / "binding.json"), "{\n  \"legacyPrefix\": true,\n  \"deviceIdMode\": \"raw\"\n}");

  // Damaged or ill-typed files read as the defaults.
  for (std::string text : {"not json", R"({"legacyPrefix":"yes"})", R"({"legacyPrefix":true,"legacyPrefix":false})",
                           R"({"legacyPrefix":true} x)", "[]"}) {
    write_text(root() / "binding.json", text);
    auto s = load_binding_settings(root());
    EXPECT_FALSE(s.legacy_prefix) << text;
    EXPECT_FALSE(s.device_id_mode) << text;
  }

  const DeviceIdentity identity{"4f2a", "4f2a_ostrelai", "h (AI)"};
  for (auto [mode, expected] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "4f2a_ostrelai"},
                                {"raw", "4f2a"},
                                {"RAW", "4f2a_ostrelai"},
                                {"suffixed", "4f2a_ostrelai"}}) {
    EXPECT_EQ(select_device_id(identity, BindingSettings{false, mode}), expected) << mode.value_or("null");
  }

  auto missing = page_call("binding_settings_set", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(test::reply_text(missing), "command binding_settings_set missing required key legacyPrefix");
}

TEST(BindingSettings, ConcurrentChangesBothLand) {
  for (int round = 0; round < 20; ++round) {
    std::error_code ec;
    fs::remove(root() / "binding.json", ec);
    std::thread a([] { (void)update_binding_settings(root(), [](BindingSettings& s) { s.legacy_prefix = true; }); });
    std::thread b([] { (void)update_binding_settings(root(), [](BindingSettings& s) { s.device_id_mode = "raw"; }); });
    a.join();
    b.join();
    auto s = load_binding_settings(root());
    ASSERT_TRUE(s.legacy_prefix) << round;
    ASSERT_EQ(s.device_id_mode, std::optional<std::string>("raw")) << round;
  }
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_EQ(entry.path().filename(), "binding.json") << "left behind: " << entry.path();
  }
}

TEST(CompanionAnswers, ListShapesAndStatusClasses) {
  struct Shape {
    std::string body;
    std::string expected;  // the rows as the page gets them, or the error kind:message
  };
  const Shape shapes[] = {
      {R"({"devices":[]})", "[]"},
      {"[]", "[]"},
      {R"({"devices":[{"device_id":"d1","device_name":"n1","agents":[{"id":5,"agent_id":"harrowen/writer","binding":{"bot_id":"b1","bot_name":7}},{"agent_id":"ostrelai/x","device_id":"own"}]},{"device_id":"d2"},"junk",{}]})",
       R"([{"agentId":"harrowen/writer","name":"writer","botId":"b1","botName":null,"deviceId":"d1","deviceName":"n1"},{"agentId":"ostrelai/x","name":"x","botId":null,"botName":null,"deviceId":"own","deviceName":"n1"}])"},
      {R"([{"id":"ostrelai/"},{"id":"Ostrelai/writer"},3])",
       R"([{"agentId":"ostrelai/","name":null,"botId":null,"botName":null,"deviceId":null,"deviceName":null},{"agentId":"Ostrelai/writer","name":null,"botId":null,"botName":null,"deviceId":null,"deviceName":null},{"agentId":"","name":null,"botId":null,"botName":null,"deviceId":null,"deviceName":null}])"},
      {"{}", "bad-response:服务端返回了看不懂的内容：响应里没有 devices 字段"},
      {R"({"devices":{}})", "bad-response:服务端返回了看不懂的内容：响应里没有 devices 字段"},
      {R"("text")", "bad-response:服务端返回了看不懂的内容：响应里没有 devices 字段"},
  };
  for (const auto& s : shapes) {
    auto rows = parse_binding_list(s.body);
    std::string got = rows ? bot_bindings_json(*rows).dump() : rows.error().kind + ":" + rows.error().message;
    EXPECT_EQ(got, s.expected) << s.body;
  }
  auto broken = parse_binding_list("{oops");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, "bad-response");
  EXPECT_NE(broken.error().message.find("{oops"), std::string::npos);

  struct Status {
    long status;
    std::string body, kind, message;
  };
  const Status statuses[] = {
      {400, "need DEVICE_ID REQUIRED", "device-required",
       "还没有生成设备标识（machine_hash），无法绑定机器人。请先完成首次启动。"},
      {400, "nope", "http", "服务端返回 400：nope"},
      {401, "who", "unauthorized", "登录状态无效或没有权限绑定（who）。请重新登录。"},
      {403, "Bot bound to ANOTHER DEVICE", "device-mismatch",
       "这个机器人已经绑定到另一台设备了。请先在原设备上解绑，或换一个机器人。"},
      {403, "forbidden", "unauthorized", "登录状态无效或没有权限绑定（forbidden）。请重新登录。"},
      {404, "", "bot-not-found", "找不到这个机器人（可能已被删除，或不属于当前账号）。"},
      {500, "boom", "http", "服务端返回 500：boom"},
  };
  for (const auto& s : statuses) {
    auto e = classify_status_error(s.status, s.body);
    EXPECT_EQ(e.kind, s.kind) << s.status << " " << s.body;
    EXPECT_EQ(e.message, s.message) << s.status << " " << s.body;
  }
}

TEST(CompanionClientBase, TrailingSlashesAndPlainHttpOnlyToLoopback) {
  ::setenv("PINDLE_API", "http://127.0.0.1:9//", 1);
  EXPECT_EQ(companion_client().base_url, "http://127.0.0.1:9");
  BindingContext ctx{
      root(), [] { return std::expected<DeviceIdentity, std::string>(DeviceIdentity{"b", "b_ostrelai", "h (AI)"}); },
      CompanionClient{"http://companion.example"}};
  auto far = binding_list(ctx);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().kind, "network");
  ctx.client.base_url = "";
  EXPECT_EQ(binding_list(ctx).error().kind, "network");
  ::unsetenv("PINDLE_API");
}

// The companion stand-in with a device "dev1" and bob's bot 300000002.
class CompanionBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.data_root = root();
    ctx_.identity = [this]() -> std::expected<DeviceIdentity, std::string> {
      if (identity_error_) return std::unexpected(*identity_error_);
      return DeviceIdentity{"dev1", "dev1_ostrelai", "studio (AI)"};
    };
    ctx_.client = CompanionClient{"http://127.0.0.1:" + std::to_string(service_.port())};
  }
  void control(const std::string& path, const Json& body) {
    auto r = service_.send("POST", path, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The method and path of every request the service saw outside its control interface.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    auto log = service_.get("/__control/log");
    EXPECT_EQ(log.status, 200) << log.body;
    const Json body = log.json();
    for (const auto& r : body["requests"]) {
      std::string path = r["path"];
      if (!path.starts_with("/__control")) out.push_back(r["method"].get<std::string>() + " " + path);
    }
    return out;
  }

  pindle_test::Service service_;
  BindingContext ctx_;
  std::optional<std::string> identity_error_;
};

TEST_F(CompanionBindings, BindListsInBothShapesAndUnbindReadsBack) {
  auto bound = binding_bind(ctx_, "300000002", "writer2", "200002");
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(
      bind_result_json(*bound).dump(),
      R"({"agentId":"ostrelai/writer2","botId":"300000002","deviceId":"dev1_ostrelai","verified":true,"legacyPrefix":false,"deviceIdMode":"suffixed"})");
  const std::string row =
      R"js([{"agentId":"ostrelai/writer2","name":"writer2","botId":"300000002","botName":"bob-bot","deviceId":"dev1_ostrelai","deviceName":"studio (AI)"}])js";
  for (std::string shape : {"devices", "array"}) {
    control("/__control/settings", {{"agents_list_shape", shape}});
    auto rows = binding_list(ctx_);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(bot_bindings_json(*rows).dump(), row) << shape;
  }
  ASSERT_TRUE(binding_unbind(ctx_, "ostrelai/writer2"));
  auto after = binding_list(ctx_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto log = requests();
  EXPECT_NE(std::find(log.begin(), log.end(), "DELETE /api/harrowen-agents/ostrelai%2Fwriter2"), log.end());
}

TEST_F(CompanionBindings, SuffixedIdRefusedThenRawIdKeptAsTheMode) {
  control("/__control/settings", {{"refuse_bind_devices", Json::array({"dev1_ostrelai"})}});
  auto bound = binding_bind(ctx_, "300000002", "writer2", "200002");
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(
      bind_result_json(*bound).dump(),
      R"({"agentId":"ostrelai/writer2","botId":"300000002","deviceId":"dev1","verified":true,"legacyPrefix":false,"deviceIdMode":"raw"})");
  EXPECT_EQ(load_binding_settings(root()).device_id_mode, std::optional<std::string>("raw"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"POST /api/harrowen-agents/bind", "POST /api/harrowen-agents/bind",
                                                  "GET /api/harrowen-agents"}));

  // In raw mode a mismatch is not retried.
  control("/__control/settings", {{"refuse_bind_devices", Json::array({"dev1"})}});
  auto again = binding_bind(ctx_, "300000002", "writer3", "200002");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "device-mismatch");
}

TEST_F(CompanionBindings, ReadBackMismatchesAndRefusals) {
  // The service keeps the bot under another agent id.
  control(
      "/__control/faults",
      {{"method", "GET"},
       {"path", "/api/harrowen-agents"},
       {"status", 200},
       {"times", 1},
       {"body",
        Json::parse(
            R"({"devices":[{"device_id":"dev1_ostrelai","agents":[{"id":"ostrelai/other","binding":{"bot_id":"300000002"}}]}]})")}});
  auto other = binding_bind(ctx_, "300000002", "writer2", "200002");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, "binding-verify-failed");
  EXPECT_EQ(
      other.error().message,
      "绑定回读不一致：发出去的是「ostrelai/writer2」，服务端在机器人「300000002」上存的是「ostrelai/other」。绑定可能没有生效。");

  control(
      "/__control/faults",
      {{"method", "GET"}, {"path", "/api/harrowen-agents"}, {"status", 200}, {"times", 1}, {"body", Json::array()}});
  auto none = binding_bind(ctx_, "300000002", "writer2", "200002");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("「<没有记录>」"), std::string::npos) << none.error().message;

  // Unknown bot, a 500 on the list, and an unbind that still shows the agent.
  auto unknown = binding_bind(ctx_, "399999999", "writer2", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, "bot-not-found");
  control("/__control/faults",
          {{"method", "GET"}, {"path", "/api/harrowen-agents"}, {"status", 500}, {"times", 1}, {"body", "down"}});
  auto down = binding_list(ctx_);
  ASSERT_FALSE(down);
  EXPECT_EQ(binding_error_json(down.error()).dump(), R"({"kind":"http","message":"服务端返回 500：\"down\""})");
  control("/__control/faults",
          {{"method", "DELETE"}, {"path", "/api/harrowen-agents/ostrelai%2Fwriter2"}, {"status", 200}, {"times", 1}});
  auto kept = binding_unbind(ctx_, "ostrelai/writer2");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().kind, "unbind-not-verified");
}

TEST_F(CompanionBindings, BlankInputsAndABadIdentitySendNothing) {
  for (auto [bot, alias, message] :
       {std::tuple{"300000002", "   ", "agent 别名不能为空"}, {" ", "writer", "bot_id 不能为空"}}) {
    auto r = binding_bind(ctx_, bot, alias, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(binding_error_json(r.error()).dump(), Json({{"kind", "invalid-input"}, {"message", message}}).dump());
  }
  for (std::string blank : {"", "  "}) {
    auto r = binding_unbind(ctx_, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "invalid-input");
    EXPECT_EQ(r.error().message, "agentId 不能为空");
  }
  identity_error_ = "设备标识为空，无法生成设备身份。";
  auto list = binding_list(ctx_);
  ASSERT_FALSE(list);
  EXPECT_EQ(binding_error_json(list.error()).dump(),
            Json({{"kind", "device-id-malformed"}, {"message", "设备标识为空，无法生成设备身份。"}}).dump());
  EXPECT_TRUE(requests().empty());
}

TEST_F(CompanionBindings, PageRowsAnswerTheRecords) {
  ::setenv("PINDLE_API", ctx_.client.base_url.c_str(), 1);
  auto blank = page_call("binding_unbind", {{"agentId", " "}});
  EXPECT_FALSE(blank.ok);
  EXPECT_EQ(blank.ordered_text.value_or(""), R"({"kind":"invalid-input","message":"agentId 不能为空"})");
  auto list = page_call("binding_list");
  EXPECT_TRUE(list.ok) << test::reply_text(list);
  EXPECT_TRUE(list.value.is_array());
  ::unsetenv("PINDLE_API");
}

}  // namespace
}  // namespace ostrel::binding

namespace ostrel::binding {
namespace {

// The sign-in with a kept password: the page's request, sent natively to the program's own
// companion service, the password from the keyring and never from (or to) the page.
TEST(KeptSignIn, SignsInOnlyAtTheProgramsOwnServiceWithTheKeptPassword) {
  pindle_test::Service service;
  const CompanionClient client{"http://127.0.0.1:" + std::to_string(service.port())};
  std::map<std::string, std::string> keyring{
      {"200001", "alice-pass"}, {"200002", "bob-pass1"}, {"295003", "not-carols"}};
  std::vector<std::string> asked;
  KeptPassword kept = [&](const std::string& account) -> std::expected<std::optional<std::string>, std::string> {
    asked.push_back(account);
    if (account == "broken") return std::unexpected("钥匙串读取失败：locked");
    auto it = keyring.find(account);
    return it == keyring.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto request = [&](std::string account, std::string base) {
    return KeptSignIn{std::move(base), "id", std::move(account), "kept-machine", "studio", "linux"};
  };

  auto signed_in = sign_in_with_kept(client, request("200001", client.base_url + "/"), kept);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_TRUE((*signed_in)["token"].is_string() && !(*signed_in)["token"].get<std::string>().empty());
  EXPECT_NE((*signed_in)["user"]["id"].dump().find("200001"), std::string::npos) << signed_in->dump();
  EXPECT_EQ(service.get("/api/users/200001/account", (*signed_in)["token"]).status, 200) << "a working session";
  // A device the account does not know yet: the challenge, answered as the service gave it.
  auto challenge = sign_in_with_kept(client, request("200002", client.base_url), kept);
  ASSERT_TRUE(challenge) << challenge.error();
  EXPECT_EQ((*challenge)["requires_2fa"], true);
  EXPECT_TRUE((*challenge)["challenge_token"].is_string());

  struct Case {
    KeptSignIn request;
    std::string error;
    bool reads_keyring;
  };
  const Case cases[] = {
      {request("200001", "https://evil.example"),
       "记住的密码只用于本程序的服务端（" + client.base_url + "），现在的服务端是 https://evil.example：请输入密码登录",
       false},
      {request("200001", client.base_url + "/api"),
       "记住的密码只用于本程序的服务端（" + client.base_url + "），现在的服务端是 " + client.base_url +
           "/api：请输入密码登录",
       false},
      {KeptSignIn{client.base_url, "code", "200001", {}, {}, {}}, "不支持的登录方式「code」", false},
      {request("nobody", client.base_url), "这个账户没有记住的密码：请输入密码登录", true},
      {request("broken", client.base_url), "钥匙串读取失败：locked", true},
      {request("295003", client.base_url), "账号或密码错误", true},
  };
  for (const auto& c : cases) {
    asked.clear();
    auto refused = sign_in_with_kept(client, c.request, kept);
    ASSERT_FALSE(refused) << c.request.base << " " << c.request.account;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(!asked.empty(), c.reads_keyring) << c.error;
  }

  // Plain http to a host off this machine is never used, whatever the program is told.
  const CompanionClient far{"http://companion.example"};
  auto off = sign_in_with_kept(far, request("200001", far.base_url), kept);
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().find("只认 https://"), std::string::npos) << off.error();
}

}  // namespace
}  // namespace ostrel::binding
