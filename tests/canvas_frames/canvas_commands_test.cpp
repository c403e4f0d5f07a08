// The page's canvas commands called as the dispatcher calls them: their argument
// errors, an event recorded and read back, and canvas_api answering from the pool.
#include "app/page_call.h"
#include "brindlex/brindlex.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision_fixture.h"
#include "canvas_frames/canvas_daemon.h"
#include "canvas_frames/commands.h"
#include "core/http.h"
#include "core/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace ostrel::test {
namespace {

using core::Json;

TEST(CanvasCommands, RefuseMissingAndMistypedArguments) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {"canvas_event_record", Json{{"kind", "log"}, {"data", 1}},
       "command canvas_event_record missing required key canvasId"},
      {"canvas_event_record", Json{{"canvasId", "c1"}, {"kind", "log"}},
       "command canvas_event_record missing required key data"},
      {"canvas_settings_read", Json::object(), "command canvas_settings_read missing required key canvasId"},
      {"canvas_api", Json::object(), "command canvas_api missing required key path"},
  };
  for (const Case& c : cases) {
    auto reply = page_call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.value, c.error) << c.name;
  }
  auto typed = page_call("canvas_api", Json{{"path", "/api/canvas"}, {"method", 5}});
  EXPECT_FALSE(typed.ok);
  EXPECT_THAT(typed.value.get<std::string>(), ::testing::StartsWith("invalid args `method` for command `canvas_api`"));
}

TEST(CanvasCommands, RecordThenReadTheSettings) {
  auto recorded =
      page_call("canvas_event_record", Json{{"canvasId", "c1"}, {"kind", "settings"}, {"data", {{"zoom", 2}}}});
  ASSERT_TRUE(recorded.ok) << recorded.value;
  EXPECT_EQ(recorded.value, nullptr);
  auto settings = page_call("canvas_settings_read", Json{{"canvasId", "c1"}});
  ASSERT_TRUE(settings.ok);
  EXPECT_EQ(settings.value, (Json{{"zoom", 2}}));

  auto refused = page_call("canvas_event_record", Json{{"canvasId", "c1"}, {"kind", "debug"}, {"data", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, "不支持的事件类型（白名单：settings / result / log）");
}

TEST(CanvasCommands, CanvasApiRejectsFromThePoolWhileTheDaemonIsDown) {
  brindlex::reset_runtime_slots();
  auto reply = page_call("canvas_api", Json{{"path", "/api/canvas/c1"}, {"method", nullptr}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "本机网关还没起来（端口未知），稍后重试");
  auto outside = page_call("canvas_api", Json{{"path", "/admin/shutdown"}, {"method", "POST"}});
  EXPECT_EQ(outside.value, "不支持的接口路径：/admin/shutdown（只放行 /api/canvas/*）");
}

// The start-up task and a restart both hand the stored frames back to the new daemon.
class CanvasReplayWiring : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    write_valid_config();
    ::setenv(brindlex::kBrindlexEnv, standin_daemon().c_str(), 1);
    const fs::path dir = core::data_root() / "superagent" / "canvas-frames";
    write_text(dir / "kept.html", "<p>kept</p>");
    write_text(dir / "kept.meta.json", R"({"content_type":"html","updated_at":5,"bytes":11})");
    // What the set-up hook does for the program.
    canvas_frames::replay_canvas_frames_on_start(brindlex::Daemon::process());
  }
  void TearDown() override {
    SupervisionTest::TearDown();
    ::unsetenv(brindlex::kBrindlexEnv);
  }
  static std::optional<std::string> shown() {
    core::HttpRequest r;
    r.url = fmt::format("http://127.0.0.1:{}/api/canvas/kept", brindlex::runtime_port());
    r.bearer_token = brindlex::gateway_token();
    auto response = core::http_send(r);
    if (!response || response->status != 200) return std::nullopt;
    auto frame = canvas_frames::parse_daemon_frame(response->body);
    return frame ? std::optional(frame->content) : std::nullopt;
  }
};

TEST_F(CanvasReplayWiring, StartUpAndRestartReplayTheStoredFrames) {
  core::runtime().block_on(brindlex::Daemon::process().boot_start(std::nullopt));
  ASSERT_NE(brindlex::runtime_port(), 0) << captured_log().all();
  EXPECT_EQ(shown(), "<p>kept</p>") << "the start-up task replays before it ends";
  EXPECT_TRUE(captured_log().has("canvas-frames: 运行时回灌完成"));
  // The page gets the answer's members in their order: the status, then the body.
  auto answer = page_call("canvas_api", Json{{"path", "/api/canvas/kept"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_THAT(answer.ordered_text.value_or(""), ::testing::StartsWith(R"({"status":200,"body":"{)"));

  captured_log().clear();
  auto restarted = brindlex::Daemon::process().restart();
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_TRUE(eventually([] { return shown() == std::optional<std::string>("<p>kept</p>"); }, 10s))
      << "the fresh daemon gets the frame back: " << captured_log().all();
}

// Whichever way the daemon starts, the fresh daemon shows the stored frame again.
TEST_F(CanvasReplayWiring, EveryStartPathReplaysTheStoredFrames) {
  struct Path {
    std::string command;
    Json args;
    bool stop_first = false;
  };
  const std::vector<Path> paths{
      {"ensure_runtime_running", Json::object()},
      {"restart_runtime", Json::object()},
      {"agents_create_with_refresh", {{"alias", "writer"}}},
      {"agents_rename_with_refresh", {{"alias", "writer"}, {"newAlias", "editor"}}},
      {"agents_delete_with_refresh", {{"alias", "editor"}, {"keepWorkspace", false}, {"purgeQuarantine", true}}},
      {"firstrun_submit_key", {{"key", "sk-minimax-key-0001"}, {"probe", false}}, true},
  };
  std::optional<std::uint32_t> previous;
  for (const Path& path : paths) {
    if (path.stop_first) {
      ASSERT_TRUE(brindlex::Daemon::process().stop());
    }
    shell::Reply reply = page_call(path.command, path.args);
    ASSERT_TRUE(reply.ok) << path.command << ": " << reply.value.dump();
    const std::optional<std::uint32_t> pid = brindlex::Daemon::process().facts().pid;
    ASSERT_TRUE(pid) << path.command;
    EXPECT_NE(pid, previous) << path.command << " runs a fresh daemon";
    previous = pid;
    EXPECT_TRUE(eventually([] { return shown() == std::optional<std::string>("<p>kept</p>"); }, 10s))
        << path.command << ": " << captured_log().all();
  }
}

}  // namespace
}  // namespace ostrel::test
