#pragma once
// What the supervision tests share: the data root of the test's home, a configuration
// the stand-in daemon accepts, its scenario switches, clean slots per test, and a way to
// look at the processes a test left.
#include "brindlex/daemon_fixture.h"
#include "brindlex/supervision/boot.h"
#include "brindlex/supervision/locate.h"
#include "brindlex/supervision/runtime.h"
#include "brindlex/supervision/stop.h"
#include "brindlex/supervision/supervise.h"
#include "core/json.h"
#include "core/log.h"
#include "support/captured_log.h"
#include "support/descendants.h"
#include "support/eventually.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path app_dir() { return test_home() / ".ostrelai"; }
inline fs::path daemon_config_dir() { return config_dir(); }
inline fs::path standin_daemon() { return standin_binary(); }
// The folder the program's resource lookup gives in the build tree.
inline fs::path resource_dir() { return build_dir(); }

// The main bot with its channel, risk profile and provider: what validation asks for.
inline void write_valid_config(const std::string& extra = {}) {
  write_text(
      daemon_config_dir() / "config.toml",
      "schema_version = 3\n\n[gateway]\nhost = \"127.0.0.1\"\n\n[agents.ostrel]\nchannels = [\"cli\"]\n"
      "risk_profile = \"ostrel\"\nmodel_provider = \"minimax.ostrel\"\n\n[risk_profiles.ostrel]\nlevel = \"full\"\n"
      "auto_approve = [\"send_message_to_peer\"]\n\n[providers.models.minimax.ostrel]\n"
      "uri = \"https://api.example/v1\"\nmodel = \"m1\"\napi_key = \"sk-test-123456\"\n" +
          extra);
}

// Read afresh by every stand-in process started on this configuration folder.
inline void set_standin_scenario(const core::Json& switches) { set_scenario(switches); }

// The program hands the daemon only a few environment variables, so a wrapper that it is
// pointed at names the stand-in's request record. The harness drops the override after
// each test.
inline void record_standin_requests(const fs::path& record) {
  const fs::path wrapper = test_root() / "bin" / "brindlex";
  write_text(
      wrapper,
      "#!/bin/sh\nBRINDLEX_STANDIN_RECORD='" + record.string() + "' exec '" + standin_binary().string() + "' \"$@\"\n",
      0700);
  ::setenv("OSTRELAI_BRINDLEX", wrapper.c_str(), 1);
}

struct RecordedRequest {
  std::string method;
  std::string path;
};
// The HTTP requests the daemon answered, in order.
inline std::vector<RecordedRequest> recorded_requests(const fs::path& record) {
  std::vector<RecordedRequest> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    auto j = core::parse_json(line);
    if (j && j->value("kind", "") == "http") out.push_back({j->value("method", ""), j->value("path", "")});
  }
  return out;
}

// The live processes this test started that have `needle` among their arguments.
inline std::vector<pid_t> processes_with_arg(const std::string& needle) { return descendants_with_arg(needle); }

}  // namespace ostrel::test

namespace ostrel::test {

inline CapturedLog& captured_log() { return CapturedLog::instance(); }

// Fresh slots and memo per test; whatever a test started is stopped afterwards.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brindlex::reset_runtime_slots();
    brindlex::clear_locate_memo();
    captured_log().clear();
    brindlex::supervision_timings() = brindlex::SupervisionTimings{};
    ::unsetenv("BRINDLEX_STANDIN_SCENARIO");
  }
  void TearDown() override {
    brindlex::supervision_timings().child_shutdown_wait = 1s;
    brindlex::supervision_timings().child_term_wait = 1s;
    (void)brindlex::stop_runtime(1s);
    // Each is named by a pidfd before its arguments are read again, so a number that
    // passed to another program since the listing is left alone.
    const std::string arg = daemon_config_dir().string();
    for (pid_t pid : processes_with_arg(arg)) {
      auto left = core::ProcessFd::identify(pid, [&](pid_t p) {
        auto args = brindlex::read_proc_cmdline(static_cast<std::uint32_t>(p));
        return args && std::find(args->begin(), args->end(), arg) != args->end();
      });
      if (left) (void)left->send(SIGKILL);
    }
    brindlex::reset_runtime_slots();
    ::unsetenv("BRINDLEX_STANDIN_SCENARIO");
  }
};

}  // namespace ostrel::test
