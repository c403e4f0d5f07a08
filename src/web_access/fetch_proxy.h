#pragma once
// The page's fetch proxy: one HTTP request made on the page's behalf, answered with the
// whole response. Blocking: call it from the blocking pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace ostrel::web_access {

struct PindleHttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // bytes
};

struct PindleHttpResponse {
  std::uint16_t status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url;
  std::string body;  // bytes
};

// The connections the proxy keeps between calls: TCP keep-alive 60 s, no delay, at most
// 10 idle per host, each kept 90 s.
inline core::HttpPoolSettings fetch_pool_settings() {
  return {.keepalive = std::chrono::seconds(60),
          .no_delay = true,
          .max_idle_per_host = 10,
          .idle_lifetime = std::chrono::seconds(90)};
}

// The settings every call shares, fixed on first use.
struct FetchClient {
  std::string user_agent = "pindle/2.0.3";
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds timeout{30'000};
  int max_redirects = 10;
  // The body comes back to the page as a JSON array of numbers, several bytes of
  // memory per byte, so an unbounded one could exhaust memory.
  std::size_t max_body = 32 * 1024 * 1024;
  // Where requests and every redirect hop may go (the page's HTTP scope by default).
  std::function<bool(std::string_view url)> url_allowed;
  // Where the calls' connections wait between calls; a copy of the client shares it.
  std::shared_ptr<core::HttpPool> pool = std::make_shared<core::HttpPool>(fetch_pool_settings());
};
// The one client of the run: built by the first call (once, when first calls race) and
// never replaced, so every call shares its pool.
const FetchClient& shared_fetch_client();
// A call's failure when its client could not be built.
inline constexpr std::string_view kClientBuildFailure = "Failed to build shared HTTP client";

// A method is any non-empty HTTP token.
bool is_http_token(std::string_view method);

// Any status is an answer; the failure texts are the page's.
std::expected<PindleHttpResponse, std::string> pindle_fetch(const PindleHttpRequest& request,
                                                            const FetchClient& client = shared_fetch_client());

core::OrderedJson pindle_response_json(const PindleHttpResponse& response);

}  // namespace ostrel::web_access
