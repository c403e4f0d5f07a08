/*
 * Answers two questions about a loopback port: whether a connection completes in time, and whether
 * a given process holds the listening socket. The first makes a real non-blocking connection. The
 * second joins two views of /proc: the inodes of matching listeners come from the TCP tables and
 * are then looked for among the process's descriptor links. Nothing is cached, so an answer
 * describes just the moment of the call.
 */
#include "core/net.h"

#include "core/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::core {

namespace {

namespace fs = std::filesystem;

// The inodes of the listening sockets that take connections to 127.0.0.1:port: bound to
// loopback or to every address (the runtime's server may not offer a loopback option).
std::vector<std::uint64_t> listen_inodes(std::uint16_t port) {
  std::vector<std::uint64_t> out;
  // The tables write the port as four upper-case hex digits: 8080 becomes ":1F90".
  const std::string suffix = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, laddr, raddr, state, queues, timer, retr, uid, timeout;
      std::uint64_t inode = 0;
      fields >> slot >> laddr >> raddr >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !laddr.ends_with(suffix)) continue;
      const std::string host = laddr.substr(0, laddr.size() - suffix.size());
      if (host == "0100007F" || host == "00000000" || host == std::string(32, '0') ||
          host == "00000000000000000000000001000000" || host == "0000000000000000FFFF00000100007F") {
        out.push_back(inode);
      }
    }
  }
  return out;
}

bool owns_socket(std::uint32_t pid, std::uint64_t inode) {
  const std::string wanted = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec)) {
    // A descriptor may close between listing and reading. Its own error code keeps that from
    // ending the search.
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec).string() == wanted) return true;
  }
  return false;
}

}  // namespace

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds wait) {
  if (port == 0) return false;
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  // POLLOUT only says that the attempt is over; SO_ERROR tells a completed connection (0) from a
  // refused one.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

bool process_listens_on_loopback(std::uint32_t pid, std::uint16_t port) {
  for (std::uint64_t inode : listen_inodes(port)) {
    if (owns_socket(pid, inode)) return true;
  }
  return false;
}

}  // namespace ostrel::core
