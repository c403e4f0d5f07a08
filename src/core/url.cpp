#include "core/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>

#include "core/text.h"

namespace ostrel::core {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

using Curlu = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A libcurl URL handle holding `url`, or none when libcurl refuses it.
Curlu curlu_of(std::string_view url, unsigned flags) {
  // libcurl reads up to a NUL; one inside the text would hide what follows it.
  if (url.find('\0') != std::string_view::npos) return Curlu(nullptr, curl_url_cleanup);
  Curlu u(curl_url(), curl_url_cleanup);
  const std::string text(url);
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) u.reset();
  return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* got = nullptr;
  if (curl_url_get(u, which, &got, flags) != CURLUE_OK || got == nullptr) return std::nullopt;
  std::string out = got;
  curl_free(got);
  return out;
}

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url, DotSegments dots) {
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (dots == DotSegments::kept ? CURLU_PATH_AS_IS : 0U);
  Curlu u = curlu_of(url, flags);
  if (!u) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned part_flags = 0) { return url_part(u.get(), which, part_flags); };
  UrlParts p;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  p.scheme = ascii_lower(*scheme);
  p.host = ascii_lower(*host);
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
    p.ipv6 = true;
  }
  p.port_written = part(CURLUPART_PORT).has_value();
  if (auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    p.port = *port;
  } else if (p.scheme == "ws") {
    p.port = "80";
  } else if (p.scheme == "wss") {
    p.port = "443";
  }
  p.target = part(CURLUPART_PATH).value_or("/");
  if (p.target.empty()) p.target = "/";
  if (auto query = part(CURLUPART_QUERY)) p.target += "?" + *query;
  p.has_credentials = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  return p;
}

std::optional<OpaqueUrl> parse_opaque_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return std::nullopt;
  return OpaqueUrl{ascii_lower(url.substr(0, colon)), std::string(rest)};
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
  Curlu u = curlu_of(base, 0);
  if (!u || reference.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(reference);
  if (reference.empty() || reference.front() == '#') {
    // libcurl drops the base's last segment and query for these two, where RFC 3986
    // keeps the base and changes only the fragment.
    const char* fragment = text.size() > 1 ? text.c_str() + 1 : nullptr;
    if (curl_url_set(u.get(), CURLUPART_FRAGMENT, fragment, 0) != CURLUE_OK) return std::nullopt;
  } else if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(u.get(), CURLUPART_URL);
}

std::optional<std::string> url_up_to_path(std::string_view url) {
  Curlu u = curlu_of(url, CURLU_NON_SUPPORT_SCHEME);
  if (!u) return std::nullopt;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    curl_url_set(u.get(), part, nullptr, 0);
  }
  return url_part(u.get(), CURLUPART_URL);
}

std::expected<std::string, std::string> api_endpoint(std::string_view root, std::string_view suffix) {
  auto refused = [] {
    return std::unexpected(
        std::string("API 地址无效：只能是 http:// 或 https:// 开头的服务器地址和路径，不能带 ?、# 或用户名密码"));
  };
  // Any '?' or '#' written in a URL starts its query or fragment.
  if (root.find_first_of("?#") != std::string_view::npos) return refused();
  auto parts = parse_url(root);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->has_credentials) return refused();
  while (root.ends_with('/')) root.remove_suffix(1);
  while (suffix.starts_with('/')) suffix.remove_prefix(1);
  std::string out(root);
  out += '/';
  out += suffix;
  return out;
}

std::string url_authority(const UrlParts& parts) {
  std::string out = parts.ipv6 ? "[" + parts.host + "]" : parts.host;
  if (parts.port_written) out += ":" + parts.port;
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  const std::string text(host);
  // inet_pton takes only the four-part dotted form, so "127.1" or "0x7f.0.0.1" are no loopback here.
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace ostrel::core
