#pragma once
// Rules for the addresses the desktop services reach on the user's behalf: which origin
// an address belongs to, what of it may be logged, and where the page's fetch proxy may go.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::web_access {

struct UrlOrigin {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string port;    // the default port when the address names none
  bool operator==(const UrlOrigin&) const = default;
  bool loopback() const { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }
};

// none for an address that is not absolute http(s).
std::optional<UrlOrigin> url_origin(std::string_view url);

// The address without its user part, query and fragment: those carry keys and tokens.
std::string loggable_url(std::string_view url);

// A redirect check (core::HttpRequest::redirect_check) that lets a hop through only when
// it stays on `origin`; with no origin every hop is refused.
std::function<std::optional<std::string>(const std::string&)> same_origin_only(std::optional<UrlOrigin> origin);

// The fetch proxy's scope: HTTPS on the companion service, the install-package bucket or
// one label below the object-storage domain, plus the configured companion base's origin.
bool fetch_url_allowed(std::string_view url);

}  // namespace ostrel::web_access
