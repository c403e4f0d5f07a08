#pragma once
// The page's commands of the companion settings files, the support fixes, the daemon's
// RPC channel and the features the daemon does not offer yet.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/runtime.h"
#include "gateway/rpc.h"
#include "gateway/support_fix.h"
#include "shell/invoke.h"

namespace ostrel::app {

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
std::shared_ptr<gateway::GatewayClient> gateway_client();

void cmd_has_ai_provider(const shell::Invocation& inv);
core::Task<void> cmd_configure_ai_provider(shell::Invocation inv);
core::Task<void> cmd_write_harrowen_agent_skill(shell::Invocation inv);
core::Task<void> cmd_write_harrowen_agent_file(shell::Invocation inv);
core::Task<void> cmd_read_harrowen_agent_file(shell::Invocation inv);
core::Task<void> cmd_save_wecom_accounts(shell::Invocation inv);
void cmd_get_harrowen_token(const shell::Invocation& inv);

}  // namespace ostrel::app
