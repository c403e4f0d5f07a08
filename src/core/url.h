#pragma once
// Percent-encoding for the URLs this program builds and the paths it is asked for, and
// the one way to take a URL apart, resolve a redirect or write a URL back: libcurl's
// parser, the same one that later sends the request, so what we check is what is reached.
// No file outside core calls libcurl's URL API.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// %XX sequences become their bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// One path segment: everything outside RFC 3986's unreserved set is %XX-encoded, and a
// segment of only "." or ".." is encoded too, because a client would otherwise resolve
// it as a step to another path.
std::string encode_path_segment(std::string_view text);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address without its brackets
  std::string port;    // as written, else the scheme's default; empty for a scheme without one
  bool port_written = false;
  std::string target;            // path and query as written ("/" at least), without the fragment
  bool has_credentials = false;  // a user name or password before the host
  bool ipv6 = false;             // the host was written in brackets
};

// What parse_url does with dot segments ("/a/../b"): keeps them as written, or removes
// them the way libcurl does before it sends a request, which is the path a scope must judge.
enum class DotSegments { kept, removed };

// The parts of an absolute URL of any scheme; nullopt when libcurl cannot parse it (no
// scheme, no host, a bad port, white space or control characters).
std::optional<UrlParts> parse_url(std::string_view url, DotSegments dots = DotSegments::kept);

// A URL with no authority after its scheme ("mailto:a@b", "data:text/plain,hi",
// "blob:https://h/id", "about:blank", also "https:/h" with one slash).
struct OpaqueUrl {
  std::string scheme;  // lower case
  std::string rest;    // everything after the first ':', as written
};

// nullopt when the text has no RFC 3986 scheme or "//" follows it (parse_url's kind).
std::optional<OpaqueUrl> parse_opaque_url(std::string_view url);

// `reference` (a redirect's Location) read against the absolute URL `base` as RFC 3986
// resolves it; nullopt when either cannot be parsed or the result's scheme is not one
// libcurl speaks ("javascript:", "data:" …).
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// The URL as libcurl writes it back up to its path (dot segments removed): no user name,
// password or login options, no query, no fragment. nullopt when libcurl cannot parse it.
std::optional<std::string> url_up_to_path(std::string_view url);

// `suffix` ("/models") joined to the path of an API root the user gave, one slash between
// them; or the page's text for why the root is no API address. Only an http or https URL
// of a host, a port and a path is one: a query or a fragment would take the suffix in as
// their own text, and a user name or password would go to whoever the host is.
std::expected<std::string, std::string> api_endpoint(std::string_view root, std::string_view suffix);

// The host as a URL writes it (an IPv6 address in brackets), then ":port" where the URL
// wrote a port.
std::string url_authority(const UrlParts& parts);

// "localhost", "::1" or a literal IPv4 address 127.x.y.z (a name such as
// "127.0.0.1.example" is not one: it resolves anywhere). Give the host as parse_url does.
bool is_loopback_host(std::string_view host);

}  // namespace ostrel::core
