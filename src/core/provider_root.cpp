#include "core/provider_root.h"

#include <cstdlib>

#include "core/log.h"
#include "core/text.h"

namespace ostrel::core {

namespace {

std::size_t scheme_length(std::string_view url) {
  std::string head = ascii_lower(url.substr(0, 8));
  if (head.starts_with("https://")) return 8;
  if (head.starts_with("http://")) return 7;
  return 0;
}

}  // namespace

bool is_loopback_http_url(std::string_view url) {
  std::size_t skip = scheme_length(url);
  if (skip == 0) return false;
  std::string_view rest = url.substr(skip);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = ascii_lower(rest.substr(1, close - 1));
    return host == "::1";
  }
  host = ascii_lower(rest.substr(0, rest.find(':')));
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string minimax_api_root_from(std::optional<std::string_view> value, bool* refused) {
  if (refused) *refused = false;
  std::string_view text = value ? trim(*value) : std::string_view();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::string(kDefaultMinimaxApiRoot);
  std::string head = ascii_lower(text.substr(0, 8));
  if (head.starts_with("https://") && text.size() > 8) return std::string(text);
  if (head.starts_with("http://") && is_loopback_http_url(text)) return std::string(text);
  if (refused) *refused = true;
  return std::string(kDefaultMinimaxApiRoot);
}

const std::string& minimax_api_root() {
  static const std::string root = [] {
    const char* env = std::getenv("OSTRELAI_MINIMAX_API_ROOT");
    bool refused = false;
    std::string out = minimax_api_root_from(env ? std::optional<std::string_view>(env) : std::nullopt, &refused);
    if (refused) {
      log::warn("ostrelai_lib::provider_root", "OSTRELAI_MINIMAX_API_ROOT 不是 https，也不是本机 http 地址，改用 {}", out);
    }
    return out;
  }();
  return root;
}

}  // namespace ostrel::core
