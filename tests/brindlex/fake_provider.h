#pragma once
// A loopback stand-in for a model provider's HTTP endpoint: every request gets the same
// scripted status (and Location header, for redirects) and is recorded with its headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::test {

class FakeProvider {
 public:
  struct Seen {
    std::string request_line;
    std::string authorization;
  };

  explicit FakeProvider(int status, std::string location = {}) : status_(status), location_(std::move(location)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProvider() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      Seen seen;
      seen.request_line = request.substr(0, request.find("\r\n"));
      for (std::size_t pos = 0; (pos = request.find("\r\n", pos)) != std::string::npos;) {
        pos += 2;
        std::string line = request.substr(pos, request.find("\r\n", pos) - pos);
        if (line.size() > 14 && (line.rfind("Authorization:", 0) == 0 || line.rfind("authorization:", 0) == 0)) {
          seen.authorization = line.substr(15);
        }
      }
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Scripted\r\nContent-Length: 2\r\nConnection: close\r\n";
      if (!location_.empty()) reply += "Location: " + location_ + "\r\n";
      reply += "\r\n{}";
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  int status_;
  std::string location_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace ostrel::test
