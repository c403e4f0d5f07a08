// The slots, the texts of start errors and the failure record.
#include "brindlex/supervision/runtime.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>

namespace ostrel::brindlex {
namespace {

namespace fs = std::filesystem;

// Whole strings are compared, so a change in wording, punctuation or a trailing newline of a start
// error fails here. Two formatters are involved: fmt_boot_error covers every stage of a start, and
// fmt_runtime_error supplies the inner text when the failed stage is the runtime itself.
TEST(BootErrorText, EveryVariant) {
  BootError locate{BootError::Kind::Locate, "missing", "找不到"};
  EXPECT_EQ(fmt_boot_error(locate), "无法启动 AI 运行时：找不到");
  EXPECT_EQ(fmt_boot_error(BootError::config("x")), "读取/写入 AI 运行时配置失败：x");
  // The count and the numbering both follow from the list: two issues give "2 处" and the entries 1
  // and 2. Each entry ends with a newline, the last one included.
  EXPECT_EQ(fmt_boot_error(BootError::config_invalid({{"agents.a.model", "缺少"}, {"gateway.port", "不是数字"}})),
            "AI 运行时配置有 2 处问题：\n  1. agents.a.model：缺少\n  2. gateway.port：不是数字\n");
  EXPECT_EQ(fmt_boot_error(BootError::api_key_missing("https://k")),
            "首次使用需要填写 API Key。请到 https://k 获取后填入设置页。");
  EXPECT_EQ(fmt_boot_error(BootError::port("p")), "无法分配网关端口：p");

  // With exit_code unset the text shows None, and once it is 1 it shows Some(1). Wrapped in
  // BootError::start, the same runtime text follows the Chinese prefix unchanged, log tail and
  // all.
  RuntimeError early{RuntimeError::Kind::ExitedEarly};
  early.log_tail = "tail";
  EXPECT_EQ(fmt_boot_error(BootError::start(early)), "AI 运行时启动失败：runtime exited early (code=None):\ntail");
  early.exit_code = 1;
  EXPECT_EQ(fmt_runtime_error(early), "runtime exited early (code=Some(1)):\ntail");
  RuntimeError timeout{RuntimeError::Kind::HealthTimeout};
  timeout.log_tail = "t";
  EXPECT_EQ(fmt_runtime_error(timeout), "运行时在 15 秒内没有就绪（/health 未返回 200）。日志尾部：\nt");
  EXPECT_EQ(fmt_runtime_error(RuntimeError::http("h")), "http error: h");
  EXPECT_EQ(fmt_runtime_error(RuntimeError::spawn("s")), "spawn failed: s");
  EXPECT_EQ(fmt_runtime_error(RuntimeError::port_in_use(4242)), "port 4242 already in use");
}

TEST(BootFailureRecord, CodesFromErrors) {
  fs::path app = test::test_home() / ".ostrelai";
  struct Case {
    BootError error;
    // An empty code means that no failure record may be produced for this error.
    std::optional<std::string> code;
  };
  // For a Locate error the second field decides: "version-unsupported" has a code of its own,
  // while "not-executable" and "missing" share "binary-missing". Both kinds of configuration error
  // share a code too, even when the list of issues is empty.
  const std::vector<Case> cases = {
      {{BootError::Kind::Locate, "version-unsupported", "v"}, "binary-version"},
      {{BootError::Kind::Locate, "not-executable", "v"}, "binary-missing"},
      {{BootError::Kind::Locate, "missing", "v"}, "binary-missing"},
      {BootError::config("c"), "config-invalid"},
      {BootError::config_invalid({}), "config-invalid"},
      {BootError::api_key_missing("k"), std::nullopt},
      {BootError::port("p"), "port"},
      {BootError::start(RuntimeError::spawn("s")), "crash"},
  };
  for (const Case& c : cases) {
    auto failure = boot_failure_from_error(c.error, app);
    ASSERT_EQ(failure.has_value(), c.code.has_value()) << fmt_boot_error(c.error);
    // A missing API key yields no record, so there is no code or reason to compare.
    if (!failure) continue;
    EXPECT_EQ(failure->code, *c.code);
    EXPECT_EQ(failure->reason, fmt_boot_error(c.error));
  }
  auto version = boot_failure_from_error({BootError::Kind::Locate, "version-unsupported", "v"}, app);
  EXPECT_EQ(version->title, "AI 运行时版本不支持");
  EXPECT_THAT(version->action, ::testing::HasSubstr(">= 0.8.7, < 0.9.0"));
}

TEST(BootFailureRecord, ReasonIsMaskedAndTimeIsLocalWholeSeconds) {
  BootFailure f = new_boot_failure(FailureCode::Crash, "key sk-abcdef1234567890 and Bearer abc.def", "/l");
  EXPECT_EQ(f.reason.find("sk-abcdef1234567890"), std::string::npos) << f.reason;
  EXPECT_EQ(f.reason.find("abc.def"), std::string::npos) << f.reason;
  // regex_match must consume the whole string, so a numeric offset such as +08:00 passes, while
  // fractional seconds or a closing Z would fail.
  EXPECT_TRUE(std::regex_match(f.at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)"))) << f.at;
  EXPECT_EQ(f.log_path, "/l");
}

TEST(DaemonLogPath, TheLogThatExplainsMost) {
  fs::path app = test::test_home() / ".ostrelai";
  fs::path logs = app / "config" / "logs";
  // No log exists yet, so the answer falls back to the folder itself.
  EXPECT_EQ(daemon_log_path(app), logs.string());
  test::write_text(logs / "old.log", "x");
  test::write_text(logs / "new.log", "x");
  // UTIME_OMIT leaves the access time as it is; the modification time is set far into the past.
  // That makes old.log clearly older than new.log without a sleep between the two writes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ::utimensat(AT_FDCWD, (logs / "old.log").c_str(), times, 0);
  // The link is made last, so judged by its own timestamp it would be the newest entry. It must
  // still not be chosen over new.log.
  fs::create_symlink(logs / "old.log", logs / "link.log");
  EXPECT_EQ(daemon_log_path(app), (logs / "new.log").string());
  test::write_text(logs / "brindlex.log", "x");
  EXPECT_EQ(daemon_log_path(app), (logs / "brindlex.log").string());
}

TEST(Slots, EndpointOnlyWhileAPortIsKnown) {
  // The slots are global to the process and outlive a test, hence a reset before the first check
  // and another at the end.
  reset_runtime_slots();
  set_gateway_token("bq_abc");
  EXPECT_FALSE(current_gateway_endpoint());
  set_runtime_port(4000);
  auto endpoint = current_gateway_endpoint();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port, 4000);
  EXPECT_EQ(endpoint->token, "bq_abc");
  EXPECT_FALSE(current_runtime_pid());
  set_runtime_pid(77);
  EXPECT_EQ(current_runtime_pid(), 77u);
  // The first record wins, even when it is empty: recording nullopt succeeds, and the later real
  // path is refused.
  EXPECT_TRUE(record_resource_dir(std::nullopt));
  EXPECT_FALSE(record_resource_dir(fs::path("/later")));
  // The outer optional tells whether anything was recorded, the inner one holds the value. Here
  // the outer is set and the inner is empty.
  ASSERT_TRUE(recorded_resource_dir());
  EXPECT_FALSE(*recorded_resource_dir());
  reset_runtime_slots();
}

}  // namespace
}  // namespace ostrel::brindlex
