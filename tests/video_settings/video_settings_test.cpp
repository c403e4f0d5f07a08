// The video model list in video.json and the model test against a loopback stand-in
// of the video service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "app/page_call.h"
#include "core/json.h"
#include "core/paths.h"
#include "keys/keys.h"
#include "support/captured_log.h"
#include "support/fake_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "video_settings/commands.h"
#include "video_settings/video_settings.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Worked out afresh at each call, so it follows the data root in force when the test runs.
// OSTREL_APP_DIR does not change it, which lets the app folder test check that nothing was written
// here.
fs::path video_file() { return core::data_root() / "video.json"; }

// Takes any JSON, not just an array, so tests can send wrongly typed models through the dispatcher
// and read the refusal.
shell::Reply set_models(const Json& models) { return page_call("set_video_config", {{"models", models}}); }
Json get_config() { return page_call("get_video_config", Json::object()).value; }
Json options() { return page_call("video_model_options", Json::object()).value; }

// Calls the function under test directly instead of through page_call, because the address and the
// timeout have to be replaced. Without a server the address is port 1 on loopback, where the
// connection is expected to fail.
shell::Reply test_model(const Json& args, const FakeHttpServer* server,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
  video_settings::VideoTestOptions endpoint;
  endpoint.api_root = server ? server->origin() : std::string("http://127.0.0.1:1");
  endpoint.timeout = timeout;
  // An absent argument and a null one both become nullopt, while a blank string is passed on as it
  // is. The code under test therefore still has to deal with blanks itself.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? std::nullopt : std::optional(it->get<std::string>());
  };
  // provider and model are dereferenced unchecked, so callers must give both as strings. Only
  // apiKey may be left out. The result is turned into a reply so that reply_text works on it as on
  // a page_call answer.
  return outcome_reply(
      video_settings::test_video_model_with(endpoint, *text("provider"), *text("model"), text("apiKey")));
}

// With nothing usable stored, both read commands give this same document, so one constant serves
// for the two.
const Json kEmpty = {{"configured", false}, {"models", Json::array()}};

TEST(VideoSettings, NothingStoredYet) {
  EXPECT_EQ(get_config(), kEmpty);
  EXPECT_EQ(options(), kEmpty);
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  auto reply = test_model({{"provider", "minimax"}, {"model", "m"}}, &server);
  EXPECT_EQ(reply_text(reply), "缺少 API Key，请先填写");
  // Zero requests show that a missing key is noticed before anything is sent.
  EXPECT_EQ(server.count(), 0u);
}

TEST(VideoSettings, UnreadableFilesReadAsEmpty) {
  // Five ways to be unusable: text that is not JSON, a top level that is not an object, models
  // that is not an array, no models at all, and 2 MiB of blanks (2 << 20 is 2,097,152 bytes).
  for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string("{\"models\":{}}"),
                                  std::string("{}"), std::string(2 << 20, ' ')}) {
    write_text(video_file(), text);
    // Only the first 20 characters are printed, or a failure on the last input would dump 2 MiB.
    EXPECT_EQ(get_config(), kEmpty) << text.substr(0, 20);
    EXPECT_EQ(options(), kEmpty);
  }
}

TEST(VideoSettings, MaskedKeys) {
  struct Case {
    std::string key, masked;
  };
  // Keys are trimmed first. Up to four bytes give bare stars, so a short key is not shown whole;
  // longer ones add their last four bytes. The last case is 4 + 3 + 3 = 10 bytes: its four-byte
  // tail would begin at byte 6, inside the first Chinese character, so it moves on to byte 7 and
  // shows one character.
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"a", "****"},
      {"abcd", "****"},
      {"abcde", "****bcde"},
      {"0123456789", "****6789"},
      {"  0123456789 ", "****6789"},
      {"key-密钥", "****钥"},  // the tail starts on a whole character
  };
  for (const Case& c : cases) EXPECT_EQ(video_settings::mask_api_key(c.key), c.masked) << c.key;
}

TEST(VideoSettings, SaveWritesAPrivateSortedDocumentAndShowsMaskedKeys) {
  CapturedLog::instance().clear();
  // The file starts out readable by others and with a member the settings do not know. The save
  // must tighten the mode to 0600 and carry "extra" over.
  write_text(video_file(), R"({"models":[],"extra":{"kept":true}})", 0644);
  // Provider, name and key are padded with blanks to show that they are trimmed before storing.
  // The second entry leaves out name and isDefault, both of which are optional.
  auto reply = set_models(Json::array({{{"provider", " minimax "},
                                        {"model", "video-01"},
                                        {"name", " Hailuo "},
                                        {"apiKey", " sk-0123456789 "},
                                        {"isDefault", true}},
                                       {{"provider", "other"}, {"model", "v2"}, {"apiKey", "abc"}}}));
  ASSERT_TRUE(reply.ok) << reply_text(reply);
  EXPECT_EQ(reply.value, "ok");
  EXPECT_EQ(file_mode(video_file()), 0600u);
  const std::string text = read_text(video_file());
  // The exact text is compared, so key order, indentation and the absence of a final newline all
  // count. isDefault was sent but is not stored; a missing name is stored as an empty string.
  EXPECT_EQ(text, R"({
  "extra": {
    "kept": true
  },
  "models": [
    {
      "apiKey": "sk-0123456789",
      "model": "video-01",
      "name": "Hailuo",
      "provider": "minimax"
    },
    {
      "apiKey": "abc",
      "model": "v2",
      "name": "",
      "provider": "other"
    }
  ]
})");
  // isDefault comes from the position here: the first entry has it, the others do not. The key
  // "abc" shows no tail because it has fewer than five bytes.
  EXPECT_EQ(get_config(), Json::parse(R"({"configured":true,"models":[
    {"provider":"minimax","model":"video-01","name":"Hailuo","apiKeyMasked":"****6789","isDefault":true},
    {"provider":"other","model":"v2","name":"","apiKeyMasked":"****","isDefault":false}]})"));
  EXPECT_FALSE(get_config().dump().find("sk-0123456789") != std::string::npos);
  // The log line names the count, the path and the provider/model pairs, which is enough to trace
  // a save without the keys.
  EXPECT_TRUE(CapturedLog::instance().has("set_video_config: 2 个模型 -> " + video_file().string() +
                                          " | minimax/video-01, other/v2"));
  EXPECT_FALSE(CapturedLog::instance().has("sk-0123456789"));
}

TEST(VideoSettings, BlankKeysKeepTheStoredKeyOfTheSameProviderAndModel) {
  ASSERT_TRUE(set_models(Json::array({{{"provider", "a"}, {"model", "m1"}, {"apiKey", "key-one"}},
                                      {{"provider", "b"}, {"model", "m2"}, {"apiKey", "key-two"}}}))
                  .ok);
  // What the page shows, sent back unchanged: every key left blank.
  Json shown = get_config()["models"];
  // The entries sent back hold apiKeyMasked and no apiKey, so the save has to find the old key by
  // provider and model. The mask field must not reach the file.
  ASSERT_TRUE(set_models(shown).ok);
  auto doc = Json::parse(read_text(video_file()));
  EXPECT_EQ(doc["models"][0]["apiKey"], "key-one");
  EXPECT_EQ(doc["models"][1]["apiKey"], "key-two");
  EXPECT_FALSE(doc["models"][0].contains("apiKeyMasked"));

  // The shown list with its masks put back in the key field keeps every key too; a
  // masked-looking text that is not this model's mask is a new key.
  Json echoed = Json::array({{{"provider", "a"}, {"model", "m1"}, {"apiKey", "****-one"}},
                             {{"provider", "b"}, {"model", "m2"}, {"apiKey", "****-one"}}});
  // The stored "key-one" masks to "****-one", so for a/m1 the echoed text means unchanged. The
  // mask of b/m2 is "****-two", so the same text there differs and is stored as a real key.
  ASSERT_TRUE(set_models(echoed).ok);
  doc = Json::parse(read_text(video_file()));
  EXPECT_EQ(doc["models"][0]["apiKey"], "key-one");
  EXPECT_EQ(doc["models"][1]["apiKey"], "****-one");
}

TEST(VideoSettings, TheFileLivesInTheAppFolderPrivateFromItsFirstByte) {
  const fs::path app = test_root() / "app-folder";
  fs::create_directories(app);
  // From here on the settings file belongs in this folder. The umask of 022 set next would leave
  // an ordinary new file at 0644, so a mode of 0600 must come from the code that writes it.
  ScopedEnv env("OSTREL_APP_DIR", app.string());
  ::umask(022);
  ASSERT_TRUE(set_models(Json::array({{{"provider", "minimax"}, {"model", "v"}, {"apiKey", "secret-key"}}})).ok);
  EXPECT_EQ(file_mode(app / "video.json"), 0600u);
  EXPECT_FALSE(fs::exists(core::data_root() / "video.json"));
  EXPECT_EQ(get_config()["models"][0]["apiKeyMasked"], "****-key");
  std::vector<std::string> left;
  // The whole listing is compared, so a leftover under whatever name fails the test.
  for (const auto& e : fs::directory_iterator(app)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"video.json"}) << "no temporary file stays behind";
}

// The key saved in the video settings is the one the daemon's key lookup finds, wherever
// the App folder is (a non-UTF-8 folder name included).
TEST(VideoSettings, TheDaemonsKeyLookupReadsTheFileTheSettingsWrite) {
  const fs::path app = test_root() / "app-shared";
  struct Case {
    std::optional<std::string> app_dir;
    fs::path expected;
  };
  // An unset variable and an empty one both mean the data root. The last folder has a byte that is
  // not valid UTF-8, so the path must pass through as raw bytes, without a text conversion that
  // would alter it.
  const std::vector<Case> cases = {
      {std::nullopt, core::data_root()},
      {std::string(), core::data_root()},
      {app.string(), app},
      {(app / "\xff-dir").string(), app / "\xff-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_dir.value_or("(unset)"));
    ScopedEnv env("OSTREL_APP_DIR", c.app_dir);
    fs::create_directories(c.expected);
    // The settings and the key lookup work out the path in separate functions. If the two drift
    // apart, a key saved on the page is not found by the daemon.
    EXPECT_EQ(video_settings::video_config_path(), keys::video_json_path(core::data_root()));
    ASSERT_TRUE(set_models(Json::array({{{"provider", "minimax"}, {"model", "v"}, {"apiKey", "sk-shared-1"}}})).ok);
    EXPECT_TRUE(fs::exists(c.expected / "video.json"));
    // The full list of pairs is compared: provider minimax yields the one variable MINIMAX_API_KEY
    // and nothing else.
    EXPECT_EQ(keys::key_env_vars(core::data_root()), (keys::EnvPairs{{"MINIMAX_API_KEY", "sk-shared-1"}}));
    // The first two cases share the data root. Without the removal, the second would find the file
    // of the first and its existence check would prove nothing.
    fs::remove(c.expected / "video.json");
  }
}

TEST(VideoSettings, RefusedSavesLeaveTheFileAlone) {
  ASSERT_TRUE(set_models(Json::array({{{"provider", "a"}, {"model", "m1"}, {"apiKey", "key-one"}}})).ok);
  const std::string before = read_text(video_file());
  struct Case {
    Json models;
    std::string text;
  };
  // Same provider with another model, a/m2, does not inherit the key of a/m1. In the case with the
  // key 5, the number counts as blank and a/m1 keeps its stored key, so the refusal names b
  // instead.
  const std::vector<Case> cases = {
      {Json::array(), "至少需要配置一个视频模型"},
      {Json::array({{{"provider", "a"}, {"model", " "}, {"apiKey", "k"}}}), "每个视频模型都需要 provider 和 model"},
      {Json::array({{{"model", "m"}, {"apiKey", "k"}}}), "每个视频模型都需要 provider 和 model"},
      {Json::array({{{"provider", "a"}, {"model", "m2"}, {"apiKey", " "}}}), "a 的 API Key 不能为空"},
      {Json::array({{{"provider", "a"}, {"model", "m1"}, {"apiKey", 5}}, {{"provider", "b"}, {"model", "m"}}}),
       "b 的 API Key 不能为空"},
      {Json::object(), "invalid args `models` for command `set_video_config`: invalid type: map, expected a sequence"},
      {Json::array({"a"}),
       "invalid args `models` for command `set_video_config`: invalid type: string \"a\", expected struct VideoModelInput"},
  };
  for (const Case& c : cases) {
    auto reply = set_models(c.models);
    EXPECT_FALSE(reply.ok) << c.models.dump();
    EXPECT_EQ(reply_text(reply), c.text) << c.models.dump();
    // Compared after each refusal, so a list that is valid at first and bad further on, like a
    // then b, must not be written in part.
    EXPECT_EQ(read_text(video_file()), before);
  }
  // A missing argument has its own message, apart from the one for an argument of the wrong type.
  EXPECT_EQ(reply_text(page_call("set_video_config", Json::object())),
            "command set_video_config missing required key models");
}

TEST(VideoSettings, OptionsSkipIncompleteEntriesAndKeepTheirPosition) {
  write_text(video_file(),
             R"({"models":[{"provider":"a"},{"provider":" b ","model":" m "},{"provider":"c","model":"   "},7]})");
  // The config view shows stored entries as they are, blanks included, and gives the bare 7 an
  // empty row, so four stored items stay four rows.
  EXPECT_EQ(get_config(), Json::parse(R"({"configured":true,"models":[
    {"provider":"a","model":"","name":"","apiKeyMasked":"","isDefault":true},
    {"provider":" b ","model":" m ","name":"","apiKeyMasked":"","isDefault":false},
    {"provider":"c","model":"   ","name":"","apiKeyMasked":"","isDefault":false},
    {"provider":"","model":"","name":"","apiKeyMasked":"","isDefault":false}]})"));
  // The options are trimmed, and entries without a provider or model are dropped. b/m is the first
  // one left, yet isDefault stays false because its stored position is 1, not 0.
  EXPECT_EQ(options(), Json::parse(R"({"configured":true,"models":[{"provider":"b","model":"m","isDefault":false}]})"));
}

TEST(VideoModelTest, StatusesBecomeMessages) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
  };
  // A 400 is judged by its body: the request holds nothing but the model name, so a complaint
  // about parameters, or no text at all, counts as connected. Other 400 texts mean the model is
  // unavailable. Quoted bodies are cut at 150 characters, so 400 or 300 come out as 150.
  const std::vector<Case> cases = {
      {200, "{}", true, "连接成功"},
      {201, "", true, "连接成功"},
      {400, R"({"base_resp":{"status_code":2013,"status_msg":"invalid params, prompt"}})", true, "连接成功"},
      {400, "invalid params", true, "连接成功"},
      {400, "", true, "连接成功"},
      {400, "model not found", false, "模型不可用：model not found"},
      {400, std::string(400, 'q'), false, "模型不可用：" + std::string(150, 'q')},
      {401, "bad key", false, "API Key 无效，请检查后重试"},
      {403, "", false, "API Key 无效，请检查后重试"},
      {402, "pay", false, "这把 Key 的余额用完了，充值后重试"},
      {500, "boom", false, "服务器返回错误 (500): boom"},
      {503, std::string(300, 'w'), false, "服务器返回错误 (503): " + std::string(150, 'w')},
  };
  for (const Case& c : cases) {
    // The log is shared between cases; a line left by an earlier one could satisfy the checks
    // below.
    CapturedLog::instance().clear();
    FakeHttpServer server([&](const SeenRequest&) { return answer(c.status, "Reason", c.body); });
    auto reply = test_model({{"provider", "minimax"}, {"model", " video-01 "}, {"apiKey", " sk-abc "}}, &server);
    EXPECT_EQ(reply.ok, c.ok) << c.status << " " << c.body.substr(0, 30);
    EXPECT_EQ(reply_text(reply), c.text) << c.status;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/v2/video_generation");
    EXPECT_EQ(seen[0].one("authorization"), "Bearer sk-abc");
    EXPECT_EQ(seen[0].one("content-type"), "application/json");
    // The model arrives trimmed and is the sole member of the body.
    EXPECT_EQ(Json::parse(seen[0].body), Json({{"model", "video-01"}}));
    if (c.status == 500) {
      EXPECT_TRUE(CapturedLog::instance().has("test_video_model 500 Internal Server Error: boom"));
    }
    if (c.status == 401) {
      EXPECT_TRUE(CapturedLog::instance().has("test_video_model 401/403: bad key"));
    }
    EXPECT_FALSE(CapturedLog::instance().has("sk-abc"));
  }
}

TEST(VideoModelTest, BlankKeyFallsBackToTheStoredOne) {
  ASSERT_TRUE(set_models(Json::array({{{"provider", "minimax"}, {"model", "video-01"}, {"apiKey", "stored-key"}}})).ok);
  FakeHttpServer server([](const SeenRequest&) { return answer(200, "OK"); });
  // A blank key and a null one must both lead to the stored key. The padded provider and model
  // show that the lookup uses the trimmed names.
  for (const Json& key : {Json("   "), Json(nullptr)}) {
    Json args = {{"provider", " minimax"}, {"model", "video-01 "}, {"apiKey", key}};
    EXPECT_EQ(reply_text(test_model(args, &server)), "连接成功");
    EXPECT_EQ(server.requests().back().one("authorization"), "Bearer stored-key");
  }
  // The stored key belongs to minimax/video-01 and is not lent to another model of the same
  // provider.
  EXPECT_EQ(reply_text(test_model({{"provider", "minimax"}, {"model", "other"}}, &server)), "缺少 API Key，请先填写");
  EXPECT_EQ(reply_text(test_model({{"provider", " "}, {"model", "x"}}, &server)), "provider 和 model 不能为空");
  EXPECT_EQ(reply_text(page_call("test_video_model", {{"provider", "minimax"}})),
            "command test_video_model missing required key model");
  // Both requests come from the loop; the three refusals after it sent nothing.
  EXPECT_EQ(server.count(), 2u);
}

TEST(VideoModelTest, TransportFailures) {
  CapturedLog::instance().clear();
  FakeHttpServer silent([](const SeenRequest&) {
    FakeAnswer a;
    a.mode = FakeAnswer::Mode::Silent;
    return a;
  });
  Json args = {{"provider", "p"}, {"model", "m"}, {"apiKey", "k"}};
  // The 400 ms limit replaces the helper's default of 20 s, so the timeout is reached quickly.
  EXPECT_EQ(reply_text(test_model(args, &silent, std::chrono::milliseconds(400))), "连接超时，请检查网络");
  auto refused = reply_text(test_model(args, nullptr));
  // Only the prefix is checked, since the rest describes the failure and may vary with the system.
  EXPECT_TRUE(refused.starts_with("连接失败: ")) << refused;
  // The timeout and the failed connection are both logged as errors under one prefix, hence two.
  EXPECT_EQ(CapturedLog::instance().count(log::Level::Error, "test_video_model 请求失败: "), 2u);
}

}  // namespace
}  // namespace ostrel::test
