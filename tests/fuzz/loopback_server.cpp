#include "fuzz/loopback_server.h"

#include "fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

namespace ostrel::fuzz {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 8 * 1024 * 1024;
constexpr int kReadWaitMs = 2000;

// Reads what arrives within the wait; 0 at the end of the stream, on a failure or when
// nothing came.
std::size_t read_some(int fd, std::string& into, int wait_ms = kReadWaitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return 0;
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  into.append(buf, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

std::size_t content_length(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    std::string_view line = head.substr(at, head.find("\r\n", at) - at);
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) same = false;
    }
    if (same) return std::strtoull(std::string(line.substr(name.size())).c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

LoopbackServer& LoopbackServer::instance() {
  static LoopbackServer* server = nullptr;
  static pid_t owner = 0;
  if (server == nullptr || owner != ::getpid()) {
    // The parent's server has no thread in a forked child; it is left as it is.
    server = new LoopbackServer();
    owner = ::getpid();
  }
  return *server;
}

LoopbackServer::LoopbackServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("loopback server", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail("loopback server", std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  std::thread([this] { serve(); }).detach();
}

void LoopbackServer::set_reply(std::string bytes) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(bytes);
}

std::vector<std::string> LoopbackServer::take_requests() {
  std::lock_guard lock(mutex_);
  return std::exchange(requests_, {});
}

void LoopbackServer::serve() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("loopback accept", std::strerror(errno));
    }
    answer(fd);
    ::close(fd);
  }
}

void LoopbackServer::answer(int fd) {
  std::string got;
  std::size_t head_end;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    if (got.size() > kMaxHead || read_some(fd, got) == 0) return;
  }
  std::string head = got.substr(0, head_end);
  const std::size_t body = std::min(content_length(head), kMaxBody);
  while (got.size() < head_end + 4 + body) {
    if (read_some(fd, got) == 0) break;
  }
  std::string reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(head));
    reply = reply_;
  }
  std::string_view left = reply;
  while (!left.empty()) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  // The end of the stream tells the client the reply is whole. What it has sent beyond
  // the announced body is drained, so the close does not reset the connection under the
  // reply; the wait is short, as the client may keep the connection open.
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  while (rest.size() < kMaxBody && read_some(fd, rest, 0) > 0) {
  }
}

}  // namespace ostrel::fuzz
