#pragma once
// The one client of the daemon's loopback HTTP API: every request goes to 127.0.0.1 on
// the daemon's port with its gateway token as bearer, with the caller's time limits. A
// client either reads the daemon's endpoint at each call (the one the application
// registers) or is pinned to one port and token. Blocking: call it on the blocking pool.
#include "brindlex/brindlex.h"
#include "core/http.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct GatewayApiError {
  enum class Kind {
    NotRunning,  // no port known
    Transport,   // no answer: refused, timed out, ...
    Status,      // an answer outside 2xx
  };
  Kind kind = Kind::NotRunning;
  core::HttpError transport;  // Transport
  long status = 0;            // Status
  std::string body;           // Status

  // libcurl's text for Transport, "HTTP <status>" for Status.
  std::string text() const;
};

struct GatewayCall {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::vector<core::HttpHeader> headers;
};

class GatewayApi {
 public:
  // Reads `daemon`'s endpoint at each call; `daemon` must outlive the client.
  explicit GatewayApi(const Daemon& daemon);
  // Pinned to one endpoint (a token of none sends no Authorization header).
  explicit GatewayApi(GatewayEndpoint endpoint);
  // The client of the process's Daemon, where no application exists.
  static const GatewayApi& process();

  // The endpoint the next call uses; none while no port is known.
  std::optional<GatewayEndpoint> endpoint() const;
  // A client pinned to the endpoint of now.
  std::optional<GatewayApi> snapshot() const;

  // Any status is an answer; only a missing port or a failed transport are errors. A
  // `json_body` is sent as application/json.
  std::expected<core::HttpResponse, GatewayApiError> send(std::string_view method, std::string_view path,
                                                          const std::optional<std::string>& json_body = std::nullopt,
                                                          const GatewayCall& call = {}) const;
  // 2xx answers; any other status is a Status error.
  std::expected<core::HttpResponse, GatewayApiError> get(std::string_view path, const GatewayCall& call = {}) const;
  std::expected<core::HttpResponse, GatewayApiError> post(std::string_view path, std::string json_body,
                                                          const GatewayCall& call = {}) const;
  std::expected<core::HttpResponse, GatewayApiError> del(std::string_view path, const GatewayCall& call = {}) const;

  // One path segment, percent-encoded (a session id, a canvas id).
  static std::string segment(std::string_view text);

 private:
  std::expected<core::HttpResponse, GatewayApiError> checked(std::string_view method, std::string_view path,
                                                             const std::optional<std::string>& json_body,
                                                             const GatewayCall& call) const;
  const Daemon* daemon_ = nullptr;
  std::optional<GatewayEndpoint> pinned_;
};

// The client registered with `app` (an application handle, or null where none exists),
// else the process's.
template <typename App>
const GatewayApi& gateway_api_of(const App* app) {
  if (app != nullptr) {
    if (auto api = app->template state<GatewayApi>()) return *api;
  }
  return GatewayApi::process();
}

}  // namespace ostrel::brindlex
