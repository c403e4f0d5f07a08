#include "web_access/web_rules.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "manifest/manifest.h"

namespace ostrel::web_access {

namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Url parse(std::string_view text) {
  Url u(curl_url(), curl_url_cleanup);
  if (!u) return u;
  std::string owned(text);
  if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) u.reset();
  return u;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

bool host_of_origin(const std::string& origin_text, const UrlOrigin& o) {
  auto want = url_origin(origin_text);
  return want && *want == o;
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  Url u = parse(url);
  if (!u) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlOrigin o{core::ascii_lower(*scheme), core::ascii_lower(*host), *port};
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  return o;
}

std::string loggable_url(std::string_view url) {
  Url u = parse(url);
  if (!u) {
    // Not an address we can take apart: keep only what precedes a query or fragment,
    // and nothing that looks like a user part.
    std::string_view head = url.substr(0, url.find_first_of("?#"));
    if (auto at = head.find('@'); at != std::string_view::npos) head = head.substr(at + 1);
    return std::string(head);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return part(u.get(), CURLUPART_URL).value_or(std::string());
}

std::function<std::optional<std::string>(const std::string&)> same_origin_only(std::optional<UrlOrigin> origin) {
  return [origin = std::move(origin)](const std::string& next) -> std::optional<std::string> {
    auto o = url_origin(next);
    if (origin && o && *o == *origin) return std::nullopt;
    return fmt::format("redirect to another origin refused: {}", loggable_url(next));
  };
}

bool fetch_url_allowed(std::string_view url) {
  auto o = url_origin(url);
  if (!o) return false;
  const manifest::DeploymentHosts hosts = manifest::deployment_hosts();
  if (host_of_origin(hosts.companion, *o)) return true;
  if (auto base = manifest::companion_origin(manifest::companion_base()); base && host_of_origin(*base, *o))
    return true;
  if (o->scheme != "https" || o->port != "443") return false;
  if (o->host == core::ascii_lower(hosts.package_bucket)) return true;
  const std::string domain = "." + core::ascii_lower(hosts.object_storage);
  if (o->host.size() > domain.size() && o->host.ends_with(domain)) {
    std::string_view label(o->host.data(), o->host.size() - domain.size());
    return label.find('.') == std::string_view::npos;
  }
  return false;
}

}  // namespace ostrel::web_access
