// The daemon start against the stand-in daemon: a cold start, the adoption of a daemon
// of an earlier run, each failure record, concurrent starts and restarts.
#include "brindlex/config/config_batch.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/pair.h"
#include "brindlex/supervision/port.h"
#include "brindlex/supervision/reap.h"
#include "brindlex/supervision_fixture.h"
#include "core/crypto.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/recent_log.h"
#include "core/redact.h"
#include "core/text.h"
#include "support/fake_http_server.h"

#include <gmock/gmock.h>

#include <future>
#include <memory>
#include <thread>

namespace ostrel::test {
namespace {

namespace bx = brindlex;
using ::testing::HasSubstr;

// The error_code overload does not throw, so an unreadable link gives an empty string and the
// caller's comparison fails with a readable message.
std::string read_link(const fs::path& p) {
  std::error_code ec;
  return fs::read_symlink(p, ec).string();
}

// The kernel separates the entries of environ with NUL bytes. For "A=1\0B=2\0" the loop cuts at 3
// and 7, start moves from 0 to 4 to 8, and two entries result. Bytes after the last NUL would be
// dropped.
std::vector<std::string> proc_environ(std::uint32_t pid) {
  std::string bytes = read_text(fmt::format("/proc/{}/environ", pid));
  std::vector<std::string> vars;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      vars.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return vars;
}

using BootTest = SupervisionTest;

TEST_F(BootTest, ColdStartSpawnsPairsAndRecordsTheDaemon) {
  write_valid_config();
  ::setenv("OSTRELAI_MONITOR_LLM_KEY", "sk-not-for-the-daemon", 1);
  // The key is in this process's environment only during the call, so the daemon could have
  // inherited it. The check on its environ further down proves that the spawn left it out.
  auto ready = bx::start_gateway(app_dir(), resource_dir());
  ::unsetenv("OSTRELAI_MONITOR_LLM_KEY");
  ASSERT_TRUE(ready) << bx::fmt_boot_error(ready.error()) << captured_log().all();
  ASSERT_TRUE(ready->pid);
  EXPECT_NE(ready->port, 0);
  EXPECT_TRUE(ready->paired);
  EXPECT_EQ(ready->binary, standin_daemon().string());
  EXPECT_EQ(bx::runtime_port(), ready->port);
  EXPECT_EQ(bx::current_runtime_pid(), ready->pid);
  EXPECT_FALSE(bx::last_boot_failure());
  EXPECT_EQ(bx::runtime_version(), "0.8.7");

  // The daemon: exact command line, working folder, its own session, a reduced environment.
  std::uint32_t pid = *ready->pid;
  auto args = bx::read_proc_cmdline(pid);
  ASSERT_TRUE(args);
  // The whole vector is compared, so an added, dropped or reordered argument fails here. The port
  // must be the one the start reported, which ties the command line to the runtime slots.
  EXPECT_EQ(*args, (std::vector<std::string>{standin_daemon().string(), "daemon", "--config-dir",
                                             daemon_config_dir().string(), "-p", std::to_string(ready->port), "--host",
                                             "127.0.0.1", "--log-level", "warn"}));
  EXPECT_EQ(read_link(fmt::format("/proc/{}/cwd", pid)), daemon_config_dir().string());
  // Leading its own group lets a stop signal the whole group, and so also reach processes the
  // daemon started itself.
  EXPECT_TRUE(bx::is_group_leader(pid));
  auto env = proc_environ(pid);
  EXPECT_THAT(env, ::testing::Contains("BRINDLEX_CONFIG_DIR=" + daemon_config_dir().string()));
  EXPECT_THAT(env, ::testing::Contains(::testing::StartsWith("HOME=")));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains(::testing::StartsWith("OSTRELAI_MONITOR_LLM_KEY="))));
  EXPECT_EQ(file_mode(daemon_config_dir() / "logs" / "brindlex.log"), 0600u);
  // The chosen port has to reach the configuration file as well as the command line, or the two
  // would disagree.
  EXPECT_THAT(read_text(daemon_config_dir() / "config.toml"), HasSubstr(fmt::format("port = {}", ready->port)));

  // The token: saved whole, private, and the one the slots hold.
  fs::path token_file = app_dir() / "gateway-token";
  EXPECT_EQ(file_mode(token_file), 0600u);
  // Surrounding whitespace in the file is not part of the token, so it is trimmed before the
  // comparison with the slot and the search through the log.
  std::string token(core::trim(read_text(token_file)));
  EXPECT_TRUE(token.starts_with("bq_")) << token;
  EXPECT_EQ(bx::gateway_token(), token);
  EXPECT_FALSE(captured_log().has(token)) << "a token is logged only as its fingerprint";

  // The record on disk is what a later program start has to go by once the slots in memory are
  // gone, so each field is checked against the running daemon.
  auto record = bx::read_pid_record(app_dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  EXPECT_EQ(record->port, ready->port);
  EXPECT_EQ(record->binary, standin_daemon().string());
  EXPECT_EQ(record->config_dir, daemon_config_dir().string());
  EXPECT_EQ(file_mode(bx::pid_record_path(app_dir())), 0600u);
  EXPECT_TRUE(fs::exists(app_dir() / ".config-init-ok"));
  EXPECT_TRUE(captured_log().has("boot: 运行时已就绪 port="));

  // A second call while the daemon is known answers at once.
  auto again = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(again);
  // An empty binary marks the answer given from the slots; port and pid still name the daemon of
  // the first call.
  EXPECT_EQ(again->binary, "");
  EXPECT_EQ(again->port, ready->port);
  EXPECT_EQ(again->pid, ready->pid);
  EXPECT_TRUE(again->paired);
}

// What a second program start finds: the daemon the first one spawned, still healthy.
TEST_F(BootTest, ABatchAKillInterruptedIsPutBackBeforeTheDaemonStarts) {
  write_valid_config();
  // The earlier text goes into the batch record as the copy to restore. The file is then
  // overwritten with an extra agent, which plays the half-applied batch.
  const std::string before = read_text(daemon_config_dir() / "config.toml");
  write_valid_config("\n[agents.half]\nchannels = [\"cli\"]\n");
  // A short-lived process supplies a pid that really existed and has ended, so the record names a
  // writer that can no longer finish its batch.
  core::SpawnSpec gone;
  gone.argv = {"/bin/true"};
  auto child = core::spawn(gone);
  ASSERT_TRUE(child);
  const auto killed = static_cast<std::uint32_t>(child->pid());
  // Waiting reaps the process. Without it the pid would linger as a zombie and could still look
  // alive.
  ASSERT_TRUE(child->wait());
  bx::BatchRecord record;
  record.pid = killed;
  record.start_time = 1;
  record.step = 2;
  record.changes = 7;
  record.files = {{"config.toml", before}, {"config.toml.bak", std::nullopt}};
  write_text(daemon_config_dir() / bx::kBatchRecordName, bx::encode_batch_record(record));
  // The name of the temporary file carries the pid of the killed writer, which ties this leftover
  // to the interrupted batch.
  write_text(daemon_config_dir() / fmt::format(".config.toml.tmp-{}-0", killed), "half a write");

  auto ready = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(ready) << bx::fmt_boot_error(ready.error()) << captured_log().all();
  // The extra agent is gone, so the start restored the saved text before the daemon could read the
  // file. Record and temporary file must go too, or the next start would find the same batch
  // again.
  EXPECT_THAT(read_text(daemon_config_dir() / "config.toml"), ::testing::Not(HasSubstr("agents.half")));
  EXPECT_FALSE(fs::exists(daemon_config_dir() / bx::kBatchRecordName));
  EXPECT_FALSE(fs::exists(daemon_config_dir() / fmt::format(".config.toml.tmp-{}-0", killed)));
  // The 2/7 comes from step and changes of the record, and the warning may appear only once.
  EXPECT_EQ(captured_log().count(log::Level::Warn, "停在第 2/7 项改动"), 1u) << captured_log().all();
}

TEST_F(BootTest, ASecondProgramStartAdoptsTheHealthyDaemon) {
  write_valid_config();
  auto first = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(first) << bx::fmt_boot_error(first.error());
  // Three steps imitate a new program: the handle is taken out of its slot, detached so that
  // dropping it leaves the daemon alone, and the slots are cleared. Only the running process and
  // the files on disk remain to go by.
  auto handle = bx::swap_child(std::nullopt);
  ASSERT_TRUE(handle);
  handle->child.detach();
  bx::reset_runtime_slots();

  auto second = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(second) << bx::fmt_boot_error(second.error());
  EXPECT_EQ(second->pid, first->pid);
  EXPECT_EQ(second->port, first->port);
  EXPECT_TRUE(second->paired);
  // The configuration folder is among the daemon's arguments, so counting processes with that
  // argument shows whether a second daemon was started beside the first.
  EXPECT_EQ(processes_with_arg(daemon_config_dir().string()).size(), 1u);
  EXPECT_TRUE(captured_log().has("boot: 复用已就绪的运行时"));
  EXPECT_TRUE(bx::read_pid_record(app_dir()));

  // Stopping the adopted daemon ends it by pid and removes the record.
  ASSERT_TRUE(bx::stop_runtime(5s));
  // This process gave up its child handle above, so the stop has to work from the pid alone.
  EXPECT_TRUE(eventually([&] { return !bx::pid_alive(*first->pid); }));
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
  EXPECT_EQ(bx::runtime_port(), 0);
  EXPECT_FALSE(bx::gateway_token());
}

TEST_F(BootTest, AStaleDaemonOfAnotherExecutableIsStoppedAndReplaced) {
  write_valid_config();
  auto first = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(first);
  // As in the adoption test, the daemon is left running while this process forgets it.
  auto handle = bx::swap_child(std::nullopt);
  handle->child.detach();
  bx::reset_runtime_slots();

  fs::path other = test_root() / "other" / "brindlex";
  fs::create_directories(other.parent_path());
  // The copy is the same program under another path, so the executable's path is all that differs
  // from the recorded daemon. That alone must rule out adoption.
  fs::copy_file(standin_daemon(), other);
  auto second = bx::boot(app_dir(), std::nullopt, other);
  ASSERT_TRUE(second) << bx::fmt_boot_error(second.error());
  EXPECT_NE(second->pid, first->pid);
  // There is no polling here: the old daemon must already be gone when boot returns, not some time
  // later.
  EXPECT_FALSE(bx::pid_alive(*first->pid));
  EXPECT_TRUE(captured_log().has("binary_changed=true"));
  EXPECT_TRUE(captured_log().has("boot: 已停掉上次残留的运行时"));
}

TEST_F(BootTest, ARecordOfAForeignProcessIsDroppedWithoutSignallingIt) {
  write_valid_config();
  core::SpawnSpec spec;
  spec.argv = {"/bin/sleep", "30"};
  auto sleeper = core::spawn(spec);
  ASSERT_TRUE(sleeper);
  auto pid = static_cast<std::uint32_t>(sleeper->pid());
  bx::write_pid_record(app_dir(), {pid, 1, standin_daemon().string(), daemon_config_dir().string(), 0});

  auto ready = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(ready) << bx::fmt_boot_error(ready.error());
  // The sleeper still being alive is the proof that no signal ended it. The record then has to
  // name the new daemon, not the sleeper.
  EXPECT_TRUE(bx::pid_alive(pid));
  EXPECT_TRUE(captured_log().has("supervise: stale-pid-mismatch"));
  EXPECT_TRUE(captured_log().has("boot: stale-pid-mismatch"));
  EXPECT_EQ(bx::read_pid_record(app_dir())->pid, *ready->pid);
}

// One way to make a start fail. arrange runs after a valid configuration is in place, resource is
// passed on to start_gateway, and the last two fields are matched against the failure record.
struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  std::optional<fs::path> resource;
  std::string code;
  std::string reason_fragment;
};

TEST_F(BootTest, EachFailedStartLeavesItsRecord) {
  std::vector<FailureCase> cases = {
      {"no executable anywhere", [] { ::setenv("PATH", "/nonexistent-folder", 1); }, std::nullopt, "binary-missing",
       "未找到 Brindlex 运行时"},
      {"version out of range", [] { ::setenv("BRINDLEX_STANDIN_SCENARIO", "version=brindlex 0.9.0", 1); },
       resource_dir(), "binary-version", "报告 0.9.0"},
      {"invalid configuration",
       [] {
         // The agent refers to minimax.missing while the file defines no provider at all, so the
         // file is readable TOML but fails validation.
         write_text(
             daemon_config_dir() / "config.toml",
             "schema_version = 3\n\n[agents.ostrel]\nchannels = [\"cli\"]\nmodel_provider = \"minimax.missing\"\n");
       },
       resource_dir(), "config-invalid", "处问题"},
      {"port not writable", [] { set_standin_scenario({{"cli.fail-key", "gateway.port"}}); }, resource_dir(), "port",
       "写入端口配置失败"},
      {"daemon exits at once", [] { set_standin_scenario({{"daemon.start", "exit1"}}); }, resource_dir(), "crash",
       "runtime exited early (code=Some(1))"},
  };
  // The value is copied because the first case overwrites PATH, after which the pointer from
  // getenv may no longer be valid. The loop puts it back after each start.
  std::string path = std::getenv("PATH");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp once per test, not once per row, so the loop calls it again for each
    // case.
    SetUp();
    write_valid_config();
    std::error_code ec;
    // A scenario left by one row would otherwise act in the next, for example the failing port key
    // in the row where the daemon exits at once.
    fs::remove(daemon_config_dir() / "standin-scenario.json", ec);
    // This has to follow write_valid_config, because the invalid configuration row overwrites the
    // file written there.
    c.arrange();
    auto result = bx::start_gateway(app_dir(), c.resource);
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("BRINDLEX_STANDIN_SCENARIO");
    ASSERT_FALSE(result);
    auto failure = bx::last_boot_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_THAT(failure->reason, HasSubstr(c.reason_fragment));
    // The stored reason is the formatted error after redaction, so a secret in an error text must
    // not reach the record.
    EXPECT_EQ(failure->reason, core::redact_secrets(bx::fmt_boot_error(result.error())));
    EXPECT_FALSE(failure->title.empty());
    EXPECT_FALSE(failure->action.empty());
    // A failed start leaves nothing behind: no port in the slot, no process on the configuration
    // folder and no pid record that a later start could try to adopt.
    EXPECT_EQ(bx::runtime_port(), 0);
    EXPECT_TRUE(processes_with_arg(daemon_config_dir().string()).empty());
    EXPECT_FALSE(bx::read_pid_record(app_dir()));
  }
}

// Pairing comes after the daemon is up, so its failure is not fatal. The start succeeds with
// paired false and the port set, while the failure record and the recent log carry the reason.
TEST_F(BootTest, APairingFailureStillStartsAndIsRecorded) {
  write_valid_config();
  set_standin_scenario({{"pair.response", "http:500"}});
  auto ready = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(ready) << bx::fmt_boot_error(ready.error());
  EXPECT_FALSE(ready->paired);
  EXPECT_NE(bx::runtime_port(), 0);
  auto failure = bx::last_boot_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "pairing");
  EXPECT_EQ(failure->title, "与本机网关配对失败");
  EXPECT_THAT(failure->reason, HasSubstr("/pair 返回 500"));
  auto ring = core::recent_log_snapshot();
  ASSERT_FALSE(ring.empty());
  // The pairing entry has to be the newest in the ring, so nothing logged later in the start may
  // push in behind it.
  EXPECT_EQ(ring.back().source, "pairing");
  EXPECT_TRUE(captured_log().has("boot: 配对失败："));
}

TEST_F(BootTest, ADaemonThatNeverGetsHealthyIsKilledWithItsGroup) {
  write_valid_config();
  set_standin_scenario({{"daemon.start", "never-healthy"}, {"daemon.grandchild", "group"}});
  // The shorter limit keeps the test quick. The message gives whole seconds, so 1500ms is reported
  // as 1.
  bx::supervision_timings().health_timeout = 1500ms;
  auto result = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_FALSE(result);
  // The kind is asserted first because the runtime error inside is only examined for a failed
  // start. The timeout stays distinct there, though the failure record files it under "crash", the
  // same code as an early exit.
  ASSERT_EQ(result.error().kind, bx::BootError::Kind::Start);
  EXPECT_EQ(result.error().runtime.kind, bx::RuntimeError::Kind::HealthTimeout);
  EXPECT_THAT(bx::fmt_boot_error(result.error()), HasSubstr("运行时在 1 秒内没有就绪"));
  EXPECT_EQ(bx::last_boot_failure()->code, "crash");
  EXPECT_TRUE(processes_with_arg(daemon_config_dir().string()).empty());
  // The daemon's group went with it: no sleeper of the stand-in is left.
  EXPECT_TRUE(eventually([] { return processes_with_arg("3600").empty(); }, 3s));
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
}

TEST_F(BootTest, APortTakenBeforeTheSpawnIsReportedWithoutStartingAnything) {
  write_valid_config();
  // Binding port 0 lets the kernel pick a free port, which is then read back. held stays in scope
  // to the end of the test, so the port remains taken during the spawn.
  auto held = bx::bind_local_port("127.0.0.1", 0);
  ASSERT_TRUE(held);
  std::uint16_t port = *bx::local_port_of(*held);
  bx::SpawnSettings settings;
  settings.executable = standin_daemon();
  settings.config_dir = daemon_config_dir();
  settings.data_root = app_dir();
  settings.port = port;
  // spawn_and_wait_ready is called directly because its settings take a fixed port, which
  // start_gateway has no parameter for.
  auto spawned = bx::spawn_and_wait_ready(settings);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, bx::RuntimeError::Kind::PortInUse);
  EXPECT_EQ(bx::fmt_runtime_error(spawned.error()), fmt::format("port {} already in use", port));
  EXPECT_TRUE(processes_with_arg(daemon_config_dir().string()).empty());
}

TEST_F(BootTest, AnotherProcessAnsweringOnThePortIsNotTakenForTheDaemon) {
  // The port is free when checked; a stranger binds it once the daemon has started (which
  // never binds it) and answers its health.
  auto probe = bx::bind_local_port("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  std::uint16_t port = *bx::local_port_of(*probe);
  // Closing the probe frees the port, so the check before the spawn passes and the stranger can
  // bind it later.
  probe->reset();
  fs::path started = app_dir() / "daemon-started";
  fs::path daemon = app_dir() / "silent-daemon";
  // The script first leaves a marker file to show that it is running, then becomes a sleep through
  // exec. It stays alive but never listens.
  write_text(daemon, fmt::format("#!/bin/sh\ntouch '{}'\nexec sleep 3600\n", started.string()));
  fs::permissions(daemon, fs::perms::owner_all);
  std::unique_ptr<test::FakeHttpServer> stranger;
  // The spawn below blocks, so the stranger needs a thread of its own. Waiting for the marker puts
  // its bind after the port check; binding earlier would only repeat the test of a port taken
  // beforehand.
  std::thread binder([&] {
    if (eventually([&] { return fs::exists(started); }, 30s))
      stranger = std::make_unique<test::FakeHttpServer>(
          [](const test::SeenRequest&) { return test::FakeAnswer{.body = R"({"status":"ok"})"}; }, port);
  });
  bx::SpawnSettings settings;
  settings.executable = daemon;
  settings.config_dir = daemon_config_dir();
  settings.data_root = app_dir();
  settings.port = port;
  // The limit has to leave time for the script to start and the stranger to bind, or the result
  // would be a health timeout instead.
  settings.health_timeout = 30s;
  auto spawned = bx::spawn_and_wait_ready(settings);
  // The thread assigns stranger, so it must have finished before the pointer is read.
  binder.join();
  ASSERT_TRUE(stranger);
  // At least one request proves that the stranger's healthy answer was really received and still
  // not accepted.
  EXPECT_GE(stranger->count(), 1u);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().kind, bx::RuntimeError::Kind::PortInUse);
  EXPECT_TRUE(eventually([&] { return processes_with_arg(daemon_config_dir().string()).empty(); }, 5s));
}

TEST_F(BootTest, ConcurrentStartsShareOneDaemon) {
  write_valid_config();
  // std::launch::async forces two real threads; the default policy could defer both calls and run
  // them one after the other in get().
  auto a = std::async(std::launch::async, [] { return bx::start_gateway(app_dir(), resource_dir()); });
  auto b = std::async(std::launch::async, [] { return bx::start_gateway(app_dir(), resource_dir()); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->port, rb->port);
  // Whichever call comes second must receive the daemon of the first, so port and pid agree and
  // one process exists.
  EXPECT_EQ(ra->pid, rb->pid);
  EXPECT_EQ(processes_with_arg(daemon_config_dir().string()).size(), 1u);
  EXPECT_FALSE(captured_log().has("检测到重复启动"));
}

TEST_F(BootTest, RestartStopsTheDaemonAndStartsAFreshOne) {
  write_valid_config();
  auto first = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(first);
  auto second = bx::restart_gateway(standin_daemon(), app_dir());
  ASSERT_TRUE(second) << bx::fmt_boot_error(second.error());
  EXPECT_NE(second->pid, first->pid);
  // The old daemon must have ended by the time the restart returns, so the check does not wait.
  EXPECT_FALSE(bx::pid_alive(*first->pid));
  EXPECT_TRUE(second->paired);
  EXPECT_EQ(bx::runtime_port(), second->port);
  EXPECT_EQ(processes_with_arg(daemon_config_dir().string()).size(), 1u);
}

// The pending-restart check tells a saved key from the one in use only by what each start
// kept: the keys of the file it started on, untouched by a later save, replaced by the next
// start, and none for a daemon of an earlier run whose start this process never saw.
TEST_F(BootTest, TheKeysADaemonStartedWithAreKeptUntilItsNextStart) {
  using Digests = std::map<std::string, std::string>;
  write_valid_config(
      "\n[providers.models.openai.spare]\nuri = \"https://b.example/v1\"\nmodel = \"m2\"\napi_key = \"sk-spare-2468\"\n");
  // Before any start there is no set of keys at all, which is different from an empty set.
  EXPECT_FALSE(bx::started_provider_keys());
  auto first = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(first) << bx::fmt_boot_error(first.error());
  // Entries are named by the last two parts of the provider's table, so
  // [providers.models.openai.spare] becomes "openai.spare". The values are SHA-256 digests, so
  // keys can be compared without keeping them in plain text.
  const Digests old_keys{{"minimax.ostrel", core::sha256_hex("sk-test-123456")},
                         {"openai.spare", core::sha256_hex("sk-spare-2468")}};
  EXPECT_EQ(bx::started_provider_keys(), old_keys);

  // A save while it runs: the daemon still uses what it read.
  const fs::path config = daemon_config_dir() / "config.toml";
  std::string text = read_text(config);
  const auto at = text.find("sk-test-123456");
  // replace throws when given npos as its position, so a missing key has to stop the test here
  // with a clear failure.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string_view("sk-test-123456").size(), "sk-saved-987654");
  write_text(config, text);
  EXPECT_EQ(bx::started_provider_keys(), old_keys);

  auto second = bx::restart_gateway(standin_daemon(), app_dir());
  ASSERT_TRUE(second) << bx::fmt_boot_error(second.error());
  // The restart reads the file again: the digest of the edited key changes and the untouched one
  // stays.
  EXPECT_EQ(bx::started_provider_keys(), (Digests{{"minimax.ostrel", core::sha256_hex("sk-saved-987654")},
                                                  {"openai.spare", core::sha256_hex("sk-spare-2468")}}));

  auto handle = bx::swap_child(std::nullopt);
  ASSERT_TRUE(handle);
  handle->child.detach();
  bx::reset_runtime_slots();
  auto adopted = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(adopted) << bx::fmt_boot_error(adopted.error());
  EXPECT_EQ(adopted->pid, second->pid);
  // The pid shows that the daemon was adopted. Which keys it read is unknown to this process now,
  // so the answer is nullopt rather than the keys currently in the file.
  EXPECT_EQ(bx::started_provider_keys(), std::nullopt);
  ASSERT_TRUE(bx::stop_runtime(5s));
}

TEST_F(BootTest, ARestartWhoseStopFailsStartsNothing) {
  // The stop fails as it does when a stranger still answers /health on the port of the
  // handle: a healthy stand-in on its own folder there, a process ignoring SIGTERM held.
  write_valid_config();
  fs::path other = test_root() / "other-config";
  fs::create_directories(other);
  fs::copy_file(daemon_config_dir() / "config.toml", other / "config.toml");
  // Ignoring the shutdown request keeps this daemon answering /health while the restart tries to
  // stop the runtime.
  write_text(other / "standin-scenario.json", R"({"daemon.shutdown":"ignore"})");
  auto probe = bx::bind_local_port("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  std::uint16_t port = *bx::local_port_of(*probe);
  probe->reset();
  bx::SpawnSettings settings;
  settings.executable = standin_daemon();
  settings.config_dir = other;
  settings.data_root = test_root();
  settings.port = port;
  auto healthy = bx::spawn_and_wait_ready(settings);
  ASSERT_TRUE(healthy) << bx::fmt_runtime_error(healthy.error());
  core::SpawnSpec spec;
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell does not
  // react to SIGTERM either.
  spec.argv = {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"};
  auto stubborn = core::spawn(spec);
  ASSERT_TRUE(stubborn);
  bx::swap_child(bx::SpawnedChild{std::move(*stubborn), "127.0.0.1", port});
  bx::set_runtime_port(port);
  bx::set_runtime_pid(1);
  // The child reacts to neither a shutdown request nor SIGTERM, so both waits would run to their
  // full length; 200ms each keeps the test short.
  bx::supervision_timings().child_shutdown_wait = 200ms;
  bx::supervision_timings().child_term_wait = 200ms;

  auto restarted = bx::restart_gateway(standin_daemon(), app_dir());
  ASSERT_FALSE(restarted);
  // A stop that fails is reported as a failed start, with the stop's own message nested inside and
  // the port that still answers at its end.
  EXPECT_EQ(restarted.error().kind, bx::BootError::Kind::Start);
  EXPECT_EQ(
      bx::fmt_boot_error(restarted.error()),
      fmt::format("AI 运行时启动失败：http error: 停止运行时失败：spawn failed: stop 之后 /health 仍有响应（端口 {}）",
                  port));
  EXPECT_TRUE(processes_with_arg(daemon_config_dir().string()).empty()) << "no daemon of the data root was started";
  // The port slot is cleared although the stop failed, so nobody is sent on to the stranger's
  // port.
  EXPECT_EQ(bx::runtime_port(), 0);
  EXPECT_FALSE(bx::read_pid_record(app_dir()));
  EXPECT_FALSE(captured_log().has("boot: 运行时已就绪"));
  (void)bx::shutdown_runtime_child(std::move(*healthy));
}

TEST_F(BootTest, AStartThatOnlyLacksTheKeyClearsTheLastFailure) {
  write_valid_config();
  set_standin_scenario({{"daemon.start", "exit1"}});
  // A real failure has to be on record first, otherwise the check that it was cleared would prove
  // nothing.
  ASSERT_FALSE(bx::start_gateway(app_dir(), resource_dir()));
  ASSERT_TRUE(bx::last_boot_failure());

  // No configuration yet: the start waits for a key, which is no failure to show.
  fs::remove(daemon_config_dir() / "config.toml");
  auto waiting = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_FALSE(waiting);
  // The exit1 scenario is still set, so this kind also shows that the start returned before it
  // launched a daemon.
  EXPECT_EQ(waiting.error().kind, bx::BootError::Kind::ApiKeyMissing);
  EXPECT_FALSE(bx::last_boot_failure());
  EXPECT_TRUE(bx::runtime_needs_key());
  EXPECT_EQ(bx::runtime_port(), 0);
}

TEST_F(BootTest, ASavedTokenIsReusedAndARejectedOneRepairedOnce) {
  write_valid_config();
  auto first = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(first && first->paired);
  // The token is copied out because stopping the runtime empties its slot.
  std::string token = *bx::gateway_token();
  ASSERT_TRUE(bx::stop_runtime(5s));

  // The restarted daemon still knows the token: no new pairing.
  captured_log().clear();
  auto second = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(second && second->paired);
  // The same value after a full stop and start can only come from the saved file. The log was
  // cleared just before, so the line about a usable token belongs to this start.
  EXPECT_EQ(bx::gateway_token(), token);
  EXPECT_TRUE(captured_log().has("pair: 已有 token 可用"));
  ASSERT_TRUE(bx::stop_runtime(5s));

  // A daemon that rejects tokens from before its start: exactly one new pairing.
  set_standin_scenario({{"auth.reject", "old-403"}});
  // Clearing again limits the count below to the third start, where one repair is expected and a
  // second would mean that pairing loops.
  captured_log().clear();
  auto third = bx::start_gateway(app_dir(), resource_dir());
  ASSERT_TRUE(third && third->paired);
  EXPECT_NE(bx::gateway_token(), token);
  EXPECT_EQ(captured_log().count("pair: 已保存的 token 失效，重配一次"), 1u);
  EXPECT_TRUE(captured_log().has("重配=true"));
}

}  // namespace
}  // namespace ostrel::test
