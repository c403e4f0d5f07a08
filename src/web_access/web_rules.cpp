/*
 * Reduces addresses to scheme, host and port and decides on that triple alone. url_origin does the
 * parsing for both the redirect check and the proxy's scope, so an address it cannot read is
 * refused by both.
 */
#include "web_access/web_rules.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/url.h"
#include "manifest/manifest.h"

namespace ostrel::web_access {

namespace {

bool host_of_origin(const std::string& origin_text, const UrlOrigin& o) {
  auto want = url_origin(origin_text);
  return want && *want == o;
}

}  // namespace

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto p = core::parse_url(url);
  if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return UrlOrigin{p->scheme, p->ipv6 ? "[" + p->host + "]" : p->host, p->port};
}

std::string loggable_url(std::string_view url) {
  if (auto bare = core::url_up_to_path(url)) return *bare;
  // Not an address we can take apart: keep only what precedes a query or fragment, and
  // nothing up to the last '@', since a password may hold one too.
  std::string_view head = url.substr(0, url.find_first_of("?#"));
  // For example "u:p@q@host/x?k=1" is first cut to "u:p@q@host/x" and then to "host/x".
  if (auto at = head.rfind('@'); at != std::string_view::npos) head = head.substr(at + 1);
  return std::string(head);
}

std::function<std::optional<std::string>(const std::string&)> same_origin_only(std::optional<UrlOrigin> origin) {
  return [origin = std::move(origin)](const std::string& next) -> std::optional<std::string> {
    auto o = url_origin(next);
    // Going from http to https on the same host is refused too, as scheme and port differ.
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
  // The companion origins are tested before this line because they may use http or another port;
  // the storage hosts below may not.
  if (o->scheme != "https" || o->port != "443") return false;
  if (o->host == core::ascii_lower(hosts.package_bucket)) return true;
  const std::string domain = "." + core::ascii_lower(hosts.object_storage);
  if (o->host.size() > domain.size() && o->host.ends_with(domain)) {
    // With domain ".store.example", "a.store.example" leaves "a" and passes, while
    // "a.b.store.example" leaves "a.b" and fails.
    std::string_view label(o->host.data(), o->host.size() - domain.size());
    return label.find('.') == std::string_view::npos;
  }
  return false;
}

}  // namespace ostrel::web_access
