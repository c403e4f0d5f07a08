#pragma once
// What the session sources share beyond the face: one request to the daemon's session
// surface and the readers of its answers.
#include "sessions/sessions.h"

#include <chrono>
#include <string>
#include <string_view>

namespace ostrel::sessions {

inline constexpr std::chrono::milliseconds kRequestLimit{8'000};
inline constexpr std::size_t kExcerptChars = 200;

struct Answer {
  long status = 0;
  std::string body;  // decoded by the answer's charset; empty when it could not be read
};
// One request with its own client and an 8 s limit; GatewayDown when no answer came.
std::expected<Answer, SessionOpError> gateway_request(std::string_view method, std::string path,
                                                      const brindlex::GatewayEndpoint& endpoint);
// BadResponse "<parser text>：<first 200 characters>" for a body that is not JSON.
std::expected<core::Json, SessionOpError> parse_body(const std::string& body);
// Http with the status and the first 200 characters of the body.
SessionOpError http_error(long status, const std::string& body);

}  // namespace ostrel::sessions
