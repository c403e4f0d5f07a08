#pragma once
// Runs the brindlex stand-in for tests: command-line runs with captured output, a daemon
// on a loopback port picked at run time, and small HTTP and WebSocket clients.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

fs::path brindlex_path();
fs::path fake_mcp_path();
fs::path model_standin_path();
// The companion, companion-message and image-provider stand-ins.
fs::path pindle_standin_path();
fs::path companion_standin_path();
fs::path provider_standin_path();

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs brindlex with `args` (stdin /dev/null); `env` entries are added ("" removes a name).
RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds limit = 10s);

unsigned short free_port();

struct HttpReply {
  int status = 0;  // 0 when no answer
  std::string body;
  std::string error;
  Json json() const;
};
HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers = {}, const std::string& body = "",
               std::chrono::milliseconds limit = 3s);

// POST /admin/shutdown with the admin token the daemon wrote into `config_dir`.
HttpReply admin_shutdown(unsigned short port, const fs::path& config_dir);

// The daemon as the desktop starts it: own session and group, stdout/stderr appended to
// <C>/logs/brindlex.log, exact argv.
class Daemon {
 public:
  // `max_descriptors` sets the child's RLIMIT_NOFILE (soft and hard) before exec.
  Daemon(fs::path config_dir, unsigned short port, std::map<std::string, std::string> env = {},
         std::optional<unsigned long> max_descriptors = std::nullopt);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool wait_healthy(std::chrono::milliseconds limit = 10s);
  // Waits for the process to end; its exit status, or nullopt when still running.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Whether it still runs; an ended daemon is left unreaped until the destructor.
  bool alive();
  // kill(2) to the daemon or its group: safe as the daemon is not reaped before the
  // destructor, so the number is still its own. 0, or -1 with errno.
  int signal(int sig) const;
  int signal_group(int sig) const;
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  const fs::path& config_dir() const { return config_dir_; }
  std::string log() const;
  // Pairs through the CLI and /pair; the token.
  std::string pair();
  // POST /admin/shutdown with the daemon's admin token.
  HttpReply shutdown() const { return admin_shutdown(port_, config_dir_); }

 private:
  fs::path config_dir_;
  unsigned short port_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A /ws/chat client that runs the session_start → connect → connected handshake.
class ChatClient {
 public:
  ChatClient();
  ~ChatClient();
  // The HTTP status of a refused upgrade, 0 when connected, -1 on other failures.
  // `token_in_subprotocol` offers "bearer.<token>" instead of the Authorization header.
  int connect(unsigned short port, const std::string& token, const std::string& agent, const std::string& session_id,
              bool handshake = true, bool token_in_subprotocol = false);
  std::string accepted_subprotocol() const { return accepted_subprotocol_; }
  const Json& session_start() const { return session_start_; }
  void send(const Json& frame);
  // One text frame exactly as given, JSON or not.
  void send_text(const std::string& text);
  void message(const std::string& content) { send({{"type", "message"}, {"content", content}}); }
  // The next JSON text frame; nullopt on time-out or close.
  std::optional<Json> next(std::chrono::milliseconds limit = 5s);
  // The next data frame as sent, text or binary, JSON or not; nullopt on time-out or close.
  struct RawFrame {
    bool text = true;
    std::string data;
  };
  std::optional<RawFrame> next_raw(std::chrono::milliseconds limit = 5s);
  // Payloads of the pings received so far (answered automatically).
  std::vector<std::string> pings() const;
  // Frames up to and including the first of `done`, `error` or `aborted`; without one
  // the list ends with {"type":"<no end frame>"}.
  std::vector<Json> until_end(std::chrono::milliseconds limit = 10s);
  bool closed() const { return closed_; }
  int close_code() const { return close_code_; }
  std::string refused_body() const { return refused_body_; }
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Json session_start_;
  bool closed_ = false;
  int close_code_ = 0;
  std::string refused_body_;
  std::string accepted_subprotocol_;
};

// A stand-in program that prints its address (ending ":<port>…") as its first line,
// stopped with SIGTERM with the object.
class AnnouncingServer {
 public:
  explicit AnnouncingServer(std::vector<std::string> argv);
  ~AnnouncingServer();
  AnnouncingServer(const AnnouncingServer&) = delete;
  AnnouncingServer& operator=(const AnnouncingServer&) = delete;
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// The scripted model stand-in on a port of its own choosing, stopped with the object.
class ModelStandin {
 public:
  explicit ModelStandin(const std::vector<std::string>& args = {});
  ~ModelStandin();
  ModelStandin(const ModelStandin&) = delete;
  ModelStandin& operator=(const ModelStandin&) = delete;
  unsigned short port() const { return server_.port(); }
  // "http://127.0.0.1:<port>/v1"
  std::string base() const;
  // Appends rules ({"when":…,"times":…,"answer":…} each).
  void rules(const Json& list);
  Json requests();
  // The bodies of the chat requests, oldest first.
  std::vector<Json> chat_bodies();
  void release(const std::string& gate);

 private:
  AnnouncingServer server_;
};

// Writes a minimal config.toml with agents, a provider with a populated key and more.
void write_config(const fs::path& config_dir, const std::string& extra = "");
std::string chunks_text(const std::vector<Json>& frames);

// A test with one paired daemon on its own configuration folder and port.
class LiveDaemonTest : public ::testing::Test {
 protected:
  fs::path dir;
  unsigned short port = free_port();
  std::unique_ptr<Daemon> daemon;
  std::string token;
  std::map<std::string, std::string> env;

  LiveDaemonTest();
  // Writes the configuration with `extra_config` appended, starts the daemon with chunks
  // sent at once plus the `scenario` switches (`name=value;…`) and `more_env`, and pairs.
  void start(const std::string& extra_config = "", const std::string& scenario = "",
             std::map<std::string, std::string> more_env = {});
  // A clean stop and a fresh process on the same folder, port and environment; the
  // paired token stays valid.
  void restart();
  HttpReply api(const std::string& method, const std::string& target, const std::string& body = "");
  std::unique_ptr<ChatClient> chat(const std::string& session, const std::string& agent = "ostrel");
};

}  // namespace standin
