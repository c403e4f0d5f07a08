// The stand-in daemon's memory while its model streams without end: one turn each with a
// chat client that reads, one that stops reading, and one that leaves at once, then a
// stream of one line that never ends. Prints the daemon's resident memory at its peak
// (VmHWM) and after each turn, in MiB.
#include "stand_ins/harness.h"
#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>

namespace {

using namespace standin;

double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0;
}

// Polls the session's state until its turn is over (the model's request ended).
bool wait_idle(unsigned short port, const std::string& token, const std::string& session) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = http(port, "GET", "/api/sessions/" + session + "/state", {{"Authorization", "Bearer " + token}});
    if (r.status == 200 && r.json().value("state", "") == "idle") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "bench-model-runaway-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path root = tmpl;
  ModelStandin model;
  model.rules(Json::array({
      {{"when", {{"last_user", "line"}}}, {"answer", {{"endless", "line"}}}},
      {{"answer", {{"endless", "deltas"}, {"delta", "runaway model text "}}}},
  }));
  fs::path dir = root / "config";
  write_config(dir, "\n[providers.models.ollama.local]\nuri = \"" + model.base() +
                        "/\"\nmodel = \"m\"\napi_key = \"sk-bench\"\n\n[agents.local]\nmodel_provider = "
                        "\"ollama.local\"\nrisk_profile = \"local\"\n\n[risk_profiles.local]\nlevel = \"full\"\n");
  unsigned short port = free_port();
  Daemon daemon(dir, port, {{"BRINDLEX_STANDIN_SCENARIO", "agent.chunk-delay-ms=0"}});
  if (!daemon.wait_healthy()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.log().c_str());
    return 1;
  }
  std::string token = daemon.pair();
  std::printf("daemon at rest: RSS %.1f MiB\n", status_mib(daemon.pid(), "VmRSS"));
  struct Turn {
    const char* name;
    const char* session;
    const char* ask;
    enum { Reads, StopsReading, Leaves } client;
  };
  const Turn turns[] = {
      {"endless deltas, the client reads", "reads", "go", Turn::Reads},
      {"endless deltas, the client stops reading", "stops", "go", Turn::StopsReading},
      {"endless deltas, the client leaves", "leaves", "go", Turn::Leaves},
      {"one endless line, the client reads", "line", "line", Turn::Reads},
  };
  // A quick run has the first turn alone.
  for (const Turn& t : std::span(turns).first(bench::sized<std::size_t>(std::size(turns), 1))) {
    auto started = std::chrono::steady_clock::now();
    ChatClient c;
    if (c.connect(port, token, "local", t.session) != 0) return 1;
    c.message(t.ask);
    std::string end = "-";
    std::size_t frames = 0;
    if (t.client == Turn::Reads) {
      auto got = c.until_end(std::chrono::minutes(5));
      frames = got.size();
      end = got.back().value("type", "") + " " + got.back().value("message", "");
    } else if (t.client == Turn::Leaves) {
      c.close();
    }
    bench::must("the turn's end", wait_idle(port, token, t.session));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %.1f s, %zu frames read, end: %s\n  daemon peak RSS so far %.1f MiB, RSS after %.1f MiB\n", t.name,
                secs, frames, end.c_str(), status_mib(daemon.pid(), "VmHWM"), status_mib(daemon.pid(), "VmRSS"));
    c.close();
  }
  daemon.shutdown();
  daemon.wait_exit(std::chrono::seconds(5));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
