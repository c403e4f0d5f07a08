#pragma once
// Model providers of the daemon configuration (providers.models.<family>.<alias>): the
// page's input and its checks, the field writes through the daemon's command line, the
// key hints beside the configuration folder, the provider list and the default provider.
// Everything blocks on daemon command-line runs: call it on the blocking pool.
#include "brindlex/agents/edit.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "brindlex/providers/provider_ref.h"
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct ProviderInput {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> wire_api;
};
// From the page's object ("contextWindow", "maxTokens", "baseUrl", "model", "apiKey",
// "wireApi"; null is not given). The error names the member and what was wrong.
std::expected<ProviderInput, std::string> provider_input_from_json(const core::Json& value);

struct ProviderSummary {
  std::string reference;
  std::string kind;
  std::string alias;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> wire_api;
  bool is_default = false;
  std::optional<std::string> key_hint;
  bool has_key = false;  // the daemon holds a key for it (the hint alone may be stale)
};

std::expected<void, ProviderError> validate_provider_input(const ProviderInput& input);
bool is_valid_http_url(std::string_view text);
// Scheme, host and port (a port left out is the scheme's own) as libcurl reads them; an
// address it cannot parse shares an origin with nothing.
bool same_origin(std::string_view a, std::string_view b);
// A stored key is tied to its address: a change that moves the address to another origin
// without a key of its own is refused (ProviderError cli), so the key never reaches a host
// it was not given for.
std::expected<void, ProviderError> write_provider_fields(const CliTarget& target, std::string_view reference,
                                                         const ProviderInput& input);
// The daemon reports a key set (a set secret, or a value that is not empty).
bool provider_has_api_key(const CliTarget& target, std::string_view reference);

// The last 5 characters of the trimmed key (all of it when shorter).
std::string key_hint_of(std::string_view key);
// <parent of config_dir>/model-key-hints.json, mode 0600. Never fails.
void save_model_key_hint(const std::filesystem::path& config_dir, std::string_view reference, std::string_view key);
std::map<std::string, std::string> load_model_key_hints(const std::filesystem::path& config_dir);

std::expected<std::vector<ProviderSummary>, ProviderError> load_provider_summaries(const CliTarget& target);
core::OrderedJson provider_summaries_json(const std::vector<ProviderSummary>& list);
std::optional<std::string> resolve_default_provider(const CliTarget& target);
std::optional<std::string> main_agent_model_provider(const CliTarget& target);
bool config_has_provider(const std::filesystem::path& config_dir, std::string_view reference);
// The references declared by [providers.models.<family>.<alias>] headers, sorted, unique.
std::vector<std::string> declared_provider_refs(const std::vector<std::string>& headers);
std::expected<std::vector<std::string>, ProviderError> agents_using_provider(const CliTarget& target,
                                                                             std::string_view reference);

// Under the write lock: providers create, then the fields in one batch; a failed field
// write deletes the provider again.
std::expected<void, ProviderError> cli_providers_create(const CliTarget& target, std::string_view family,
                                                        std::string_view alias, const ProviderInput& input);
// True when the table is gone afterwards. Takes no lock.
std::expected<bool, ProviderError> cli_providers_delete(const CliTarget& target, std::string_view reference);

std::expected<std::vector<ProviderSummary>, ProviderError> provider_update(const CliTarget& target,
                                                                           std::string_view reference,
                                                                           const ProviderInput& input);
std::expected<std::vector<ProviderSummary>, ProviderError> provider_delete(const CliTarget& target,
                                                                           std::string_view reference);

// provider_create's answer: the list, the reference the main agent was moved to (or
// created on), and the daemon start's outcome.
struct ProviderCreateOutcome {
  std::vector<ProviderSummary> providers;
  std::optional<std::string> adopted;
  bool runtime_started = false;
  std::optional<std::string> runtime_error;
};
core::OrderedJson provider_create_outcome_json(const ProviderCreateOutcome& outcome);
using StartDaemon = std::function<std::expected<std::uint16_t, std::string>()>;
// Creates the provider, then creates the main agent on it when no agent exists, or moves
// the main agent onto it while it still sits on the keyless first-run preset; a failed
// binding deletes the new provider again. Then starts the daemon. The daemon refuses the
// main agent's creation while it runs, so `daemon` (when given) stops a running one for
// it; the start afterwards runs whatever the outcome.
std::expected<ProviderCreateOutcome, ProviderError> provider_create(const CliTarget& target, std::string_view family,
                                                                    std::string_view alias, const ProviderInput& input,
                                                                    const StartDaemon& start,
                                                                    const DaemonControl* daemon = nullptr);

// The checks of a connection test after the daemon was found running: the reference,
// the declaration, the required fields, and the first agent (byte order) that uses it.
std::expected<std::string, ProviderError> provider_test_agent(const CliTarget& target, std::string_view reference);
struct ProviderTestResult {
  bool ok = false;
  std::string reference;
  std::optional<std::string> category;
  std::string message;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> served_by;
  // The turn always goes through the running daemon, which keeps the configuration it
  // started with; `unapplied` names what of the saved settings it does not hold yet
  // (none: that could not be told).
  std::string tested = "running";
  std::optional<std::vector<std::string>> unapplied;
};
core::OrderedJson provider_test_result_json(const ProviderTestResult& result);
// `reference`'s saved uri, model and key (set or not), and the test agent's
// model_provider, against the running daemon's configuration: the names that differ, or
// none when either side cannot be read. A key replaced by another one looks the same in
// the daemon's masked copy.
std::optional<std::vector<std::string>> unapplied_provider_settings(std::string_view saved_toml,
                                                                    const std::optional<core::Json>& live,
                                                                    std::string_view reference, std::string_view agent);
// The test's message with what was tested said when it matters.
std::string with_tested_note(std::string message, const std::optional<std::vector<std::string>>& unapplied);
// The judgement of the turn's closing frame, an error frame or its absence.
ProviderTestResult judge_provider_test(std::string_view reference, std::string_view agent,
                                       const std::optional<core::Json>& last);

// "auth", "model", "network" or "unknown" for a failed connection test's error text.
std::string_view classify_provider_error(std::string_view text);

std::optional<std::string> first_nonempty_line(std::string_view text);
ProviderError provider_error_from_config(const ConfigEditError& error);

}  // namespace ostrel::brindlex
