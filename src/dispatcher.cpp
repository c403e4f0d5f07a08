#include "dispatcher.h"

#include <algorithm>

#include "agent_commands.h"
#include "app_commands.h"
#include "bridge_status.h"
#include "canvas_commands.h"
#include "companion_commands.h"
#include "daemon_commands.h"
#include "device_commands.h"
#include "diag.h"
#include "first_run.h"
#include "service_commands.h"

namespace ostrel::app {

namespace {

// Every command whose owner is built, sorted by name. Names match exactly: no case
// folding, trimming or prefixes.
constexpr CommandRow kCommands[] = {
    {"agents_create_with_refresh", sync(&cmd_agents_create_with_refresh)},
    {"agents_delete_with_refresh", sync(&cmd_agents_delete_with_refresh)},
    {"agents_list", sync(&cmd_agents_list)},
    {"agents_rename_with_refresh", sync(&cmd_agents_rename_with_refresh)},
    {"agents_set_model", sync(&cmd_agents_set_model)},
    {"canvas_api", sync(&cmd_canvas_api)},
    {"canvas_event_record", sync(&cmd_canvas_event_record)},
    {"canvas_settings_read", sync(&cmd_canvas_settings_read)},
    {"chrome_bridge_status", sync(&cmd_chrome_bridge_status)},
    {"classify_model_error", sync(&cmd_classify_model_error)},
    {"close_window", async(&cmd_close_window)},
    {"configure_ai_provider", async(&cmd_configure_ai_provider)},
    {"connect_gateway", async(&cmd_connect_gateway)},
    {"disconnect_gateway", sync(&cmd_disconnect_gateway)},
    {"ensure_runtime_running", async(&cmd_ensure_runtime_running)},
    {"firstrun_provision", sync(&cmd_firstrun_provision)},
    {"firstrun_retry", sync(&cmd_firstrun_retry)},
    {"firstrun_status", sync(&cmd_firstrun_status)},
    {"firstrun_submit_key", sync(&cmd_firstrun_submit_key)},
    {"gateway_rpc", async(&cmd_gateway_rpc)},
    {"get_app_version", sync(&cmd_get_app_version)},
    {"get_device_identity", sync(&cmd_get_device_identity)},
    {"get_device_name", sync(&cmd_get_device_name)},
    {"get_first_run_state", sync(&cmd_get_first_run_state)},
    {"get_gateway_diag", async(&cmd_get_gateway_diag)},
    {"get_harrowen_token", sync(&cmd_get_harrowen_token)},
    {"get_machine_hash", sync(&cmd_get_machine_hash)},
    {"get_platform", sync(&cmd_get_platform)},
    {"get_support_status", sync(&cmd_get_support_status)},
    {"get_video_config", sync(&cmd_get_video_config)},
    {"get_wecom_status", async(&cmd_get_wecom_status)},
    {"has_ai_provider", sync(&cmd_has_ai_provider)},
    {"log_dm_link", sync(&cmd_log_dm_link)},
    {"log_frontend_error", sync(&cmd_log_frontend_error)},
    {"pending_restart_check", sync(&cmd_pending_restart_check)},
    {"pindle_fetch", async(&cmd_pindle_fetch)},
    {"provider_create", sync(&cmd_provider_create)},
    {"provider_delete", sync(&cmd_provider_delete)},
    {"provider_update", sync(&cmd_provider_update)},
    {"providers_list", sync(&cmd_providers_list)},
    {"quit_app", async(&cmd_quit_app)},
    {"read_file_base64", async(&cmd_read_file_base64)},
    {"read_harrowen_agent_file", async(&cmd_read_harrowen_agent_file)},
    {"read_pindle_config", sync(&cmd_read_pindle_config)},
    {"restart_runtime", async(&cmd_restart_runtime)},
    {"restrict_config_file", sync(&cmd_restrict_config_file)},
    {"retry_first_run_init", sync(&cmd_retry_first_run_init)},
    {"run_support_fix", sync(&cmd_run_support_fix)},
    {"save_wecom_accounts", async(&cmd_save_wecom_accounts)},
    {"set_video_config", sync(&cmd_set_video_config)},
    {"test_ai_connection", async(&cmd_test_ai_connection)},
    {"test_video_model", async(&cmd_test_video_model)},
    {"video_model_options", sync(&cmd_video_model_options)},
    {"write_file", sync(&cmd_write_file)},
    {"write_harrowen_agent_file", async(&cmd_write_harrowen_agent_file)},
    {"write_harrowen_agent_skill", async(&cmd_write_harrowen_agent_skill)},
    {"write_pindle_config", sync(&cmd_write_pindle_config)},
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kCommands); ++i) {
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "the command table must be sorted by name, each name once");

}  // namespace

std::span<const CommandRow> command_table() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                             [](const CommandRow& row, std::string_view n) { return row.name < n; });
  if (it == std::end(kCommands) || it->name != name) return nullptr;
  return it;
}

bool invoke_handler(shell::Invocation& invocation) {
  const CommandRow* row = find_command(invocation.name());
  if (!row) return false;
  if (auto* entry = std::get_if<SyncEntry>(&row->entry)) {
    (*entry)(invocation);
    return true;
  }
  core::runtime().spawn(std::get<AsyncEntry>(row->entry)(invocation));
  return true;
}

}  // namespace ostrel::app
