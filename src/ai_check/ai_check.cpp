#include "ai_check/ai_check.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url.h"
#include "web_access/web_rules.h"

namespace ostrel::ai_check {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::gateway::ai_test";
constexpr std::size_t kExcerptBytes = 150;
// Only an excerpt is shown; the rest of an error page is not worth holding.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool is_connect_failure(const core::HttpError& e) {
  if (e.kind == core::HttpError::Kind::ConnectRefused) return true;
  switch (static_cast<CURLcode>(e.curl_code)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return true;
    default: return false;
  }
}

}  // namespace

AiProviderRoot ai_provider_root(const std::string& provider) {
  using enum ApiStyle;
  if (provider == "qwen") return {"https://dashscope.aliyuncs.com", "/compatible-mode/v1", OpenAiCompatible};
  if (provider == "zhipu") return {"https://open.bigmodel.cn", "/api/paas/v4", OpenAiCompatible};
  if (provider == "openai") return {"https://api.openai.com", "/v1", OpenAiCompatible};
  if (provider == "minimax") return {"https://api.minimaxi.com", "/v1", OpenAiCompatible};
  if (provider == "deepseek") return {"https://api.deepseek.com", "/v1", OpenAiCompatible};
  if (provider == "moonshot") return {"https://api.moonshot.cn", "/v1", OpenAiCompatible};
  if (provider == "anthropic") return {"https://api.anthropic.com", "", Anthropic};
  return {};
}

std::expected<std::string, std::string> test_ai_connection(const AiConnectionRequest& request,
                                                           const AiTestOptions& options) {
  const AiProviderRoot row = ai_provider_root(request.provider);
  std::string root;
  if (request.base_url && !request.base_url->empty()) {
    root = *request.base_url;
  } else if (!row.origin.empty()) {
    root = options.origin_override.value_or(row.origin) + row.path;
  }
  if (root.empty()) return std::unexpected(std::string("请提供 API 地址"));
  auto listing = core::api_endpoint(root, "/models");
  if (!listing) return std::unexpected(listing.error());

  core::HttpRequest http;
  http.method = "GET";
  http.url = std::move(*listing);
  http.timeout = options.timeout;
  http.connect_timeout = options.timeout;
  http.max_body = kMaxErrorBody;
  log::info(kLog, "test_ai_connection: GET {}", web_access::loggable_url(http.url));
  const auto origin = web_access::url_origin(http.url);
  if (origin && origin->scheme == "http" && !origin->loopback()) {
    log::warn(kLog, "test_ai_connection: {} 是明文 http，API Key 会以明文发出", web_access::loggable_url(root));
  }
  // The key travels in a header of its own, so it must never follow a redirect to
  // another origin; within the origin a moved listing is still found.
  http.follow_redirects = true;
  http.max_redirects = 5;
  http.redirect_check = web_access::same_origin_only(origin);

  const bool anthropic = request.anthropic_headers.value_or(row.style == ApiStyle::Anthropic);
  if (anthropic) {
    http.headers.push_back({"x-api-key", request.api_key});
    http.headers.push_back({"anthropic-version", "2023-06-01"});
  } else {
    http.headers.push_back({"Authorization", fmt::format("Bearer {}", request.api_key)});
  }

  // A body that could not be read to its end still gives its start.
  auto answer = core::answer_of(core::http_send(http));
  if (!answer) {
    const core::HttpError& e = answer.error();
    log::error(kLog, "test_ai_connection: request failed: {}", e.text());
    if (e.kind == core::HttpError::Kind::Timeout)
      return std::unexpected(std::string("连接超时，请检查网络或 API 地址"));
    if (is_connect_failure(e)) return std::unexpected(std::string("无法连接服务器，请检查 API 地址"));
    return std::unexpected(fmt::format("连接失败: {}", e.text()));
  }
  const long status = answer->status;
  const std::string& body = answer->body;
  if (status >= 200 && status < 300) return std::string("连接成功");
  if (status == 401 || status == 403) return std::unexpected(std::string("API Key 无效，请检查后重试"));
  const std::string excerpt(core::utf8_prefix(body, kExcerptBytes));
  log::warn(kLog, "test_ai_connection: {} - {}", core::http_status_line(status), excerpt);
  return std::unexpected(fmt::format("服务器返回错误 ({}): {}", status, excerpt));
}

}  // namespace ostrel::ai_check
