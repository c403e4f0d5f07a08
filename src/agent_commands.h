#pragma once
// The page's commands of first run, model providers and agents. Every entry returns at
// once; the work (daemon command-line runs, the key probe, the daemon start) runs on the
// blocking pool and the task answers when it is done.
#include "core/runtime.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::app {

// Sends `agents:changed` to every window of `app` after each agent listing.
void install_agent_event_hooks(const shell::AppHandle& app);

core::Task<void> cmd_firstrun_status(shell::Invocation inv);
core::Task<void> cmd_firstrun_retry(shell::Invocation inv);
core::Task<void> cmd_firstrun_provision(shell::Invocation inv);
core::Task<void> cmd_firstrun_submit_key(shell::Invocation inv);

core::Task<void> cmd_providers_list(shell::Invocation inv);
core::Task<void> cmd_provider_create(shell::Invocation inv);
core::Task<void> cmd_provider_update(shell::Invocation inv);
core::Task<void> cmd_provider_delete(shell::Invocation inv);

core::Task<void> cmd_agents_list(shell::Invocation inv);
core::Task<void> cmd_pending_restart_check(shell::Invocation inv);
core::Task<void> cmd_agents_set_model(shell::Invocation inv);
core::Task<void> cmd_agents_create_with_refresh(shell::Invocation inv);
core::Task<void> cmd_agents_rename_with_refresh(shell::Invocation inv);
core::Task<void> cmd_agents_delete_with_refresh(shell::Invocation inv);

}  // namespace ostrel::app
