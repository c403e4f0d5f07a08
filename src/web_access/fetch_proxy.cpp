/*
 * Carries out one HTTP request for the page and renders the answer as JSON. pindle_fetch checks
 * the method, the pool and the address before anything is sent, then copies the page's headers and
 * body into a core request together with the client's limits. The same address rule is applied
 * again to every redirect hop through a callback. Failures come back as texts that tell a refused
 * or failed request from a body that broke off, and pindle_response_json lays out the successful
 * result.
 */
#include "web_access/fetch_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/http.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "web_access/web_rules.h"

namespace ostrel::web_access {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::fetch";

// Letters, digits and the listed punctuation. A space, a colon or a line break is not among them,
// so a method cannot spill into the rest of the request line. The parameter is unsigned because
// isalnum is undefined for negative values.
bool is_tchar(unsigned char c) {
  return std::isalnum(c) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Only tab and visible ASCII survive; anything else would not be a faithful text.
bool is_plain_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

}  // namespace

const FetchClient& shared_fetch_client() {
  // A function-local static: built exactly once, even when the first calls race (a build
  // that throws is tried again by the next call). Never destroyed, so that a call still
  // running while the process exits never meets a pool cleaned up under it.
  static const FetchClient* const client = new FetchClient();
  return *client;
}

bool is_http_token(std::string_view method) {
  return !method.empty() &&
         std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::expected<PindleHttpResponse, std::string> pindle_fetch(const PindleHttpRequest& request,
                                                            const FetchClient& client) {
  if (!is_http_token(request.method)) return std::unexpected(std::string("Invalid method: invalid HTTP method"));
  if (!client.pool) return std::unexpected(std::string(kClientBuildFailure));
  // The page may reach only what its own HTTP facility may: the proxy is no way around it.
  auto allowed = [&client](std::string_view url) {
    // A rule set on the client replaces the default scope entirely; the two are not combined.
    return client.url_allowed ? client.url_allowed(url) : fetch_url_allowed(url);
  };
  auto refusal = [](std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); };
  if (!allowed(request.url)) {
    log::warn(kLog, "pindle_fetch: refused {}", loggable_url(request.url));
    return std::unexpected(fmt::format("Request failed: {}", refusal(request.url)));
  }

  core::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.connect_timeout = client.connect_timeout;
  http.timeout = client.timeout;
  http.follow_redirects = true;
  http.max_redirects = client.max_redirects;
  // Returning none lets the hop through, a text refuses it. The lambda holds references to locals
  // of this call, so it must not be kept beyond it.
  http.redirect_check = [&](const std::string& next) -> std::optional<std::string> {
    if (allowed(next)) return std::nullopt;
    log::warn(kLog, "pindle_fetch: refused redirect to {}", loggable_url(next));
    return refusal(next);
  };
  http.max_body = client.max_body;
  // The page's own user-agent wins, whatever its letter case; the client's is added only when the
  // page sent none, so there are never two because of this code.
  bool has_agent = false;
  for (const auto& [name, value] : request.headers) {
    has_agent = has_agent || core::ascii_iequals(name, "user-agent");
    http.headers.push_back({name, value});
  }
  if (!has_agent) http.headers.push_back({"user-agent", client.user_agent});
  // States explicitly that a POST or PUT has no body. The comparison is case-sensitive, and a body
  // that is present but empty does not come here.
  if (!request.body && (request.method == "POST" || request.method == "PUT")) {
    http.headers.push_back({"content-length", "0"});
  }
  if (request.body) http.body = *request.body;

  auto answer = client.pool->send(http);
  if (!answer) {
    const core::HttpError& e = answer.error();
    // Once the head has arrived the failure belongs to the body; before that it belongs to the
    // request.
    if (e.after_head()) return std::unexpected(fmt::format("Failed to read response body: {}", e.text()));
    return std::unexpected(fmt::format("Request failed: {}", e.text()));
  }

  PindleHttpResponse out;
  out.status = static_cast<std::uint16_t>(answer->status);
  out.status_text = std::string(core::http_reason(answer->status));
  for (const core::HttpHeader& h : answer->headers) {
    // A value with other bytes becomes an empty string, but the header itself stays in the list,
    // so the page still sees that it was sent.
    out.headers.emplace_back(core::ascii_lower(h.name), is_plain_header_value(h.value) ? h.value : std::string());
  }
  out.url = std::move(answer->url);
  out.body = std::move(answer->body);
  log::event(log::Level::Info, kLog, "pindle_fetch completed",
             {log::text("method", request.method), log::text("url", loggable_url(request.url)),
              log::display("status", fmt::format("{}", out.status)),
              log::display("body_len", fmt::format("{}", out.body.size()))});
  return out;
}

// Headers as [name, value] pairs, in order and repeats kept; the body as its bytes.
constexpr core::JsonRecord kPindleResponseJson{
    core::Field{"status", &PindleHttpResponse::status},
    core::Field{"status_text", &PindleHttpResponse::status_text},
    core::Field{"headers",
                [](const PindleHttpResponse& r) {
                  // Starting from an explicit array makes an empty list come out as [] and not
                  // null; the body below does the same.
                  core::OrderedJson headers = core::OrderedJson::array();
                  for (const auto& [name, value] : r.headers)
                    headers.push_back(core::OrderedJson::array({name, value}));
                  return headers;
                }},
    core::Field{"url", &PindleHttpResponse::url},
    core::Field{"body",
                [](const PindleHttpResponse& r) {
                  core::OrderedJson body = core::OrderedJson::array();
                  body.get_ref<core::OrderedJson::array_t&>().reserve(r.body.size());
                  // Through unsigned char first: where char is signed, byte 0xFF would otherwise
                  // turn into a huge number and not 255.
                  for (char c : r.body) body.push_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
                  return body;
                }},
};

core::OrderedJson pindle_response_json(const PindleHttpResponse& response) { return kPindleResponseJson.of(response); }

}  // namespace ostrel::web_access
