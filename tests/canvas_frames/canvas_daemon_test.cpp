// The frame store and the stand-in daemon's canvas API: the start-up load, the replay
// after a start, the backfill passes and the page's canvas requests, with the daemon's
// own record of every request it saw.
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision_fixture.h"
#include "canvas_frames/canvas_daemon.h"
#include "canvas_frames/canvas_frames.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/runtime.h"
#include "core/text.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fstream>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
namespace cf = canvas_frames;
using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The folder is worked out afresh on each call and apart from cf::canvas_frames_dir(), so a store
// that wrote to another place would fail the checks on files here.
fs::path frames_dir() { return core::data_root() / "superagent" / "canvas-frames"; }

// A frame as an earlier run left it on disk.
void write_stored_frame(const std::string& id, const std::string& type, const std::string& content, std::uint64_t at) {
  // A stored frame is a pair of files with the canvas id as their stem. The content goes to .html
  // whatever its type, so an svg frame lies in an .html file too and only the sidecar tells the
  // type.
  write_text(frames_dir() / (id + ".html"), content);
  // The type is put into the JSON unescaped, so it must hold no quote or backslash. For type html,
  // content "A" and time 10 the sidecar reads {"content_type":"html","updated_at":10,"bytes":1}.
  write_text(frames_dir() / (id + ".meta.json"),
             fmt::format(R"({{"content_type":"{}","updated_at":{},"bytes":{}}})", type, at, content.size()));
}

TEST(ParseDaemonFrame, ReadsTheFrameOrNothing) {
  struct Case {
    std::string body;
    std::optional<std::pair<std::string, std::string>> frame;  // type, content
  };
  // A missing or non-string content_type falls back to html, while content must be a string,
  // though it may be empty. The outermost value has to be an object: the same frame wrapped in an
  // array gives nothing.
  const std::vector<Case> cases{
      {R"({"frame":{"content":"<p>","content_type":"svg"}})", std::pair{"svg", "<p>"}},
      {R"({"canvas_id":"a","frame":{"content":"x"}})", std::pair{"html", "x"}},
      {R"({"frame":{"content":"x","content_type":5}})", std::pair{"html", "x"}},
      {R"({"frame":{"content":""}})", std::pair{"html", ""}},
      {R"({"frame":{"content":5}})", std::nullopt},
      {R"({"frame":{}})", std::nullopt},
      {R"({"frame":"x"})", std::nullopt},
      {R"([{"frame":{"content":"x"}}])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto frame = cf::parse_daemon_frame(c.body);
    // Presence is compared first and fatally, so below, a parsed frame also means that c.frame
    // holds the pair to compare with.
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.body;
    if (frame) {
      EXPECT_EQ(frame->content_type, c.frame->first) << c.body;
      EXPECT_EQ(frame->content, c.frame->second) << c.body;
    }
  }
}

TEST(CanvasStartupLoad, ReplacesTheCacheWithTheFolder) {
  captured_log().clear();
  write_stored_frame("a", "html", "A", 10);
  write_stored_frame("b", "svg", "B", 20);
  // This entry has no file behind it. A load that merged the folder into the cache would keep it;
  // one that replaces the cache drops it, and the logged count is then 2 and not 3.
  cf::init_canvas_frame_cache().put("stale", {"html", "old", 1, 3});
  cf::load_canvas_frames_at_startup();
  EXPECT_FALSE(cf::canvas_frame_get("stale"));
  ASSERT_TRUE(cf::canvas_frame_get("b"));
  EXPECT_EQ(cf::canvas_frame_get("b")->content_type, "svg");
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "canvas-frames: 启动加载完成");
  EXPECT_EQ(lines[0].fields["frames"], "2");
  EXPECT_EQ(lines[0].fields["dir"], frames_dir().string());
}

TEST(CanvasReplay, WithoutATokenWarnsAndSendsNothing) {
  captured_log().clear();
  write_stored_frame("a", "html", "A", 10);
  // A frame is waiting on disk, so it is the missing token that ends the replay and not an empty
  // folder, which would log nothing. No daemon has been started in this test.
  core::runtime().block_on(cf::replay_canvas_frames({1, bx::gateway_token()}));
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "canvas-frames: 还没有网关 token，跳过回灌");
}

TEST(CanvasApiRefusals, BeforeAnyRequest) {
  struct Case {
    std::string path;
    // No method at all is accepted and works as GET, but an empty string counts as a method and is
    // refused. Lower-case names pass.
    std::optional<std::string> method;
    std::optional<std::string> body;
    std::string error;
  };
  const std::string outside = "（只放行 /api/canvas/*）";
  // The rows run from the path checks through the method check to the port lookup. The prefix must
  // be followed by a slash, a query or the end, so /api/canvasfoo is outside. Dot segments,
  // backslashes and encoded separators are refused in plain and percent-encoded form. The
  // \xe3\x80\x80 row is the wide space U+3000; its literal is split because a following b would be
  // read as part of the hex escape.
  const std::vector<Case> cases{
      {"/api/frames", {}, {}, "不支持的接口路径：/api/frames" + outside},
      {"/api/canvasfoo", {}, {}, "不支持的接口路径：/api/canvasfoo" + outside},
      {"/api/sessions/x", {}, {}, "不支持的接口路径：/api/sessions/x" + outside},
      {"http://evil/api/canvas", {}, {}, "不支持的接口路径：http://evil/api/canvas" + outside},
      {"/api/canvas/a b", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\tb", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\xe3\x80\x80"
       "b",
       {},
       {},
       "接口路径格式不正确"},
      // A broken sequence must not hide the byte after it from the checks.
      {"/api/canvas/a\xe0 b", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\xe0\x01", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\xe0\r\nX-Evil: 1", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a://b", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/../admin/shutdown", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/%2e%2e/admin/shutdown", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/..%2F..%2Fadmin", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/./x", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\\..\\b", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a%5cb", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/a\r\nX-Evil: 1", {}, {}, "接口路径格式不正确"},
      {"/api/canvas/c1", "PATCH", {}, "不支持的 HTTP 方法：PATCH"},
      {"/api/canvas/c1", "", {}, "不支持的 HTTP 方法："},
      // A body that is no frame is forwarded as it is, whatever its size.
      {"/api/canvas/c1", "POST", std::string(4'194'305, 'x'), "本机网关还没起来（端口未知），稍后重试"},
      {"/api/canvas/c1", "get", {}, "本机网关还没起来（端口未知），稍后重试"},
      {"/api/canvas?x=1", {}, {}, "本机网关还没起来（端口未知），稍后重试"},
      {"/api/canvas", {}, {}, "本机网关还没起来（端口未知），稍后重试"},
      {"/api/canvas/c1", "POST", std::string(4'194'304, 'x'), "本机网关还没起来（端口未知），稍后重试"},
  };
  // With the slots reset no port is known, so a request that passes the path and method checks
  // ends with the "port unknown" text. The last rows use that text as the sign that nothing
  // refused them earlier.
  bx::reset_runtime_slots();
  for (const Case& c : cases) {
    auto answer = cf::canvas_api(bx::GatewayApi::process(), c.path, c.method, c.body);
    ASSERT_FALSE(answer) << c.path;
    EXPECT_EQ(answer.error(), c.error) << c.path;
  }
}

// The stand-in daemon started and paired, recording every request it serves.
class CanvasDaemonTest : public SupervisionTest {
 protected:
  // Recording and config are in place before the daemon starts. A failed ASSERT in here keeps
  // googletest from running the test body, so the tests can rely on a paired daemon, a port and a
  // token.
  void SetUp() override {
    SupervisionTest::SetUp();
    record_file = test_root() / "standin-record.jsonl";
    record_standin_requests(record_file);
    write_valid_config();
    auto ready = bx::start_gateway(app_dir(), resource_dir());
    ASSERT_TRUE(ready && ready->paired) << captured_log().all();
    port = ready->port;
    // A missing token becomes an empty string, which the prefix check on the next line then
    // reports as a plain failure.
    token = bx::gateway_token().value_or("");
    ASSERT_THAT(token, StartsWith("bq_"));
    // Tests count log lines exactly, so those of the start-up must go first.
    captured_log().clear();
  }
  // "METHOD path" of every canvas request since the last call.
  std::vector<std::string> canvas_requests() {
    // The whole record is read again on each call and only the part after the last call is looked
    // at. Requests made by daemon(), post_frame() and daemon_frame() are in the record too, so
    // tests call this once after their setup and drop the result.
    auto all = recorded_requests(record_file);
    std::vector<std::string> out;
    for (std::size_t i = seen; i < all.size(); ++i) {
      if (all[i].path.starts_with("/api/canvas")) out.push_back(all[i].method + " " + all[i].path);
    }
    // The mark counts all records and not just the canvas ones, because it is an index into the
    // full list.
    seen = all.size();
    return out;
  }

  // Talks to the daemon directly and not through canvas_api, so nothing sent here reaches the
  // frame store. A transport failure fails the test but does not stop it: the caller gets a
  // default response.
  core::HttpResponse daemon(const std::string& method, const std::string& path, const std::string& body = {}) {
    core::HttpRequest r;
    r.method = method;
    r.url = fmt::format("http://127.0.0.1:{}{}", port, path);
    r.bearer_token = token;
    if (!body.empty()) core::set_json_body(r, body);
    auto response = core::http_send(r);
    EXPECT_TRUE(response) << (response ? "" : response.error().text());
    return response ? *response : core::HttpResponse{};
  }
  // Gives the daemon a frame that the local store knows nothing about, which is the starting point
  // of the backfill and GET tests. Posting again to the same id makes the earlier frame part of
  // its history.
  void post_frame(const std::string& id, const std::string& type, const std::string& content) {
    EXPECT_EQ(daemon("POST", "/api/canvas/" + id, Json{{"content", content}, {"content_type", type}}.dump()).status,
              200);
  }
  // Nothing comes back both when the daemon answers other than 200 and when its answer holds no
  // readable frame.
  std::optional<cf::DaemonFrame> daemon_frame(const std::string& id) {
    auto r = daemon("GET", "/api/canvas/" + id);
    return r.status == 200 ? cf::parse_daemon_frame(r.body) : std::nullopt;
  }

  fs::path record_file;
  std::size_t seen = 0;
  std::uint16_t port = 0;
  std::string token;
};

// The files are written in the order 30, 10, 20, so neither the order of writing nor the newest
// time first would give the expected list. The updated_at of the sidecar decides.
TEST_F(CanvasDaemonTest, ReplayPostsStoredFramesOldestFirst) {
  write_stored_frame("c30", "html", "<p>30</p>", 30);
  write_stored_frame("c10", "svg", "<svg/>", 10);
  write_stored_frame("c20", "markdown", "# 20", 20);
  (void)canvas_requests();
  core::runtime().block_on(cf::replay_canvas_frames({port, bx::gateway_token()}));
  // Each canvas is looked up before it is posted, and its post follows at once, before the next
  // lookup. The daemon has none of the three, so each lookup leads to a post.
  EXPECT_THAT(canvas_requests(), ElementsAre("GET /api/canvas/c10", "POST /api/canvas/c10", "GET /api/canvas/c20",
                                             "POST /api/canvas/c20", "GET /api/canvas/c30", "POST /api/canvas/c30"));
  auto shown = daemon_frame("c10");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->content_type, "svg");
  EXPECT_EQ(shown->content, "<svg/>");
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "canvas-frames: 运行时回灌完成");
  EXPECT_EQ(lines[0].fields["restored"], "3");
}

TEST_F(CanvasDaemonTest, ReplaySkipsCanvasesTheDaemonShowsAndPostsOverEvalOrEmpty) {
  // Each canvas stands for one state of the daemon: a visible frame, a script as the current
  // frame, an empty frame, and, for "gone", no canvas at all. Only the first counts as shown and
  // must be left alone.
  post_frame("shown", "html", "<p>daemon's own</p>");
  post_frame("script", "eval", "alert(1)");
  post_frame("blank", "html", "");
  // The times 1 to 4 fix the order of the replay, which the exact request list below depends on.
  write_stored_frame("shown", "html", "<p>stored</p>", 1);
  write_stored_frame("script", "html", "<p>s</p>", 2);
  write_stored_frame("blank", "html", "<p>b</p>", 3);
  write_stored_frame("gone", "html", "<p>g</p>", 4);
  (void)canvas_requests();
  core::runtime().block_on(cf::replay_canvas_frames({port, bx::gateway_token()}));
  EXPECT_THAT(
      canvas_requests(),
      ElementsAre("GET /api/canvas/shown", "GET /api/canvas/script", "POST /api/canvas/script", "GET /api/canvas/blank",
                  "POST /api/canvas/blank", "GET /api/canvas/gone", "POST /api/canvas/gone"));
  EXPECT_EQ(daemon_frame("shown")->content, "<p>daemon's own</p>");
  EXPECT_EQ(daemon_frame("script")->content, "<p>s</p>");
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 1u);
  // Four frames are stored and one was skipped, so 3 were restored: the count is of accepted
  // posts, not of files.
  EXPECT_EQ(lines[0].fields["restored"], "3");
}

TEST_F(CanvasDaemonTest, ReplayGoesOnAfterARefusedPost) {
  // "bad" has the older time and so comes first. If a refusal ended the replay, "good" would never
  // reach the daemon and the summary line would be missing.
  set_standin_scenario({{"http.status", "/api/canvas/bad=500"}});
  write_stored_frame("bad", "html", "<p>1</p>", 1);
  write_stored_frame("good", "html", "<p>2</p>", 2);
  core::runtime().block_on(cf::replay_canvas_frames({port, bx::gateway_token()}));
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "canvas-frames: 回灌被拒");
  EXPECT_EQ(lines[0].fields["canvas"], "bad");
  EXPECT_EQ(lines[0].fields["status"], "500");
  // The summary still comes after a refusal and counts only the accepted post: two frames, one
  // refused, restored 1.
  EXPECT_EQ(lines[1].fields["restored"], "1");
  EXPECT_EQ(daemon_frame("good")->content, "<p>2</p>");
}

TEST_F(CanvasDaemonTest, ReplayOfAnEmptyFolderSendsNothingAndLogsNothing) {
  (void)canvas_requests();
  // Port and token are both valid here, so the silence is due to the empty folder. Compare a
  // replay whose posts all fail, which does log a summary, with restored 0.
  core::runtime().block_on(cf::replay_canvas_frames({port, bx::gateway_token()}));
  EXPECT_THAT(canvas_requests(), IsEmpty());
  EXPECT_THAT(captured_log().take("ostrelai_lib::canvas_frames"), IsEmpty());
}

TEST_F(CanvasDaemonTest, AFailedPostIsLoggedWithItsError) {
  write_stored_frame("a", "html", "<p>a</p>", 1);
  core::runtime().block_on(cf::replay_canvas_frames({1, bx::gateway_token()}));  // nothing listens there
  auto lines = captured_log().take("ostrelai_lib::canvas_frames");
  // The lookup before the post cannot succeed on this port either, yet the canvas gets a single
  // failure line. The second line is the summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "canvas-frames: 回灌失败");
  EXPECT_EQ(lines[0].fields["canvas"], "a");
  EXPECT_FALSE(lines[0].fields["error"].empty());
  EXPECT_EQ(lines[1].fields["restored"], "0");
}

TEST_F(CanvasDaemonTest, BackfillWaitsForPortAndToken) {
  post_frame("a", "html", "<p>a</p>");
  (void)canvas_requests();
  // Two passes with one thing missing in each: first the port, where 0 stands for unknown, then
  // the token with the port back in place. The daemon holds a frame all the while, so a pass that
  // did ask would be seen in the record and the store.
  bx::set_runtime_port(0);
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  bx::set_runtime_port(port);
  // The data root still has its gateway-token file. canvas_api would fall back to it, but the
  // backfill goes by the slot alone and sends nothing.
  bx::set_gateway_token(std::nullopt);
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  EXPECT_THAT(canvas_requests(), IsEmpty());
  EXPECT_FALSE(cf::canvas_frame_get("a"));
}

TEST_F(CanvasDaemonTest, BackfillStoresCurrentFramesOnceAndAsksOnlyForValidIds) {
  post_frame("cur", "svg", "<svg/>");
  // The list comes from the switch; "/api/canvas" is a prefix of every canvas path, so
  // the (2xx) frame of "cur" needs its own.
  set_standin_scenario(
      {{"http.body",
        R"(/api/canvas={"canvases":[5,"cur","a b",null,"ghost"]};/api/canvas/cur={"frame":{"content":"<svg/>","content_type":"svg"}})"}});
  (void)canvas_requests();
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  // Of the five list entries, 5 and null are no strings and "a b" is no valid id because of its
  // space, so only two canvases are asked for. "ghost" is unknown to the daemon.
  EXPECT_THAT(canvas_requests(), ElementsAre("GET /api/canvas", "GET /api/canvas/cur", "GET /api/canvas/ghost"))
      << "a 404 asks for no history";
  auto stored = cf::canvas_frame_get("cur");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "svg");
  EXPECT_EQ(stored->content, "<svg/>");
  // The sidecar holds the time of the last write, so comparing its text around a second pass shows
  // whether the frame was written again, even though the content would be the same.
  const std::string meta = read_text(frames_dir() / "cur.meta.json");
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  EXPECT_EQ(read_text(frames_dir() / "cur.meta.json"), meta) << "an unchanged frame is not written again";
  EXPECT_FALSE(fs::exists(frames_dir() / "ghost.html"));
}

TEST_F(CanvasDaemonTest, BackfillFallsBackToTheNewestUsableHistoryFrame) {
  // After three posts the current frame of "h" is empty and the one before it is a script. Neither
  // can be kept, so the search has to go back to the first post.
  post_frame("h", "html", "<p>kept</p>");
  post_frame("h", "eval", "run()");
  post_frame("h", "html", "");
  post_frame("plain", "eval", "x()");
  // The made-up history for "plain" has one usable entry. A type of EVAL counts as a script in
  // spite of its case, the content 7 is no string, and the entry without a type is taken as html.
  set_standin_scenario(
      {{"http.body",
        R"js(/api/canvas/plain/history={"frames":[{"content":"<b>no type</b>"},{"content":"y()","content_type":"EVAL"},{"content":7}]})js"}});
  (void)canvas_requests();
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  EXPECT_THAT(canvas_requests(), ::testing::IsSupersetOf({"GET /api/canvas/h", "GET /api/canvas/h/history",
                                                          "GET /api/canvas/plain", "GET /api/canvas/plain/history"}));
  ASSERT_TRUE(cf::canvas_frame_get("h"));
  EXPECT_EQ(cf::canvas_frame_get("h")->content, "<p>kept</p>");
  ASSERT_TRUE(cf::canvas_frame_get("plain"));
  EXPECT_EQ(cf::canvas_frame_get("plain")->content, "<b>no type</b>");
  EXPECT_EQ(cf::canvas_frame_get("plain")->content_type, "html");
}

TEST_F(CanvasDaemonTest, BackfillStopsWhenTheListIsRefused) {
  post_frame("a", "html", "<p>a</p>");
  // The switch matches by prefix, so it would refuse the frame of "a" as well. That no such
  // request is recorded shows that the pass ends at the list.
  set_standin_scenario({{"http.status", "/api/canvas=401"}});
  (void)canvas_requests();
  cf::backfill_canvas_frames_tick(bx::GatewayApi::process());
  EXPECT_THAT(canvas_requests(), ElementsAre("GET /api/canvas"));
  EXPECT_FALSE(cf::canvas_frame_get("a"));
}

TEST_F(CanvasDaemonTest, BackfillRunsAtOnceAndThenEveryPeriod) {
  post_frame("a", "html", "<p>a</p>");
  (void)canvas_requests();
  // The loop runs on the shared runtime while the test polls the store. The frame is posted
  // beforehand, so the first pass can already find it.
  core::runtime().spawn(cf::backfill_canvas_frames(bx::GatewayApi::process(), std::chrono::milliseconds(300)));
  EXPECT_TRUE(eventually([] { return cf::canvas_frame_get("a").has_value(); }));
  post_frame("a", "html", "<p>a2</p>");
  // Nothing else in this test writes to the store, so the new content can only have come from a
  // later pass.
  EXPECT_TRUE(eventually([] { return cf::canvas_frame_get("a")->content == "<p>a2</p>"; }));
}

TEST_F(CanvasDaemonTest, AFrameOverTheLimitIsAnswered413WithoutTheDaemon) {
  (void)canvas_requests();
  // The limit is 4 MiB, 4 * 1024 * 1024 = 4194304 bytes of content, and holds for the bare list
  // path too. The caller gets a normal answer with status 413 and not an error, as if the daemon
  // had spoken.
  for (const std::string path : {"/api/canvas/c1", "/api/canvas"}) {
    auto big =
        cf::canvas_api(bx::GatewayApi::process(), path, "POST", Json{{"content", std::string(4'194'305, 'x')}}.dump());
    ASSERT_TRUE(big) << big.error();
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->body, R"({"error":"Content exceeds maximum size of 4194304 bytes"})");
  }
  EXPECT_THAT(canvas_requests(), IsEmpty());
  EXPECT_FALSE(fs::exists(frames_dir() / "c1.html"));
  // The limit is measured on the content and not on the body. Here {"content":"..."} adds 14
  // bytes, so the body has 4194318 bytes and is still forwarded.
  auto edge = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c1", "POST",
                             Json{{"content", std::string(4'194'304, 'x')}}.dump());
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_THAT(canvas_requests(), ElementsAre("POST /api/canvas/c1"));
}

TEST_F(CanvasDaemonTest, WithoutATokenInTheSlotTheDataRootsFileIsUsed) {
  const fs::path file = core::data_root() / "gateway-token";
  const std::string saved = read_text(file);
  // With the slot empty the token is taken from the file, and the spaces and newline around it
  // must be cut off for the daemon to accept it.
  bx::set_gateway_token(std::nullopt);
  write_text(file, "  " + saved + "\n");
  auto answer = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas", "GET", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);

  // The call before succeeded and this one fails, so the file is read anew for each request and
  // its token is not kept in the slot. A file of nothing but blanks counts as empty and has a
  // message of its own, apart from that of a missing file.
  write_text(file, " \n");
  auto empty = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas", "GET", std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "网关 token 文件是空的，先在设置里等配对完成");
  fs::remove(file);
  auto missing = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas", "GET", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "读网关 token 失败（" + core::display_path(file) + "）：entity not found");
}

TEST_F(CanvasDaemonTest, ApiPostStoresTheFrameTheDaemonAccepted) {
  // The method is given in lower case and is still treated as a POST, both towards the daemon and
  // when deciding to store the frame.
  auto answer = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c1", "post",
                               Json{{"content", "<p>1</p>"}, {"content_type", "svg"}}.dump());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Json::parse(answer->body)["canvas_id"], "c1");
  EXPECT_EQ(read_text(frames_dir() / "c1.html"), "<p>1</p>");
  EXPECT_EQ(cf::canvas_frame_get("c1")->content_type, "svg");
  EXPECT_EQ(daemon_frame("c1")->content, "<p>1</p>");

  // The body may also be an array with the content first and the type second. It has to be
  // understood here as well as by the daemon, or the store would miss the frame.
  auto array = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c2", "POST", R"(["<i>2</i>","html"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(cf::canvas_frame_get("c2")->content, "<i>2</i>");
}

TEST_F(CanvasDaemonTest, ApiPostKeepsNoCopyOfScriptsRefusalsOrOtherPaths) {
  // Puts a good frame in the store first, so the script cases below can show that it survives.
  ASSERT_TRUE(
      cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c1", "POST", Json{{"content", "<p>1</p>"}}.dump()));
  auto eval = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c1", "POST",
                             Json{{"content", "x()"}, {"content_type", "EVAL"}}.dump());
  ASSERT_TRUE(eval);
  EXPECT_EQ(eval->status, 400) << "the stand-in knows only lower-case types";
  // This script is accepted, so from here the daemon and the store differ on purpose: the daemon
  // shows the script while the file keeps the last frame that can be shown again after a restart.
  ASSERT_TRUE(cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c1", "POST",
                             Json{{"content", "y()"}, {"content_type", "eval"}}.dump()));
  EXPECT_EQ(daemon_frame("c1")->content_type, "eval");
  EXPECT_EQ(read_text(frames_dir() / "c1.html"), "<p>1</p>") << "a script does not replace the stored frame";

  auto not_json = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c3", "POST", "not json");
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
  EXPECT_FALSE(fs::exists(frames_dir() / "c3.html"));

  // The body is a proper frame this time, so only the daemon's 500 can be the reason that nothing
  // is stored. The status itself is handed on to the caller.
  set_standin_scenario({{"http.status", "/api/canvas/c4=500"}});
  auto refused =
      cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/c4", "POST", Json{{"content", "<p>4</p>"}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_FALSE(fs::exists(frames_dir() / "c4.html"));
}

TEST_F(CanvasDaemonTest, ApiGetStoresWhatTheDaemonShowsAndAnswers404FromTheStore) {
  post_frame("d1", "markdown", "# d1");
  // Taking the lines removes them from the log, so each call reports only the requests since the
  // one before. Look for other messages with has() before calling it.
  auto done_lines = [] {
    std::vector<std::string> out;
    for (auto& l : captured_log().take("ostrelai_lib::canvas_frames")) {
      if (l.message == "canvas_api 完成") out.push_back(l.fields["path"] + " " + l.fields["status"]);
    }
    return out;
  };
  captured_log().clear();
  // Neither method nor body is given, which makes this a GET. It stores the frame as a side
  // effect, although the caller only wanted to read.
  auto got = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/d1", std::nullopt, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(cf::canvas_frame_get("d1")->content, "# d1");
  EXPECT_THAT(done_lines(), ElementsAre("/api/canvas/d1 200"));

  // The frame goes straight into the store and the daemon never hears of it, so its 404 is what
  // brings out the stored copy.
  ASSERT_TRUE(cf::canvas_frame_store(cf::canvas_frames_dir(), "lost", "svg", "<svg/>"));
  const auto at = cf::canvas_frame_get("lost")->updated_at;
  auto fallback = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/lost", "GET", std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->status, 200);
  auto body = Json::parse(fallback->body);
  EXPECT_EQ(body["canvas_id"], "lost");
  EXPECT_EQ(body["frame"]["content"], "<svg/>");
  EXPECT_EQ(body["frame"]["content_type"], "svg");
  EXPECT_EQ(body["frame"]["frame_id"], fmt::format("persisted-{}", at));
  // updated_at is in milliseconds since the epoch: 1734567890123 splits into 1734567890 seconds
  // and 123 ms and must read 2024-12-19T00:24:50.123Z. The padding to three digits matters for
  // small rests, where 5 ms has to become .005.
  std::time_t seconds = static_cast<std::time_t>(at / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  EXPECT_EQ(body["frame"]["timestamp"], fmt::format("{}.{:03}Z", text, at % 1000));
  EXPECT_TRUE(captured_log().has("画布帧：网关 404，用磁盘帧兜底"));
  EXPECT_THAT(done_lines(), IsEmpty()) << "the stored frame answered, not the daemon";

  // Neither side has this canvas, so the daemon's own 404 goes through and is logged as a finished
  // request.
  auto unknown = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/never", "GET", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_THAT(done_lines(), ElementsAre("/api/canvas/never 404"));
}

// The answer's text comes decoded by the charset the daemon names; a GET stores the
// decoded frame.
TEST_F(CanvasDaemonTest, ApiDecodesTheAnswerByItsCharset) {
  struct Case {
    std::string id, text, charset, hex;
  };
  const std::vector<Case> cases{
      {"g1", R"({"canvas_id":"g1","frame":{"content":"<p>画布</p>","content_type":"html"}})", "GBK",
       "7b2263616e7661735f6964223a226731222c226672616d65223a7b22636f6e74656e74223a223c703ebbadb2bc3c2f703e222c22636f6e74"
       "656e745f74797065223a2268746d6c227d7d"},
      {"l1", R"({"x":"café"})", "ISO-8859-1", "7b2278223a22636166e9227d"},
      {"u1", "{\"x\":\"a\uFFFD\"}", "utf-8", "7b2278223a2261ff227d"},
  };
  for (const Case& c : cases) {
    // The posted content differs from the forced answer, so the stored text checked at the end
    // must come from the decoded answer.
    post_frame(c.id, "html", "<p>old</p>");
    set_standin_scenario({{"http.body-hex", "/api/canvas/" + c.id + "=" + c.hex},
                          {"http.charset", "/api/canvas/" + c.id + "=" + c.charset}});
    auto got = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/" + c.id, "GET", std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200) << c.id;
    // The text is compared as a whole. In the last case a byte that is invalid in the named
    // charset becomes U+FFFD and does not fail the request.
    EXPECT_EQ(got->body, c.text) << c.id;
  }
  EXPECT_EQ(cf::canvas_frame_get("g1")->content, "<p>画布</p>");
}

// An answer whose head came but whose body broke off is a failure to read it, not one to
// reach the daemon.
TEST_F(CanvasDaemonTest, ApiReportsAnAnswerCutShortAsAReadFailure) {
  post_frame("cut", "html", "<p>cut</p>");
  set_standin_scenario({{"http.cut", "/api/canvas/cut=5"}});
  auto got = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/cut", "GET", std::nullopt);
  ASSERT_FALSE(got);
  // This prefix means that reading the answer failed; a daemon that cannot be reached gives
  // another one, "请求本机网关失败：".
  EXPECT_THAT(got.error(), StartsWith("读网关响应失败："));
  EXPECT_FALSE(cf::canvas_frame_get("cut")) << "nothing of a broken answer is stored";
  EXPECT_FALSE(captured_log().has("canvas_api 完成"));
}

TEST_F(CanvasDaemonTest, ApiDeleteMovesTheStoredFrameToTrash) {
  ASSERT_TRUE(
      cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/e1", "POST", Json{{"content", "<p>e</p>"}}.dump()));
  auto history = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/e1/history", "DELETE", std::nullopt);
  ASSERT_TRUE(history);
  EXPECT_TRUE(fs::exists(frames_dir() / "e1.html")) << "a longer path names no canvas";

  // Only a DELETE on the canvas itself touches the store. The file is moved into .trash under the
  // same name and not erased, and the cache entry goes with it.
  auto deleted = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/e1", "delete", std::nullopt);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_FALSE(fs::exists(frames_dir() / "e1.html"));
  EXPECT_TRUE(fs::exists(frames_dir() / ".trash" / "e1.html"));
  EXPECT_FALSE(cf::canvas_frame_get("e1"));
}

TEST_F(CanvasDaemonTest, ApiDeleteTheDaemonNoLongerKnowsStaysA404AndDropsTheCopy) {
  // Stored here while the daemon never had it (it restarted before the replay).
  ASSERT_TRUE(cf::canvas_frame_store(cf::canvas_frames_dir(), "old", "html", "<p>old</p>"));
  auto deleted = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/old", "DELETE", std::nullopt);
  ASSERT_TRUE(deleted);
  // The caller sees the 404 as it is, but for a delete it means that the canvas is gone already,
  // so the local copy has to go too. Otherwise the next replay would bring it back. Only a GET
  // falls back to the stored frame.
  EXPECT_EQ(deleted->status, 404);
  EXPECT_FALSE(cf::canvas_frame_get("old"));
  EXPECT_TRUE(fs::exists(frames_dir() / ".trash" / "old.html"));
  EXPECT_FALSE(captured_log().has("用磁盘帧兜底"));

  ASSERT_TRUE(cf::canvas_frame_store(cf::canvas_frames_dir(), "p404", "html", "<p>p</p>"));
  set_standin_scenario({{"http.status", "/api/canvas/p404=404"}});
  auto post =
      cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/p404", "POST", Json{{"content", "<p>new</p>"}}.dump());
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404) << "a refused write is not answered with the stored frame";
}

TEST_F(CanvasDaemonTest, ApiPassesListsAndQueriesThroughAndReportsAnUnreachableDaemon) {
  post_frame("q1", "html", "<p>q</p>");
  auto list = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas", std::nullopt, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(Json::parse(list->body)["canvases"], Json::array({"q1"}));
  (void)canvas_requests();
  auto query = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas?limit=1", std::nullopt, std::nullopt);
  ASSERT_TRUE(query);
  EXPECT_THAT(canvas_requests(), ElementsAre("GET /api/canvas?limit=1"));
  // The body is carried as a JSON string and not as a nested object, so its quotes are escaped and
  // a body that is not JSON fits as well.
  EXPECT_EQ(cf::canvas_api_answer_json(*query).dump(), R"({"status":200,"body":)" + Json(query->body).dump() + "}");

  for (const char* verb : {"POST", "PUT"}) {
    auto empty = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas/nobody", verb, std::nullopt);
    ASSERT_TRUE(empty) << verb << ": " << empty.error();
    // The 400 is the daemon's: a missing body is not refused on this side.
    EXPECT_EQ(empty->status, 400) << verb << " without a body reaches the daemon";
  }
  EXPECT_THAT(canvas_requests(), ElementsAre("POST /api/canvas/nobody", "PUT /api/canvas/nobody"));

  bx::set_runtime_port(1);
  auto down = cf::canvas_api(bx::GatewayApi::process(), "/api/canvas", std::nullopt, std::nullopt);
  // The port is put back before the first ASSERT, which would leave the test early.
  bx::set_runtime_port(port);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error(), StartsWith("请求本机网关失败："));
}

}  // namespace
}  // namespace ostrel::test
