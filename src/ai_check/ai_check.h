#pragma once
// Connection test of an AI model provider: one GET of its model listing, turned into
// the short Chinese message the page shows. Blocking: call it from the blocking pool.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace ostrel::ai_check {

enum class ApiStyle { OpenAiCompatible, Anthropic };

struct AiProviderRoot {
  std::string origin;  // scheme and host; empty for a provider not in the table
  std::string path;    // path part of the API root
  ApiStyle style = ApiStyle::OpenAiCompatible;
};

// The built-in row for `provider`, compared byte for byte.
AiProviderRoot ai_provider_root(const std::string& provider);

struct AiConnectionRequest {
  std::string provider;
  std::string api_key;  // sent as given, even when empty
  std::optional<std::string> base_url;
  std::optional<bool> anthropic_headers;  // the page's `authHeader`
};

struct AiTestOptions {
  // Replaces the scheme and host of table roots (tests point it at a loopback server).
  std::optional<std::string> origin_override;
  std::chrono::milliseconds timeout{10'000};
};

// "连接成功", or the failure text for the page.
std::expected<std::string, std::string> test_ai_connection(const AiConnectionRequest& request,
                                                           const AiTestOptions& options = {});

}  // namespace ostrel::ai_check
