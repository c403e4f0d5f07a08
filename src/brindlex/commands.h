#pragma once
// The page's commands of the daemon: first run, model providers, agents, the runtime
// ensure and restart, and the model error classification. Every entry that runs the
// daemon's command line, probes a key, reads a file or starts the daemon is a blocking
// row; the classification alone runs on the calling thread.
#include "core/json.h"
#include "core/runtime.h"
#include "shell/command.h"
#include "shell/invoke.h"
#include "shell/shell.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::brindlex {

// Sends `agents:changed` to every window of `app` after each agent listing.
void install_agent_event_hooks(const shell::AppHandle& app);

// The faults of the rows whose failures the page reads as records or with their own words.
shell::PageError provider_fault(std::string_view what);
shell::PageError edit_fault(std::string_view what);
shell::PageError provision_fault(std::string_view what);
shell::PageError submit_key_fault(std::string_view what);

shell::Outcome cmd_firstrun_status(const shell::Invocation& inv);
shell::Outcome cmd_firstrun_retry(const shell::Invocation& inv);
shell::Outcome cmd_firstrun_provision(const shell::Invocation& inv, std::string family, std::string model,
                                      std::string base_url, std::string key,
                                      std::optional<std::uint64_t> context_window,
                                      std::optional<std::uint64_t> max_tokens);
shell::Outcome cmd_firstrun_submit_key(const shell::Invocation& inv, std::string key, std::optional<bool> probe);

shell::Outcome cmd_providers_list(const shell::Invocation& inv);
shell::Outcome cmd_provider_create(const shell::Invocation& inv, std::string kind, std::string alias,
                                   std::optional<core::Json> input);
// How long a connection test waits for the turn's closing frame (tests shorten it).
std::chrono::milliseconds& provider_test_done_wait();
core::Task<shell::Outcome> cmd_provider_test_connection(const shell::Invocation& inv, std::string reference);
shell::Outcome cmd_provider_update(const shell::Invocation& inv, std::string reference,
                                   std::optional<core::Json> input);
shell::Outcome cmd_provider_delete(const shell::Invocation& inv, std::string reference);

shell::Outcome cmd_agents_list(const shell::Invocation& inv);
shell::Outcome cmd_pending_restart_check(const shell::Invocation& inv);
shell::Outcome cmd_identity_read(const shell::Invocation& inv, std::string alias);
shell::Outcome cmd_identity_write(const shell::Invocation& inv, std::string alias, std::string file,
                                  std::string content);
shell::Outcome cmd_agents_set_display_name(const shell::Invocation& inv, std::string alias, std::string name);
shell::Outcome cmd_agents_set_model(const shell::Invocation& inv, std::string alias, std::string provider_ref);
shell::Outcome cmd_agents_create_with_refresh(const shell::Invocation& inv, std::string alias,
                                              std::optional<std::string> model_provider,
                                              std::optional<std::string> role);
// How long a creation waits for /health after its start (tests shorten it).
std::chrono::milliseconds& create_health_deadline();
shell::Outcome cmd_agents_rename_with_refresh(const shell::Invocation& inv, std::string alias, std::string new_alias);
shell::Outcome cmd_agents_delete_with_refresh(const shell::Invocation& inv, std::string alias, bool keep_workspace,
                                              bool purge_quarantine);

shell::Outcome cmd_ensure_runtime_running(const shell::Invocation& inv);
shell::Outcome cmd_restart_runtime(const shell::Invocation& inv);
shell::Outcome cmd_classify_model_error(const shell::Invocation& inv, std::string message,
                                        std::optional<std::uint32_t> status);

}  // namespace ostrel::brindlex
