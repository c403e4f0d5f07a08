#include "core/origin.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/text.h"

namespace ostrel::core {

std::optional<std::string> web_origin(std::string_view base) {
  std::string_view scheme;
  if (base.starts_with("https://")) scheme = "https";
  else if (base.starts_with("http://")) scheme = "http";
  else return std::nullopt;
  std::string_view rest = base.substr(scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@ \t\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty() && (port.front() != ':' || !parse_u32(port.substr(1)) || *parse_u32(port.substr(1)) > 65535)) {
    return std::nullopt;
  }
  std::string lower = ascii_lower(host);
  bool loopback = lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
  // Plain http would let anyone on the path read and change the traffic; only a
  // service on this machine gets it.
  if (scheme == "http" && !loopback) return std::nullopt;
  return fmt::format("{}://{}{}", scheme, lower, port);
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
