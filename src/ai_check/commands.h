#pragma once
// The page's connection test of an AI model provider. A fault answers with its own text
// (the row gives the fault no prefix).
#include <optional>
#include <string>

#include "ai_check/ai_check.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::ai_check {

shell::Outcome cmd_test_ai_connection(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                      std::optional<bool> auth_header);

// The body with the endpoint given (tests point it at loopback servers).
shell::Outcome test_ai_connection_with(const AiTestOptions& options, std::string provider, std::string api_key,
                                       std::optional<std::string> base_url, std::optional<bool> auth_header);

}  // namespace ostrel::ai_check
