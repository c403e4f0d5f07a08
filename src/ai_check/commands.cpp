#include "ai_check/commands.h"

#include "ai_check/ai_check.h"

namespace ostrel::ai_check {

shell::Outcome test_ai_connection_with(const AiTestOptions& options, std::string provider, std::string api_key,
                                       std::optional<std::string> base_url, std::optional<bool> auth_header) {
  AiConnectionRequest request{std::move(provider), std::move(api_key), std::move(base_url), auth_header};
  return shell::outcome_of(test_ai_connection(request, options));
}

shell::Outcome cmd_test_ai_connection(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                      std::optional<bool> auth_header) {
  return test_ai_connection_with({}, std::move(provider), std::move(api_key), std::move(base_url), auth_header);
}

}  // namespace ostrel::ai_check
