#pragma once
// A plain TCP connection to a stand-in on loopback, for bytes no HTTP client would send.
#include <chrono>
#include <string>
#include <string_view>

namespace standin {

class RawConnection {
 public:
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  void end_writing();
  // Everything the peer sends until it closes, or until nothing comes for `quiet`.
  std::string read_all(std::chrono::milliseconds quiet = std::chrono::seconds(10));
  // What the peer sends up to and including the first `end`; less when it closes or
  // nothing comes for `quiet` first.
  std::string read_until(std::string_view end, std::chrono::milliseconds quiet = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// The status of the first answer in `answer`; 0 when it does not start with one.
int status_of(const std::string& answer);
// What follows the first answer's header.
std::string body_of(const std::string& answer);

}  // namespace standin
