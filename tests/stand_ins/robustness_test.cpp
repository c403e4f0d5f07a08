// The daemon against hostile and broken clients: deep frames, malformed requests, many
// connections, running out of descriptors, an unauthorised stop, and temporary files of
// killed commands.
#include "stand_ins/harness.h"
#include "stand_ins/raw_connection.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <thread>

namespace standin {
namespace {

using ::testing::HasSubstr;

// The temporary name a brindlex command gives `file` while writing it.
std::string fmt_stale(const std::string& file, pid_t pid) { return file + ".brindlex-" + std::to_string(pid) + ".tmp"; }

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Waits, by reading the log as it grows, for a line containing `text`.
bool log_shows(const Daemon& d, const std::string& text, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (d.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Raises this process's soft descriptor limit to `wanted`; false when the hard limit
// does not allow it.
bool allow_descriptors(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

using RobustnessTest = LiveDaemonTest;

TEST_F(RobustnessTest, AFrameNestedAMillionDeepIsRefusedAndTheDaemonLives) {
  start();
  auto deep = chat("deep");
  deep->send_text(nested(1'000'000));
  EXPECT_EQ(deep->next(10s), std::nullopt);
  EXPECT_EQ(deep->close_code(), 1009);
  EXPECT_EQ(http(port, "GET", "/health").status, 200) << daemon->log();

  // Deep JSON inside the message text and in request bodies is refused the same way.
  auto c = chat("after");
  c->message("::frame " + nested(1'000'000) + "\nstill here");
  auto frames = c->until_end();
  EXPECT_EQ(frames.back().value("type", ""), "done");
  EXPECT_EQ(chunks_text(frames), "still here");
  HttpReply canvas = api("POST", "/api/canvas/deep", R"({"content":"x","extra":)" + nested(1'000'000) + "}");
  EXPECT_EQ(canvas.status, 400);
  EXPECT_EQ(http(port, "GET", "/health").status, 200) << daemon->log();
  EXPECT_THAT(daemon->log(), HasSubstr("nested deeper than 128 levels"));
}

TEST_F(RobustnessTest, EveryMalformedRequestGetsAnAnswer) {
  start();
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    int status;
  };
  const std::vector<Case> cases = {
      {"binary method", "\x01\x02 / HTTP/1.1\r\n\r\n", false, 400},
      {"no version", "GET /health\r\n\r\n", false, 400},
      {"garbage version", "GET /health HTTP/one\r\n\r\n", false, 400},
      {"control byte in target", "GET /he\x01lth HTTP/1.1\r\nHost: x\r\n\r\n", false, 400},
      {"header without colon", "GET /health HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", false, 400},
      {"content length not a number", "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: ten\r\n\r\n", false, 400},
      {"two content lengths", "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       false, 400},
      {"bad chunk", "POST /pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", false, 400},
      {"cut short", "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true, 400},
      {"oversized headers", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n",
       false, 431},
      {"oversized body", "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 17000000\r\n\r\n", false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(port);
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);
    if (c.half_close) conn.end_writing();
    std::string answer = conn.read_all();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 200);
    Json body = Json::parse(body_of(answer), nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string() && body["message"].is_string()) << body_of(answer);
  }

  // Wrongly typed members get the daemon's bad_request answer, never a dropped connection.
  std::string admin = ostrel::test::read_text(dir / "data" / "gateway-admin.token");
  admin.pop_back();
  struct Typed {
    const char* name;
    std::string method, target, body;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Typed> typed = {
      {"paircode new as text", "POST", "/admin/paircode", R"({"new":"yes"})", {{"X-Brindlex-Admin-Token", admin}}},
      {"paircode body not an object", "POST", "/admin/paircode", "[]", {{"X-Brindlex-Admin-Token", admin}}},
      {"canvas content as number",
       "POST",
       "/api/canvas/c1",
       R"({"content":5})",
       {{"Authorization", "Bearer " + token}}},
      {"canvas type as number",
       "POST",
       "/api/canvas/c1",
       R"({"content":"x","content_type":7})",
       {{"Authorization", "Bearer " + token}}},
  };
  for (const Typed& t : typed) {
    SCOPED_TRACE(t.name);
    HttpReply r = http(port, t.method, t.target, t.headers, t.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("error", ""), "bad_request") << r.body;
  }
  auto c = chat("typed");
  c->send({{"type", "approval_response"}, {"request_id", 5}, {"decision", "approve"}});
  auto refused = c->next();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "BAD_REQUEST");
  c->message(R"(::approval-raw {"request_id":5,"tool":"shell"})"
             "\n::done fine");
  EXPECT_EQ(c->until_end().back().value("type", ""), "done");
  EXPECT_EQ(http(port, "GET", "/health").status, 200) << daemon->log();
}

TEST_F(RobustnessTest, AdminShutdownNeedsTheAdminOrAPairedToken) {
  start();
  const std::vector<std::pair<const char*, std::map<std::string, std::string>>> refused = {
      {"no token", {}},
      {"wrong admin token", {{"X-Brindlex-Admin-Token", std::string(64, '0')}}},
      {"unpaired bearer", {{"Authorization", "Bearer bq_" + std::string(64, 'a')}}},
      {"not a bearer", {{"Authorization", "Basic " + token}}},
  };
  for (const auto& [name, headers] : refused) {
    HttpReply r = http(port, "POST", "/admin/shutdown", headers);
    EXPECT_EQ(r.status, 401) << name;
    EXPECT_EQ(r.json().value("error", ""), "unauthorized") << name;
  }
  EXPECT_TRUE(daemon->alive());
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  EXPECT_EQ(http(port, "POST", "/admin/shutdown", {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(daemon->wait_exit(5s), 0) << daemon->log();
}

TEST_F(RobustnessTest, TwoThousandConnectionsHeldOpenStillLeaveHealthAnswering) {
  constexpr std::size_t kHeld = 2000;
  if (!allow_descriptors(kHeld + 256)) GTEST_SKIP() << "the hard descriptor limit is below " << kHeld + 256;
  start();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  // Some of them half-way through a request.
  for (std::size_t i = 0; i < kHeld; i += 10) held[i]->send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n");
  EXPECT_EQ(http(port, "GET", "/health", {}, "", 20s).status, 200) << daemon->log();
  held[0]->send("\r\n");
  EXPECT_EQ(status_of(held[0]->read_all()), 200);
  held.clear();
  EXPECT_EQ(http(port, "GET", "/health", {}, "", 20s).status, 200) << daemon->log();
}

TEST(RobustnessProcessTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
  fs::path dir = ostrel::test::test_root() / "config";
  write_config(dir);
  unsigned short port = free_port();
  Daemon d(dir, port, {}, 48);
  ASSERT_TRUE(d.wait_healthy()) << d.log();
  // Far more connections than the daemon has descriptors: the rest wait in the backlog.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  ASSERT_TRUE(log_shows(d, "accept failed: Too many open files")) << d.log();
  // Waiting on the backlog must not spin: one line per episode, not one per retry.
  EXPECT_EQ(count_of(d.log(), "accept failed"), 1u) << d.log();
  EXPECT_TRUE(d.alive());
  held.clear();
  EXPECT_EQ(http(port, "GET", "/health", {}, "", 20s).status, 200) << d.log();
  EXPECT_TRUE(log_shows(d, "accepting connections again")) << d.log();
  EXPECT_EQ(d.shutdown().status, 200);
  EXPECT_EQ(d.wait_exit(5s), 0) << d.log();
}

TEST(RobustnessProcessTest, AnMcpServerSendingHostileLinesIsGivenUpAndTheDaemonLives) {
  fs::path dir = ostrel::test::test_root() / "config";
  write_config(dir,
               "\n[mcp]\nenabled = true\n[[mcp.servers]]\nname = \"hostile\"\ntransport = \"stdio\"\ncommand = \"" +
                   fake_mcp_path().string() + "\"\nargs = [\"--hostile\"]\n");
  unsigned short port = free_port();
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy()) << d.log();
  EXPECT_TRUE(log_shows(d, "mcp hostile: dropped a line that is not a JSON object")) << d.log();
  EXPECT_TRUE(log_shows(d, "mcp hostile: a line over 16 MiB; the server is given up")) << d.log();
  HttpReply status = http(port, "GET", "/api/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_NE(status.json()["mcp_servers"][0]["state"], "ready") << status.body;
  EXPECT_EQ(d.shutdown().status, 200);
  EXPECT_EQ(d.wait_exit(5s), 0) << d.log();
}

// A command killed mid-write leaves ".<file>.brindlex-<pid>.tmp"; the next command run
// removes it once its writer is gone, and never touches a live writer's file.
TEST(RobustnessProcessTest, TemporaryFilesOfKilledCommandsAreRemovedByTheNextRun) {
  fs::path dir = ostrel::test::test_root() / "config";
  write_config(dir);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::vector<std::string> stale = {fmt_stale(".config.toml", gone), fmt_stale(".secret_key", gone)};
  std::string live = fmt_stale(".config.toml", ::getpid());
  for (const std::string& name : stale) ostrel::test::write_text(dir / name, "half");
  ostrel::test::write_text(dir / live, "being written");
  RunResult r = run({"config", "get", "gateway.host", "--config-dir", dir.string(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / live));

  // A fresh folder's first secret creates the key whole, with nothing left beside it.
  fs::path fresh = ostrel::test::test_root() / "fresh";
  write_config(fresh);
  EXPECT_EQ(ostrel::test::read_text(fresh / ".secret_key").size(), 65u);
  for (const auto& entry : fs::directory_iterator(fresh)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

// Children that pause until killed: killed and reaped however the test ends.
struct PausedChildren {
  std::vector<pid_t> pids;
  pid_t add(pid_t pid) {
    if (pid > 0) pids.push_back(pid);
    return pid;
  }
  ~PausedChildren() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A child that writes the first half of a key under the command's temporary name, as
// the key's creation does, and waits there to be killed; its pid.
pid_t start_half_written_key(const fs::path& dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    std::string name = fmt_stale(".secret_key", ::getpid());
    int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    [[maybe_unused]] ssize_t n = ::write(fd, "0123456789abcdef0123456789abcdef", 32);
    n = ::write(ready[1], "w", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  return n == 1 ? child : -1;
}

bool is_zombie(pid_t pid) {
  std::string stat = ostrel::test::read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

// The writer of a key killed mid-write that nobody has reaped yet (an orphan under an
// init that does not reap) is a zombie, and a pid seen again may belong to a process that
// started after the file was written: neither holds the next run back from removing the
// file. A writer that is really there keeps its file.
TEST(RobustnessProcessTest, KilledKeyWritesAreRemovedEvenWhileTheirWriterIsUnreaped) {
  fs::path dir = ostrel::test::test_root() / "config";
  write_config(dir);
  PausedChildren children;
  pid_t killed = children.add(start_half_written_key(dir));
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  while (!is_zombie(killed)) std::this_thread::yield();
  pid_t writing = children.add(start_half_written_key(dir));
  ASSERT_GT(writing, 0);
  // A live process that started long after its namesake's file was last written.
  pid_t reused = children.add(start_half_written_key(dir));
  ASSERT_GT(reused, 0);
  fs::path old_file = dir / fmt_stale(".secret_key", reused);
  struct timespec an_hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), an_hour_ago, AT_SYMLINK_NOFOLLOW), 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir / fmt_stale(".secret_key", killed)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  RunResult r = run({"config", "get", "gateway.host", "--config-dir", dir.string(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / fmt_stale(".secret_key", killed)));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(dir / fmt_stale(".secret_key", writing)));
}

}  // namespace
}  // namespace standin
