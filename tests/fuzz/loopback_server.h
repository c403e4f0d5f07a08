#pragma once
// A small HTTP peer on 127.0.0.1 for targets that reach code through libcurl: every
// connection gets its request head (and a body of the announced length) read, recorded,
// then the set reply bytes written as they are, and is closed. One per process, started
// on first use and again in a forked child (a thread does not survive a fork).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::fuzz {

class LoopbackServer {
 public:
  static LoopbackServer& instance();

  std::uint16_t port() const { return port_; }
  void set_reply(std::string bytes);
  // The request heads received since the last call, oldest first.
  std::vector<std::string> take_requests();

 private:
  LoopbackServer();
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
  std::vector<std::string> requests_;
};

}  // namespace ostrel::fuzz
