#pragma once
// provider-standin for one test: started on a free port in the test's own folder, with
// its control endpoints; the process's provider options point at it while it lives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/http.h"
#include "core/json.h"
#include "imagegen/imagegen.h"
#include "support/temp_home.h"

namespace ostrel::test {

class ProviderStandin {
 public:
  explicit ProviderStandin(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    dir_ = test_root() / "provider-standin";
    std::filesystem::create_directories(dir_);
    std::string log = (dir_ / "output.log").string();
    // Port 0 leaves the choice to the child, so the real number is known only once it appears in
    // the `port` file polled below.
    std::vector<std::string> args = {PROVIDER_STANDIN_PATH, "--state-dir", dir_.string(), "--port", "0", "--control"};
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log.c_str(), "a", stdout);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // At most 3000 rounds of 10 ms, so roughly 30 seconds. A file that is absent or still empty
    // fails the extraction and costs one more round.
    for (int i = 0; i < 3000 && port_ == 0; ++i) {
      std::ifstream in(dir_ / "port");
      unsigned p = 0;
      if (in >> p)
        port_ = static_cast<unsigned short>(p);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(port_, 0) << "provider-standin did not start";
    imagegen::ProviderOptions options;
    options.api_root = root();
    options.generation_timeout = timeout;
    options.describe_timeout = timeout;
    imagegen::set_provider_options(options);
  }
  ~ProviderStandin() {
    imagegen::set_provider_options(std::nullopt);
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would make two destructors signal and wait for the same child.
  ProviderStandin(const ProviderStandin&) = delete;
  ProviderStandin& operator=(const ProviderStandin&) = delete;

  std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Gives options with another timeout and leaves the installed ones as they are.
  imagegen::ProviderOptions options(std::chrono::milliseconds timeout) const {
    imagegen::ProviderOptions o;
    o.api_root = root();
    o.generation_timeout = timeout;
    o.describe_timeout = timeout;
    return o;
  }

  // The next answer (or answers) to `path`.
  void queue(const std::string& path, const core::Json& answer) {
    control("/__control/queue", {{"path", path}, {"answers", core::Json::array({answer})}});
  }
  void release() { control("/__control/release", core::Json::object()); }
  void reset() { control("/__control/reset", core::Json::object()); }
  core::Json log() { return control("/__control/log", core::Json::object())["log"]; }
  // Takes a fresh log and keeps its order; an entry without a path counts as having an empty one.
  core::Json requests_to(const std::string& path) {
    core::Json out = core::Json::array();
    for (const auto& e : log()) {
      if (e.value("path", "") == path) out.push_back(e);
    }
    return out;
  }

 private:
  // Failures are non-fatal: no response, or a body that does not parse, comes back as an empty
  // object.
  core::Json control(const std::string& path, const core::Json& body) {
    core::HttpRequest request;
    request.method = "POST";
    request.url = root() + path;
    core::set_json_body(request, body);
    auto response = core::http_send(request);
    EXPECT_TRUE(response && response->status == 200) << path;
    if (!response) return core::Json::object();
    return core::parse_json(response->body).value_or(core::Json::object());
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace ostrel::test
