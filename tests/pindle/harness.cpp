#include "pindle/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <sstream>
#include <thread>

namespace pindle_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

fs::path fixture(const std::string& name) { return fs::path(PINDLE_FIXTURES) / name; }

// Parses without exceptions: a body that is not JSON gives a null value, which callers can test
// with is_null().
Json Http::json() const {
  Json v = Json::parse(body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

std::string Http::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// Connect, write and read are chained, each started from the handler before it. An error or
// time-out returns without starting the next, so io.run() runs out of work and status is still 0.
Http http(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
          const std::map<std::string, std::string>& headers, std::chrono::milliseconds limit) {
  // Asynchronous operations, because only they honour the stream's time limit.
  Http out;
  asio::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64u << 20);
  // One deadline for connect, write and read together, since it is not set again between them.
  stream.expires_after(limit);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return;
      bhttp::async_read(stream, buf, parser, [&](beast::error_code ec, std::size_t) {
        if (ec) return;
        auto res = parser.release();
        out.status = res.result_int();
        for (const auto& f : res) {
          std::string n(f.name_string());
          for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          out.headers[n] = std::string(f.value());
        }
        out.body = res.body();
      });
    });
  });
  io.run();
  return out;
}

Service::Service(const std::string& seed, std::vector<std::string> extra_args, bool control)
    : seed_(seed), extra_(std::move(extra_args)), control_(control) {
  char tmpl[] = "/tmp/pindle-test-XXXXXX";
  root_ = ::mkdtemp(tmpl);
  state_ = root_ / "state";
  start();
}

Service::~Service() {
  // The child has to end before its folder goes, as it may still write there.
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void Service::start() {
  // On a restart the old file would give the previous run's port.
  fs::remove(state_ / "port");
  std::vector<std::string> args = {PINDLE_STANDIN_PATH, "--state-dir",     state_.string(), "--port", "0",
                                   "--allow-origin",    "http://page.test"};
  if (control_) args.push_back("--control");
  if (!seed_.empty()) {
    args.push_back("--seed");
    args.push_back(fixture(seed_).string());
  }
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::string log = (root_ / "output.log").string();
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The port file appears once the listener is bound.
  for (int i = 0; i < 3000; ++i) {
    // A missing or empty file fails the read and is tried again, up to 3000 times at 10 ms, so
    // about 30 seconds.
    std::ifstream in(state_ / "port");
    unsigned p = 0;
    if (in >> p && p != 0) {
      port_ = static_cast<unsigned short>(p);
      return;
    }
    int status = 0;
    // The child ended early. It is reaped here, and pid_ = -1 keeps stop() from signalling a pid
    // that is no longer ours.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "pindle-standin did not start: " << output();
}

void Service::stop() {
  // Makes a second stop do nothing; kill() with -1 would signal every process this user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stand-in did not end cleanly";
}

std::string Service::output() const {
  std::ifstream in(root_ / "output.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Http Service::get(const std::string& target, const std::string& token) {
  std::map<std::string, std::string> h;
  if (!token.empty()) h["Authorization"] = "Bearer " + token;
  return http(port_, "GET", target, "", h);
}

Http Service::send(const std::string& method, const std::string& target, const Json& body, const std::string& token,
                   std::map<std::string, std::string> headers) {
  if (!token.empty()) headers["Authorization"] = "Bearer " + token;
  // emplace leaves a Content-Type given by the caller in place, whereas a token replaces a given
  // Authorization.
  headers.emplace("Content-Type", "application/json");
  return http(port_, method, target, body.is_null() ? "" : body.dump(), headers);
}

std::string Service::login(const std::string& account, const std::string& password, const std::string& type,
                           const std::string& machine) {
  Http r = send("POST", "/api/auth/login",
                {{"login_type", type}, {"account", account}, {"password", password}, {"machine_hash", machine}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json().value("token", "");
}

struct Socket::Impl {
  asio::io_context io;
  // Built on io, so io has to be declared before it and is destroyed after it.
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;
  bool reading = false;
  bool done = false;
  beast::error_code ec;
};

Socket::Socket() : impl_(std::make_unique<Impl>()) {}
Socket::~Socket() {
  if (!closed_) {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
  }
}

int Socket::open(unsigned short port, const std::string& origin) {
  try {
    beast::get_lowest_layer(impl_->ws).expires_after(5s);
    beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(bhttp::field::origin, origin);
    }));
    websocket::response_type res;
    beast::error_code ec;
    impl_->ws.handshake(res, "127.0.0.1", "/ws", ec);
    // Without this the 5 s limit set above would also end later reads on an idle socket.
    beast::get_lowest_layer(impl_->ws).expires_never();
    if (ec) {
      closed_ = true;
      return res.result_int() != 0 && res.result_int() != 101 ? res.result_int() : -1;
    }
    return 0;
  } catch (const std::exception&) {
    closed_ = true;
    return -1;
  }
}

void Socket::send(const Json& frame) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(frame.dump()), ec);
}

bool Socket::register_as(const std::string& user, const std::string& machine) {
  send({{"type", "register"}, {"user_id", user}, {"machine_hash", machine}});
  auto ack = next();
  return ack && ack->value("type", "") == "ack";
}

// A read that outlasts the limit is left pending, with reading still true, and the next call goes
// on waiting for that same read. Beast allows one read at a time, and cancelling it would make the
// stream unusable, so a time-out loses no frame.
std::optional<Json> Socket::next(std::chrono::milliseconds limit) {
  if (closed_) return std::nullopt;
  if (!impl_->reading) {
    impl_->reading = true;
    impl_->done = false;
    impl_->ws.async_read(impl_->buf, [this](beast::error_code ec, std::size_t) {
      impl_->ec = ec;
      impl_->done = true;
    });
  }
  // An io_context that ran out of work stays stopped until it is restarted.
  impl_->io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!impl_->done && std::chrono::steady_clock::now() < deadline) impl_->io.run_one_until(deadline);
  if (!impl_->done) return std::nullopt;
  impl_->reading = false;
  if (impl_->ec) {
    closed_ = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buf.data());
  // Empties the buffer, or the next frame would be appended to this one's text.
  impl_->buf.consume(impl_->buf.size());
  Json v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? Json(text) : v;
}

// The limit counts per frame: a skipped ack starts it anew.
std::optional<Json> Socket::next_message(std::chrono::milliseconds limit) {
  while (true) {
    auto f = next(limit);
    if (!f || f->value("type", "") != "ack") return f;
  }
}

}  // namespace pindle_test
