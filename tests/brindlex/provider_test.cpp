#include "brindlex/providers/provider.h"

#include "brindlex/config/config.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/pending.h"
#include "brindlex/daemon_fixture.h"
#include "brindlex/supervision_fixture.h"
#include "core/json.h"
#include "core/text.h"
#include "support/temp_home.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace ostrel::brindlex;
namespace fs = std::filesystem;
using ostrel::core::Json;
using ostrel::test::app_dir;
using ostrel::test::daemon_config_dir;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::set_standin_scenario;
using ostrel::test::standin_daemon;
using ostrel::test::write_valid_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> refs(const std::vector<ProviderSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.reference + (s.is_default ? "*" : ""));
  return out;
}

TEST(ProviderInputCheck, UrlsAndFields) {
  struct Case {
    std::string url;
    bool valid;
  };
  for (const Case& c :
       {Case{"https://api.x/v1", true}, Case{"http://127.0.0.1:99999/v1", true}, Case{"HTTPS://api.x", false},
        Case{"ftp://api.x", false}, Case{"https://", false}, Case{"https:///v1", false}, Case{"https://:80/v1", false},
        Case{"https://api.x/a b", false}, Case{"api.x/v1", false}, Case{"https://api.x/\xE3\x80\x80", false}}) {
    EXPECT_EQ(is_valid_http_url(c.url), c.valid) << c.url;
  }
  auto kind_of = [](ProviderInput in) {
    auto r = validate_provider_input(in);
    return r ? std::string("ok") : std::string(provider_error_code(r.error().kind));
  };
  EXPECT_EQ(kind_of({}), "ok");
  EXPECT_EQ(kind_of({.wire_api = "chat"}), "wire-api-invalid");
  EXPECT_EQ(kind_of({.wire_api = ""}), "wire-api-invalid");
  EXPECT_EQ(kind_of({.base_url = "nope"}), "base-url-invalid");
  EXPECT_EQ(kind_of({.api_key = " \t"}), "api-key-empty");
  EXPECT_EQ(kind_of({.model = "  "}), "cli");
  EXPECT_EQ(kind_of({.model = "--config-dir=/tmp/x"}), "cli");
  auto wire = validate_provider_input({.wire_api = "chat"});
  EXPECT_THAT(fmt_provider_error(wire.error()), HasSubstr("responses / chat_completions"));
}

TEST(KeyHints, LastFiveCharactersInByteOrderAtMode0600) {
  EXPECT_EQ(key_hint_of("  abcdefgh \n"), "defgh");
  EXPECT_EQ(key_hint_of("abc"), "abc");
  EXPECT_EQ(key_hint_of("密钥一二三四五"), "一二三四五");
  const fs::path cfg = ostrel::test::test_root() / "data" / "config";
  fs::create_directories(cfg);
  save_model_key_hint(cfg, "zeta.b", "sk-000011111");
  save_model_key_hint(cfg, "alpha.a", "sk-22222");
  save_model_key_hint(cfg, "zeta.b", "sk-33333");
  save_model_key_hint(cfg, "beta.c", "   ");
  const fs::path file = cfg.parent_path() / "model-key-hints.json";
  EXPECT_EQ(read_text(file), "{\n  \"alpha.a\": \"22222\",\n  \"zeta.b\": \"33333\"\n}");
  EXPECT_EQ(file_mode(file), 0600u);
  ostrel::test::write_text(file, "[1,2]");
  EXPECT_TRUE(load_model_key_hints(cfg).empty());
}

TEST(ConnectionTestClasses, NeedlesInClassOrder) {
  struct Case {
    std::string text, category;
  };
  for (const Case& c :
       {Case{"HTTP 401 Unauthorized", "auth"}, Case{"INVALID API KEY", "auth"},
        Case{"the model does not exist", "model"}, Case{"dns error: no such host", "network"},
        Case{"TLS handshake failed", "network"}, Case{"rate limit exceeded", "unknown"}, Case{"", "unknown"},
        Case{"Forbidden; connection refused", "auth"}, Case{"404 then connection refused", "model"},
        Case{"密钥无效", "auth"}, Case{"连接被重置", "network"}, Case{"request 14041 failed", "model"},
        Case{"未知错误", "unknown"}}) {
    EXPECT_EQ(classify_provider_error(c.text), c.category) << c.text;
  }
}

// The page reads these answers as ordered objects: each keeps its keys, in this order, with
// an absent optional as null.
TEST(AnswerShapes, KeysInTheirWrittenOrder) {
  const ProviderSummary summary{"openai.a", "openai", "a", "gpt", std::nullopt, "responses", true, std::nullopt};
  PendingReport pending{"diverged", {PendingItem{"risk-level", "main", "high", std::nullopt}}, {"x"}, "n"};
  struct Case {
    const char* what;
    ostrel::core::OrderedJson json;
    std::string dumped;
  };
  for (const Case& c : {
           Case{"provider summaries", provider_summaries_json({summary}),
                R"([{"reference":"openai.a","kind":"openai","alias":"a","model":"gpt","baseUrl":null,)"
                R"("wireApi":"responses","isDefault":true,"keyHint":null,"hasKey":false}])"},
           Case{"create outcome", provider_create_outcome_json(ProviderCreateOutcome{{}, "a", true, std::nullopt}),
                R"({"providers":[],"adopted":"a","runtimeStarted":true,"runtimeError":null})"},
           Case{"pending report", pending_report_json(pending),
                R"({"state":"diverged","items":[{"kind":"risk-level","key":"main","file":"high","live":null}],)"
                R"("actual":["x"],"note":"n"})"},
           Case{"run info", runtime_run_info_json(RuntimeRunInfo{4100, std::nullopt, true}),
                R"({"port":4100,"pid":null,"started":true})"},
       }) {
    EXPECT_EQ(c.json.dump(), c.dumped) << c.what;
  }
}

// What a connection test through the running daemon says it did not reach: the saved
// settings of the provider and of the test agent the daemon does not hold yet.
TEST(ConnectionTestReach, SavedAgainstRunning) {
  const std::string saved =
      "[agents.ostrel]\nmodel_provider = \"openai.deep\"\n\n[providers.models.openai.deep]\n"
      "uri = \"https://new.host/v1\"\nmodel = \"deep-2\"\napi_key = \"enc2:abc\"\n";
  auto live = [](Json provider, std::string bound = "openai.deep") {
    return Json{{"providers", {{"models", {{"openai", {{"deep", std::move(provider)}}}}}}},
                {"agents", {{"ostrel", {{"model_provider", bound}}}}}};
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::optional<Json> live;
    std::optional<Names> unapplied;
  };
  const Json same{{"uri", "https://new.host/v1"}, {"model", "deep-2"}, {"api_key", "***"}};
  const Case cases[] = {
      {"the daemon holds what was saved", live(same), Names{}},
      {"the old address", live({{"uri", "https://old.host/v1"}, {"model", "deep-2"}, {"api_key", "***"}}),
       Names{"uri"}},
      {"the old model, no key", live({{"uri", "https://new.host/v1"}, {"model", "deep-1"}, {"api_key", ""}}),
       Names{"model", "api_key"}},
      {"a daemon that shows no key at all", live({{"uri", "https://new.host/v1"}, {"model", "deep-2"}}), Names{}},
      {"the agent still on another provider", live(same, "minimax.ostrel"), Names{"model_provider"}},
      {"the provider unknown to the daemon", live(nullptr), Names{"uri", "model"}},
      {"no answer from the daemon", std::nullopt, std::nullopt},
      {"an answer of another shape", Json{{"providers", Json::object()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unapplied_provider_settings(saved, c.live, "openai.deep", "ostrel"), c.unapplied) << c.what;
  }
  EXPECT_EQ(with_tested_note("成功", Names{}), "成功");
  EXPECT_EQ(with_tested_note("成功", Names{"uri", "api_key"}),
            "成功（测的是正在运行的 AI 运行时：保存后的 uri、api_key 还没生效，重启 AI 运行时后再测）");
  EXPECT_EQ(with_tested_note("成功", std::nullopt),
            "成功（测的是正在运行的 AI 运行时，没能确认它是否已用上保存的设置）");
}

class ProviderTest : public ostrel::test::SupervisionTest {};

TEST_F(ProviderTest, CreateUpdateListAndDelete) {
  write_valid_config(
      "\n[agents.writer]\nchannels = [\"cli\"]\nrisk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n");
  ProviderInput input{.context_window = 0,
                      .max_tokens = 4096,
                      .base_url = "https://deep.example/v1",
                      .model = "deep-1",
                      .api_key = " sk-deepkey98765\n",
                      .wire_api = "chat_completions"};
  ASSERT_TRUE(cli_providers_create(ostrel::test::standin_target(), "openai", "deep", input));
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.deep.model"), "deep-1");
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.deep.max_tokens"), 4096);
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.deep.context_window"), "<absent>");
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.deep.api_key"), "<secret set>");

  auto again = cli_providers_create(ostrel::test::standin_target(), "openai", "deep", input);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ProviderError::Kind::ProviderExists);

  auto list = load_provider_summaries(ostrel::test::standin_target());
  ASSERT_TRUE(list);
  EXPECT_THAT(refs(*list), ElementsAre("minimax.ostrel*", "openai.deep"));
  EXPECT_EQ(list->at(1).key_hint, "98765");
  EXPECT_EQ(list->at(1).base_url, "https://deep.example/v1");

  auto updated = provider_update(ostrel::test::standin_target(), "openai.deep", {.model = "deep-2"});
  ASSERT_TRUE(updated) << fmt_provider_error(updated.error());
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.deep.model"), "deep-2");

  auto is_default = provider_delete(ostrel::test::standin_target(), "minimax.ostrel");
  ASSERT_FALSE(is_default);
  EXPECT_EQ(is_default.error().kind, ProviderError::Kind::ProviderIsDefault);

  ASSERT_TRUE(config_set(ostrel::test::standin_target(), "agents.writer.model_provider", "openai.deep"));
  auto in_use = provider_delete(ostrel::test::standin_target(), "openai.deep");
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().kind, ProviderError::Kind::ProviderInUse);
  EXPECT_THAT(fmt_provider_error(in_use.error()), HasSubstr("：writer。"));

  ASSERT_TRUE(config_set(ostrel::test::standin_target(), "agents.writer.model_provider", "minimax.ostrel"));
  auto deleted = provider_delete(ostrel::test::standin_target(), "openai.deep");
  ASSERT_TRUE(deleted) << fmt_provider_error(deleted.error());
  EXPECT_THAT(refs(*deleted), ElementsAre("minimax.ostrel*"));
  EXPECT_FALSE(config_has_provider(daemon_config_dir(), "openai.deep"));

  auto missing = provider_delete(ostrel::test::standin_target(), "openai.deep");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProviderError::Kind::ProviderNotFound);
}

TEST_F(ProviderTest, AFailedFieldWriteDeletesTheNewProvider) {
  write_valid_config();
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  set_standin_scenario(Json{{"cli.fail-key", "providers.models.openai.deep.model"}});
  auto created = cli_providers_create(ostrel::test::standin_target(), "openai", "deep",
                                      {.base_url = "https://d.example", .model = "m"});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ProviderError::Kind::Cli);
  EXPECT_FALSE(config_has_provider(daemon_config_dir(), "openai.deep"));
  // The daemon's own delete may leave a blank line where the table was.
  EXPECT_EQ(std::string(ostrel::core::trim(read_text(daemon_config_dir() / "config.toml"))),
            std::string(ostrel::core::trim(before)));
}

TEST_F(ProviderTest, DefaultProviderResolution) {
  // One declared provider and no main agent binding: that one is the default.
  ostrel::test::write_text(daemon_config_dir() / "config.toml",
                           "schema_version = 3\n\n[providers.models.openai.only]\nmodel = \"m\"\n");
  EXPECT_EQ(resolve_default_provider(ostrel::test::standin_target()), "openai.only");
  ostrel::test::write_text(daemon_config_dir() / "config.toml",
                           "schema_version = 3\n\n[providers.models.openai.one]\nmodel = \"m\"\n\n"
                           "[providers.models.openai.two]\nmodel = \"m\"\n\n[providers.models.a.b.c]\nmodel = \"m\"\n");
  EXPECT_EQ(resolve_default_provider(ostrel::test::standin_target()), std::nullopt);
  auto list = load_provider_summaries(ostrel::test::standin_target());
  ASSERT_TRUE(list);
  EXPECT_THAT(refs(*list), ElementsAre("openai.one", "openai.two"));
}

TEST_F(ProviderTest, CreatingTheFirstProviderCreatesTheMainAgent) {
  ostrel::test::write_text(daemon_config_dir() / "config.toml", "schema_version = 3\n");
  bool started = false;
  auto outcome = provider_create(
      ostrel::test::standin_target(), "openai", "first",
      {.base_url = "https://f.example/v1", .model = "f-1", .api_key = "sk-first-key", .wire_api = "responses"}, [&] {
        started = true;
        return std::expected<std::uint16_t, std::string>(std::unexpected(std::string("not now")));
      });
  ASSERT_TRUE(outcome) << fmt_provider_error(outcome.error());
  EXPECT_EQ(outcome->adopted, "openai.first");
  EXPECT_TRUE(started);
  EXPECT_EQ(outcome->runtime_error, "not now");
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "openai.first");
  EXPECT_EQ(ostrel::test::standin_value("risk_profiles.ostrel.level"), "full");
  auto json = provider_create_outcome_json(*outcome);
  EXPECT_EQ(json["providers"][0]["isDefault"], true);
}

// A daemon that holds the configuration's lifecycle lock while it "runs": agent changes
// are refused until it is stopped.
struct LockingDaemon {
  bool running = true;
  std::vector<std::string> calls;
  DaemonControl control() {
    DaemonControl d;
    d.port = [this]() -> std::uint16_t { return running ? 7 : 0; };
    d.stop = [this]() -> std::expected<void, std::string> {
      calls.push_back("stop");
      running = false;
      set_standin_scenario(Json::object());
      return {};
    };
    return d;
  }
  StartDaemon start() {
    return [this]() -> std::expected<std::uint16_t, std::string> {
      calls.push_back("start");
      running = true;
      set_standin_scenario(Json{{"cli.lifecycle", "held"}});
      return 7;
    };
  }
};

TEST_F(ProviderTest, TheFirstProviderStopsARunningDaemonAroundTheMainAgent) {
  ostrel::test::write_text(daemon_config_dir() / "config.toml", "schema_version = 3\n");
  set_standin_scenario(Json{{"cli.lifecycle", "held"}});
  LockingDaemon daemon;
  const DaemonControl control = daemon.control();
  const ProviderInput input{
      .base_url = "https://api.deepseek.example/v1", .model = "deepseek-chat", .api_key = "sk-deepseek-0001"};
  auto outcome = provider_create(ostrel::test::standin_target(), "openai", "deepseek", input, daemon.start(), &control);
  ASSERT_TRUE(outcome) << fmt_provider_error(outcome.error());
  EXPECT_EQ(outcome->adopted, "openai.deepseek");
  EXPECT_TRUE(outcome->runtime_started);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"stop", "start"}));
  set_standin_scenario(Json::object());
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "openai.deepseek");
}

TEST_F(ProviderTest, AFailedMainAgentRemovesTheProviderAndStartsAgain) {
  ostrel::test::write_text(daemon_config_dir() / "config.toml", "schema_version = 3\n");
  set_standin_scenario(Json{{"cli.lifecycle", "held"}});
  LockingDaemon daemon;
  DaemonControl control = daemon.control();
  // The stop "succeeds" but leaves the lock: the creation is refused.
  control.stop = [&]() -> std::expected<void, std::string> {
    daemon.calls.push_back("stop");
    return {};
  };
  auto outcome = provider_create(ostrel::test::standin_target(), "openai", "deepseek",
                                 {.base_url = "https://d.example/v1", .model = "m", .api_key = "sk-deepseek-0001"},
                                 daemon.start(), &control);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ProviderError::Kind::Bind);
  EXPECT_EQ(daemon.calls, (std::vector<std::string>{"stop", "start"}));
  set_standin_scenario(Json::object());
  EXPECT_FALSE(config_has_provider(daemon_config_dir(), "openai.deepseek"));
}

TEST_F(ProviderTest, TheKeylessPresetIsAdoptedAway) {
  write_valid_config();
  std::string text = read_text(daemon_config_dir() / "config.toml");
  text.erase(text.find("api_key"));
  ostrel::test::write_text(daemon_config_dir() / "config.toml", text);
  auto outcome = provider_create(ostrel::test::standin_target(), "openai", "real",
                                 {.base_url = "https://r.example/v1", .model = "r"}, {});
  ASSERT_TRUE(outcome) << fmt_provider_error(outcome.error());
  EXPECT_EQ(outcome->adopted, "openai.real");
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "openai.real");
  EXPECT_FALSE(config_has_provider(daemon_config_dir(), "minimax.ostrel"));
}

// A stored key was given for one address: an update that moves the address to another
// origin must bring its own key, or it changes nothing.
TEST_F(ProviderTest, AStoredKeyStaysWithItsOrigin) {
  constexpr std::string_view kOldKey = "sk-old-key-11111";
  struct Case {
    const char* what;
    std::optional<std::string> from;  // the stored uri
    bool stored_key;
    ProviderInput input;
    bool refused;
  };
  const Case cases[] = {
      {"a new path on the same origin", "https://api.example/v1", true, {.base_url = "https://api.example/v2"}, false},
      {"the same origin, its default port written, the host in capitals",
       "https://api.example/v1",
       true,
       {.base_url = "https://API.example:443/v1/"},
       false},
      {"another host", "https://api.example/v1", true, {.base_url = "https://other.host/v1"}, true},
      {"another port", "https://api.example/v1", true, {.base_url = "https://api.example:8443/v1"}, true},
      {"http to https", "http://127.0.0.1:8080/v1", true, {.base_url = "https://127.0.0.1:8080/v1"}, true},
      {"a user name in front of another host",
       "https://api.example/v1",
       true,
       {.base_url = "https://api.example@other.host/v1"},
       true},
      {"a first address for a key stored without one",
       std::nullopt,
       true,
       {.base_url = "https://api.example/v1"},
       true},
      {"another host with its own key",
       "https://api.example/v1",
       true,
       {.base_url = "https://other.host/v1", .api_key = "sk-new-key-22222"},
       false},
      {"a key alone", "https://api.example/v1", true, {.api_key = "sk-new-key-33333"}, false},
      {"another host for a provider without a key",
       "https://api.example/v1",
       false,
       {.base_url = "https://other.host/v1"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = "\n[providers.models.openai.deep]\n";
    if (c.from) table += fmt::format("uri = \"{}\"\n", *c.from);
    table += "model = \"deep-1\"\n";
    if (c.stored_key) table += fmt::format("api_key = \"{}\"\n", kOldKey);
    write_valid_config(table);
    fs::remove(app_dir() / "model-key-hints.json");
    if (c.stored_key) save_model_key_hint(daemon_config_dir(), "openai.deep", kOldKey);
    const std::string before = read_text(daemon_config_dir() / "config.toml");

    auto updated = provider_update(ostrel::test::standin_target(), "openai.deep", c.input);
    const std::string after = read_text(daemon_config_dir() / "config.toml");
    const auto hints = load_model_key_hints(daemon_config_dir());
    const std::string hint = hints.contains("openai.deep") ? hints.at("openai.deep") : "";
    if (c.refused) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().kind, ProviderError::Kind::Cli);
      EXPECT_THAT(fmt_provider_error(updated.error()), HasSubstr("已保存的 API Key 不会带过去"));
      EXPECT_EQ(after, before);
      EXPECT_EQ(hint, "11111");
      continue;
    }
    ASSERT_TRUE(updated) << fmt_provider_error(updated.error());
    const Json uri = ostrel::test::standin_value("providers.models.openai.deep.uri");
    EXPECT_EQ(uri, c.input.base_url ? Json(*c.input.base_url) : Json(*c.from));
    if (c.input.api_key) {
      EXPECT_THAT(after, ::testing::Not(HasSubstr(kOldKey)));
      EXPECT_EQ(hint, key_hint_of(*c.input.api_key));
    } else if (c.stored_key) {
      EXPECT_THAT(after, HasSubstr(kOldKey));
      EXPECT_EQ(hint, "11111");
    }
    ASSERT_EQ(updated->size(), 2u);
    EXPECT_EQ(updated->at(1).has_key, c.stored_key || c.input.api_key.has_value());
  }
}

// The refusal names only the new address's origin, never what else the address carries.
TEST_F(ProviderTest, TheRefusalNamesTheNewOrigin) {
  write_valid_config();
  auto moved = provider_update(ostrel::test::standin_target(), "minimax.ostrel",
                               {.base_url = "https://user:pw@Other.Host:8443/v1?token=abc"});
  ASSERT_FALSE(moved);
  EXPECT_EQ(fmt_provider_error(moved.error()),
            "API 地址的协议、主机或端口变了（新地址 https://other.host:8443），已保存的 API Key 不会带过去：请同时填写"
            "这个地址的 API Key。");
}

}  // namespace
