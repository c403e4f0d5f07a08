/*
 * Opens a loopback TCP socket, writes bytes exactly as given and collects the raw reply until the
 * peer closes or falls quiet. A failed connect leaves the descriptor at -1, which connected()
 * reports; otherwise the object owns it until destruction. Two free functions then pick status and
 * body out of the collected text.
 */
#include "stand_ins/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

RawConnection::RawConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Keeps the destructor from closing the same number again.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::end_writing() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::read_all(std::chrono::milliseconds quiet) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd_, POLLIN, 0};
    // `quiet` restarts with each arrival, so it bounds the gaps, not the total time.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawConnection::read_until(std::string_view end, std::chrono::milliseconds quiet) {
  std::string out;
  char c;
  // A byte at a time, so nothing after `end` is taken from the connection.
  while (out.find(end) == std::string::npos) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    if (::recv(fd_, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

int status_of(const std::string& answer) {
  // The prefix is 9 characters and the code 3, hence 12.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string body_of(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace standin
