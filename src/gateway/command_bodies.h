#pragma once
// The bodies behind the services' page commands, with the folders, starters and
// endpoints they use given (tests point them at fixtures and loopback servers).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "gateway/ai_test.h"
#include "gateway/commands.h"
#include "gateway/fetch_proxy.h"
#include "gateway/rpc.h"
#include "gateway/support_fix.h"
#include "gateway/unavailable.h"
#include "gateway/video_settings.h"

namespace ostrel::gateway {

// The bodies for a given script folder and program starter.
core::Json support_status_answer(const std::optional<std::filesystem::path>& dir);
std::expected<void, std::string> run_support_fix(const std::optional<std::filesystem::path>& dir, std::string_view action,
                                                 const gateway::ProgramStarter& start);
// The application's client, else one process-wide client (before the application exists
// and in tests).
std::shared_ptr<gateway::GatewayClient> gateway_client(const shell::Invocation& inv);
// The endpoints the connection tests and the fetch proxy reach (tests point them at
// loopback servers).
struct ServiceEndpoints {
  gateway::AiTestOptions ai;
  gateway::VideoTestOptions video;
  std::optional<gateway::FetchClient> fetch;  // default: the shared client
};

shell::Outcome test_ai_connection_with(const ServiceEndpoints& endpoints, std::string provider, std::string api_key,
                                       std::optional<std::string> base_url, std::optional<bool> auth_header);
shell::Outcome pindle_fetch_with(const ServiceEndpoints& endpoints, PindleHttpRequest request);
// Reads `req` as an object or as the array [method, url, headers, body?]; the error is
// the reason part of the argument error.
std::expected<gateway::PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value);
shell::Outcome test_video_model_with(const ServiceEndpoints& endpoints, std::string provider, std::string model,
                                     std::optional<std::string> api_key);

}  // namespace ostrel::gateway
