#pragma once
// The page's commands of first run, model providers and agents. Every entry reads its
// arguments and returns at once; the work (daemon command-line runs, the key probe, the
// daemon start) runs as one job on the blocking pool, which answers when it is done.
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::app {

// Sends `agents:changed` to every window of `app` after each agent listing.
void install_agent_event_hooks(const shell::AppHandle& app);

void cmd_firstrun_status(const shell::Invocation& inv);
void cmd_firstrun_retry(const shell::Invocation& inv);
void cmd_firstrun_provision(const shell::Invocation& inv);
void cmd_firstrun_submit_key(const shell::Invocation& inv);

void cmd_providers_list(const shell::Invocation& inv);
void cmd_provider_create(const shell::Invocation& inv);
void cmd_provider_update(const shell::Invocation& inv);
void cmd_provider_delete(const shell::Invocation& inv);

void cmd_agents_list(const shell::Invocation& inv);
void cmd_pending_restart_check(const shell::Invocation& inv);
void cmd_agents_set_model(const shell::Invocation& inv);
void cmd_agents_create_with_refresh(const shell::Invocation& inv);
void cmd_agents_rename_with_refresh(const shell::Invocation& inv);
void cmd_agents_delete_with_refresh(const shell::Invocation& inv);

}  // namespace ostrel::app
