// The direct-message channel and the failure explainer against loopback servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process.h"
#include "fixture.h"
#include "support/eventually.h"
#include "support/fake_http_server.h"

namespace ostrel::test {
namespace {

using Kind = monitor::NotifyOutcome::Kind;

// The notifier's settings file, which the tests rewrite between calls.
std::filesystem::path config_at() { return test_root() / "monitor-config.json"; }

// Checks how the answer's status and body become an outcome, with a new loopback server for each
// row.
TEST(MonitorChannel, OutcomesOfTheCompanionsAnswers) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Kind kind;
    std::string message;
    std::optional<std::string> message_id;
  };
  // Both 200 and 201 count as sent, even if the body is not JSON, and an empty id becomes no id. A
  // failure's reason is the body's message, else the trimmed body cut to 200 characters, else a
  // fixed phrase. In the long page row, 300 letters between blanks come back as 200 letters.
  const Case cases[] = {
      {"sent", 200, R"({"id":"","sender_name":"系统"})", Kind::Sent, "", std::nullopt},
      {"sent, not json", 201, "ok", Kind::Sent, "", std::nullopt},
      {"message", 500, R"({"message":"坏了"})", Kind::Failed, "HTTP 500：坏了", std::nullopt},
      {"empty", 502, "", Kind::Failed, "HTTP 502：（服务端没给原因）", std::nullopt},
      {"long page", 404, "  " + std::string(300, 'h') + "  ", Kind::Failed, "HTTP 404：" + std::string(200, 'h'),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler captures the row by reference, which is fine because the server is destroyed at
    // the end of the same iteration.
    FakeHttpServer server([&](const SeenRequest&) {
      FakeAnswer a;
      a.status = c.status;
      a.body = c.body;
      return a;
    });
    // The file's api_url must win over the constructor's address: .invalid is a reserved name that
    // does not resolve, so a notifier that ignored the file would fail the sent rows. The extra
    // key shows that unknown settings are tolerated.
    write_text(config_at(), core::Json{{"api_url", server.origin()}, {"bot_token", "t"}, {"other", 1}}.dump());
    monitor::BotDmNotifier notifier(config_at(), "https://companion.invalid");
    auto out = notifier.send_dm("dm", "hello");
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.message_id, c.message_id);
    // Only the 200 row carries a sender_name; the body of the 201 row is plain text.
    if (c.kind == Kind::Sent && c.status == 200) {
      EXPECT_EQ(out.sender_name, "系统");
    }
  }
}

// The companion fake as the monitors reach it: the bot token it knows is accepted and
// the post recorded, an unknown one refused.
TEST(MonitorChannel, PostsToTheCompanionStandIn) {
  // The child process reports its port through the first file and writes what it receives to the
  // second.
  std::filesystem::path port_file = test_root() / "companion.port", record = test_root() / "companion.jsonl";
  core::SpawnSpec spec;
  spec.argv = {(build_dir() / "stand-ins" / "companion" / "companion-standin").string(),
               "--port-file",
               port_file.string(),
               "--record",
               record.string(),
               "--token",
               "monitor-token",
               "--system-id",
               "000003"};
  spec.out = core::Stdio::null();
  auto child = core::spawn(spec);
  ASSERT_TRUE(child) << child.error().text();
  // The port is known only once the child has written the file, so nothing can be sent before this
  // wait ends.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(port_file); }, std::chrono::seconds(20)));
  int port = 0;
  std::ifstream(port_file) >> port;
  // Built before the settings below are written and kept when the token changes, so this also
  // shows that the file is read again for each send.
  monitor::BotDmNotifier notifier(config_at(), "https://companion.invalid");
  write_text(
      config_at(),
      core::Json{{"api_url", "http://127.0.0.1:" + std::to_string(port)}, {"bot_token", "monitor-token"}}.dump());
  EXPECT_EQ(notifier.send_dm("dm-1", "磁盘快满了").kind, Kind::Sent);
  write_text(config_at(),
             core::Json{{"api_url", "http://127.0.0.1:" + std::to_string(port)}, {"bot_token", "wrong"}}.dump());
  auto refused = notifier.send_dm("dm-1", "x");
  EXPECT_EQ(refused.kind, Kind::Failed);
  EXPECT_THAT(refused.message, ::testing::StartsWith("HTTP 401"));
  std::vector<core::Json> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(core::Json::parse(line));
  // The refused post is recorded too, with its 401, so two lines are expected. The ASSERT guards
  // the indexing that follows.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], 200);
  EXPECT_EQ(lines[0]["channel_id"], "dm-1");
  EXPECT_EQ(lines[0]["content"], "磁盘快满了");
  EXPECT_EQ(lines[0]["system_id"], "000003");
  EXPECT_EQ(lines[1]["status"], 401);
}

// One notifier serves all the settings cases; each rewrites the file and sends again. The address
// rule is then checked by itself.
TEST(MonitorChannel, SettingsFromFileAndEnvironmentAndWhereCredentialsMayGo) {
  monitor::BotDmNotifier notifier(config_at(), "https://companion.invalid");
  // A token of blanks counts as none, and the id is trimmed, so the message names 42 without its
  // spaces.
  write_text(config_at(), R"({"bot_token":"  ","system_id":" 42 "})");
  auto missing = notifier.send_dm("dm", "x");
  EXPECT_EQ(missing.kind, Kind::Missing);
  EXPECT_EQ(missing.message, "monitor-config.json 没配 bot_token（系统服务号 42 的调用鉴权用）");

  write_text(config_at(), R"({"bot_token":"t","system_id":7})");  // a wrong type drops the whole file
  // The token in the file is reported missing as well, and the id falls back to 000003 instead of
  // becoming 7.
  EXPECT_EQ(notifier.send_dm("dm", "x").message,
            "monitor-config.json 没配 bot_token（系统服务号 000003 的调用鉴权用）");

  ::setenv("OSTRELAI_MONITOR_BOT_TOKEN", "env-token", 1);
  ::setenv("OSTRELAI_MONITOR_API_URL", "http://companion.example.com/", 1);
  ::setenv("OSTRELAI_MONITOR_DM_ID", "  ", 1);
  // The file holds no token or address, so both come from the environment. The blank DM variable
  // counts as unset, which lets file-dm through.
  write_text(config_at(), R"({"default_dm_id":"file-dm"})");
  // Both results are taken while the variables are set. The variables belong to the whole process,
  // so they are removed again before other cases can pick them up.
  auto refused = notifier.send_dm("dm", "x");
  auto dm = notifier.default_dm_id();
  ::unsetenv("OSTRELAI_MONITOR_BOT_TOKEN");
  ::unsetenv("OSTRELAI_MONITOR_API_URL");
  ::unsetenv("OSTRELAI_MONITOR_DM_ID");
  EXPECT_EQ(refused.kind, Kind::Failed);
  // The address ends in a slash and the path begins with one, yet the joined URL has only one
  // between them.
  EXPECT_EQ(
      refused.message,
      "请求 http://companion.example.com/api/system/messages 失败：拒绝用明文 http 发送凭据（只允许 https 或本机地址）");
  EXPECT_EQ(dm, "file-dm");

  for (auto [url, ok] : std::vector<std::pair<std::string, bool>>{{"https://x.example/", true},
                                                                  {"http://127.0.0.1:9/", true},
                                                                  {"http://localhost/", true},
                                                                  {"http://[::1]:8/", true},
                                                                  {"http://127.0.0.1.evil.example/", false},
                                                                  {"http://user@127.0.0.1@evil.example/", false},
                                                                  {"http://example.com/", false},
                                                                  {"ftp://127.0.0.1/", false}}) {
    EXPECT_EQ(monitor::credential_url_allowed(url), ok) << url;
  }
}

// Each row gets its own server, so the request count below belongs to a single explain call.
TEST(MonitorExplainer, AsksOnceAndAnswersOnlyAWellFormedSentence) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> want;
  };
  const std::string long_text(200, 'z');
  // The text is trimmed at both ends, and 200 characters pass uncut. A status of 500 gives no
  // answer even with a well-formed body, and so do an empty choices list, null content and blank
  // content.
  const Case cases[] = {
      {"sentence", 200, R"({"choices":[{"message":{"content":"  接口返回 500。\n"}}]})", "接口返回 500。"},
      {"long", 200, R"({"choices":[{"message":{"content":")" + long_text + R"("}}]})", long_text},
      {"500", 500, R"({"choices":[{"message":{"content":"x"}}]})", std::nullopt},
      {"no choices", 200, R"({"choices":[]})", std::nullopt},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {"blank", 200, R"({"choices":[{"message":{"content":" \n "}}]})", std::nullopt},
  };
  // Only the name, goal and summary are filled in. With no evidence given, the prompt ends right
  // after its evidence heading, as checked after the loop.
  monitor::Monitor m;
  m.name = "官网";
  m.goal = "能打开";
  monitor::CheckResult r;
  r.summary = "期望状态 [200]，实际 500";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const SeenRequest&) {
      FakeAnswer a;
      a.status = c.status;
      a.body = c.body;
      return a;
    });
    // The base address has no path here, so the request target is exactly what the explainer
    // appends to it.
    monitor::LlmExplainer explainer(server.origin(), "sk-key", "m");
    EXPECT_EQ(explainer.explain(m, r), c.want);
    auto seen = server.requests();
    // One request even when the answer is unusable: a failed explanation is not retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/chat/completions");
    EXPECT_EQ(seen[0].one("Authorization"), "Bearer sk-key");
    auto body = core::Json::parse(seen[0].body);
    EXPECT_EQ(body["max_tokens"], 120);
    EXPECT_EQ(body["model"], "m");
    // Built by the same function from the same inputs, so this ties the request to the prompt
    // without fixing its wording.
    EXPECT_EQ(body["messages"][0]["content"], monitor::explain_prompt(m, r));
  }
  EXPECT_TRUE(monitor::explain_prompt(m, r).ends_with("证据：\n"));

  // A server that accepts the request but never answers must also end in no explanation. The
  // timeout is lowered to 300 ms to keep the test short, and no key is given this time.
  FakeHttpServer silent([](const SeenRequest&) { return FakeAnswer{.mode = FakeAnswer::Mode::Silent}; });
  monitor::LlmExplainer slow(silent.origin(), std::nullopt, "m");
  slow.timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(slow.explain(m, r), std::nullopt);
}

TEST(MonitorExplainer, ConfigurationFromTheEnvironment) {
  // Keeps the latest explainer alive, because kind() returns a bare pointer into it. The next
  // kind() call replaces it and ends the life of the earlier pointer's object, unless something
  // else holds it.
  std::shared_ptr<const monitor::FailureExplainer> held;
  auto kind = [&] {
    held = monitor::explainer_from_env();
    // A dynamic_cast of null gives null, so the result is null both when there is no explainer and
    // when it is of another type.
    return dynamic_cast<const monitor::LlmExplainer*>(held.get());
  };
  ::unsetenv("OSTRELAI_MONITOR_LLM_URL");
  EXPECT_EQ(kind(), nullptr);
  ::setenv("OSTRELAI_MONITOR_LLM_URL", "   ", 1);
  // A value of blanks is treated like an unset variable.
  EXPECT_EQ(kind(), nullptr);
  ::setenv("OSTRELAI_MONITOR_LLM_URL", "http://llm.example.com/v1", 1);
  EXPECT_EQ(kind(), nullptr) << "plain http to another host gets no key and no evidence";
  ::setenv("OSTRELAI_MONITOR_LLM_URL", "https://llm.example.com/v1///", 1);
  auto* llm = kind();
  ASSERT_NE(llm, nullptr);
  // All three trailing slashes are removed, so appending the request path gives no doubled slash.
  EXPECT_EQ(llm->base_url(), "https://llm.example.com/v1");
  ::unsetenv("OSTRELAI_MONITOR_LLM_URL");
}

}  // namespace
}  // namespace ostrel::test
