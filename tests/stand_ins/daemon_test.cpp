// The daemon as a process: start, health, pairing, stop paths, the lifecycle lock, MCP
// children in its group, and the start-up failure switches.
#include "core/fs.h"
#include "core/process.h"
#include "stand_ins/harness.h"
#include "support/descendants.h"
#include "support/eventually.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace standin {
namespace {

using ostrel::test::eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// Tries to bind the loopback port without listening on it, and the acceptor gives it up again on
// return. An error from open or bind makes the answer false, since a bind after a failed open
// fails too.
bool port_free(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Named by a pidfd when its number is learnt, so a later look cannot mistake a successor
// for it.
std::optional<ostrel::core::ProcessFd> process_named(pid_t pid) { return ostrel::core::ProcessFd::open(pid); }
// An empty optional counts as not running, so callers need no separate check for a process that
// could not be opened.
bool still_running(const std::optional<ostrel::core::ProcessFd>& process) { return process && process->running(); }

// A file of /proc, or nothing once its process is gone: the read fails with ESRCH when the
// process ends between the open and the read.
std::string read_proc(const fs::path& file) { return ostrel::core::read_file(file).value_or(""); }

// The kernel ends every argument with a NUL, so the NUL is treated as a terminator and not as a
// separator: "a\0b\0" gives {"a", "b"} with no empty last entry. Empty arguments are kept, and a
// process that is already gone gives an empty list.
std::vector<std::string> cmdline(pid_t pid) {
  std::string all = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

pid_t pgid_of(pid_t pid) { return ::getpgid(pid); }

// Processes of a group that are not zombies (an orphaned zombie may wait for a reaper).
std::vector<pid_t> live_group_members(pid_t pgid) { return ostrel::test::descendants_in_group(pgid); }

// Stops in the middle of the line, after "config ", because callers match it as a substring.
// Daemon::wait_healthy searches the log for the same "listening on ... (pid N," text, so a change
// of wording has to reach both places.
std::string fmt_start_line(unsigned short port, pid_t pid) {
  return "WARN brindlex: listening on 127.0.0.1:" + std::to_string(port) + " (pid " + std::to_string(pid) + ", config ";
}

// Every test gets its own fixture object and so its own reserved port. SetUp writes the base
// configuration, and a test that needs more calls write_config again, which replaces the whole
// file.
class DaemonTest : public ::testing::Test {
 protected:
  fs::path dir = ostrel::test::test_root() / "config";
  unsigned short port = free_port();
  void SetUp() override { write_config(dir); }
  // Puts --config-dir behind the command words, which are at most two: {"gateway", "get-paircode",
  // "--port", "1"} becomes gateway get-paircode --config-dir DIR --port 1. A single word such as
  // {"status"} gets it at index 1, because min(2, 1) keeps the insert position inside the list.
  RunResult cli(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin() + std::min<std::size_t>(2, args.size()), {"--config-dir", dir.string()});
    return run(args, env);
  }
  std::string bearer(const std::string& t) { return "Bearer " + t; }
};

TEST_F(DaemonTest, StartsHealthyWithExactArgvInItsOwnGroup) {
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy(5s)) << d.log();
  // The order repeats the one in which Daemon's constructor builds its arguments. The comparison
  // is exact, so an option added there has to be added here.
  std::vector<std::string> expected = {brindlex_path().string(), "daemon", "--config-dir", dir.string(),  "-p",
                                       std::to_string(port),     "--host", "127.0.0.1",    "--log-level", "warn"};
  EXPECT_EQ(cmdline(d.pid()), expected);
  // The harness calls setsid before it executes the program, so the child starts as leader of its
  // own group. Equal numbers show that it has not moved since, which signal_group and the
  // destructor's group kill depend on.
  EXPECT_EQ(pgid_of(d.pid()), d.pid()) << "the daemon must not leave the group the desktop made";
  EXPECT_THAT(d.log(), HasSubstr(fmt_start_line(port, d.pid())));
  EXPECT_EQ(ostrel::test::read_text(dir / "data/.lifecycle/config-lifecycle.lock"), std::to_string(d.pid()) + "\n");
  std::string admin = ostrel::test::read_text(dir / "data/gateway-admin.token");
  // regex_match has to cover the whole text, so the file is exactly 64 hex digits and one line
  // feed. Readers of the token strip that line feed before they send it.
  EXPECT_TRUE(std::regex_match(admin, std::regex("[0-9a-f]{64}\n")));
  EXPECT_EQ(ostrel::test::file_mode(dir / "data/gateway-admin.token"), 0600u);
  HttpReply h = http(port, "GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.json(), Json({{"status", "ok"}}));
}

// Exit code 2 goes with the usage text for missing or invalid options. Exit code 1 goes with an
// "Error:" line for a start that was understood but refused.
TEST_F(DaemonTest, RefusesBadStartsWithOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  std::string C = dir.string();
  std::string p = std::to_string(port);
  const std::vector<Case> cases = {
      {{"daemon", "--config-dir", C, "-p", p, "--host", "0.0.0.0"},
       1,
       "Error: refusing to listen on non-loopback host 0.0.0.0"},
      {{"daemon", "--config-dir", C}, 2, "Usage: brindlex daemon --config-dir <dir> -p <port>"},
      {{"daemon", "-p", p}, 2, "Usage: brindlex daemon"},
      {{"daemon", "--config-dir", C, "-p", p, "--log-level", "loud"}, 2, "Usage: brindlex daemon"},
      {{"daemon", "--config-dir", (ostrel::test::test_root() / "none").string(), "-p", p},
       1,
       "Error: no configuration at " + (ostrel::test::test_root() / "none/config.toml").string() +
           " (run the first-run setup)"},
  };
  // Calls run directly, since cli would add the --config-dir option that one of the cases leaves
  // out on purpose.
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
  // Done after the loop because it destroys the configuration the earlier cases start from. The
  // table header lacks its closing bracket, and only the fixed start of the message is compared,
  // as the rest is the detail of the parse error.
  ostrel::test::write_text(dir / "config.toml", "schema_version = 3\n[gateway\n");
  RunResult bad = run({"daemon", "--config-dir", C, "-p", p});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: config.toml is malformed: "));
}

TEST_F(DaemonTest, BindFailureIsReported) {
  boost::asio::io_context io;
  // This constructor binds and listens at once, and the acceptor lives to the end of the test, so
  // the port is occupied for the whole run of the daemon.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  RunResult r = run({"daemon", "--config-dir", dir.string(), "-p", std::to_string(port)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: failed to bind 127.0.0.1:" + std::to_string(port) + ": "));
}

// The steps build on one daemon and on each other: the first token is used again after later
// pairings, and each step that expects a code to be dead has first issued that code itself.
TEST_F(DaemonTest, PairingIssuesTokensThatEveryEndpointAccepts) {
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  RunResult code = cli({"gateway", "get-paircode", "--port", std::to_string(port), "--new", "--json"});
  ASSERT_EQ(code.exit_code, 0) << code.err;
  Json c = Json::parse(code.out);
  EXPECT_TRUE(std::regex_match(c["pairing_code"].get<std::string>(), std::regex("[0-9]{6}")));
  EXPECT_EQ(c["expires_in_secs"], 300);

  // A request without the code header is malformed (400), not refused (403), and it does not use
  // up the code: the pairing that follows still succeeds.
  EXPECT_EQ(http(port, "POST", "/pair").status, 400);
  HttpReply paired = http(port, "POST", "/pair", {{"X-Pairing-Code", c["pairing_code"]}});
  ASSERT_EQ(paired.status, 200);
  std::string token = paired.json()["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("bq_[0-9a-f]{64}")));
  EXPECT_EQ(paired.json()["paired"], true);
  // A code works once. The same header that has just produced a token now gets 403.
  HttpReply reused = http(port, "POST", "/pair", {{"X-Pairing-Code", c["pairing_code"]}});
  EXPECT_EQ(reused.status, 403);
  EXPECT_EQ(reused.json(), Json({{"paired", false}, {"error", "invalid_pairing_code"}}));

  // Without --port the code comes from the daemon at the configured gateway.port.
  ASSERT_EQ(cli({"config", "set", "gateway.port", std::to_string(port)}).exit_code, 0);
  RunResult from_config = cli({"gateway", "get-paircode", "--json"});
  ASSERT_EQ(from_config.exit_code, 0) << from_config.err;
  EXPECT_NE(Json::parse(from_config.out)["pairing_code"], c["pairing_code"]);

  // The status endpoint answers without credentials, but a token that is sent and is wrong is
  // still refused with 401 below.
  HttpReply open = http(port, "GET", "/api/status");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.json()["version"], "0.8.7");
  EXPECT_EQ(open.json()["agents"], Json({"ostrel", "writer"}));
  EXPECT_EQ(http(port, "GET", "/api/status", {{"Authorization", bearer(token)}}).status, 200);
  // The made-up token has the right shape, "bq_" and 64 hex digits, so the refusal cannot come
  // from a mere check of the format.
  HttpReply wrong = http(port, "GET", "/api/status", {{"Authorization", bearer("bq_" + std::string(64, 'a'))}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "unauthorized");
  // Unlike the status endpoint, these need a token: each path is asked once without one and once
  // with it.
  for (const char* path : {"/api/config", "/api/tools", "/api/sessions", "/api/sessions/running", "/api/canvas"}) {
    EXPECT_EQ(http(port, "GET", path).status, 401) << path;
    EXPECT_EQ(http(port, "GET", path, {{"Authorization", bearer(token)}}).status, 200) << path;
  }
  // A second pairing adds a token; the first stays valid.
  std::string second = d.pair();
  EXPECT_NE(second, token);
  EXPECT_EQ(http(port, "GET", "/api/status", {{"Authorization", bearer(token)}}).status, 200);
  // --new drops earlier unused codes.
  std::string first = Json::parse(
      cli({"gateway", "get-paircode", "--port", std::to_string(port), "--new", "--json"}).out)["pairing_code"];
  cli({"gateway", "get-paircode", "--port", std::to_string(port), "--new", "--json"});
  EXPECT_EQ(http(port, "POST", "/pair", {{"X-Pairing-Code", first}}).status, 403);
  // Guessing codes burns every outstanding code.
  std::string live = Json::parse(
      cli({"gateway", "get-paircode", "--port", std::to_string(port), "--new", "--json"}).out)["pairing_code"];
  for (int i = 0; i < 10; ++i) http(port, "POST", "/pair", {{"X-Pairing-Code", "guess-" + std::to_string(i)}});
  EXPECT_EQ(http(port, "POST", "/pair", {{"X-Pairing-Code", live}}).status, 403);
  // pair returns an empty string on any failure, so a non-empty result means that both getting the
  // code and exchanging it worked.
  EXPECT_FALSE(d.pair().empty()) << "a fresh code pairs again";
  // Tokens are kept only as hashes.
  std::string stored = ostrel::test::read_text(dir / "data/gateway/paired-tokens.json");
  // substr(3) drops the "bq_" prefix. Searching for the bare hex digits also finds a token that
  // was stored or logged without its prefix.
  EXPECT_THAT(stored, Not(HasSubstr(token.substr(3))));
  EXPECT_THAT(stored, HasSubstr("\"sha256\""));
  EXPECT_THAT(d.log(), Not(HasSubstr(token.substr(3))));
}

// Each daemon lives in its own block, because the next one needs the same folder and port. Waiting
// for exit code 0 makes sure that the lock and the port are released before the next start.
TEST_F(DaemonTest, SavedTokenSurvivesARestart) {
  std::string token;
  {
    Daemon d(dir, port);
    ASSERT_TRUE(d.wait_healthy());
    token = d.pair();
    d.shutdown();
    ASSERT_EQ(d.wait_exit(5s), 0);
  }
  {
    Daemon d(dir, port);
    ASSERT_TRUE(d.wait_healthy());
    EXPECT_EQ(http(port, "GET", "/api/status", {{"Authorization", bearer(token)}}).status, 200);
    d.shutdown();
    ASSERT_EQ(d.wait_exit(5s), 0);
  }
  // old_status is what the token from the first run gets, new_status what a token paired under the
  // scenario gets. With "auth.reject=old-403" the saved token gets 403 while the fresh one gets
  // 200.
  struct Case {
    std::string scenario;
    int old_status;
    int new_status;
  };
  // Forgetting comes last: the next pairing rewrites the token file without the old one.
  for (const Case& c : std::vector<Case>{{"auth.reject=old-403", 403, 200},
                                         {"auth.reject=all-401", 401, 401},
                                         {"auth.forget-on-start=true", 401, 200}}) {
    // The scenario travels in the environment of this one process, so it ends with this daemon and
    // does not affect the next round.
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", c.scenario}});
    ASSERT_TRUE(d.wait_healthy());
    EXPECT_EQ(http(port, "GET", "/api/status", {{"Authorization", bearer(token)}}).status, c.old_status) << c.scenario;
    std::string fresh = d.pair();
    EXPECT_EQ(http(port, "GET", "/api/status", {{"Authorization", bearer(fresh)}}).status, c.new_status) << c.scenario;
    d.shutdown();
    ASSERT_EQ(d.wait_exit(5s), 0);
  }
}

TEST_F(DaemonTest, AdminShutdownEndsEverything) {
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  HttpReply r = d.shutdown();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json({{"ok", true}, {"status", "shutting_down"}}));
  EXPECT_EQ(d.wait_exit(5s), 0);
  // Status 0 means that no HTTP reply came at all, here because nothing listens any more.
  EXPECT_EQ(http(port, "GET", "/health", {}, "", 500ms).status, 0);
  EXPECT_TRUE(port_free(port));
  // Creating an agent is refused while a daemon owns the lifecycle lock, so success here shows
  // that the lock was let go.
  EXPECT_EQ(cli({"agents", "create", "after"}).exit_code, 0) << "the lifecycle lock must be free";
  EXPECT_THAT(d.log(), HasSubstr("stopped"));
  // The WAL was folded back: a plain sqlite3 read sees the schema.
  std::string db = (dir / "data/sessions/sessions.db").string();
  // Runs the sqlite3 command-line program, which must be on the PATH, so the database is read by a
  // process that shares no state with the daemon.
  FILE* p = ::popen(
      ("sqlite3 " + db + " \"select count(*) from session_metadata where agent_alias = 'ostrel'\"").c_str(), "r");
  char buf[64] = {0};
  ASSERT_NE(p, nullptr);
  // Without the table sqlite3 would print its error to stderr and nothing to stdout, and fgets
  // would return null. The expected "0\n" therefore means that the table exists and has no row for
  // this agent; fgets keeps the line feed.
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_STREQ(buf, "0\n");
}

TEST_F(DaemonTest, SigtermIsGracefulAndSighupIgnored) {
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  ASSERT_EQ(d.signal(SIGHUP), 0);
  // An unhandled SIGHUP ends a process, so the pause gives that a chance to show before alive is
  // asked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.alive());
  ASSERT_EQ(d.signal(SIGTERM), 0);
  // Code 0 means that the daemon caught the signal and exited by itself. Death by the signal would
  // be reported as -SIGTERM, that is -15.
  EXPECT_EQ(d.wait_exit(3s), 0);
  EXPECT_TRUE(port_free(port));
}

TEST_F(DaemonTest, StopSwitchesLeaveTheLastResortToTheCaller) {
  Daemon d(
      dir, port,
      {{"BRINDLEX_STANDIN_SCENARIO", "daemon.shutdown=ignore;daemon.sigterm=ignore;daemon.grandchild=group-stubborn"}});
  ASSERT_TRUE(d.wait_healthy());
  // The request is acknowledged like a normal shutdown, so a caller cannot tell from the reply
  // that nothing will happen. Only the missing exit shows it.
  EXPECT_EQ(d.shutdown().status, 200);
  ASSERT_EQ(d.signal(SIGTERM), 0);
  // nullopt means still running when the limit passed. The health request after it shows that the
  // daemon is also still serving.
  EXPECT_EQ(d.wait_exit(1500ms), std::nullopt);
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  // The desktop's group reap: the stubborn grandchild shares the daemon's group.
  ASSERT_EQ(d.signal_group(SIGKILL), 0);
  EXPECT_EQ(d.wait_exit(2s), -SIGKILL);
  // The grandchild is reaped by someone else, a moment later.
  EXPECT_TRUE(eventually([&] { return port_free(port); }, 30s));
  // The pid is still a valid name for the group here: the daemon is reaped only in the destructor,
  // so its number cannot have gone to another process.
  EXPECT_EQ(live_group_members(d.pid()), std::vector<pid_t>{});
}

// The second daemon gets a port of its own, so its failure must come from the lock on the shared
// folder and not from the bind. The limit of 10 s has to exceed the time it waits for the lock, or
// run would kill it and report -1.
TEST_F(DaemonTest, SecondDaemonOnTheSameFolderWaitsThenGivesUp) {
  Daemon first(dir, port);
  ASSERT_TRUE(first.wait_healthy());
  RunResult second = run({"daemon", "--config-dir", dir.string(), "-p", std::to_string(free_port())}, {}, 10s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: config lifecycle is already owned by pid " + std::to_string(first.pid())));
}

TEST_F(DaemonTest, AgentCommandsAreRefusedOnlyWhileRunning) {
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  // Compared in full below, line feed included, so the refusal has to be the only thing on stderr.
  std::string refusal = "Error: config lifecycle is already owned by pid " + std::to_string(d.pid()) + " (" +
                        (dir / "data/.lifecycle/config-lifecycle.lock").string() + "); stop the daemon first\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"agents", "create", "third"},
                                             {"agents", "rename", "writer", "author"},
                                             {"agents", "delete", "writer", "--yes"}}) {
    RunResult r = cli(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.err, refusal) << args[1];
  }
  // Never refused: the desktop edits keys and pairs while the daemon runs.
  EXPECT_EQ(cli({"config", "set", "gateway.port", std::to_string(port), "--json"}).exit_code, 0);
  EXPECT_EQ(cli({"config", "get", "gateway.port", "--json"}).exit_code, 0);
  EXPECT_EQ(cli({"providers", "create", "models", "openai", "x"}).exit_code, 0);
  EXPECT_THAT(cli({"status"}).out, HasSubstr("daemon: running (pid " + std::to_string(d.pid()) + ")"));
  d.shutdown();
  ASSERT_EQ(d.wait_exit(5s), 0);
  // The same rename was refused above. That it works now also shows that the refused rename and
  // delete left the writer agent in place.
  EXPECT_EQ(cli({"agents", "rename", "writer", "author"}).exit_code, 0);
}

TEST_F(DaemonTest, StartSwitches) {
  // Whether anything answers on the port yet: a start that is meant never to get healthy,
  // or a daemonised one, is waited for this way, never by a fixed time.
  auto answering = [&] {
    // Any HTTP reply ends the wait, whatever its status. Only a connection that fails or times
    // out, reported as status 0, leads to another try.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (http(port, "GET", "/health", {}, "", 500ms).status != 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  {
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.start=exit1"}});
    EXPECT_EQ(d.wait_exit(5s), 1);
    EXPECT_THAT(d.log(), HasSubstr("Error: stand-in: start failure requested"));
  }
  {
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.start=signal"}});
    // Death by a signal is reported as the negated number, here -9, which keeps it apart from an
    // ordinary exit code.
    EXPECT_EQ(d.wait_exit(5s), -SIGKILL);
  }
  {
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.start=never-healthy"}});
    ASSERT_TRUE(answering());
    // The server does reply, yet wait_healthy must go on to its limit and return false, since it
    // also asks for status 200 and the log line of this process.
    EXPECT_EQ(http(port, "GET", "/health").json(), Json({{"status", "starting"}}));
    EXPECT_FALSE(d.wait_healthy(300ms));
  }
  {
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.start=fork"}});
    // wait_healthy cannot be used for this start: it gives up once the started process has exited,
    // although a descendant goes on to serve the port.
    EXPECT_EQ(d.wait_exit(5s), 0) << "the leader of a daemonising start exits at once";
    ASSERT_TRUE(answering());
    EXPECT_EQ(d.shutdown().status, 200);
  }
  {
    Daemon d(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "daemon.exit-after-ms=300"}});
    ASSERT_TRUE(d.wait_healthy());
    // Nobody asks for this exit, so it counts as a failure: the code is 1 and not the 0 of a
    // requested stop.
    EXPECT_EQ(d.wait_exit(5s), 1);
  }
}

TEST_F(DaemonTest, HttpSwitchesAndReload) {
  // The switches come from a file in the configuration folder here instead of the environment
  // variable, which is what allows them to change while the daemon runs.
  ostrel::test::write_text(dir / "standin-scenario.json",
                           R"({"http.status":"/api/tools=502","http.body":"/api/sessions=nope"})");
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  std::string token = d.pair();
  auto auth = std::map<std::string, std::string>{{"Authorization", bearer(token)}};
  EXPECT_EQ(http(port, "GET", "/api/tools", auth).status, 502);
  EXPECT_EQ(http(port, "GET", "/api/sessions", auth).body, "nope");
  // The file is re-read when it changes.
  std::this_thread::sleep_for(20ms);
  ostrel::test::write_text(dir / "standin-scenario.json", R"({"reload":"ok-200"})");
  // The new file replaces the whole set of switches. It names no status for this path, so the 502
  // from before is gone.
  EXPECT_EQ(http(port, "GET", "/api/tools", auth).status, 200);
  std::string admin(ostrel::test::read_text(dir / "data/gateway-admin.token"));
  // Drops the line feed that ends the token file, which must not become part of a header value.
  admin.pop_back();
  EXPECT_EQ(http(port, "POST", "/admin/reload", {{"x-brindlex-admin-token", admin}}).status, 200);
  ostrel::test::write_text(dir / "standin-scenario.json", "{}");
  // With the reload switch removed the same request gets 503, so the 200 before it came from the
  // switch.
  HttpReply reload = http(port, "POST", "/admin/reload", {{"x-brindlex-admin-token", admin}});
  EXPECT_EQ(reload.status, 503);
  EXPECT_THAT(reload.body, HasSubstr("daemon supervisor"));
  EXPECT_EQ(http(port, "POST", "/admin/reload", {{"x-brindlex-admin-token", "0"}}).status, 401);
  EXPECT_EQ(http(port, "GET", "/api/nothing", auth).status, 404);
  // A known path with the wrong method gives 405, while the unknown path above gives 404.
  EXPECT_EQ(http(port, "POST", "/health").status, 405);
}

TEST_F(DaemonTest, EffectiveConfigMasksSecretsAndAppliesEnvironmentOverrides) {
  write_config(dir, "\n[channels.email.mail-1]\nimap_host = \"imap.example.org\"\n");
  // In these names a double underscore separates the levels and the single one in mail_1 stands
  // for the hyphen of the alias: the first sets channels.email.mail-1.password. Both show up under
  // that path in the reply below.
  Daemon d(dir, port,
           {{"BRINDLEX_channels__email__mail_1__password", "pw-from-keyring"},
            {"BRINDLEX_channels__email__mail_1__enabled", "true"}});
  ASSERT_TRUE(d.wait_healthy()) << d.log();
  std::string token = d.pair();
  HttpReply r = http(port, "GET", "/api/config", {{"Authorization", bearer(token)}});
  ASSERT_EQ(r.status, 200);
  Json c = r.json();
  EXPECT_EQ(c["providers"]["models"]["minimax"]["ostrel"]["api_key"], "***");
  EXPECT_EQ(c["channels"]["email"]["mail-1"]["password"], "***");
  EXPECT_EQ(c["channels"]["email"]["mail-1"]["enabled"], true);
  // An ordinary value stays readable, so the masking is limited to secrets and does not blank the
  // whole reply.
  EXPECT_EQ(c["risk_profiles"]["ostrel"]["level"], "full");
  // Reply and log are joined, so one check covers both places where the password could appear.
  EXPECT_THAT(r.body + d.log(), Not(HasSubstr("pw-from-keyring")));
  EXPECT_THAT(r.body, Not(HasSubstr("sk-test-key")));
  // The override acts in memory only: the password from the environment must not be written back
  // to the file.
  EXPECT_THAT(ostrel::test::read_text(dir / "config.toml"), Not(HasSubstr("password")));
}

// Builds one server table for the configuration: {"--report", "/r"} gives args = ["--report",
// "/r"], and an empty list gives args = []. Nothing is escaped, so names and arguments must not
// contain quotes or backslashes.
std::string mcp_block(const std::string& name, const std::vector<std::string>& args) {
  std::string list;
  for (const auto& a : args) list += (list.empty() ? "" : ", ") + ("\"" + a + "\"");
  return "\n[[mcp.servers]]\nname = \"" + name + "\"\ntransport = \"stdio\"\ncommand = \"" + fake_mcp_path().string() +
         "\"\nargs = [" + list + "]\n";
}

TEST_F(DaemonTest, McpChildrenRunInTheDaemonGroupAndEndWithIt) {
  fs::path report = ostrel::test::test_root() / "chrome.json";
  // Three servers cover three outcomes: one that answers, one that never does, and one whose
  // command does not exist.
  write_config(
      dir,
      "\n[mcp]\nenabled = true\n" + mcp_block("chrome", {"--report", report.string()}) +
          "\n[mcp_bundles.ostrel-browser]\nservers = [\"chrome\"]\n" + mcp_block("silent", {"--silent"}) +
          "\n[mcp_bundles.quiet]\nservers = [\"silent\"]\n" +
          "\n[[mcp.servers]]\nname = \"missing\"\ntransport = \"stdio\"\ncommand = \"/nonexistent/server\"\nargs = []\n");
  // Grants live in the agent blocks, as the desktop writes them.
  std::string text = ostrel::test::read_text(dir / "config.toml");
  // The key has to stand directly under its table header, so it is inserted there. Appended to the
  // end of the file it would belong to whichever table comes last.
  text = std::regex_replace(text, std::regex("\\[agents\\.ostrel\\]\n"),
                            "[agents.ostrel]\nmcp_bundles = [\"ostrel-browser\", \"quiet\"]\n");
  ostrel::test::write_text(dir / "config.toml", text);

  // The silent server uses up its initialize budget, so that is cut to 800 ms to fit well inside
  // the 5 s allowed for getting healthy.
  Daemon d(
      dir, port,
      {{"BRINDLEX_STANDIN_SCENARIO", "mcp.init-timeout-ms=800"}, {"BRINDLEX_channels__email__x__password", "hush"}});
  ASSERT_TRUE(d.wait_healthy(5s)) << d.log();
  // One of two: chrome is ready and silent is not. The server with the missing command is skipped
  // and not counted, and it is also absent from the status list below.
  EXPECT_THAT(d.log(), HasSubstr("mcp servers 1/2)"));
  EXPECT_THAT(d.log(), HasSubstr("command /nonexistent/server is not an absolute executable; skipped"));
  // The fake server writes its report before it reads any request, so the file is complete once
  // the daemon has its answer.
  Json child = Json::parse(ostrel::test::read_text(report));
  pid_t child_pid = child["pid"];
  // Opened while the child is certainly running. After the shutdown its number could already
  // belong to another process.
  auto child_process = process_named(child_pid);
  EXPECT_EQ(child["pgid"], d.pid());
  EXPECT_EQ(child["fds"], Json({0, 1, 2})) << "daemon descriptors leaked into the MCP child";
  // The daemon passes on its configuration folder but not the overrides that can carry secrets.
  EXPECT_FALSE(child["env"].contains("BRINDLEX_channels__email__x__password"));
  EXPECT_EQ(child["env"]["BRINDLEX_CONFIG_DIR"], dir.string());

  std::string token = d.pair();
  Json tools = http(port, "GET", "/api/tools?agent=ostrel", {{"Authorization", bearer(token)}}).json()["tools"];
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t["name"]);
  // Tools of a server appear as server name, two underscores and tool name. A superset is enough,
  // so further tools do not break the test.
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"shell", "chrome__navigate", "chrome__click", "mcp_resources", "mcp_prompts"}));
  EXPECT_THAT(names, Not(::testing::Contains(::testing::StartsWith("silent__"))));
  Json writer_tools = http(port, "GET", "/api/tools?agent=writer", {{"Authorization", bearer(token)}}).json()["tools"];
  EXPECT_EQ(writer_tools.size(), 6u) << "writer has no bundles: built-ins only";
  Json status = http(port, "GET", "/api/status").json();
  // The 6 is the number of names in the fake server's tools/list answer, so a tool added there
  // changes this line.
  EXPECT_EQ(
      status["mcp_servers"],
      Json::parse(R"([{"name":"chrome","state":"ready","tools":6},{"name":"silent","state":"timeout","tools":0}])"));

  EXPECT_EQ(d.shutdown().status, 200);
  EXPECT_EQ(d.wait_exit(5s), 0);
  EXPECT_FALSE(still_running(child_process));
}

TEST_F(DaemonTest, StubbornMcpChildIsKilledWithinTheShutdownBudget) {
  fs::path report = ostrel::test::test_root() / "stubborn.json";
  // No bundle or agent refers to this server, so the daemon starts it without any grant.
  write_config(dir, "\n[mcp]\nenabled = true\n" + mcp_block("stubborn", {"--stubborn", "--report", report.string()}));
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy()) << d.log();
  auto child = process_named(Json::parse(ostrel::test::read_text(report))["pid"].get<pid_t>());
  ASSERT_TRUE(still_running(child));
  EXPECT_EQ(d.shutdown().status, 200);
  // The child ignores both SIGTERM and the end of its input, so the daemon has to resort to
  // SIGKILL and still finish with code 0 within the limit.
  EXPECT_EQ(d.wait_exit(5s), 0);
  EXPECT_FALSE(still_running(child));
}

// Does not use the Daemon class, which would make the test itself the parent. Here the parent is a
// shell that ends after one second.
TEST_F(DaemonTest, ExitsWhenItsParentIsGone) {
  // The parent shell starts the daemon and leaves; the daemon follows it out.
  std::string command = "sh -c '" + brindlex_path().string() + " daemon --config-dir " + dir.string() + " -p " +
                        std::to_string(port) + " </dev/null >/dev/null 2>&1 & sleep 1'";
  // The sleep gives the daemon time to write its lock file before its parent goes. system returns
  // when the shell ends, without waiting for the background process.
  ASSERT_EQ(std::system(command.c_str()), 0);
  // stoi stops at the line feed after the number. An empty result means that the daemon had
  // already ended, which the next line accepts as well.
  auto daemon = process_named(std::stoi(ostrel::test::read_text(dir / "data/.lifecycle/config-lifecycle.lock")));
  EXPECT_TRUE(!daemon || daemon->wait_exit(4s)) << "the daemon outlived its parent";
  EXPECT_EQ(http(port, "GET", "/health", {}, "", 300ms).status, 0);
  EXPECT_THAT(cli({"status"}).out, HasSubstr("daemon: stopped"));
}

TEST_F(DaemonTest, McpDisabledStartsNothing) {
  write_config(dir, "\n[mcp]\nenabled = false\n" + mcp_block("chrome", {}));
  Daemon d(dir, port);
  ASSERT_TRUE(d.wait_healthy());
  // With MCP disabled a configured server is not even counted, so the line shows 0/0 and not 0/1.
  EXPECT_THAT(d.log(), HasSubstr("mcp servers 0/0)"));
}

}  // namespace
}  // namespace standin
