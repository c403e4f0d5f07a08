#pragma once
// The page's commands for the AI and video connection tests, the video model settings
// and the fetch proxy. The tests and the proxy run on the blocking pool and answer
// when done; the settings commands answer at once.
#include "core/runtime.h"
#include "gateway/ai_test.h"
#include "gateway/fetch_proxy.h"
#include "gateway/video_settings.h"
#include "shell/invoke.h"

namespace ostrel::app {

core::Task<void> cmd_test_ai_connection(shell::Invocation inv);
core::Task<void> cmd_pindle_fetch(shell::Invocation inv);
void cmd_get_video_config(const shell::Invocation& inv);
void cmd_video_model_options(const shell::Invocation& inv);
void cmd_set_video_config(const shell::Invocation& inv);
core::Task<void> cmd_test_video_model(shell::Invocation inv);

// The same entries with the endpoints injected (tests point them at loopback servers).
struct ServiceEndpoints {
  gateway::AiTestOptions ai;
  gateway::VideoTestOptions video;
  std::optional<gateway::FetchClient> fetch;        // default: the shared client
};
core::Task<void> test_ai_connection_with(shell::Invocation inv, ServiceEndpoints endpoints);
core::Task<void> pindle_fetch_with(shell::Invocation inv, ServiceEndpoints endpoints);
core::Task<void> test_video_model_with(shell::Invocation inv, ServiceEndpoints endpoints);

// Reads `req` as an object or as the array [method, url, headers, body?]; the error is
// the reason part of the argument error.
std::expected<gateway::PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value);

}  // namespace ostrel::app
