#include "brindlex/firstrun/firstrun.h"

#include "brindlex/config/config_cli.h"
#include "brindlex/daemon_fixture.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision_fixture.h"
#include "core/json.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace ostrel::brindlex;
using namespace ostrel::brindlex::firstrun;
namespace fs = std::filesystem;
using ostrel::core::Json;
using ostrel::test::app_dir;
using ostrel::test::daemon_config_dir;
using ostrel::test::FakeProvider;
using ostrel::test::file_mode;
using ostrel::test::read_text;
using ostrel::test::set_standin_scenario;
using ostrel::test::standin_daemon;
using ostrel::test::write_text;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> change_texts(const std::vector<ConfigChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    const char* kind = c.kind == ConfigChange::Kind::Init  ? "init"
                       : c.kind == ConfigChange::Kind::Set ? "set"
                                                           : "secret";
    out.push_back(std::string(kind) + " " + c.key + (c.kind == ConfigChange::Kind::Init ? "" : " " + c.value));
  }
  return out;
}

TEST(Baseline, PresetSpecAndItsChangeList) {
  struct Case {
    std::string family, model;
    bool limits;
  };
  for (const Case& c : {Case{"minimax", "MiniMax-M3", true}, Case{"minimax", "MiniMax-M2", false},
                        Case{"dashscope", "MiniMax-M3", false}}) {
    auto spec = baseline_config_spec(c.family, c.model, "https://example/v1");
    EXPECT_EQ(spec.context_window.has_value(), c.limits) << c.family << " " << c.model;
    EXPECT_EQ(spec.max_tokens.has_value(), c.limits) << c.family << " " << c.model;
    EXPECT_EQ(spec.context_compact_ratio, 0.8);
    EXPECT_EQ(spec.max_history_messages, 200u);
  }
  auto spec = baseline_config_spec("minimax", "MiniMax-M3", "https://example/v1");
  auto changes = change_texts(baseline_config_changes(spec));
  EXPECT_EQ(changes.size(), 19u);
  EXPECT_THAT(changes, Contains("set providers.models.minimax.ostrel.context_window 1000000"));
  EXPECT_THAT(changes, Contains("set providers.models.minimax.ostrel.max_tokens 98304"));
  EXPECT_THAT(changes, Contains("set runtime_profiles.default.context_compact_ratio 0.8"));
  EXPECT_THAT(changes, Contains("set agents.ostrel.channels [\"cli\"]"));
  EXPECT_THAT(changes, Contains("set agents.ostrel.skill_bundles [\"official\"]"));
  EXPECT_THAT(changes, Contains("set risk_profiles.ostrel.auto_approve [\"send_message_to_peer\"]"));
  EXPECT_EQ(changes.front(), "init providers.models.minimax.ostrel");
  for (const auto& c : changes) EXPECT_THAT(c, Not(HasSubstr("peer_groups")));

  spec.api_key = "sk-abc";
  spec.main_alias = "writer";
  changes = change_texts(baseline_config_changes(spec));
  EXPECT_EQ(changes.size(), 22u);
  EXPECT_THAT(changes, Contains("secret providers.models.minimax.ostrel.api_key sk-abc"));
  EXPECT_EQ(changes.back(), "set peer_groups.hub_writer.agents [\"ostrel\",\"writer\"]");
}

TEST(Baseline, UnsupportedFamilyAndProbeAddress) {
  struct Case {
    std::string text;
    bool rewritten;
  };
  for (const Case& c : {Case{"Unknown property 'providers.models.acme' (x)", true}, Case{"a map-keyed section", true},
                        Case{"not a list section here", true}, Case{"unknown property 'providers.models.", false},
                        Case{"disk full", false}}) {
    auto out = rewrite_unsupported_family(FirstrunError::message(c.text), "acme");
    EXPECT_EQ(out.text() != c.text, c.rewritten) << c.text;
    if (c.rewritten) {
      EXPECT_EQ(out.text(), "这个厂商暂时不支持：Brindlex 不认 provider family「acme」。换一个厂商试试。");
    }
  }
  EXPECT_EQ(models_url("https://h/v1///"), "https://h/v1/models");
  EXPECT_EQ(models_url("https://h/v1"), "https://h/v1/models");
}

class FirstrunTest : public ostrel::test::SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    firstrun_settings().key_url = "https://keys.example/page";
    firstrun_settings().probe_timeout = std::chrono::milliseconds(3000);
    ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OSTRELAI_BRINDLEX");
    SupervisionTest::TearDown();
  }
};

TEST_F(FirstrunTest, FreshRootIsPreparedAsNeedsKeyWithoutAskingTheDaemon) {
  auto report =
      firstrun_prepare_config(app_dir(), "/nonexistent/brindlex", baseline_config_spec("minimax", "MiniMax-M3", ""));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_TRUE(report->created);
  EXPECT_EQ(report->state.kind, ConfigState::Kind::NeedsKey);
  EXPECT_EQ(report->state.reason, "还没有添加任何模型");
  EXPECT_EQ(report->state.key_url, "https://keys.example/page");
  ASSERT_EQ(report->phases.size(), 2u);
  EXPECT_EQ(report->phases[0].name, "dir");
  EXPECT_EQ(report->phases[1].name, "skip-no-baseline");
  EXPECT_EQ(report->phases[1].duration_ms, 0u);
  EXPECT_EQ(file_mode(daemon_config_dir()), 0700u);
}

TEST_F(FirstrunTest, MarkerShortcutAndPermissionRepair) {
  ostrel::test::write_valid_config();
  ::chmod((daemon_config_dir() / "config.toml").c_str(), 0644);
  write_text(daemon_config_dir() / ".secret_key", "k");
  ::chmod((daemon_config_dir() / ".secret_key").c_str(), 0400);
  ::chmod(daemon_config_dir().c_str(), 0700);
  ::chmod(app_dir().c_str(), 0700);
  ASSERT_TRUE(refresh_config_init_marker(app_dir()));
  ::chmod((app_dir() / ".config-init-ok").c_str(), 0600);

  // The marker still matches after a mode change (size and mtime are unchanged), so the
  // daemon is never asked: a missing executable does not matter.
  auto report =
      firstrun_prepare_config(app_dir(), "/nonexistent/brindlex", baseline_config_spec("minimax", "MiniMax-M3", ""));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->state.kind, ConfigState::Kind::Ready);
  EXPECT_TRUE(report->phases.empty());
  EXPECT_FALSE(report->created);
  EXPECT_THAT(report->permission_changes, Contains(display_path(daemon_config_dir() / "config.toml") + " 644→600"));
  EXPECT_THAT(report->permission_changes, Contains(display_path(daemon_config_dir() / ".secret_key") + " 400→600"));
  EXPECT_EQ(report->permission_changes.size(), 2u);
  EXPECT_EQ(file_mode(daemon_config_dir() / "config.toml"), 0600u);

  // An edit makes the marker stale: the daemon validates and the marker is rewritten.
  write_text(daemon_config_dir() / "config.toml", read_text(daemon_config_dir() / "config.toml") + "\n");
  report = firstrun_prepare_config(app_dir(), standin_daemon(), baseline_config_spec("minimax", "MiniMax-M3", ""));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->state.kind, ConfigState::Kind::Ready);
  ASSERT_EQ(report->phases.size(), 2u);
  EXPECT_EQ(report->phases[0].name, "validate");
  EXPECT_EQ(report->phases[1].name, "marker");
  EXPECT_TRUE(init_marker_matches(app_dir()));
}

// While the start-up edits a validated file, the status takes the file its own edits left
// as validated and runs no check; any other write in between is validated as before. The
// edit here makes the file one the daemon refuses, so the answer shows which way it went.
TEST_F(FirstrunTest, TheStartUpsOwnEditsAreTakenAsValidatedAndNothingElseIs) {
  const fs::path toml = daemon_config_dir() / "config.toml";
  auto own_edit = [&] {
    std::string text = read_text(toml);
    text.replace(text.find("risk_profile = \"ostrel\""), 22, "risk_profile = \"nobody-at-all\"");
    write_text(toml, text);
  };
  auto hand_edit = [&] { write_text(toml, read_text(toml) + "\n# by hand\n"); };
  auto status = [&] { return firstrun_compute_status(app_dir(), std::nullopt, std::nullopt).state; };
  struct Case {
    std::string name;
    bool marker_at_start;
    std::function<void(StartEditTrust&)> steps;
    std::string while_running;
  };
  const std::vector<Case> cases = {
      {"own edit", true, [&](StartEditTrust& t) { t.edit(own_edit); }, "ready"},
      {"own edit, then by hand", true,
       [&](StartEditTrust& t) {
         t.edit(own_edit);
         hand_edit();
       },
       "invalid"},
      {"by hand between own edits", true,
       [&](StartEditTrust& t) {
         t.edit([] {});
         hand_edit();
         t.edit(own_edit);
       },
       "invalid"},
      {"stale marker at the start", false, [&](StartEditTrust& t) { t.edit(own_edit); }, "invalid"},
      // A batch through the daemon's command line is followed run by run: a check while
      // the edit has more to do already finds the batch's file validated.
      {"command-line batch, checked inside the edit", true,
       [&](StartEditTrust& t) {
         t.edit([&] {
           auto cli = cli_target_new(standin_daemon(), daemon_config_dir());
           ASSERT_TRUE(config_set(cli, "agents.ostrel.risk_profile", "nobody-at-all"));
           EXPECT_EQ(status(), "ready");
         });
       },
       "ready"},
  };
  for (const Case& c : cases) {
    ostrel::test::write_valid_config();
    ASSERT_TRUE(refresh_config_init_marker(app_dir()));
    if (!c.marker_at_start) hand_edit();
    {
      StartEditTrust trust(app_dir());
      c.steps(trust);
      EXPECT_EQ(status(), c.while_running) << c.name;
    }
    // The start-up is over: whatever it left is validated again.
    EXPECT_EQ(status(), "invalid") << c.name;
  }
}

TEST_F(FirstrunTest, ClassificationOfBlankAndKeylessConfigurations) {
  auto target = cli_target_new(standin_daemon(), daemon_config_dir());
  write_text(daemon_config_dir() / "config.toml", "  \n\t\n");
  auto state = classify_config(target);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, ConfigState::Kind::NeedsKey);
  EXPECT_EQ(state->reason, "还没有添加任何模型");

  ostrel::test::write_valid_config();
  std::string text = read_text(daemon_config_dir() / "config.toml");
  text.erase(text.find("api_key"));
  write_text(daemon_config_dir() / "config.toml", text);
  state = classify_config(target);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->kind, ConfigState::Kind::NeedsKey);
  EXPECT_EQ(state->reason, "");
}

TEST_F(FirstrunTest, StatusOfAFreshMachineAndItsJson) {
  auto before = firstrun_compute_status(app_dir(), std::nullopt, std::nullopt);
  EXPECT_EQ(before.steps[0].state, "pending");
  EXPECT_EQ(before.steps[0].detail, "尚未创建：" + display_path(daemon_config_dir()));

  auto retried = firstrun_retry(app_dir(), std::nullopt);
  ASSERT_TRUE(retried) << retried.error();
  const auto& s = *retried;
  ASSERT_EQ(s.steps.size(), 3u);
  EXPECT_EQ(s.steps[0].state, "ok");
  EXPECT_EQ(s.steps[0].detail, display_path(daemon_config_dir()) + "（700）");
  EXPECT_EQ(s.steps[1].detail, "尚未写入基线配置（等填 API Key）");
  EXPECT_EQ(s.steps[2].detail, "等待 API Key 后启动");
  EXPECT_EQ(s.state, "needs-key");
  EXPECT_EQ(s.runtime_reason, "还没有添加任何模型");
  EXPECT_TRUE(write_firstrun_status(s).starts_with(R"({"steps":[{"id":"dir","label":"本地目录","state":"ok")"));
  EXPECT_THAT(
      write_firstrun_status(s),
      HasSubstr(R"("state":"needs-key","keyUrl":"https://keys.example/page","needsKeyReason":"还没有添加任何模型",)"
                R"("runtimeReason":"还没有添加任何模型","runtimeStarted":false,"runtimeError":null})"));

  ::setenv("OSTRELAI_BRINDLEX", "/nonexistent/brindlex", 1);
  auto missing = firstrun_retry(app_dir(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

TEST_F(FirstrunTest, KeySubmissionRejectsABlankKeyAndWritesNothing) {
  auto state = run_firstrun_submit_key(app_dir(), standin_daemon(), "   ", std::nullopt);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "API Key 不能为空");
  EXPECT_FALSE(fs::exists(daemon_config_dir() / "config.toml"));
}

TEST_F(FirstrunTest, KeySubmissionOnAFreshRootWritesTheMiniMaxBaseline) {
  FakeProvider provider(200);
  auto state =
      run_firstrun_submit_key(app_dir(), standin_daemon(), "  sk-submitted-key \n", provider.base_url() + "///");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->kind, ConfigState::Kind::Ready);
  EXPECT_EQ(ostrel::test::standin_value("providers.models.minimax.ostrel.model"), "MiniMax-M3");
  EXPECT_EQ(ostrel::test::standin_value("providers.models.minimax.ostrel.api_key"), "<secret set>");
  EXPECT_EQ(ostrel::test::standin_value("risk_profiles.ostrel.level"), "full");
  EXPECT_EQ(ostrel::test::standin_value("runtime_profiles.default.max_history_messages"), 200);
  auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /v1/models");
  EXPECT_EQ(seen[0].one("authorization"), "Bearer sk-submitted-key");
  EXPECT_TRUE(init_marker_matches(app_dir()));
}

TEST_F(FirstrunTest, ProvisioningEndsWithTheMainAgentAndTheDaemonRunning) {
  FakeProvider provider(200);
  ProvisionInput input;
  input.data_root = app_dir();
  input.binary = standin_daemon();
  input.family = "openai";
  input.model = "gpt-test";
  input.base_url = provider.base_url();
  input.key = " sk-provisioned-12345 ";
  input.context_window = 200000;
  input.max_tokens = 0;
  auto state = run_firstrun_provision(input);
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->kind, ConfigState::Kind::Ready);

  auto agents = cli_agents_list(cli_target_new(standin_daemon(), daemon_config_dir()));
  ASSERT_TRUE(agents);
  EXPECT_THAT(*agents, Contains("ostrel"));
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.model_provider"), "openai.ostrel");
  EXPECT_EQ(ostrel::test::standin_value("agents.ostrel.runtime_profile"), "default");
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.ostrel.model"), "gpt-test");
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.ostrel.uri"), provider.base_url());
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.ostrel.context_window"), 200000);
  EXPECT_EQ(ostrel::test::standin_value("providers.models.openai.ostrel.max_tokens"), "<absent>");
  EXPECT_EQ(ostrel::test::standin_value("skill_bundles.official.directory"), "shared/skills/official");
  EXPECT_EQ(ostrel::test::standin_value("risk_profiles.ostrel.allowed_commands"), Json({"*"}));
  EXPECT_TRUE(fs::exists(daemon_config_dir() / "agents" / "ostrel" / "workspace" / "AGENTS.md"));

  const fs::path hints = app_dir() / "model-key-hints.json";
  EXPECT_EQ(read_text(hints), "{\n  \"openai.ostrel\": \"12345\"\n}");
  EXPECT_EQ(file_mode(hints), 0600u);
  EXPECT_EQ(provider.requests().at(0).one("authorization"), "Bearer sk-provisioned-12345");

  auto status = finish_firstrun_answer(app_dir(), std::nullopt, standin_daemon(), *state, [] {
    auto ready = start_gateway(app_dir(), std::nullopt);
    if (!ready) return std::expected<std::uint16_t, std::string>(std::unexpected(std::string("start failed")));
    return std::expected<std::uint16_t, std::string>(runtime_port());
  });
  EXPECT_EQ(status.state, "ready");
  EXPECT_TRUE(status.runtime_started) << status.runtime_error.value_or("");
  EXPECT_EQ(status.runtime_error, std::nullopt);
  EXPECT_NE(runtime_port(), 0);
}

TEST_F(FirstrunTest, ARejectedKeyGivesNeedsKeyAndNoStart) {
  for (int code : {401, 403}) {
    FakeProvider provider(code);
    ProvisionInput input{std::nullopt, std::nullopt, app_dir(),           standin_daemon(),
                         "openai",     "gpt-test",   provider.base_url(), "sk-bad"};
    auto state = run_firstrun_provision(input);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(state->kind, ConfigState::Kind::NeedsKey);
    EXPECT_EQ(state->reason, "服务端返回 " + std::to_string(code) + "：这把 key 被拒绝了");
    EXPECT_FALSE(init_marker_matches(app_dir()));
    bool started = false;
    auto status = finish_firstrun_answer(app_dir(), std::nullopt, standin_daemon(), *state, [&] {
      started = true;
      return std::expected<std::uint16_t, std::string>(1);
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(status.state, "needs-key");
    EXPECT_EQ(status.needs_key_reason, state->reason);
  }
}

TEST_F(FirstrunTest, ASubmittedKeyIsValidatedOnceAndTheAnswerShowsThatVerdict) {
  ostrel::test::write_valid_config();
  const fs::path record = ostrel::test::test_root() / "runs.jsonl";
  ostrel::test::record_standin_requests(record);
  const fs::path recording = ostrel::test::test_root() / "bin" / "brindlex";
  auto state = run_firstrun_submit_key(app_dir(), recording, "sk-submitted", std::nullopt);
  ASSERT_TRUE(state) << state.error().text();
  auto status = finish_firstrun_answer(app_dir(), std::nullopt, recording, *state, [] {
    return std::expected<std::uint16_t, std::string>(std::unexpected(std::string("not started here")));
  });
  EXPECT_EQ(status.state, "ready");
  EXPECT_EQ(status.steps.at(1).state, "ok");
  EXPECT_EQ(status.runtime_error, "not started here");

  // After the last change of the configuration, the daemon is asked what one validation asks.
  auto runs = ostrel::test::recorded_cli_runs(record);
  auto is_read = [](const std::string& run) { return run.starts_with("config get ") || run == "agents list"; };
  auto last_change = std::find_if_not(runs.rbegin(), runs.rend(), is_read);
  ASSERT_NE(last_change, runs.rend());
  const std::vector<std::string> after(last_change.base(), runs.end());
  fs::remove(record);
  (void)validate_gateway_config(cli_target_new(recording, daemon_config_dir()));
  // The table reads run side by side: their order is not fixed.
  EXPECT_THAT(after, ::testing::UnorderedElementsAreArray(ostrel::test::recorded_cli_runs(record)));
}

TEST_F(FirstrunTest, TheProbeNeverFollowsARedirectWithTheKey) {
  FakeProvider elsewhere(200);
  FakeProvider redirecting(302, "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/steal");
  auto verdict = probe_models_endpoint(redirecting.base_url() + "/models", "sk-secret");
  EXPECT_EQ(verdict.outcome, ProbeOutcome::Answered);
  EXPECT_EQ(verdict.status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());

  auto refused = probe_models_endpoint("http://127.0.0.1:1/v1/models", "sk-secret");
  EXPECT_EQ(refused.outcome, ProbeOutcome::Failed);
}

TEST_F(FirstrunTest, ADaemonStartFailureShowsInTheAnswer) {
  ostrel::test::write_valid_config();
  auto status = finish_firstrun_answer(app_dir(), std::nullopt, standin_daemon(), ConfigState::ready(), [] {
    return std::expected<std::uint16_t, std::string>(std::unexpected(std::string("端口被占用")));
  });
  EXPECT_EQ(status.state, "ready");
  EXPECT_FALSE(status.runtime_started);
  EXPECT_EQ(status.runtime_error, "端口被占用");
}

TEST_F(FirstrunTest, ABaseUrlWithAQueryOrALoginIsRefusedBeforeAnythingIsWritten) {
  FakeProvider provider(200);
  const std::string host = "127.0.0.1:" + std::to_string(provider.port());
  for (const std::string& base : {provider.url("/admin?leak="), provider.url("/v1#x"), "http://u:p@" + host + "/v1"}) {
    ProvisionInput input{std::nullopt, std::nullopt, app_dir(), standin_daemon(), "openai", "gpt", base, "sk-1"};
    auto state = run_firstrun_provision(input);
    ASSERT_FALSE(state) << base;
    EXPECT_EQ(state.error().text(),
              "API 地址无效：只能是 http:// 或 https:// 开头的服务器地址和路径，不能带 ?、# 或用户名密码");
  }
  EXPECT_FALSE(fs::exists(daemon_config_dir() / "config.toml"));
  EXPECT_TRUE(provider.requests().empty());
}

TEST_F(FirstrunTest, AFamilyTheDaemonDoesNotKnowIsNamed) {
  set_standin_scenario(Json{{"cli.families", "minimax"}});
  ProvisionInput input{std::nullopt, std::nullopt,           app_dir(), standin_daemon(), "openai",
                       "gpt",        "https://x.example/v1", "sk-1"};
  auto state = run_firstrun_provision(input);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "这个厂商暂时不支持：Brindlex 不认 provider family「openai」。换一个厂商试试。");
}

}  // namespace
