// The browser-control package's command line, as far as the desktop relies on it, run
// with the skill folder S as the working folder:
//
//   cli.js doctor   starts `node S/src/cli.js bridge` detached (own session) and returns
//                   once the bridge has recorded itself, or after 5 s;
//   cli.js bridge   takes <data root>/chrome-bridge/bridge.lock (its pid), listens on a
//                   loopback port, writes bridge.json {pid, version, port} and serves
//                   until SIGTERM, or until bridge.json no longer names it (a test's
//                   data root went away, or a newer bridge took over).
//
// The data root is S/../.. (S is <data root>/skills/ostrel-chrome); the version is the
// one in S/extension/manifest.json.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "scripts.h"

extern char** environ;

namespace node_standin {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_stop{false};

void on_term(int) { g_stop = true; }

std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool write_replacing(const fs::path& target, const std::string& text) {
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  return !ec;
}

std::string extension_version(const fs::path& skill) {
  auto text = read_text(skill / "extension" / "manifest.json");
  if (!text) return "0.0.0";
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) return "0.0.0";
  return doc["version"].get<std::string>();
}

std::optional<pid_t> recorded_pid(const fs::path& record) {
  auto text = read_text(record);
  if (!text) return std::nullopt;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("pid") || !doc["pid"].is_number_integer()) return std::nullopt;
  return static_cast<pid_t>(doc["pid"].get<long long>());
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// bridge.lock created exclusively; a lock whose pid is gone is taken over.
bool take_lock(const fs::path& lock) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid());
      bool ok = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      return ok;
    }
    if (errno != EEXIST) return false;
    auto text = read_text(lock).value_or("");
    pid_t holder = static_cast<pid_t>(std::atol(text.c_str()));
    if (alive(holder)) return false;
    ::unlink(lock.c_str());
  }
  return false;
}

int run_bridge(const fs::path& skill) {
  const fs::path state = skill.parent_path().parent_path() / "chrome-bridge";
  std::error_code ec;
  fs::create_directories(state, ec);
  const fs::path lock = state / "bridge.lock";
  const fs::path record = state / "bridge.json";
  if (!take_lock(lock)) {
    std::fprintf(stderr, "bridge: another bridge holds %s\n", lock.c_str());
    return 3;
  }
  std::signal(SIGTERM, on_term);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::unlink(lock.c_str());
    return 4;
  }
  const pid_t self = ::getpid();
  nlohmann::json doc = {{"pid", self}, {"version", extension_version(skill)}, {"port", ntohs(addr.sin_port)}};
  if (!write_replacing(record, doc.dump())) {
    ::unlink(lock.c_str());
    return 5;
  }

  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 200) == 1) {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
    }
    if (recorded_pid(record) != self) break;
  }
  ::close(listener);
  if (recorded_pid(record) == self) ::unlink(record.c_str());
  ::unlink(lock.c_str());
  return 0;
}

int run_doctor(const fs::path& skill) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = '\0';
  const std::string cli = (skill / "src" / "cli.js").string();
  char* argv[] = {self, const_cast<char*>(cli.c_str()), const_cast<char*>("bridge"), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  int rc = ::posix_spawn(&child, self, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return 2;
  // Returns once the bridge recorded itself (or gave up), so a caller that waits for
  // doctor sees the record; the bridge itself is reaped by init once doctor is gone.
  const fs::path record = skill.parent_path().parent_path() / "chrome-bridge" / "bridge.json";
  for (int i = 0; i < 250; ++i) {
    if (recorded_pid(record) == child) return 0;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace

int chrome_cli_main(std::span<char* const> args) {
  if (!args.empty() && std::string_view(args[0]) == "mcp") return chrome_mcp_server();
  std::error_code ec;
  const fs::path skill = fs::current_path(ec);
  if (ec || args.empty()) {
    std::fprintf(stderr, "cli.js: usage: cli.js doctor|bridge|mcp (run in the skill folder)\n");
    return 1;
  }
  const std::string_view command = args[0];
  if (command == "doctor") return run_doctor(skill);
  if (command == "bridge") return run_bridge(skill);
  std::fprintf(stderr, "cli.js: unknown command %s\n", args[0]);
  return 1;
}

}  // namespace node_standin
