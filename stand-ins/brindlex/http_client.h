#pragma once
// A one-shot loopback HTTP request for the CLI (get-paircode talks to the running daemon).
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace brindlex {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// The error is "connection refused", "timed out" or the transport's text.
std::expected<HttpAnswer, std::string> loopback_request(std::string_view method, unsigned short port,
                                                        std::string_view target,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        std::string_view body, std::chrono::milliseconds limit);

}  // namespace brindlex
