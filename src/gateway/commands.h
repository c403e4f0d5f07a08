#pragma once
// The page's commands of the desktop services around the daemon: the companion settings
// files, support fixes, the RPC channel, the AI and video connection tests, video model
// settings, the fetch proxy, the device identity and the browser-control bridge status.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/runtime.h"
#include "gateway/ai_test.h"
#include "gateway/fetch_proxy.h"
#include "gateway/rpc.h"
#include "gateway/support_fix.h"
#include "gateway/video_settings.h"
#include "shell/invoke.h"

namespace ostrel::gateway {

void cmd_read_pindle_config(const shell::Invocation& inv);
void cmd_write_pindle_config(const shell::Invocation& inv);
void cmd_restrict_config_file(const shell::Invocation& inv);

void cmd_get_support_status(const shell::Invocation& inv);
void cmd_run_support_fix(const shell::Invocation& inv);
// The bodies for a given script folder and program starter.
core::Json support_status_answer(const std::optional<std::filesystem::path>& dir);
std::expected<void, std::string> run_support_fix(const std::optional<std::filesystem::path>& dir, std::string_view action,
                                                 const gateway::ProgramStarter& start);

core::Task<void> cmd_connect_gateway(shell::Invocation inv);
void cmd_disconnect_gateway(const shell::Invocation& inv);
core::Task<void> cmd_gateway_rpc(shell::Invocation inv);
core::Task<void> cmd_get_wecom_status(shell::Invocation inv);
// The application's client, else one process-wide client (before the application exists
// and in tests).
std::shared_ptr<gateway::GatewayClient> gateway_client(const shell::Invocation& inv);

void cmd_has_ai_provider(const shell::Invocation& inv);
core::Task<void> cmd_configure_ai_provider(shell::Invocation inv);
core::Task<void> cmd_write_harrowen_agent_skill(shell::Invocation inv);
core::Task<void> cmd_write_harrowen_agent_file(shell::Invocation inv);
core::Task<void> cmd_read_harrowen_agent_file(shell::Invocation inv);
core::Task<void> cmd_save_wecom_accounts(shell::Invocation inv);
void cmd_get_harrowen_token(const shell::Invocation& inv);

}  // namespace ostrel::gateway

namespace ostrel::gateway {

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

}  // namespace ostrel::gateway

namespace ostrel::gateway {

void cmd_get_machine_hash(const shell::Invocation& inv);
void cmd_get_device_name(const shell::Invocation& inv);
void cmd_get_device_identity(const shell::Invocation& inv);

}  // namespace ostrel::gateway
