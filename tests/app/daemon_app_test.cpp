// The page's daemon commands through the dispatcher, the diagnostics report, the
// first-run state, the bridge status and the support scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/diag.h"
#include "app/dispatcher.h"
#include "app/page_call.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"
#include "brindlex/supervision/supervise.h"
#include "browser_control/link_status.h"
#include "core/process.h"
#include "core/recent_log.h"
#include "repair/support_scripts.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
namespace bx = brindlex;
using namespace std::chrono_literals;
using core::Json;

fs::path app_dir() { return test_home() / ".ostrelai"; }
fs::path standin_daemon() { return build_dir() / "runtime" / "brindlex" / "linux" / "brindlex"; }

// Tests that expect a start to succeed call this first. With no config in the data root the start
// ends in a request for the model key, as AFreshRootAsksForTheKey shows.
void write_valid_config() {
  write_text(app_dir() / "config" / "config.toml",
             "schema_version = 3\n\n[agents.ostrel]\nchannels = [\"cli\"]\nrisk_profile = \"ostrel\"\n"
             "model_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n"
             "auto_approve = [\"send_message_to_peer\"]\n\n[providers.models.minimax.ostrel]\n"
             "uri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-test-123456\"\n");
}

// With no second argument a command receives an empty object, not null. ClassifyModelErrorCommand
// relies on the difference between a missing key and a null one.
shell::Reply call(const std::string& name, Json args = Json::object()) { return page_call(name, std::move(args)); }

// The runtime slots, the locate memo and the override variable belong to the whole process, so
// each test starts from cleared state and takes down what it started.
class DaemonCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bx::reset_runtime_slots();
    // A location remembered from an earlier test could otherwise be used instead of the override
    // set next.
    bx::clear_locate_memo();
    // The program finds the stand-in as it finds the real daemon: through the override.
    ::setenv("OSTRELAI_BRINDLEX", standin_daemon().c_str(), 1);
  }
  void TearDown() override {
    (void)bx::stop_runtime(2s);
    // The slots hold the port and pid of the running daemon, so they are cleared only after the
    // stop has been tried. The stop's result is ignored because a test may have started nothing.
    bx::reset_runtime_slots();
    ::unsetenv("OSTRELAI_BRINDLEX");
  }
};

// Walks one daemon through a first start, a repeated ensure that changes nothing, a restart that
// replaces the process, and a start after a sudden death. The pid and the "started" flag tell
// these outcomes apart.
TEST_F(DaemonCommands, EnsureAndRestartRuntimeFromThePage) {
  write_valid_config();
  shell::Reply first = call("ensure_runtime_running");
  ASSERT_TRUE(first.ok) << first.value.dump();
  EXPECT_TRUE(first.value["started"].get<bool>());
  auto port = first.value["port"].get<std::uint16_t>();
  auto pid = first.value["pid"].get<std::uint32_t>();
  EXPECT_EQ(port, bx::runtime_port());
  EXPECT_TRUE(bx::pid_alive(pid));
  EXPECT_TRUE(bx::gateway_token());
  // The page receives the record's keys in their declared order.
  ASSERT_TRUE(first.ordered_text);
  EXPECT_EQ(*first.ordered_text, fmt::format(R"({{"port":{},"pid":{},"started":true}})", port, pid));

  shell::Reply second = call("ensure_runtime_running");
  ASSERT_TRUE(second.ok);
  // A false "started" together with the same port shows that the running daemon was reused.
  EXPECT_FALSE(second.value["started"].get<bool>());
  EXPECT_EQ(second.value["port"], port);

  shell::Reply restarted = call("restart_runtime");
  ASSERT_TRUE(restarted.ok) << restarted.value.dump();
  EXPECT_TRUE(restarted.value["started"].get<bool>());
  EXPECT_NE(restarted.value["pid"].get<std::uint32_t>(), pid);
  // A new pid alone would also fit two daemons running side by side; the old one must be gone as
  // well.
  EXPECT_FALSE(bx::pid_alive(pid));

  // A daemon that died behind our back is noticed and started again.
  auto dead = restarted.value["pid"].get<std::uint32_t>();
  auto died = core::ProcessFd::open(static_cast<pid_t>(dead));
  ASSERT_TRUE(died && died->send(SIGKILL));
  // Waiting for the exit makes the death certain before the next call. Without it, ensure could
  // still find the process alive and the test would depend on timing.
  ASSERT_TRUE(died->wait_exit(10s));
  shell::Reply again = call("ensure_runtime_running");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_TRUE(again.value["started"].get<bool>());
  EXPECT_NE(again.value["pid"].get<std::uint32_t>(), dead);
}

TEST_F(DaemonCommands, AHungDaemonIsStoppedBeforeAnotherStarts) {
  write_valid_config();
  shell::Reply first = call("ensure_runtime_running");
  ASSERT_TRUE(first.ok) << first.value.dump();
  const auto hung = first.value["pid"].get<std::uint32_t>();
  // Alive, holding its port, answering nothing.
  auto stopped = core::ProcessFd::open(static_cast<pid_t>(hung));
  // SIGSTOP suspends the process without ending it, so its pid still exists and its listening
  // socket stays open. Only the missing answer can tell ensure that the daemon is unusable.
  ASSERT_TRUE(stopped && stopped->send(SIGSTOP));
  shell::Reply again = call("ensure_runtime_running");
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_TRUE(again.value["started"].get<bool>());
  EXPECT_NE(again.value["pid"].get<std::uint32_t>(), hung);
  EXPECT_FALSE(bx::pid_alive(hung)) << "the hung daemon is not left behind";
  // A process that has exited keeps its /proc entry until its parent waits for it, so the missing
  // entry proves more than the dead pid does.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", hung))) << "and it was reaped";
}

// The three calls may run in any order, so the test fixes no sequence. It requires only that every
// daemon seen, except the current one, has ended.
TEST_F(DaemonCommands, OverlappingEnsureAndRestartLeaveOneDaemon) {
  write_valid_config();
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  // The replies may name only later daemons, so the first pid is recorded before any restart can
  // replace it.
  std::vector<std::uint32_t> seen = {*bx::current_runtime_pid()};
  auto a = std::async(std::launch::async, [] { return call("restart_runtime"); });
  auto b = std::async(std::launch::async, [] { return call("ensure_runtime_running"); });
  auto c = std::async(std::launch::async, [] { return call("restart_runtime"); });
  for (auto* f : {&a, &b, &c}) {
    shell::Reply r = f->get();
    ASSERT_TRUE(r.ok) << r.value.dump();
    seen.push_back(r.value["pid"].get<std::uint32_t>());
  }
  // Read only after all three futures have finished, when no call can still change the daemon. If
  // the first pid is 10 and the replies name 11, 11 and 12, then 12 is current and both 10 and 11
  // must be dead.
  const std::uint32_t current = *bx::current_runtime_pid();
  EXPECT_TRUE(bx::pid_alive(current));
  for (std::uint32_t pid : seen) {
    if (pid != current) {
      EXPECT_FALSE(bx::pid_alive(pid)) << "daemon " << pid << " outlived its replacement";
    }
  }
}

// A span that stops the daemon for an edit and starts it again holds the lifecycle lock;
// a page's ensure or restart meanwhile waits for its end instead of starting a daemon
// inside it.
TEST_F(DaemonCommands, EnsureAndRestartWaitForAStopToStartSpan) {
  write_valid_config();
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  std::atomic<bool> span_over{false};
  // Taken before the stop and before the two calls are launched, so neither call can get in
  // between the stop and the start.
  auto held = bx::Daemon::lifecycle_lock();
  ASSERT_TRUE(bx::Daemon::process().stop());
  // The flag is loaded after the call has returned, so a true value means the reply came once the
  // span had been marked as over.
  auto overlapping = [&span_over](std::string name) {
    shell::Reply r = call(name);
    return std::pair(std::move(r), span_over.load());
  };
  auto restart = std::async(std::launch::async, overlapping, "restart_runtime");
  auto ensure = std::async(std::launch::async, overlapping, "ensure_runtime_running");
  // Long enough for either to have started a daemon, had it not waited.
  EXPECT_EQ(restart.wait_for(1500ms), std::future_status::timeout);
  // Port 0 means that no daemon is recorded as running.
  EXPECT_EQ(bx::runtime_port(), 0) << "a daemon started inside the span";
  // The span's own start, with the lock it holds.
  auto mine = bx::Daemon::process().ensure_running(held);
  ASSERT_TRUE(mine) << mine.error();
  // Set before the unlock. In the opposite order a waiting call could finish first, read false,
  // and fail the check although it had waited.
  span_over = true;
  held.unlock();
  for (auto* f : {&restart, &ensure}) {
    auto [reply, after_span] = f->get();
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(after_span) << "answered before the span ended";
  }
  // The restart may run before or after the ensure, so the pid is looked up again instead of being
  // taken from either reply.
  EXPECT_TRUE(bx::pid_alive(*bx::current_runtime_pid()));
}

// On a fresh data root the first-run preparation finds no model key: the start stops
// there, says where to get one, and records no failure.
TEST_F(DaemonCommands, AFreshRootAsksForTheKey) {
  shell::Reply reply = call("ensure_runtime_running");
  // On failure the reply's value is a plain string for the page, whereas a successful start
  // returns an object.
  ASSERT_FALSE(reply.ok);
  EXPECT_THAT(reply.value.get<std::string>(), ::testing::StartsWith("运行时启动失败：首次使用需要填写 API Key。"));
  EXPECT_TRUE(bx::runtime_needs_key());
  EXPECT_FALSE(bx::last_boot_failure());
}

TEST_F(DaemonCommands, DiagnosticsOfARunningPairedDaemon) {
  write_valid_config();
  ASSERT_TRUE(call("ensure_runtime_running").ok);
  shell::Reply reply = call("get_gateway_diag");
  ASSERT_TRUE(reply.ok);
  const Json& r = reply.value;
  // This state is separate from the daemon's own status: it reads "Disconnected" here while the
  // runtime section reports a running daemon.
  EXPECT_EQ(r["state"], "Disconnected");
  EXPECT_EQ(r["lastError"], "无");
  EXPECT_EQ(r["runtime"]["status"], "运行中");
  EXPECT_EQ(r["runtime"]["port"], bx::runtime_port());
  EXPECT_EQ(r["runtime"]["ready"], true);
  EXPECT_EQ(r["runtime"]["version"], "0.8.7");
  EXPECT_EQ(r["runtime"]["binaryStatus"], "found");
  // The source is "env" because SetUp named the binary through the override variable.
  EXPECT_EQ(r["runtime"]["binarySource"], "env");
  EXPECT_EQ(r["runtime"]["binaryVersion"], "0.8.7");
  EXPECT_EQ(r["runtime"]["pid"], *bx::current_runtime_pid());
  // A completed start leaves a duration above zero; with nothing started the field is 0, as the
  // next test checks.
  EXPECT_GT(r["runtime"]["initMs"].get<std::uint32_t>(), 0u);
  EXPECT_EQ(r["pairing"], (Json{{"paired", true}, {"status", "已配对"}}));
  EXPECT_EQ(r["lastFailure"], nullptr);
  EXPECT_EQ(r["paths"]["configDir"]["exists"], true);
}

// Builds the report directly, with a token, a failure and a log note put in by hand and no daemon
// running. This shows what each section says when only part of the state exists.
TEST(GatewayDiag, NothingStartedAndSecretsMasked) {
  bx::reset_runtime_slots();
  bx::clear_locate_memo();
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent-folder", 1);
  bx::set_gateway_token("bq_0123456789abcdef0123456789abcdef0123");
  bx::record_boot_failure({"crash", "t", "key sk-abcdefghijkl", "a", "/l", "now"});
  core::push_recent_log("test", "note");
  // The report is built while PATH leads nowhere, so the search for the binary fails. The checks
  // below read this stored result and are unaffected when PATH is restored.
  Json r = app::build_gateway_diag("Disconnected", std::nullopt, std::nullopt);
  ::setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(r["runtime"]["status"], "未启动");
  EXPECT_EQ(r["runtime"]["port"], nullptr);
  EXPECT_EQ(r["runtime"]["pid"], nullptr);
  EXPECT_EQ(r["runtime"]["ready"], false);
  // The duration falls back to 0, while the port and pid fall back to null.
  EXPECT_EQ(r["runtime"]["initMs"], 0);
  EXPECT_EQ(r["runtime"]["keyUrl"], nullptr);
  EXPECT_EQ(r["runtime"]["binaryStatus"], "missing");
  EXPECT_EQ(r["runtime"]["binary"], nullptr);
  EXPECT_EQ(r["runtime"]["version"], nullptr);
  EXPECT_THAT(r["runtime"]["binaryError"].get<std::string>(), ::testing::StartsWith("未找到 Brindlex 运行时"));
  EXPECT_EQ(r["pairing"]["status"], "未启动");
  EXPECT_EQ(r["pairing"]["paired"], true) << "the token slot decides paired, the port the status";
  // The recorded reason contained this key, so finding no trace of it shows that the report masks
  // failure text.
  EXPECT_EQ(r["lastFailure"]["reason"].get<std::string>().find("sk-abcdefghijkl"), std::string::npos);
  EXPECT_EQ(r["recentErrors"].back()["scope"], "test");
  EXPECT_EQ(r["platform"], (Json{{"arch", "x86_64"}, {"family", "unix"}, {"os", "linux"}}));
  std::string text = r.dump();
  EXPECT_LT(text.find("\"client\""), text.find("\"lastError\"")) << "keys in byte order";
  // Redaction walks into nested arrays and leaves values that are not strings as they were.
  EXPECT_EQ(app::redact_json_value(Json{{"k", {"Bearer abcdef.123", 5}}})["k"][1], 5);
  // Clears the token set above so that later tests do not inherit it.
  bx::reset_runtime_slots();
}

TEST(ClassifyModelErrorCommand, ArgumentsAndAnswer) {
  shell::Reply ok = call("classify_model_error", {{"message", "boom"}, {"status", 429}});
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, (Json{{"hint", "请求太频繁，稍后再试"}, {"kind", "rate_limit"}, {"status", 429}}));
  shell::Reply null_status = call("classify_model_error", {{"message", "(401)"}, {"status", nullptr}});
  // A null status is accepted like an absent one, and the kind then comes from the "(401)" in the
  // message.
  EXPECT_EQ(null_status.value["kind"], "auth");
  struct Case {
    Json args;
    std::string error;
  };
  // One case omits the message and one gives it the wrong type. The other three give a status that
  // is too large, negative, or not whole. Only the start of each error is compared, so the detail
  // after it may vary.
  const std::vector<Case> cases = {
      {Json::object(), "command classify_model_error missing required key message"},
      {{{"message", 5}}, "invalid args `message` for command `classify_model_error`: "},
      {{{"message", "x"}, {"status", 70000}}, "invalid args `status` for command `classify_model_error`: "},
      {{{"message", "x"}, {"status", -1}}, "invalid args `status` for command `classify_model_error`: "},
      {{{"message", "x"}, {"status", 1.5}}, "invalid args `status` for command `classify_model_error`: "},
  };
  for (const Case& c : cases) {
    shell::Reply r = call("classify_model_error", c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    EXPECT_THAT(r.value.get<std::string>(), ::testing::StartsWith(c.error)) << c.args.dump();
  }
}

TEST(FirstRunState, ReportsTheFoldersAndTheRunJustMade) {
  bx::reset_runtime_slots();
  shell::Reply reply = call("get_first_run_state");
  ASSERT_TRUE(reply.ok);
  const Json& s = reply.value;
  EXPECT_EQ(s["initialized"], true);
  ASSERT_EQ(s["dirs"].size(), 5u);
  for (const Json& d : s["dirs"]) EXPECT_EQ(d["exists"], true) << d.dump();
  EXPECT_EQ(s["dirs"][0]["initialized"], true);
  EXPECT_EQ(s["runtime"], (Json{{"status", "未启动"}}));
  EXPECT_EQ(s["aiConfig"]["plannedTask"], "Z4-06");
  // A token without a port still reads as not started; once a port is set the same token reads as
  // paired. Port 1 is merely a nonzero value, with no daemon behind it.
  bx::set_gateway_token("bq_x");
  EXPECT_EQ(call("retry_first_run_init").value["pairing"]["status"], "未启动");
  bx::set_runtime_port(1);
  EXPECT_EQ(app::build_first_run_state()["pairing"]["status"], "已配对");
  bx::reset_runtime_slots();

  // The folder has to go first, since a file cannot be written at a path that is a directory. The
  // file then occupies the name, so the folder cannot be created.
  fs::remove_all(app_dir() / "logs");
  write_text(app_dir() / "logs", "not a folder");
  Json broken = app::build_first_run_state();
  EXPECT_EQ(broken["initialized"], false);
  EXPECT_FALSE(broken["lastInit"]["errors"].empty());
  // Something does exist at that path, but it is not a folder, so the entry counts as missing.
  EXPECT_EQ(broken["dirs"][2]["exists"], false);
}

class LinkStatus : public ::testing::Test {
 protected:
  fs::path skill() const { return test_root() / "skill"; }
  void bridge(const std::string& json) { write_text(app_dir() / "chrome-bridge" / "bridge.json", json); }
  // The value describes the link in its ordinary states; the error side carries a port conflict.
  std::expected<core::OrderedJson, core::OrderedJson> status() const {
    return browser_control::extension_link_status_at(app_dir(), skill());
  }
};

TEST_F(LinkStatus, StatesFromTheBridgeFile) {
  auto none = status();
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["state"], "stale");
  EXPECT_EQ((*none)["pid"], 0);
  EXPECT_EQ((*none)["installed"], false);
  EXPECT_EQ((*none)["extensionDir"], (skill() / "extension").string());

  // No manifest reads as 0.0.0; our own pid is alive.
  auto own = ::getpid();
  // The version recorded by the bridge is compared with the extension's manifest, so 0.0.0 matches
  // while no manifest exists.
  bridge(fmt::format(R"({{"pid":{},"port":1,"version":"0.0.0"}})", own));
  EXPECT_EQ((*status())["state"], "already-running");
  write_text(skill() / "extension" / "manifest.json", R"({"version":"1.2.3"})");
  write_text(skill() / "src" / "cli.js", "");
  // The bridge file is unchanged and its pid is still alive, but 0.0.0 no longer matches 1.2.3,
  // and that alone makes the link stale.
  EXPECT_EQ((*status())["state"], "stale");
  EXPECT_EQ((*status())["installed"], true);
  bridge(fmt::format(R"({{"pid":{},"port":1,"version":"1.2.3"}})", own));
  EXPECT_EQ((*status())["state"], "already-running");

  // A field of the wrong type or range falls back to its default without failing the whole read:
  // the pid "12" is text and becomes 0, the port -3 becomes 0, and the numeric version becomes
  // empty.
  bridge(R"({"pid":"12","port":-3,"version":7})");
  auto odd = status();
  EXPECT_EQ((*odd)["pid"], 0);
  EXPECT_EQ((*odd)["port"], 0);
  EXPECT_EQ((*odd)["version"], "");
}

TEST_F(LinkStatus, ADeadBridgeWhosePortAnswersIsAConflict) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, which asks the kernel to pick a free one;
  // getsockname reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket by itself, so the port answers without
  // any accept call here.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  bridge(fmt::format(R"({{"pid":0,"port":{},"version":"1"}})", port));
  auto conflict = status();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error()["kind"], "bridge-port-conflict");
  EXPECT_EQ(
      conflict.error()["message"],
      fmt::format("浏览器桥的端口 {} 被别的进程占用（pid 0）。关掉占用进程，或改用已有的桥；本程序不会另起第二个桥。",
                  port));
  ::close(listener);
  // The bridge file is the same as before. With the listener closed the verdict drops from
  // conflict to stale, so the answering port was what decided it.
  EXPECT_EQ((*status())["state"], "stale");
}

TEST(SupportScripts, InstalledFoldersOnlyAndKnownWords) {
  fs::path opt = test_root() / "opt" / "x";
  fs::create_directories(opt / "bin" / "support");
  fs::create_directories(opt / "lib" / "app" / "support");
  // Both candidate folders exist here, so this fixes the order: the one beside the program wins
  // over the one under lib.
  EXPECT_EQ(repair::support_scripts_dir_for(opt / "bin" / "app"), opt / "bin" / "support");
  fs::remove(opt / "bin" / "support");
  write_text(opt / "bin" / "support", "a file");
  // A plain file named "support" is passed over, and the search moves on to lib, then a folder
  // named after the program.
  EXPECT_EQ(repair::support_scripts_dir_for(opt / "bin" / "app"), opt / "lib" / "app" / "support");
  fs::remove_all(opt / "lib");
  fs::create_directories(app_dir() / "support");
  EXPECT_FALSE(repair::support_scripts_dir_for(opt / "bin" / "app")) << "the data root is never searched";

  fs::path dir = test_root() / "support";
  // Mode 0644 has no execute bit. That is enough, because the command runs bash with the script as
  // its argument.
  write_text(dir / "fix-gateway-restart.sh", "echo", 0644);
  write_text(test_root() / "real.sh", "echo");
  fs::create_symlink(test_root() / "real.sh", dir / "fix-gateway-medium.sh");
  fs::create_directories(dir / "fix-gateway-severe.sh");
  auto restart = repair::support_fix_command(dir, "restart");
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->program, "bash");
  EXPECT_EQ(restart->args, (std::vector<std::string>{(dir / "fix-gateway-restart.sh").string()}));
  // A symbolic link is accepted when it leads to a regular file.
  EXPECT_TRUE(repair::support_fix_command(dir, "medium"));
  // "severe" is refused because a folder has the script's name. The others show that a word must
  // match exactly: no different case, no full script name, no empty text.
  for (const char* word : {"severe", "Restart", "fix-gateway-restart", "", "leftover"}) {
    EXPECT_FALSE(repair::support_fix_command(dir, word)) << word;
  }
  EXPECT_EQ(repair::support_action_words().size(), 6u);
}

}  // namespace
}  // namespace ostrel::test
