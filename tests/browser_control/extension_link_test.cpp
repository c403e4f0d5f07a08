// The browser-control bridge with the stand-in node of the build tree: the record and
// lock-file rules, the package installation, and one bridge kept at the installed
// extension's version without ever signalling a process that is not a bridge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "browser_control/extension_link.h"
#include "core/json.h"
#include "core/process.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LinkRecord, PidsAndVersionsAreReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {R"({"pid": 42, "version": "1.2.0", "port": 9})", 42u, "1.2.0"},
      {R"({"pid": 4294967419})", 123u, std::nullopt},  // 2^32 + 123: the low 32 bits
      {R"({"pid": 7, "version": 3})", 7u, std::nullopt},
      {R"({"pid": -5})", std::nullopt, std::nullopt},
      {R"({"pid": 1.5})", std::nullopt, std::nullopt},
      {R"({"pid": "42"})", std::nullopt, std::nullopt},
      {R"({"version": "1"})", std::nullopt, std::nullopt},
      {R"([42])", std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt},
  };
  const fs::path file = test_root() / "bridge.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file, c.text);
    auto r = browser_control::read_link_record(file);
    EXPECT_EQ(r.has_value(), c.pid.has_value());
    if (r && c.pid) {
      EXPECT_EQ(r->pid, *c.pid);
      EXPECT_EQ(r->version, c.version);
    }
  }
  EXPECT_FALSE(browser_control::read_link_record(test_root() / "missing.json"));
}

TEST(BridgeLock, APidDecidesByLivenessElseTheAgeDoes) {
  const auto now = std::chrono::system_clock::now();
  const std::string live = std::to_string(::getpid());
  struct Case {
    const char* what;
    std::string text;
    std::chrono::seconds age;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"live pid between blanks, old file", " \t" + live + "\n", 3600s, false},
      {"live pid with a plus", "+" + live, 3600s, false},
      {"dead pid, new file", "999999999", 0s, true},
      {"letters, 2 s old", "held", 2s, false},
      {"letters, 6 s old", "held", 6s, true},
      {"zero is no pid, 2 s old", "0", 2s, false},
      {"zero is no pid, 6 s old", "0", 6s, true},
      {"modified in the future", "held", -60s, true},
  };
  const fs::path lock = test_root() / "bridge.lock";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(lock, c.text);
    set_mtime(lock, now - c.age);
    EXPECT_EQ(browser_control::link_lock_is_stale(lock, now), c.stale);
  }
  fs::remove(lock);
  EXPECT_FALSE(browser_control::link_lock_is_stale(lock, now)) << "no file, nothing to delete";
}

TEST(BridgeIdentity, OnlyABridgeCommandLinePasses) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"/r/node", "/s/src/cli.js", "bridge"}, true},
      {{"node", "/s/cli.js", "--x", "/s/lib/bridge.js"}, true},
      {{"/r/node", "/s/src/cli.js", "doctor"}, false},
      {{"sleep", "bridge"}, false},
      {{"sleep", "30"}, false},
      {{"node", "cli.json", "bridges"}, false},
  };
  for (const auto& [args, bridge] : cases) EXPECT_EQ(browser_control::is_link_command_line(args), bridge) << args[1];
}

// A runtime folder with the fixture package and the stand-in node; a data root.
class ExtensionLink : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::instance().clear();
    const fs::path built = build_dir() / "runtime";
    ASSERT_TRUE(fs::exists(built / "ostrel-chrome" / "extension" / "manifest.json")) << built;
    runtime_ = test_root() / "runtime";
    fs::copy(built / "ostrel-chrome", runtime_ / "ostrel-chrome", fs::copy_options::recursive);
    places_.data_root = test_root() / "data";
    places_.skill_dir = places_.data_root / "skills" / "ostrel-chrome";
    places_.runtime = runtime_;
    places_.node = built / "node" / "linux" / "node";
    ASSERT_TRUE(fs::exists(*places_.node));
  }
  void TearDown() override {
    // Whatever bridge a test left behind goes with it.
    if (auto r = browser_control::read_link_record(record_file()); r && r->pid != 0) {
      auto bridge = core::ProcessFd::identify(static_cast<pid_t>(r->pid), [&](pid_t pid) {
        auto args = browser_control::proc_cmdline(static_cast<std::uint32_t>(pid));
        return args && browser_control::is_link_command_line(*args);
      });
      if (bridge) (void)bridge->send(SIGTERM);
    }
    for (pid_t p : spare_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }

  void set_fixture_version(const std::string& version) {
    write_text(runtime_ / "ostrel-chrome" / "extension" / "manifest.json",
               Json{{"manifest_version", 3}, {"version", version}}.dump());
  }
  fs::path record_file() const { return places_.data_root / "chrome-bridge" / "bridge.json"; }
  // The record the bridge writes once it serves `version`.
  std::optional<browser_control::LinkRecord> wait_for_link(const std::string& version) {
    std::optional<browser_control::LinkRecord> seen;
    eventually(
        [&] {
          seen = browser_control::read_link_record(record_file());
          return seen && seen->version == version && core::pid_alive(seen->pid);
        },
        10s);
    return seen;
  }
  pid_t spawn_sleep() {
    pid_t p = ::fork();
    if (p == 0) {
      ::execlp("sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    spare_.push_back(p);
    return p;
  }

  fs::path runtime_;
  browser_control::LinkPlaces places_;
  std::vector<pid_t> spare_;
};

TEST_F(ExtensionLink, InstallsStartsKeepsAndReplacesTheBridge) {
  set_fixture_version("1.4.0\"quoted");
  auto first = browser_control::ensure_extension_link(places_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["started"], true) << first->dump();
  EXPECT_EQ((*first)["dir"], places_.skill_dir.string());

  // The quote stays text: package.json is valid JSON with the version as given.
  auto package = core::parse_json(read_text(places_.skill_dir / "package.json"));
  ASSERT_TRUE(package) << read_text(places_.skill_dir / "package.json");
  EXPECT_EQ((*package)["version"], "1.4.0\"quoted");
  EXPECT_EQ((*package)["dependencies"], (Json{{"@modelcontextprotocol/sdk", "*"}, {"ws", "*"}}));

  auto running = wait_for_link("1.4.0\"quoted");
  ASSERT_TRUE(running && core::pid_alive(running->pid)) << "the stand-in bridge recorded itself";
  auto again = browser_control::ensure_extension_link(places_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"ok", true}, {"started", false}, {"reason", "already-running"}, {"pid", running->pid}}));

  // A new package version: the old bridge is told to stop and a new one serves it.
  set_fixture_version("2.0.0");
  ASSERT_TRUE(browser_control::install_pindle_chrome(places_));
  auto replaced = browser_control::ensure_extension_link(places_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["started"], true);
  EXPECT_TRUE(eventually([&] { return !core::pid_alive(running->pid); })) << "the old bridge is gone";
  auto next = wait_for_link("2.0.0");
  ASSERT_TRUE(next);
  EXPECT_NE(next->pid, running->pid);
  EXPECT_EQ(CapturedLog::instance().count("ensure_pindle_chrome_bridge: 桥版本 1.4.0\"quoted != 2.0.0，换代中"), 1u);
}

TEST_F(ExtensionLink, ARecordedPidThatIsNoBridgeIsNeverSignalled) {
  ASSERT_TRUE(browser_control::install_pindle_chrome(places_));
  const pid_t sleeper = spawn_sleep();
  ASSERT_TRUE(eventually([&] {
    auto args = browser_control::proc_cmdline(static_cast<std::uint32_t>(sleeper));
    return args && args->front() == "sleep";
  }));
  write_text(record_file(), Json{{"pid", sleeper}, {"version", "0.0.1"}}.dump());

  EXPECT_EQ(browser_control::retire_stale_link(places_)["reason"], "not-bridge");
  auto ensured = browser_control::ensure_extension_link(places_);
  ASSERT_TRUE(ensured) << ensured.error();
  EXPECT_EQ((*ensured)["started"], true) << "a record naming no bridge is no running bridge";
  ASSERT_TRUE(wait_for_link("1.4.0"));
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the sleeper was not signalled";
  EXPECT_TRUE(core::pid_alive(static_cast<std::uint32_t>(sleeper)));
}

TEST_F(ExtensionLink, RetirementAnswers) {
  EXPECT_EQ(browser_control::retire_stale_link(places_),
            (Json{{"ok", true}, {"retired", false}, {"reason", "no-bridge"}}));

  write_text(record_file(), R"({"pid": 0, "version": "1"})");
  EXPECT_EQ(browser_control::retire_stale_link(places_)["reason"], "already-dead");
  EXPECT_FALSE(fs::exists(record_file())) << "a dead bridge's record is deleted";

  // A bridge under our own node is the current one and stays.
  ASSERT_TRUE(browser_control::ensure_extension_link(places_));
  auto running = wait_for_link("1.4.0");
  ASSERT_TRUE(running);
  auto current = browser_control::retire_stale_link(places_);
  EXPECT_EQ(current["reason"], "current") << current.dump();
  EXPECT_TRUE(core::pid_alive(running->pid));

  // The same bridge seen from an installation whose node is elsewhere is retired.
  browser_control::LinkPlaces other = places_;
  other.node = test_root() / "elsewhere" / "node";
  auto retired = browser_control::retire_stale_link(other);
  EXPECT_EQ(retired["retired"], true) << retired.dump();
  EXPECT_TRUE(eventually([&] { return !core::pid_alive(running->pid); }));
  EXPECT_FALSE(fs::exists(record_file()));

  other.node.reset();
  write_text(record_file(), Json{{"pid", ::getpid()}}.dump());
  EXPECT_EQ(browser_control::retire_stale_link(other)["reason"], "no-bundled-node");
}

TEST_F(ExtensionLink, TheBridgeIsStoppedOnlyWhenTheRecordNamesABridge) {
  EXPECT_EQ(browser_control::stop_link(places_), (Json{{"stopped", false}, {"reason", "no-bridge"}}));

  const pid_t sleeper = spawn_sleep();
  ASSERT_TRUE(eventually([&] {
    auto args = browser_control::proc_cmdline(static_cast<std::uint32_t>(sleeper));
    return args && args->front() == "sleep";
  }));
  write_text(record_file(), Json{{"pid", sleeper}, {"version", "0.0.1"}}.dump());
  EXPECT_EQ(browser_control::stop_link(places_)["reason"], "not-bridge");
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the sleeper was not signalled";

  ASSERT_TRUE(browser_control::ensure_extension_link(places_));
  auto running = wait_for_link("1.4.0");
  ASSERT_TRUE(running);
  auto stopped = browser_control::stop_link(places_);
  EXPECT_EQ(stopped, (Json{{"stopped", true}, {"pid", running->pid}})) << stopped.dump();
  EXPECT_FALSE(core::pid_alive(running->pid));
  EXPECT_FALSE(fs::exists(record_file()));
}

TEST_F(ExtensionLink, WithoutThePackageNothingStarts) {
  fs::remove_all(runtime_ / "ostrel-chrome");
  auto ensured = browser_control::ensure_extension_link(places_);
  ASSERT_TRUE(ensured);
  EXPECT_EQ(*ensured, (Json{{"ok", true}, {"started", false}, {"reason", "not-installed"}}));
  EXPECT_EQ(
      CapturedLog::instance().count(log::Level::Warn, "自动安装控件失败（不致命）: 安装包里没有Ostrel浏览器控件："),
      1u);

  places_.runtime.reset();
  EXPECT_EQ(browser_control::install_pindle_chrome(places_).error(), "找不到内置 runtime 目录");
}

TEST_F(ExtensionLink, AStaleLockIsClearedBeforeTheStart) {
  ASSERT_TRUE(browser_control::install_pindle_chrome(places_));
  const fs::path lock = places_.data_root / "chrome-bridge" / "bridge.lock";
  write_text(lock, "999999999");
  ASSERT_TRUE(browser_control::ensure_extension_link(places_));
  EXPECT_EQ(CapturedLog::instance().count("清掉残留的 bridge.lock"), 1u);
  ASSERT_TRUE(wait_for_link("1.4.0")) << "the bridge could take the lock";
}

TEST_F(ExtensionLink, InstallationCopiesWhatTheSourceHoldsAndNothingThroughLinks) {
  const fs::path src = runtime_ / "ostrel-chrome";
  fs::create_symlink("/etc/passwd", src / "extension" / "passwd-link");
  write_text(src / "src" / "run.sh", "#!/bin/sh\n", 0755);
  const fs::path legacy = places_.data_root / "skills" / "pindle-chrome";
  write_text(legacy / "old.txt", "old");
  // The skill folder's src is a link to a folder that must survive.
  const fs::path keep = test_root() / "keep";
  write_text(keep / "precious.txt", "keep");
  fs::create_directories(places_.skill_dir);
  fs::create_directory_symlink(keep, places_.skill_dir / "src");

  auto installed = browser_control::install_pindle_chrome(places_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, (Json{{"ok", true},
                              {"dir", places_.skill_dir.string()},
                              {"extensionDir", (places_.skill_dir / "extension").string()},
                              {"version", "1.4.0"},
                              {"updated", true}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(places_.skill_dir / "extension" / "passwd-link")));
  EXPECT_TRUE(fs::exists(places_.skill_dir / "extension" / "manifest.json"));
  EXPECT_EQ(file_mode(places_.skill_dir / "src" / "run.sh") & 0111, 0111u);
  EXPECT_FALSE(fs::is_symlink(places_.skill_dir / "src"));
  EXPECT_EQ(read_text(keep / "precious.txt"), "keep");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::is_symlink(places_.skill_dir / "node_modules"));
  EXPECT_EQ(read_text(places_.skill_dir / "README.md"), read_text(src / "README.md"));
  EXPECT_EQ(read_text(places_.skill_dir / "package.json"), R"({
  "name": "ostrel-chrome",
  "version": "1.4.0",
  "private": true,
  "type": "module",
  "description": "Ostrel浏览器控件 —— 让Ostrel的机器人操控你自己的 Chrome",
  "dependencies": {
    "@modelcontextprotocol/sdk": "*",
    "ws": "*"
  }
}
)");
}

}  // namespace
}  // namespace ostrel::test
