/*
 * Answers HTTP requests on a loopback port with what a handler returns for the request's target,
 * or an empty 200 without one. One thread accepts connections and starts a worker for each, which
 * loops over read, handler and send until the peer closes or a call fails. The mutex covers the
 * list of open sockets, the counters and the stop flag, which the workers, the acceptor and the
 * caller's thread share. Destruction shuts the sockets down to wake the blocked threads, then
 * joins them.
 */
#pragma once
// A loopback HTTP/1.1 server that keeps every connection open for the next request and
// counts the connections it accepted: what a client that pools its connections is checked
// and timed against. One thread per connection; a handler may block (to hold requests
// until several are in flight), and is called from those threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

struct KeepAliveAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class KeepAliveServer {
 public:
  // The handler gets the request's target (path and query).
  using Handler = std::function<KeepAliveAnswer(const std::string& target)>;

  explicit KeepAliveServer(Handler handler = {}) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from `addr{}`, so the kernel picks a free one and getsockname below
    // reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the port is known and the socket listens.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~KeepAliveServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor is joined before the workers, so `workers_` can no longer grow while it is
    // walked. The lock is not held here, since `finish` needs it; a handler that still blocks
    // holds up the destructor.
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : workers_) t.join();
  }

  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return peer_ports_.size();
  }
  std::size_t served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // The client's port of each connection accepted, in order.
  std::vector<int> peer_ports() const {
    std::lock_guard lock(mutex_);
    return peer_ports_;
  }

 private:
  void accept_loop() {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Held until the worker is stored, so the destructor sees either the stop flag obeyed or the
      // socket in `open_`, where it can shut it down.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      peer_ports_.push_back(ntohs(peer.sin_port));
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

  static bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t at = lower.find("\r\ncontent-length:");
    // 17 is the length of the searched text, line break included; stoul skips the blanks before
    // the number. A request without the header has no body.
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      const std::string head = buf.substr(0, head_end);
      const std::size_t length = content_length(head);
      while (buf.size() < head_end + 4 + length) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      // Only this request is dropped: bytes of a next one that were read along with it stay for
      // the next round.
      buf.erase(0, head_end + 4 + length);
      const std::size_t sp1 = head.find(' ');
      // For `GET /a?b=1 HTTP/1.1` the spaces are at 3 and 10, so 6 characters from 4 give
      // `/a?b=1`.
      const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
      KeepAliveAnswer answer = handler_ ? handler_(target) : KeepAliveAnswer{};
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
      for (const auto& [n, v] : answer.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: keep-alive\r\n\r\n";
      {
        // Counted before the send, so a client that holds its answer finds it in `served()`.
        std::lock_guard lock(mutex_);
        ++served_;
      }
      if (!send_all(fd, out + answer.body)) return finish(fd);
    }
  }

  void finish(int fd) {
    // Removal and close share one lock, so the destructor cannot shut down a number that was
    // closed and given out again.
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<int> peer_ports_;
  std::size_t served_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::test
