/*
 * Sends HTTP requests to the daemon over loopback and reports failures through one error type. An
 * object either follows a Daemon, asking it for port and token at each call, or is pinned to one
 * endpoint. send returns a response whatever its status, while get, post and del go through
 * checked, which turns a status outside 200 to 299 into an error.
 */
#include "brindlex/brindlex.h"

#include "core/url.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

bool success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::string GatewayApiError::text() const {
  switch (kind) {
    case Kind::NotRunning: return "本机网关还没起来（端口未知）";
    case Kind::Transport: return transport.text();
    // Only the code is shown; the response body stays available in the error's body field.
    case Kind::Status: return fmt::format("HTTP {}", status);
  }
  return {};
}

// Keeps a pointer only, so the Daemon must outlive this object.
GatewayApi::GatewayApi(const Daemon& daemon) : daemon_(&daemon) {}
GatewayApi::GatewayApi(GatewayEndpoint endpoint) : pinned_(std::move(endpoint)) {}

const GatewayApi& GatewayApi::process() {
  static const GatewayApi api(Daemon::process());
  return api;
}

std::optional<GatewayEndpoint> GatewayApi::endpoint() const {
  if (daemon_ != nullptr) return daemon_->endpoint();
  // A pinned port of 0 counts as no endpoint, just like an absent one.
  if (!pinned_ || pinned_->port == 0) return std::nullopt;
  return pinned_;
}

// Freezes the present port and token, so a series of calls keeps addressing the same endpoint even
// if the daemon restarts on another port in between.
std::optional<GatewayApi> GatewayApi::snapshot() const {
  auto now = endpoint();
  if (!now) return std::nullopt;
  return GatewayApi(std::move(*now));
}

std::expected<core::HttpResponse, GatewayApiError> GatewayApi::send(std::string_view method, std::string_view path,
                                                                    const std::optional<std::string>& json_body,
                                                                    const GatewayCall& call) const {
  auto target = endpoint();
  if (!target) return std::unexpected(GatewayApiError{});
  core::HttpRequest request;
  request.method = std::string(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", target->port, path);
  request.timeout = call.timeout;
  request.connect_timeout = call.connect_timeout;
  request.headers = call.headers;
  request.max_body = call.max_body;
  // target is a local copy, so moving the token out leaves the pinned endpoint intact.
  request.bearer_token = std::move(target->token);
  if (json_body) core::set_json_body(request, *json_body);
  auto response = core::http_send(request);
  if (!response) {
    GatewayApiError error{GatewayApiError::Kind::Transport};
    error.transport = std::move(response.error());
    return std::unexpected(std::move(error));
  }
  return std::move(*response);
}

std::expected<core::HttpResponse, GatewayApiError> GatewayApi::checked(std::string_view method, std::string_view path,
                                                                       const std::optional<std::string>& json_body,
                                                                       const GatewayCall& call) const {
  auto response = send(method, path, json_body, call);
  // Errors from send pass through unchanged. A 404, for example, becomes Kind::Status with its
  // code and body.
  if (!response || success(response->status)) return response;
  GatewayApiError error{GatewayApiError::Kind::Status};
  error.status = response->status;
  error.body = std::move(response->body);
  return std::unexpected(std::move(error));
}

std::expected<core::HttpResponse, GatewayApiError> GatewayApi::get(std::string_view path,
                                                                   const GatewayCall& call) const {
  return checked("GET", path, std::nullopt, call);
}

std::expected<core::HttpResponse, GatewayApiError> GatewayApi::post(std::string_view path, std::string json_body,
                                                                    const GatewayCall& call) const {
  return checked("POST", path, std::move(json_body), call);
}

std::expected<core::HttpResponse, GatewayApiError> GatewayApi::del(std::string_view path,
                                                                   const GatewayCall& call) const {
  return checked("DELETE", path, std::nullopt, call);
}

std::string GatewayApi::segment(std::string_view text) { return core::encode_path_segment(text); }

}  // namespace ostrel::brindlex
