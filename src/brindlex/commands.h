#pragma once
// The page's commands of the daemon: first run, model providers, agents, the runtime
// ensure and restart, and the model error classification. Every entry that runs the
// daemon's command line, probes a key or starts the daemon runs off the GTK thread.
#include "core/json.h"
#include "core/runtime.h"
#include "shell/invoke.h"
#include "shell/shell.h"

namespace ostrel::brindlex {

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

}  // namespace ostrel::brindlex

namespace ostrel::brindlex {

core::Task<void> cmd_ensure_runtime_running(shell::Invocation inv);
core::Task<void> cmd_restart_runtime(shell::Invocation inv);
void cmd_classify_model_error(const shell::Invocation& inv);

}  // namespace ostrel::brindlex
