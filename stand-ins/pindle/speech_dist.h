#pragma once
// The speech dist (--speech-dist DIR): the runtime archive, the models and the voice
// under the paths of the real hosts, as a plain file server with byte ranges, and the
// test faults per path prefix under /__control/speech-*.
#include "common/loopback_server.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pindle {

class SpeechDist {
 public:
  // `control`: whether the /__control/speech-* routes are served.
  SpeechDist(std::filesystem::path root, bool control);

  // Writes <state_dir>/speech-catalogue.json: the dist's template with `origin` before
  // every source. Throws when the template cannot be read or written.
  void write_catalogue(const std::filesystem::path& state_dir, const std::string& origin) const;

  // Whether this request is the dist's (a file path or one of its control routes).
  bool owns(const standin::Request& req) const;
  standin::Reply handle(standin::Request& req);

  struct Fault {
    std::string prefix;
    int remaining = 1;                         // the requests it applies to
    int status = 0;                            // answer this status, no body
    std::optional<std::uint64_t> head_length;  // HEAD announces this length (HEAD only)
    bool ignore_range = false;                 // 200 with the whole file to a Range
    std::optional<std::uint64_t> end_after;    // close after this many body bytes
    std::optional<std::uint64_t> stall_after;  // go silent after this many body bytes ...
    std::chrono::milliseconds stall_for{0};    // ... for this long, then go on
  };

 private:
  struct LogLine {
    std::string method, path, range, accept_encoding, user_agent;
    int status = 0;
  };
  struct Plan {
    int status = 0;
    std::string headers;
    int fd = -1;  // the open file when a body follows
    std::uint64_t first = 0, limit = 0;
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall_for{0};
  };
  struct FdCloser {
    int fd;
    ~FdCloser();
  };
  std::optional<Fault> take_fault(const std::string& path, bool head);
  Plan plan(const standin::Request& req);
  standin::Reply control(standin::Request& req);
  standin::Task<void> serve_file(standin::beast::tcp_stream stream, standin::Request req);

  std::filesystem::path root_;
  bool control_ = false;
  std::deque<Fault> faults_;
  std::vector<LogLine> log_;
};

}  // namespace pindle
