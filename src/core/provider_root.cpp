/*
 * Chooses the root address for MiniMax calls and keeps it for the life of the process.
 * minimax_api_root reads the variable once and leaves the decision to minimax_api_root_from, which
 * uses is_loopback_http_url to let plain http through for the local machine.
 */
#include "core/provider_root.h"

#include <cstdlib>

#include "core/log.h"
#include "core/text.h"
#include "core/url.h"

namespace ostrel::core {

bool is_loopback_http_url(std::string_view url) {
  auto p = parse_url(url);
  return p && (p->scheme == "http" || p->scheme == "https") && !p->has_credentials && is_loopback_host(p->host);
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
      log::warn("ostrelai_lib::provider_root", "OSTRELAI_MINIMAX_API_ROOT 不是 https，也不是本机 http 地址，改用 {}",
                out);
    }
    return out;
  }();
  return root;
}

}  // namespace ostrel::core
