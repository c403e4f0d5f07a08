#include "voice/workers.h"

#include "core/process.h"
#include "core/time.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "voice/speech_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ostrel;
using namespace ostrel::voice;
using namespace std::chrono_literals;
using test::read_text;
using test::write_text;

// The registry names its file after this id, and the tests below spell out
// `paraformer-zh-int8.json` themselves, so both must change together.
constexpr const char* kPara = "paraformer-zh-int8";

// The two times differ in unit: `started` is in seconds and `last_used_ms` in milliseconds. A last
// use of 0 means never used, and the reaper then counts from the start.
WorkerRegistration registration(std::uint16_t port, std::uint32_t pid, std::uint64_t last_used_ms = 0,
                                std::uint32_t in_flight = 0, std::uint64_t started = 1'700'000'000) {
  return {kPara, "paraformer", port, pid, started, "/m", "/b", last_used_ms, in_flight};
}

// A port that nothing listens on (bound and closed again).
std::uint16_t silent_port() { return *pick_free_port(); }

// Keeps a loopback port open from the test's own process. A connection to it succeeds, yet the
// port belongs to a pid other than the one a registration names.
struct Listener {
  core::OwnedFd fd;
  std::uint16_t port = 0;
  Listener() {
    fd = core::OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 4);
    // The bind asked for port 0, so the kernel chose the port and only getsockname can tell which.
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
};

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("OSTRELAI_SPEECH_CATALOGUE");
    stop_timings().probe_pause = 20ms;
    // The captured log is shared by the process, so lines of an earlier test would spoil the
    // counts below.
    test::CapturedLog::instance().clear();
  }
  // One test also calls this halfway through, to get the sending hook back and end its workers, so
  // it has to work when run twice.
  void TearDown() override {
    // The hook answers as kill does: 0 for sent, -1 for failed.
    worker_signal_hook() = [](const core::ProcessFd& w, int signal) { return w.send(signal) ? 0 : -1; };
    // Workers outlive their starter by design: stop every one this test started.
    test::kill_started(started_);
  }

  // An empty mode gives a worker that ends on SIGTERM, "ignore-sigterm" one that does not. Both
  // are registered under `kPara` and recorded in `started_`, which TearDown needs to end them.
  WorkerRegistration start_worker(const std::string& mode = "") { return test::start_standin_worker(started_, mode); }

  test::StartedWorkers started_;
};

TEST_F(Workers, RegistrationsAreReadStrictlyAndWrittenInOneForm) {
  // Has no braces and no port, so that each case can add its own port, a repeated key or trailing
  // text.
  const std::string base =
      R"("modelId":"paraformer-zh-int8","engine":"paraformer","pid":42,"startedAtUnix":7,"modelDir":"/m","bin":"/b")";
  struct Case {
    std::string name, text;
    bool ok;
    std::uint64_t last_used = 0;
    std::uint32_t in_flight = 0;
  };
  const Case cases[] = {
      {"without the optional keys", "{" + base + R"(,"port":6006})", true},
      {"with them and an extra key", "{" + base + R"(,"port":6006,"lastUsedMs":5,"inFlight":2,"note":[1]})", true, 5,
       2},
      {"port 70000", "{" + base + R"(,"port":70000})", false},
      {"pid -1",
       R"({"modelId":"paraformer-zh-int8","engine":"p","port":1,"pid":-1,"startedAtUnix":7,"modelDir":"/m","bin":"/b"})",
       false},
      {"inFlight 1.5", "{" + base + R"(,"port":6006,"inFlight":1.5})", false},
      {"lastUsedMs null", "{" + base + R"(,"port":6006,"lastUsedMs":null})", false},
      {"modelId twice", "{" + base + R"(,"port":6006,"modelId":"x"})", false},
      {"no bin", R"({"modelId":"a","engine":"p","port":1,"pid":1,"startedAtUnix":7,"modelDir":"/m"})", false},
      {"trailing text", "{" + base + R"(,"port":6006} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_worker_registration(c.text);
    // An assertion, because the checks below read through `r`, which is empty for a refused text.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->port, 6006);
      EXPECT_EQ(r->last_used_ms, c.last_used);
      EXPECT_EQ(r->in_flight, c.in_flight);
    }
  }
  // The whole text is compared: key order, two-space indent, no newline at the end, and the
  // optional keys written even when the count is 0.
  EXPECT_EQ(worker_registration_text(registration(6006, 42, 5, 0)),
            "{\n  \"modelId\": \"paraformer-zh-int8\",\n  \"engine\": \"paraformer\",\n  \"port\": 6006,\n"
            "  \"pid\": 42,\n  \"startedAtUnix\": 1700000000,\n  \"modelDir\": \"/m\",\n  \"bin\": \"/b\",\n"
            "  \"lastUsedMs\": 5,\n  \"inFlight\": 0\n}");
}

TEST_F(Workers, TheRegistryListsCatalogueIdsOnlyAndTouchesClamp) {
  EXPECT_TRUE(list_worker_registrations().empty());
  EXPECT_TRUE(touch_worker_registration(kPara, 1, 5).has_value());  // nothing registered: nothing written
  // Not even the models folder may appear, so neither the listing nor the touch creates it on the
  // way.
  EXPECT_FALSE(fs::exists(asr_models_dir()));

  ASSERT_TRUE(write_worker_registration(registration(6006, 42)).has_value());
  const fs::path dir = asr_models_dir() / ".workers";
  // The listing has to pass over two files: this copy, whose text is valid but whose name is no
  // catalogue id, and the next one, whose name is a catalogue id but whose JSON is cut off.
  fs::copy_file(dir / "paraformer-zh-int8.json", dir / ".paraformer-zh-int8.1234.tmp");
  write_text(dir / "sensevoice-small-int8.json", "{\"modelId\":");
  auto listed = list_worker_registrations();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].model_id, kPara);

  // The count is 0 here, so -1 must leave it at 0 instead of wrapping to 4294967295. The time is
  // still updated.
  ASSERT_TRUE(touch_worker_registration(kPara, -1, 77).has_value());
  EXPECT_EQ(read_worker_registration(kPara)->in_flight, 0u);
  EXPECT_EQ(read_worker_registration(kPara)->last_used_ms, 77u);
  // 0 + 5000000000 does not fit in 32 bits. It must stop at 4294967295, where plain truncation
  // would give 705032704.
  ASSERT_TRUE(touch_worker_registration(kPara, 5'000'000'000, 78).has_value());
  EXPECT_EQ(read_worker_registration(kPara)->in_flight, 4'294'967'295u);
  {
    // The count starts at 1 and ends at 0, so the guard only gives back a use that was counted
    // before it. If it also added one when built, 1 would be left.
    write_worker_registration(registration(6006, 42, 0, 1)).value();
    InFlightGuard guard(kPara);
  }
  EXPECT_EQ(read_worker_registration(kPara)->in_flight, 0u);

  // Any other text has no registry path: nothing outside the registry is read or touched.
  write_text(asr_models_dir() / "x.json", worker_registration_text(registration(6006, 42)));
  EXPECT_FALSE(worker_registration_path("../x").has_value());
  EXPECT_FALSE(read_worker_registration("../x").has_value());
  // `false` is a successful result meaning that nothing was stopped. A signal that fails gives an
  // error instead, as the next test shows.
  EXPECT_EQ(stop_worker("../x"), false);
  EXPECT_EQ(stop_worker("../../x"), false);
  EXPECT_TRUE(fs::exists(asr_models_dir() / "x.json"));
}

TEST_F(Workers, StopEndsOnlyOurOwnWorkerAndKeepsTheRegistrationWhenItSurvives) {
  // A live worker: SIGTERM ends it, its registration goes.
  auto r = start_worker();
  EXPECT_TRUE(is_our_worker(r.pid, r.port));
  // Pid and port must both match: the right pid with the next port is refused, and so is the right
  // port with pid 1 or the test's own pid.
  EXPECT_FALSE(is_our_worker(r.pid, static_cast<std::uint16_t>(r.port + 1)));
  EXPECT_FALSE(is_our_worker(1, r.port));
  EXPECT_FALSE(is_our_worker(static_cast<std::uint32_t>(::getpid()), r.port));
  EXPECT_EQ(stop_worker(kPara), true);
  EXPECT_FALSE(read_worker_registration(kPara).has_value());
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(r.pid); }));

  // One that ignores SIGTERM is ended by SIGKILL.
  auto stubborn = start_worker("ignore-sigterm");
  EXPECT_EQ(stop_worker(kPara), true);
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(stubborn.pid); }));

  // A signal that cannot be sent keeps the registration for the next pass.
  auto kept = start_worker();
  worker_signal_hook() = [](const core::ProcessFd&, int) {
    errno = EPERM;
    return -1;
  };
  auto failed = stop_worker(kPara);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("结束进程失败: ")) << failed.error();
  // A stop sets the registration aside while it works, so a failed one has to leave it readable
  // under its own name, with the same pid.
  EXPECT_EQ(read_worker_registration(kPara)->pid, kept.pid);
  EXPECT_TRUE(core::pid_alive(kept.pid));
  // Brings back the hook that really sends and ends the worker just kept, before the same id is
  // registered again.
  TearDown();

  // A registration naming a live process of another program on a port it does not own.
  Listener held;
  core::SpawnSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto other = core::spawn(sleeper);
  ASSERT_TRUE(other.has_value());
  // Something answers on the port, so only the comparison of its owner with the pid can tell that
  // `sleep` is no worker. It must live on while the misleading registration goes.
  write_worker_registration(registration(held.port, static_cast<std::uint32_t>(other->pid()))).value();
  EXPECT_EQ(stop_worker(kPara), false);
  EXPECT_TRUE(core::pid_alive(static_cast<std::uint32_t>(other->pid())));
  EXPECT_FALSE(read_worker_registration(kPara).has_value());

  // A silent port: the registration goes, nothing is signalled.
  int signals = 0;
  // Counts signals instead of sending them; the comma expression still returns 0, for success.
  worker_signal_hook() = [&](const core::ProcessFd&, int) { return ++signals, 0; };
  write_worker_registration(registration(silent_port(), static_cast<std::uint32_t>(other->pid()))).value();
  EXPECT_EQ(stop_worker(kPara), false);
  EXPECT_EQ(signals, 0);
}

TEST_F(Workers, TheReaperStopsIdleWorkersByTheInjectedClock) {
  // A fixed clock makes the ages exact to the millisecond, whatever the real time is.
  const std::uint64_t now = 1'800'000'000'000;
  struct Case {
    std::string name;
    WorkerRegistration r;
    bool reaped;
  };
  // With nothing listening here, the reaper clears a registration without signalling, so pid 4242
  // need not exist.
  const std::uint16_t port = silent_port();
  // Idle time runs from the last use, or from the start if there was none, and 15 minutes is
  // enough: 900000 ms reaps, 899999 does not. A use in flight protects for longer, still at 29
  // minutes but no more at 31. A last use 5 ms ahead of the clock must not wrap to a huge age.
  const Case cases[] = {
      {"idle exactly 15 minutes", registration(port, 4242, now - 900'000), true},
      {"one millisecond short", registration(port, 4242, now - 899'999), false},
      {"never used, started 20 minutes ago", registration(port, 4242, 0, 0, (now - 1'200'000) / 1000), true},
      {"never used, started 14 minutes ago", registration(port, 4242, 0, 0, (now - 840'000) / 1000), false},
      {"in use for 29 minutes", registration(port, 4242, now - 29 * 60'000, 1), false},
      {"a count left for 31 minutes", registration(port, 4242, now - 31 * 60'000, 1), true},
      {"used in the future", registration(port, 4242, now + 5), false},
  };
  int signals = 0;
  worker_signal_hook() = [&](const core::ProcessFd&, int) { return ++signals, 0; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_worker_registration(c.r).value();
    test::CapturedLog::instance().clear();
    EXPECT_EQ(reap_idle_workers([&] { return now; }), c.reaped ? 1u : 0u);
    EXPECT_EQ(read_worker_registration(kPara).has_value(), !c.reaped);
    if (c.reaped) {
      auto lines = test::CapturedLog::instance().take("ostrelai_lib::voice::workers");
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().message.find("已回收（进程已不在，仅清登记）"), std::string::npos);
    }
    fs::remove_all(asr_models_dir() / ".workers");
  }
  EXPECT_EQ(signals, 0);  // silent ports: nothing signalled

  // A live idle worker is stopped for real.
  worker_signal_hook() = [](const core::ProcessFd& w, int signal) { return w.send(signal) ? 0 : -1; };
  auto live = start_worker();
  // Only the last use is changed. Pid and port stay those of the live worker, or it would not be
  // recognised as ours and would not be signalled.
  auto stale = live;
  stale.last_used_ms = now - 20 * 60'000;
  write_worker_registration(stale).value();
  EXPECT_EQ(reap_idle_workers([&] { return now; }), 1u);
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(live.pid); }));
}

TEST_F(Workers, SynthesisTemporariesOlderThanFifteenMinutesGo) {
  const auto now = std::chrono::system_clock::now();
  const std::uint64_t now_ms = core::unix_millis(now);
  // Writes a file and sets its times back. utime takes whole seconds, so the cases stay at least a
  // minute away from the 15-minute limit.
  auto aged = [&](const fs::path& p, std::chrono::minutes age) {
    write_text(p, "x");
    const auto t = std::chrono::system_clock::to_time_t(now - age);
    struct utimbuf times{t, t};
    ::utime(p.c_str(), &times);
  };
  const fs::path out = tts_output_dir();
  const fs::path voice = tts_models_dir() / "ostrel-child-v2";
  const fs::path tmp = test::test_root() / "tmp";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  struct Case {
    fs::path path;
    std::chrono::minutes age;
    bool deleted;
  };
  // Age alone is not enough. The `.wav` ending is matched by case and must be the last one, and a
  // `.part` file goes only from inside a voice's folder, not from the models folder above it. Four
  // cases qualify, the count expected below.
  const Case cases[] = {
      {out / "x.wav", 16min, true},
      {out / "y.wav", 14min, false},
      {out / "x.WAV", 60min, false},
      {out / "x.wav.tmp", 60min, false},
      {out / "synth.stderr.log", 16min, true},
      {voice / "model.onnx.part", 20min, true},
      {tts_models_dir() / "model.onnx.part", 20min, false},
      {tmp / "ostrel-tts" / "a.wav", 16min, true},
  };
  for (const auto& c : cases) aged(c.path, c.age);
  EXPECT_EQ(clean_tts_temp_files(now_ms), 4u);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.deleted) << c.path;

  // A shared folder that is a link is never followed.
  const fs::path target = test::test_root() / "elsewhere";
  // Old enough to be deleted if the cleaner went through the link, so its survival shows that it
  // did not.
  aged(target / "b.wav", 60min);
  fs::remove_all(tmp / "ostrel-tts");
  fs::create_directory_symlink(target, tmp / "ostrel-tts");
  EXPECT_EQ(clean_tts_temp_files(now_ms), 0u);
  EXPECT_TRUE(fs::exists(target / "b.wav"));
  ::unsetenv("TMPDIR");
}

TEST_F(Workers, TheReaperFinishesTheStopsAKilledProgramLeftHalfDone) {
  const fs::path dir = asr_models_dir() / ".workers";
  // As a program killed in the middle of a stop leaves it: the registration set aside and
  // SIGTERM sent to a worker that ignores it.
  auto stubborn = start_worker("ignore-sigterm");
  fs::rename(dir / "paraformer-zh-int8.json", dir / ".paraformer-zh-int8.stopping");
  // Sent by the test itself and ignored by the worker, so the process is still alive when the
  // reaper finds the file.
  ASSERT_TRUE(started_.back().send(SIGTERM));
  // One naming a process that is no worker (its pid reused, say): only the file goes.
  Listener held;
  core::SpawnSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto other = core::spawn(sleeper);
  ASSERT_TRUE(other.has_value());
  const auto other_pid = static_cast<std::uint32_t>(other->pid());
  // Uses another catalogue id, so that both leftover files can lie in the folder at once.
  WorkerRegistration foreign{
      "sensevoice-small-int8", "sense_voice", held.port, other_pid, 1'700'000'000, "/m", "/b", 0, 0};
  write_text(dir / ".sensevoice-small-int8.stopping", worker_registration_text(foreign));

  start_voice_idle_reaper();
  EXPECT_TRUE(test::eventually([&] { return !core::pid_alive(stubborn.pid); }, 10s));
  stop_voice_idle_reaper();
  // The worker may be dead before its file is removed. Waiting for the reaper to end lets the
  // checks below see finished work.
  wait_for_voice_idle_reaper();
  EXPECT_FALSE(fs::exists(dir / ".paraformer-zh-int8.stopping"));
  EXPECT_FALSE(fs::exists(dir / ".sensevoice-small-int8.stopping"));
  EXPECT_TRUE(core::pid_alive(other_pid));
  (void)other->kill();
}

TEST_F(Workers, TheReaperStartsOnceAndStopsOnce) {
  start_voice_idle_reaper();
  start_voice_idle_reaper();
  stop_voice_idle_reaper();
  stop_voice_idle_reaper();
  wait_for_voice_idle_reaper();
  int started = 0, skipped = 0, stopped = 0;
  // Read only after the wait, so the stop line is already written. Each comparison adds 0 or 1;
  // the second start logs a skip, while the second stop must not log another stop line.
  for (const auto& l : test::CapturedLog::instance().take("ostrelai_lib::voice::workers")) {
    started += l.message.starts_with("语音常驻进程空闲回收已启动");
    skipped += l.message == "语音空闲回收已在运行，跳过重复启动";
    stopped += l.message == "语音常驻进程空闲回收已停止";
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(stopped, 1);
}

}  // namespace
