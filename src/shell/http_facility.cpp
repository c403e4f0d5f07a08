// The page's HTTP facility over the program's libcurl client. Every URL, the first and
// each redirect target, must pass the command scope; TLS is always verified.
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

#include "core/crypto.h"
#include "core/http.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/url.h"
#include "shell/facilities.h"

namespace ostrel::shell {

namespace {

constexpr int kMaxRedirections = 10;
constexpr std::size_t kChunk = 256 * 1024;

struct FetchRequest : Resource {
  core::HttpRequest request;
  int max_redirections = kMaxRedirections;
  AccessGrant grant;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};
};

struct FetchBody : Resource {
  std::mutex mutex;
  std::string bytes;
  std::size_t offset = 0;
};

std::string scope_refusal(std::string_view url) {
  return fmt::format("url not allowed on the configured scope: {}", url);
}

std::expected<std::string, std::string> read_data(const core::Json& data) {
  if (data.is_null()) return std::string();
  if (data.is_string()) {
    auto bytes = core::base64_decode(data.get<std::string>());
    if (!bytes) return std::unexpected(std::string("data must be base64 text or a list of byte values"));
    return *bytes;
  }
  if (!data.is_array()) return std::unexpected(std::string("data must be base64 text or a list of byte values"));
  std::string out;
  out.reserve(data.size());
  for (const auto& b : data) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(std::string("data must be base64 text or a list of byte values"));
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

bool danger_requested(const core::Json& config) {
  auto it = config.find("danger");
  if (it == config.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_object()) {
    for (const auto& [_, v] : it->items()) {
      if (!v.is_boolean() || v.get<bool>()) return true;
    }
    return false;
  }
  return true;
}

void fetch(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  auto config = inv.required<core::Json>("clientConfig");
  if (!config) return inv.reject(config.error());
  if (!config->is_object()) return inv.reject(inv.invalid_arg("clientConfig", invalid_type(*config, "a map")));
  if (danger_requested(*config)) {
    return inv.reject("the danger option is refused: certificates and host names are always verified");
  }
  auto request = std::make_shared<FetchRequest>();
  auto& r = request->request;
  r.method = config->value("method", "GET");
  r.url = config->value("url", "");
  if (!call.grant.permits_url(r.url)) return inv.reject(scope_refusal(r.url));
  if (auto headers = config->find("headers"); headers != config->end() && headers->is_array()) {
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return inv.reject("headers must be a list of [name, value] text pairs");
      }
      std::string name = pair[0].get<std::string>();
      const std::string lower = core::ascii_lower(name);
      // The transport sets these itself; a page-made Host would aim at another site.
      if (lower == "host" || lower == "content-length" || lower == "transfer-encoding") continue;
      r.headers.push_back({std::move(name), pair[1].get<std::string>()});
    }
  }
  auto data = read_data(config->value("data", core::Json(nullptr)));
  if (!data) return inv.reject(data.error());
  r.body = std::move(*data);
  if (auto t = config->find("connectTimeout"); t != config->end() && t->is_number_unsigned()) {
    r.connect_timeout = std::chrono::milliseconds(t->get<std::uint64_t>());
  }
  r.timeout = std::chrono::milliseconds(0);
  r.stall_limit = core::StallLimit{1, std::chrono::seconds(60)};
  r.follow_redirects = false;  // followed below, each hop checked against the scope
  if (auto m = config->find("maxRedirections"); m != config->end() && m->is_number_unsigned()) {
    request->max_redirections = static_cast<int>(std::min<std::uint64_t>(m->get<std::uint64_t>(), kMaxRedirections));
  }
  request->grant = call.grant;
  std::weak_ptr<FetchRequest> weak = request;
  r.progress = [weak](std::uint64_t, std::optional<std::uint64_t>) {
    auto self = weak.lock();
    return self && !self->cancelled.load();
  };
  inv.resolve(call.app.resources().add(request));
}

void fetch_send(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  auto rid = inv.required<std::uint64_t>("rid");
  if (!rid) return inv.reject(rid.error());
  auto request = call.app.resources().get<FetchRequest>(*rid);
  if (!request) return inv.reject(fmt::format("resource id {} is invalid", *rid));
  if (request->sent.exchange(true)) return inv.reject("the request was already sent");
  AppHandle app = call.app;
  std::uint64_t request_rid = *rid;
  boost::asio::post(core::runtime().blocking_pool(), [inv, app, request, request_rid] {
    core::HttpRequest hop = request->request;
    std::expected<core::HttpResponse, core::HttpError> response;
    for (int redirects = 0;; ++redirects) {
      response = core::http_send(hop);
      if (!response) break;
      long s = response->status;
      auto location = response->header("location");
      if (!(s == 301 || s == 302 || s == 303 || s == 307 || s == 308) || !location) break;
      if (redirects >= request->max_redirections) break;
      auto next = core::resolve_url(hop.url, *location);
      if (!next || !request->grant.permits_url(*next)) {
        app.resources().close(request_rid);
        return inv.reject(scope_refusal(next.value_or(*location)));
      }
      if (s == 303 || ((s == 301 || s == 302) && hop.method == "POST")) {
        hop.method = "GET";
        hop.body.clear();
      }
      hop.url = *next;
    }
    app.resources().close(request_rid);
    if (request->cancelled.load()) return inv.reject("Request cancelled");
    if (!response) return inv.reject(response.error().text());
    auto body = std::make_shared<FetchBody>();
    body->bytes = std::move(response->body);
    core::Json headers = core::Json::array();
    for (const auto& h : response->headers) headers.push_back({h.name, h.value});
    std::uint64_t body_rid = app.resources().add(body);
    inv.resolve(core::Json{{"status", response->status},
                           {"statusText", std::string(core::http_reason(response->status))},
                           {"url", response->url.empty() ? hop.url : response->url},
                           {"headers", headers},
                           {"rid", body_rid}});
  });
}

void fetch_read_body(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  auto rid = inv.required<std::uint64_t>("rid");
  if (!rid) return inv.reject(rid.error());
  auto body = call.app.resources().get<FetchBody>(*rid);
  if (!body) return inv.reject(fmt::format("resource id {} is invalid", *rid));
  std::lock_guard lock(body->mutex);
  // Base64 text of the chunk followed by its marker byte: a JSON list of numbers would
  // carry about three and a half times the bytes.
  if (body->offset >= body->bytes.size()) {
    call.app.resources().close(*rid);
    return inv.resolve(core::base64_encode(std::string_view("\x01", 1)));
  }
  std::size_t n = std::min(kChunk, body->bytes.size() - body->offset);
  std::string chunk(body->bytes.data() + body->offset, n);
  chunk.push_back('\0');
  body->offset += n;
  inv.resolve(core::base64_encode(chunk));
}

void http(FacilityCall& call) {
  const Invocation& inv = call.invocation;
  if (call.command == "fetch") return fetch(call);
  if (call.command == "fetch_send") return fetch_send(call);
  if (call.command == "fetch_read_body") return fetch_read_body(call);
  if (call.command == "fetch_cancel" || call.command == "fetch_cancel_body") {
    auto rid = inv.required<std::uint64_t>("rid");
    if (!rid) return inv.reject(rid.error());
    if (auto request = call.app.resources().get<FetchRequest>(*rid)) request->cancelled.store(true);
    call.app.resources().close(*rid);
    return inv.resolve(nullptr);
  }
  inv.reject(fmt::format("Command {} not found", inv.name()));
}

}  // namespace

Facility http_facility() {
  Facility f;
  f.handle = http;
  return f;
}

}  // namespace ostrel::shell
