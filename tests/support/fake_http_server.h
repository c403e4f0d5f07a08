/*
 * Accepts loopback connections on one thread and gives each its own worker, which reads a request,
 * logs it, calls the handler and writes the answer in the way its mode asks. The socket is
 * listening before the constructor returns, so a client may connect at once. One mutex guards the
 * request log, the open descriptors, the worker list and the stop flag, which the test's thread
 * shares with the others. The handler runs on worker threads without that lock, so state it
 * touches needs its own protection against concurrent calls. Destruction wakes stalled workers,
 * then joins the threads.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the provider and fetch tests: records each
// request and answers from a handler, one thread per connection, one answer per
// connection. Raw bytes on purpose, so a test can send what a real server library
// would refuse to (odd header bytes, a head without its body).
#include "core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to ASCII case, and the values of a repeated header keep the order
  // they arrived in.
  std::vector<std::string> all(std::string name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (core::ascii_iequals(n, name)) out.push_back(v);
    }
    return out;
  }
  bool has(const std::string& name) const { return !all(name).empty(); }
  // An absent header and an empty one both give an empty string; has() tells them apart.
  std::string one(const std::string& name) const {
    auto v = all(name);
    return v.empty() ? std::string() : v.front();
  }
};

struct FakeAnswer {
  // Silent calls the handler but sends nothing; HeadThenStall sends a head that declares a length
  // and then no body. Both hold the connection until the server is destroyed.
  enum class Mode { Whole, Silent, HeadThenStall, Chunked };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Whole;
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const SeenRequest&)>;

  // Port 0 takes any free port.
  explicit FakeHttpServer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the kernel picks the number at bind, so it is read back here for origin() and
    // url().
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~FakeHttpServer() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so a worker in stall() cannot check the flag, miss the wake and then
      // sleep for good.
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the acceptor has ended, no further descriptor or worker can be added, so the lists
    // taken below are complete.
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // Shutdown makes a blocked recv return but leaves the descriptor open; its worker still
      // closes it in finish().
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      // Moved out so that the joins run without the lock, which each worker needs in finish()
      // before it can end.
      workers = std::move(workers_);
    }
    for (auto& t : workers) t.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      // A connection accepted just as the destructor runs is closed here and gets no worker.
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The descriptor and its worker are added under one lock, so the destructor sees both or
      // neither.
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool read_more(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a client that has hung up into an error return; a SIGPIPE
      // would by default end the whole test program.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void stall() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return stopping_; });
  }

  void serve(int fd) {
    std::string buf;
    std::size_t head_end;
    // The blank line may arrive split over several reads, so the whole buffer is searched again
    // each time. Bytes read past it stay in the buffer as the start of the body.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buf)) return finish(fd);
    }
    SeenRequest req;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /v1/models HTTP/1.1" the spaces are at 3 and 14, so the target is the 10 characters
    // from 4.
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request line with no headers after it puts pos at the end, and the loop is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      // The last header has no line break within head, which was cut just before the blank line.
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        req.headers.emplace_back(line.substr(0, colon), value);
      }
      pos = end + 2;
    }
    // Without a Content-Length the body is taken as empty and nothing more is read.
    std::size_t length = 0;
    if (auto cl = req.one("content-length"); !cl.empty()) length = std::stoul(cl);
    buf.erase(0, head_end + 4);
    while (buf.size() < length) {
      // A client that stops early leaves a shorter body, which is recorded as it came.
      if (!read_more(fd, buf)) break;
    }
    req.body = buf.substr(0, length);
    {
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, so a client that has its answer will find its request in
      // requests().
      seen_.push_back(req);
    }
    FakeAnswer answer = handler_(req);
    if (answer.mode == FakeAnswer::Mode::Silent) {
      stall();
      return finish(fd);
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
    // A Content-Length from the handler is kept as given, so a test can declare a length that
    // differs from the body's.
    const bool declared = std::any_of(answer.headers.begin(), answer.headers.end(),
                                      [](const auto& h) { return core::ascii_iequals(h.first, "content-length"); });
    if (answer.mode == FakeAnswer::Mode::Chunked) {
      out += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      send_all(fd, out);
      char size[32];
      // A body of 70000 bytes goes out as pieces of 65536 and 4464, with the size lines "10000"
      // and "1170" in hex. An empty body skips the loop, since a zero-sized chunk would itself
      // mark the end.
      for (std::size_t at = 0; at < answer.body.size(); at += 65536) {
        const std::string piece = answer.body.substr(at, 65536);
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        send_all(fd, size + piece + "\r\n");
      }
      send_all(fd, "0\r\n\r\n");
      return finish(fd);
    }
    if (!declared) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (answer.mode == FakeAnswer::Mode::HeadThenStall) {
      send_all(fd, out);
      stall();
      return finish(fd);
    }
    send_all(fd, out + answer.body);
    finish(fd);
  }

  void finish(int fd) {
    // Removal and close share one lock: otherwise the destructor could shut down a descriptor
    // number already reused for something else.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

inline FakeAnswer answer(int status, std::string reason, std::string body = {}) {
  FakeAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.body = std::move(body);
  return a;
}

// A model provider's endpoint: every request is answered with `status` (a Location for a
// redirect) and an empty JSON object; base_url() is its "/v1" root.
class FakeProvider : public FakeHttpServer {
 public:
  // The lambda captures copies, because the handler is called long after the constructor's
  // arguments are gone.
  explicit FakeProvider(int status, std::string location = {})
      : FakeHttpServer([status, location](const SeenRequest&) {
          FakeAnswer a = answer(status, "Scripted", "{}");
          if (!location.empty()) a.headers.push_back({"Location", location});
          return a;
        }) {}
  std::string base_url() const { return url("/v1"); }
};

}  // namespace ostrel::test
