#include "stand_ins/harness.h"

#include "support/temp_home.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Starts from the test's own environment without its BRINDLEX_ variables, then applies the extras,
// which may set such variables again. An extra with an empty value removes the name: {"HOME", ""}
// starts the child without HOME. The map keeps one entry per name.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // A test sees only the scenario it sets itself.
    if (name.starts_with("BRINDLEX_")) continue;
    env[name] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Holds the strings and the null-terminated pointer arrays that execve expects. The pointers refer
// to the strings of this very object, so it must outlive the fork, and a copy would still point
// into the original.
struct Exec {
  std::vector<std::string> argv_s;
  std::vector<std::string> env_s;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Exec(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    argv_s.push_back(brindlex_path().string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    env_s = child_env(env);
    // Taken only when the string vectors are complete, since a later push_back could move the
    // strings and leave the pointers dangling.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// One read of at most 64 KiB. End of file and errors both leave the string unchanged, which
// callers take as the end of the stream.
void read_into(int fd, std::string& out) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// The paths are macros that the build has to define for this file.
fs::path brindlex_path() { return BRINDLEX_STANDIN_PATH; }
fs::path fake_mcp_path() { return FAKE_MCP_PATH; }
fs::path model_standin_path() { return MODEL_STANDIN_PATH; }
fs::path pindle_standin_path() { return PINDLE_STANDIN_PATH; }
fs::path companion_standin_path() { return COMPANION_STANDIN_PATH; }
fs::path provider_standin_path() { return PROVIDER_STANDIN_PATH; }

// Starts a server and blocks until it has printed the line that names its port. execv does not
// search the PATH, so the first argument must be a usable path, and the server inherits the
// environment unfiltered.
AnnouncingServer::AnnouncingServer(std::vector<std::string> argv_s) {
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out_pipe[2];
  // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not carry that flag, so
  // only the server's standard output stays connected.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  // The first line names the port; the program prints it once it listens.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out_pipe[0], POLLIN, 0};
    // Waits in steps of at most one second, so the overall deadline is looked at again even if the
    // server prints nothing.
    if (::poll(&fd, 1, 1000) <= 0) continue;
    std::size_t before = line.size();
    read_into(out_pipe[0], line);
    // Readable without new data means that the server closed its output or ended, so no line will
    // follow.
    if (line.size() == before) break;
  }
  ::close(out_pipe[0]);
  line = line.substr(0, line.find('\n'));
  if (auto colon = line.rfind(':'); colon != std::string::npos) {
    port_ = static_cast<unsigned short>(std::atoi(line.c_str() + colon + 1));
  }
}

// Waits without a limit, so the server has to end on SIGTERM.
AnnouncingServer::~AnnouncingServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

ModelStandin::ModelStandin(const std::vector<std::string>& args)
    : server_([&] {
        // With port 0 the system picks a free port, which the server then announces. Additional
        // arguments come after these.
        std::vector<std::string> argv = {model_standin_path().string(), "--port", "0"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }()) {}

ModelStandin::~ModelStandin() = default;

std::string ModelStandin::base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

void ModelStandin::rules(const Json& list) {
  auto r =
      http(port(), "POST", "/__control/rules", {{"Content-Type", "application/json"}}, Json({{"rules", list}}).dump());
  EXPECT_EQ(r.status, 200) << r.body;
}

Json ModelStandin::requests() { return http(port(), "GET", "/__control/requests").json()["requests"]; }

// Keeps only requests that have a body and whose path ends in /chat/completions, so the prefix
// before it does not matter.
std::vector<Json> ModelStandin::chat_bodies() {
  std::vector<Json> out;
  for (const Json& r : requests()) {
    if (r.contains("body") && r["path"].get<std::string>().ends_with("/chat/completions")) out.push_back(r["body"]);
  }
  return out;
}

void ModelStandin::release(const std::string& gate) {
  EXPECT_EQ(http(port(), "POST", "/__control/release", {}, Json({{"gate", gate}}).dump()).status, 200);
}

// Runs one command to its end and collects both output streams. The exit code is -1 if it timed
// out or died by a signal, and 127 if the program could not be executed.
RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds limit) {
  Exec exec(args, env);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true;
  bool err_open = true;
  // Both pipes are drained together, because a child that fills one while the parent waits on the
  // other would block. The loop ends when both are closed, so a descendant that keeps one open
  // holds it until the limit.
  while (out_open || err_open) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // What was read before the limit stays in the result. The child is killed here so that the
    // waitpid below can return.
    if (left <= 0) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(left));
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data has to be read as well, since only the empty read marks the stream
      // as finished.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      std::string& sink = i == 0 ? r.out : r.err;
      std::size_t before = sink.size();
      read_into(fds[i].fd, sink);
      if (sink.size() == before) (i == 0 ? out_open : err_open) = false;
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = !r.timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Below the kernel's ephemeral range, so no client connection of a parallel test can
// take the port between this check and the daemon's bind.
namespace {

// Test processes pick ports from one range and release them before their daemon binds, so
// two of them could pick the same one. A port is held, across processes, by an exclusive lock
// on a file named after it, kept until this process ends (the kernel drops it even on a crash).
bool reserve_port(unsigned short port) {
  static const fs::path dir = fs::temp_directory_path() / "ostrel-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path lock = dir / std::to_string(port);
  // Closed on exec, so a daemon started later does not inherit the descriptor and keep the
  // reservation after the test process has ended.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Such a lock belongs to the opened file and not to the process. A second open of the same
  // port's file therefore fails even within this process, and the same port is not handed out
  // twice.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: it is the reservation
}

}  // namespace

unsigned short free_port() {
  // The pid is mixed into the seed so that test processes started together try different ports.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<unsigned short>(std::uniform_int_distribution<int>(20000, 32000)(rng));
    tcp::acceptor a(io);
    beast::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // The bind finds ports used by any program, the lock finds those promised to another test. On
    // return the acceptor closes and frees the port, while the lock remains.
    if (!ec && reserve_port(port)) return port;
  }
  // Reached after 200 failed attempts: the system chooses the port, and no lock backs it.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Does not throw on a body that is not JSON but returns a discarded value, so callers test
// is_object before they rely on a member.
Json HttpReply::json() const {
  auto v = Json::parse(body, nullptr, false);
  return v;
}

// Sends one request over a connection of its own and waits for the reply. If connecting, writing
// or reading fails, or the limit passes, error is set and status and body keep their initial
// values.
HttpReply http(unsigned short port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, const std::string& body,
               std::chrono::milliseconds limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  beast::error_code failure;
  // One limit covers connect, write and read together. The stream applies it only to asynchronous
  // operations, which is why the steps are chained callbacks although the function as a whole
  // blocks.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return void(failure = ec);
    bhttp::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) return void(failure = ec2);
      bhttp::async_read(stream, buffer, res, [&](beast::error_code ec3, std::size_t) { failure = ec3; });
    });
  });
  // Returns when the last callback has run, so the locals they capture by reference are still
  // alive.
  io.run();
  HttpReply r;
  if (failure) {
    r.error = failure.message();
    return r;
  }
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  return r;
}

HttpReply admin_shutdown(unsigned short port, const fs::path& config_dir) {
  std::ifstream in(config_dir / "data" / "gateway-admin.token");
  std::string token;
  // getline drops the line feed that ends the token. If the file is missing, the token is empty
  // and the request is sent all the same.
  std::getline(in, token);
  return http(port, "POST", "/admin/shutdown", {{"X-Brindlex-Admin-Token", token}});
}

Daemon::Daemon(fs::path config_dir, unsigned short port, std::map<std::string, std::string> env,
               std::optional<unsigned long> max_descriptors)
    : config_dir_(std::move(config_dir)), port_(port) {
  // Has to exist before the fork, because the child opens its log file there.
  fs::create_directories(config_dir_ / "logs");
  std::vector<std::string> args = {"daemon", "--config-dir", config_dir_.string(), "-p",  std::to_string(port),
                                   "--host", "127.0.0.1",    "--log-level",        "warn"};
  env["BRINDLEX_CONFIG_DIR"] = config_dir_.string();
  Exec exec(args, env);
  fs::path log = config_dir_ / "logs" / "brindlex.log";
  // The child becomes leader of a new session and group, so a signal to -pid_ reaches the daemon
  // and what it started in that group. It also gets SIGTERM if the test process dies.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int devnull = ::open("/dev/null", O_RDONLY);
    // Appends, so after a restart in the same folder the log still holds the lines of earlier
    // daemons.
    int logfd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(devnull, 0);
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    // The exit codes 126, 125 and 127 tell a failed chdir, a failed descriptor limit and a failed
    // execve apart from the daemon's own codes.
    if (::chdir(config_dir_.c_str()) != 0) ::_exit(126);
    if (max_descriptors) {
      // Lowers the soft and the hard limit together, so the daemon cannot raise its own again
      // unless it is privileged.
      rlimit lim{*max_descriptors, *max_descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
    }
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
}

// The daemon is reaped only here: until then its number, and its group's, stay ours, so
// a signal to either cannot reach another program that got the number.
Daemon::~Daemon() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // what it left behind in its group as well
  ::waitpid(pid_, nullptr, 0);
}

// The check matters because kill reads special numbers differently: with a failed fork's -1 it
// would signal every process the user may reach.
int Daemon::signal(int sig) const { return pid_ > 0 ? ::kill(pid_, sig) : -1; }

int Daemon::signal_group(int sig) const { return pid_ > 0 ? ::kill(-pid_, sig) : -1; }

bool Daemon::alive() {
  if (exited_) return false;
  siginfo_t info{};
  // Learnt without reaping (WNOWAIT): the destructor reaps.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
    exited_ = true;
    // Rebuilds the classic wait status from the separate fields, so that the W macros work on it:
    // exit code 3 becomes 3 << 8 = 768, SIGKILL becomes 9, and a core dump adds 0x80.
    status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8
                                         : info.si_status | (info.si_code == CLD_DUMPED ? 0x80 : 0);
    return false;
  }
  return true;
}

// Gives the exit code, the negated signal number, or nullopt if the daemon still runs at the
// limit. The state is checked before the time, so a daemon that has already ended is reported even
// with a limit of zero.
std::optional<int> Daemon::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
}

bool Daemon::wait_healthy(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Gives up at once when the started process has ended, so a failed start does not cost the
    // whole limit.
    if (!alive()) return false;
    // Another program on the port would answer too: only our daemon's own line counts.
    if (http(port_, "GET", "/health", {}, "", 500ms).status == 200 &&
        log().find("listening on 127.0.0.1:" + std::to_string(port_) + " (pid " + std::to_string(pid_) + ",") !=
            std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string Daemon::log() const {
  std::ifstream in(config_dir_ / "logs" / "brindlex.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gets a new code through the command line and exchanges it over HTTP, giving an empty string if
// any step fails. Looking up a missing member of these non-const objects yields null, which the
// is_string checks turn into that empty result.
std::string Daemon::pair() {
  RunResult code = run({"gateway", "get-paircode", "--config-dir", config_dir_.string(), "--port",
                        std::to_string(port_), "--new", "--json"});
  if (code.exit_code != 0) return "";
  Json j = Json::parse(code.out, nullptr, false);
  if (!j.is_object() || !j["pairing_code"].is_string()) return "";
  HttpReply r = http(port_, "POST", "/pair", {{"X-Pairing-Code", j["pairing_code"].get<std::string>()}});
  Json t = r.json();
  return t.is_object() && t["token"].is_string() ? t["token"].get<std::string>() : "";
}

// io is declared before ws because the stream is built on it and has to be destroyed first.
struct ChatClient::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  std::vector<std::string> pings;
};

ChatClient::ChatClient() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // Captures the heap object and not this, so the callback does not depend on where the ChatClient
  // itself lies. It runs while a read is in progress, so pings are recorded only during the next
  // functions.
  impl_->ws.control_callback([impl](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) impl->pings.emplace_back(payload);
  });
}

ChatClient::~ChatClient() = default;

std::vector<std::string> ChatClient::pings() const { return impl_->pings; }

// Returns 0 on success, the HTTP status if the server refused the upgrade, and -1 for other
// failures. Agent and session id go into the URL as they are, so they must not need escaping.
int ChatClient::connect(unsigned short port, const std::string& token, const std::string& agent,
                        const std::string& session_id, bool handshake, bool token_in_subprotocol) {
  auto& ws = impl_->ws;
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return -1;
  std::string target = "/ws/chat?";
  if (!agent.empty()) target += "agent=" + agent + "&";
  target += "session_id=" + session_id;
  // Has to be set before the handshake, since it adds the token to the upgrade request. An empty
  // token sends no credentials.
  ws.set_option(websocket::stream_base::decorator([token, token_in_subprotocol](websocket::request_type& req) {
    if (token.empty()) return;
    if (token_in_subprotocol)
      req.set(bhttp::field::sec_websocket_protocol, "bearer." + token);
    else
      req.set(bhttp::field::authorization, "Bearer " + token);
  }));
  websocket::response_type res;
  ws.handshake(res, "127.0.0.1", target, ec);
  if (ec) {
    refused_body_ = res.body();
    return res.result_int() != 101 && res.result_int() != 0 ? static_cast<int>(res.result_int()) : -1;
  }
  if (auto p = res.find(bhttp::field::sec_websocket_protocol); p != res.end())
    accepted_subprotocol_ = std::string(p->value());
  // Without the chat handshake the first frame is left unread for the caller.
  if (!handshake) return 0;
  auto start = next(5s);
  if (!start || (*start)["type"] != "session_start") return -1;
  session_start_ = *start;
  send({{"type", "connect"}, {"session_id", session_id}, {"capabilities", {"text"}}});
  auto connected = next(5s);
  if (!connected || (*connected)["type"] != "connected") return -1;
  return 0;
}

// Sends the text unchanged, so a test can send something that is not JSON. A write error is
// dropped here.
void ChatClient::send_text(const std::string& text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
}

void ChatClient::send(const Json& frame) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(frame.dump()), ec);
}

// Returns nullopt both when the limit passes and when the connection ends. In either case the
// client counts as closed, and later calls return at once.
std::optional<ChatClient::RawFrame> ChatClient::next_raw(std::chrono::milliseconds limit) {
  if (closed_) return std::nullopt;
  auto& ws = impl_->ws;
  beast::flat_buffer buffer;
  bool done = false;
  beast::error_code failure;
  ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
    done = true;
    failure = ec;
  });
  // The context stops when it runs out of work, and without a restart it would not run the new
  // read.
  impl_->io.restart();
  impl_->io.run_for(limit);
  if (!done) {
    // Give up: a cancelled read leaves the stream unusable, so treat it as closed.
    beast::get_lowest_layer(ws).cancel();
    impl_->io.restart();
    // Runs the cancelled read's handler now, because it refers to locals that vanish on return.
    impl_->io.run();
    closed_ = true;
    return std::nullopt;
  }
  if (failure) {
    closed_ = true;
    close_code_ = ws.reason().code;
    return std::nullopt;
  }
  return RawFrame{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

// Skips binary frames and text that is not JSON, with one deadline for all of them. A timeout
// closes the client through next_raw, so a quiet period cannot be checked and the chat then
// continued.
std::optional<Json> ChatClient::next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto frame =
        next_raw(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!frame) return std::nullopt;
    if (!frame->text) continue;
    auto v = Json::parse(frame->data, nullptr, false);
    if (v.is_discarded()) continue;
    return v;
  }
  return std::nullopt;
}

// The end frame is included, so back() tells how the turn ended: chunk, chunk, done gives three
// entries. The limit applies to the whole turn and not to each frame.
std::vector<Json> ChatClient::until_end(std::chrono::milliseconds limit) {
  std::vector<Json> out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto f = next(left);
    if (!f) break;
    out.push_back(*f);
    std::string type = f->is_object() ? f->value("type", "") : "";
    if (type == "done" || type == "error" || type == "aborted") return out;
  }
  // A marker instead of an empty list, so callers can read back() and fail cleanly.
  out.push_back({{"type", "<no end frame>"}});
  return out;
}

void ChatClient::close() {
  beast::error_code ec;
  if (!closed_) impl_->ws.close(websocket::close_code::normal, ec);
  closed_ = true;
}

// Replaces the whole file. The extra text lands behind the last table, so it has to begin with a
// table header, or its keys would join risk_profiles.writer.
void write_config(const fs::path& config_dir, const std::string& extra) {
  std::string text = R"(schema_version = 3

[gateway]
host = "127.0.0.1"

[providers.models.minimax.ostrel]
uri = "https://api.example-provider.invalid/v1"
model = "MiniMax-M3"

[agents.ostrel]
model_provider = "minimax.ostrel"
risk_profile = "ostrel"
channels = ["cli"]

[risk_profiles.ostrel]
level = "full"

[agents.writer]
model_provider = "minimax.ostrel"
risk_profile = "writer"

[risk_profiles.writer]
level = "supervised"
)" + extra;
  ostrel::test::write_text(config_dir / "config.toml", text);
  // The key is set through the command line after the file is written, because the command edits
  // an existing configuration.
  run({"config", "set", "--config-dir", config_dir.string(), "providers.models.minimax.ostrel.api_key", "sk-test-key",
       "--no-interactive", "--json"});
  fs::create_directories(config_dir / "agents" / "ostrel" / "workspace");
  fs::create_directories(config_dir / "agents" / "writer" / "workspace");
}

// Joins the content of the chunk frames in order and ignores the others: "Hel" and "lo" give
// "Hello".
std::string chunks_text(const std::vector<Json>& frames) {
  std::string out;
  for (const Json& f : frames) {
    if (f.is_object() && f.value("type", "") == "chunk") out += f.value("content", "");
  }
  return out;
}

LiveDaemonTest::LiveDaemonTest() : dir(ostrel::test::test_root() / "config") {}

// The ASSERT macros leave only this function, so a test that calls it goes on unless it checks for
// a fatal failure itself.
void LiveDaemonTest::start(const std::string& extra_config, const std::string& scenario,
                           std::map<std::string, std::string> more_env) {
  write_config(dir, extra_config);
  env = std::move(more_env);
  // The zero chunk delay always comes first: scenario "a=b" gives "agent.chunk-delay-ms=0;a=b".
  env["BRINDLEX_STANDIN_SCENARIO"] = "agent.chunk-delay-ms=0" + (scenario.empty() ? "" : ";" + scenario);
  daemon = std::make_unique<Daemon>(dir, port, env);
  ASSERT_TRUE(daemon->wait_healthy()) << daemon->log();
  token = daemon->pair();
  ASSERT_FALSE(token.empty());
}

void LiveDaemonTest::restart() {
  // The paired token stops the daemon as the desktop does.
  ASSERT_EQ(http(port, "POST", "/admin/shutdown", {{"Authorization", "Bearer " + token}}).status, 200);
  ASSERT_EQ(daemon->wait_exit(5s), 0) << daemon->log();
  // The new daemon starts before the assignment destroys the old object, which is fine only
  // because the old process has already ended. It gets the same port and environment, and the
  // token is kept.
  daemon = std::make_unique<Daemon>(dir, port, env);
  ASSERT_TRUE(daemon->wait_healthy()) << daemon->log();
}

HttpReply LiveDaemonTest::api(const std::string& method, const std::string& target, const std::string& body) {
  return http(port, method, target, {{"Authorization", "Bearer " + token}}, body);
}

std::unique_ptr<ChatClient> LiveDaemonTest::chat(const std::string& session, const std::string& agent) {
  auto c = std::make_unique<ChatClient>();
  EXPECT_EQ(c->connect(port, token, agent, session), 0) << daemon->log();
  return c;
}

}  // namespace standin
