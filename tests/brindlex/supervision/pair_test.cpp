// Pairing with the stand-in daemon: the saved token, the pairing exchange and its
// failures, the configuration marker and the status read.
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/port.h"
#include "brindlex/supervision/stop.h"
#include "brindlex/supervision_fixture.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using ::testing::HasSubstr;

class PairTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    auto probe = bx::bind_local_port("127.0.0.1", 0);
    ASSERT_TRUE(probe);
    port_ = *bx::local_port_of(*probe);
    probe->reset();
    bx::SpawnSettings settings;
    settings.executable = standin_daemon();
    settings.config_dir = daemon_config_dir();
    settings.data_root = app_dir();
    settings.port = port_;
    auto spawned = bx::spawn_and_wait_ready(settings);
    ASSERT_TRUE(spawned) << bx::fmt_runtime_error(spawned.error());
    daemon_.emplace(std::move(*spawned));
  }
  void TearDown() override {
    if (daemon_) (void)bx::shutdown_runtime_child(std::move(*daemon_));
    SupervisionTest::TearDown();
  }
  bx::PairTarget target() const { return bx::new_pair_target(standin_daemon(), daemon_config_dir(), app_dir(), port_); }
  fs::path token_file() const { return app_dir() / "gateway-token"; }

  std::uint16_t port_ = 0;
  std::optional<bx::SpawnedChild> daemon_;
};

TEST(TokenText, Fingerprint) {
  EXPECT_EQ(bx::token_fingerprint("bq_0123456789abcdef"), "0123…(19)");
  EXPECT_EQ(bx::token_fingerprint("tok"), "tok…(3)");
  EXPECT_EQ(bx::token_fingerprint("bq_配对令牌x"), "配对令牌…(8)");
}

TEST_F(PairTest, ANewTokenIsSavedWholeAndReusedNextTime) {
  auto first = bx::pair_gateway(target());
  ASSERT_TRUE(first) << bx::fmt_pair_error(first.error());
  EXPECT_FALSE(first->repaired);
  EXPECT_TRUE(first->token.starts_with("bq_"));
  EXPECT_EQ(read_text(token_file()), first->token + "\n");
  EXPECT_EQ(file_mode(token_file()), 0600u);
  EXPECT_FALSE(fs::exists(app_dir() / ".gateway-token.tmp"));

  // Padded with white space and readable by others: reused, and made private again.
  write_text(token_file(), first->token + "\n   ", 0644);
  captured_log().clear();
  auto second = bx::pair_gateway(target());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->token, first->token);
  EXPECT_FALSE(second->repaired);
  EXPECT_EQ(file_mode(token_file()), 0600u);
  EXPECT_TRUE(captured_log().has(fmt::format("pair: {} 权限是 644，已修正为 600", token_file().string())));
  EXPECT_TRUE(captured_log().has("pair: 已有 token 可用"));
}

TEST_F(PairTest, WhatIsNoTokenLeadsToPairing) {
  struct Case {
    std::string content;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"", false}, {"  \n", false}, {"hello", true}, {std::string("bq_\xff\xfe", 5), true}};
  for (const Case& c : cases) {
    captured_log().clear();
    write_text(token_file(), c.content);
    auto paired = bx::pair_gateway(target());
    ASSERT_TRUE(paired) << bx::fmt_pair_error(paired.error());
    EXPECT_EQ(captured_log().has("内容不是网关 token，忽略"), c.warns) << c.content;
    EXPECT_EQ(read_text(token_file()), paired->token + "\n");
  }
}

TEST_F(PairTest, ARejectedTokenIsReplacedOnceAndNoMore) {
  auto first = bx::pair_gateway(target());
  ASSERT_TRUE(first);
  set_standin_scenario({{"auth.reject", "all-401"}});
  auto second = bx::pair_gateway(target());
  ASSERT_FALSE(second);
  EXPECT_EQ(bx::fmt_pair_error(second.error()),
            "配对失败（已尝试重配 1 次）：重配后 /api/status 仍返回 401（不再重试）");
  EXPECT_EQ(captured_log().count("pair: 已保存的 token 失效，重配一次"), 1u);
}

TEST_F(PairTest, FailuresOfThePairingSteps) {
  struct Case {
    core::Json scenario;
    bx::PairError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"pair.paircode", "refused"}}, bx::PairError::Kind::RuntimeNotReady, "运行时未就绪："},
      {{{"pair.paircode", "fail"}},
       bx::PairError::Kind::CliFailed,
       "Brindlex CLI 执行「gateway get-paircode」失败（退出码 Some(3)）："},
      {{{"pair.paircode", "no-code"}},
       bx::PairError::Kind::BadResponse,
       "网关响应异常：get-paircode 输出里没有 pairing_code"},
      {{{"pair.paircode", "not-json"}}, bx::PairError::Kind::BadResponse, "网关响应异常：解析 get-paircode 输出失败："},
      {{{"pair.response", "no-paired"}}, bx::PairError::Kind::BadResponse, "网关响应异常：/pair 未返回 paired=true"},
      {{{"pair.response", "no-token"}}, bx::PairError::Kind::BadResponse, "网关响应异常：/pair 响应里没有 token"},
      {{{"pair.response", "http:503"}}, bx::PairError::Kind::BadResponse, "网关响应异常：/pair 返回 503："},
  };
  for (const Case& c : cases) {
    set_standin_scenario(c.scenario);
    auto paired = bx::pair_gateway(target());
    ASSERT_FALSE(paired) << c.scenario.dump();
    EXPECT_EQ(paired.error().kind, c.kind) << c.scenario.dump();
    EXPECT_THAT(bx::fmt_pair_error(paired.error()), ::testing::StartsWith(c.text));
    EXPECT_FALSE(fs::exists(token_file()));
  }
}

TEST_F(PairTest, ATokenWithoutThePrefixIsSavedWithAWarningThenVerified) {
  // The stand-in answers this scenario with a token it does not know itself, so the
  // check after saving rejects it.
  set_standin_scenario({{"pair.response", "no-prefix"}});
  auto paired = bx::pair_gateway(target());
  EXPECT_TRUE(captured_log().has("pair: /pair 返回的 token 不以 bq_ 开头"));
  std::string saved = read_text(token_file());
  EXPECT_TRUE(saved.starts_with("tok_")) << saved;
  EXPECT_EQ(saved.back(), '\n');
  EXPECT_EQ(saved.find(' '), std::string::npos) << "the token is saved trimmed";
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().kind, bx::PairError::Kind::RepairExhausted);
}

TEST_F(PairTest, AStoppedDaemonIsNotReady) {
  ASSERT_TRUE(bx::pair_gateway(target()));
  (void)bx::shutdown_runtime_child(std::move(*daemon_));
  daemon_.reset();
  auto paired = bx::pair_gateway(target());
  ASSERT_FALSE(paired);
  EXPECT_EQ(paired.error().kind, bx::PairError::Kind::RuntimeNotReady);
  EXPECT_FALSE(bx::runtime_status("127.0.0.1", port_));
}

TEST_F(PairTest, TheLocalDaemonIsNeverAskedThroughAProxy) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  bool healthy = bx::probe_health("127.0.0.1", port_);
  auto paired = bx::pair_gateway(target());
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(healthy);
  EXPECT_TRUE(paired) << bx::fmt_pair_error(paired.error());
}

TEST_F(PairTest, StatusAndConfigurationMarker) {
  auto status = bx::runtime_status("127.0.0.1", port_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(core::get_string(*status, "version"), "0.8.7");

  ASSERT_TRUE(bx::refresh_config_init_marker(app_dir()));
  struct stat st{};
  ASSERT_EQ(::stat((daemon_config_dir() / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(read_text(app_dir() / ".config-init-ok"),
            bx::config_init_marker_line(st.st_size, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
  EXPECT_EQ(file_mode(app_dir() / ".config-init-ok"), 0600u);

  auto no_config = bx::refresh_config_init_marker(test_root() / "empty");
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error(), "读取配置文件属性失败");
  EXPECT_FALSE(fs::exists(test_root() / "empty" / ".config-init-ok"));
}

}  // namespace
}  // namespace ostrel::test
