#include "core/origin.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.h"
#include "core/url.h"

namespace ostrel::core {

std::optional<std::string> web_origin(std::string_view base) {
  // The scheme is taken as written, in lower case only; white space or a backslash anywhere
  // is refused rather than read the way one browser or another would.
  if (!base.starts_with("https://") && !base.starts_with("http://")) return std::nullopt;
  if (base.find_first_of(" \t\\") != std::string_view::npos) return std::nullopt;
  auto p = parse_url(base);
  if (!p || p->has_credentials) return std::nullopt;
  const std::string host = p->ipv6 ? "[" + p->host + "]" : p->host;
  bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  // Plain http would let anyone on the path read and change the traffic; only a
  // service on this machine gets it.
  if (p->scheme == "http" && !loopback) return std::nullopt;
  return fmt::format("{}://{}{}", p->scheme, host, p->port_written ? ":" + p->port : "");
}

std::string preview_base() {
  const char* value = std::getenv("OSTRELAI_PREVIEW_BASE");
  if (value != nullptr && is_valid_utf8(value) && web_origin(value)) {
    std::string base = value;
    while (base.ends_with('/')) base.pop_back();
    return base;
  }
  return fmt::format("https://{}", OSTREL_PREVIEW_HOST);
}

}  // namespace ostrel::core
