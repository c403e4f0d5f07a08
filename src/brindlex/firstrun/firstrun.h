#pragma once
// First run: the baseline a fresh configuration receives (the MiniMax preset, the main
// agent "ostrel", its provider and risk profile), the judgement of an existing
// config.toml (ready, needs a key, invalid), the page's first-run status record, and the
// blocking runs of provisioning and key submission with the key probe.
//
// Everything here blocks on daemon command-line runs: call it on the blocking pool.
//
// The names live in their own namespace because the daemon start still carries an
// earlier, narrower form of the preparation under the same names.
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/config_error.h"
#include "core/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::brindlex::firstrun {

namespace fs = std::filesystem;

inline constexpr std::string_view kMainAlias = "ostrel";
inline constexpr std::string_view kPresetFamily = "minimax";
inline constexpr std::string_view kPresetModel = "MiniMax-M3";

// The preset's OpenAI-style base URL (ends in "/v1"), the provider's key page and the
// probe's time limit. Read once from OSTRELAI_MINIMAX_BASE_URL / OSTRELAI_MINIMAX_KEY_URL
// when set; tests replace them.
struct FirstrunSettings {
  std::string preset_base_url;
  std::string key_url;
  std::chrono::milliseconds probe_timeout{8'000};
};
FirstrunSettings& firstrun_settings();

struct BaselineConfigSpec {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  std::optional<double> context_compact_ratio;
  std::optional<std::uint64_t> max_history_messages;
  std::string family;
  std::string provider_alias;
  std::string base_url;
  std::string model;
  std::string main_alias;
  std::string risk_profile;
  std::optional<std::string> api_key;
  std::optional<std::string> runtime_profile;
  std::optional<std::string> skill_bundle;
  std::optional<std::string> skill_bundle_dir;
  std::optional<bool> allow_scripts;
};
BaselineConfigSpec baseline_config_spec(std::string family, std::string model, std::string base_url);
std::vector<ConfigChange> baseline_config_changes(const BaselineConfigSpec& spec);

struct ConfigState {
  enum class Kind { Ready, NeedsKey, Invalid };
  Kind kind = Kind::Ready;
  std::string key_url;                  // NeedsKey
  std::string reason;                   // NeedsKey; may be empty
  std::vector<ConfigProblem> problems;  // Invalid
  // NeedsKey because the provider refused the key although the configuration was found
  // ready: the status still shows the configuration as found.
  bool key_rejected = false;
  static ConfigState ready() { return {}; }
  static ConfigState needs_key(std::string reason);
  static ConfigState invalid(std::vector<ConfigProblem> problems) {
    return {Kind::Invalid, {}, {}, std::move(problems)};
  }
};
// "ready", "needs-key", "invalid".
std::string_view config_state_name(ConfigState::Kind kind);

// A ready-made text, or a write error whose text is shown.
struct FirstrunError {
  std::variant<std::string, ConfigWriteError> error;
  static FirstrunError message(std::string text) { return {std::move(text)}; }
  static FirstrunError write(ConfigWriteError e) { return {std::move(e)}; }
  std::string text() const;
};

struct PreparePhase {
  std::uint64_t duration_ms = 0;
  std::string name;
};
struct PrepareReport {
  std::uint64_t elapsed_ms = 0;
  ConfigState state;
  std::vector<PreparePhase> phases;
  std::vector<std::string> permission_changes;
  bool created = false;
};

// Secures the folders, judges config.toml and keeps the init marker; writes no key.
std::expected<PrepareReport, FirstrunError> firstrun_prepare_config(const fs::path& data_root, const fs::path& binary,
                                                                    const BaselineConfigSpec& spec);
std::expected<ConfigState, ConfigWriteError> classify_config(const CliTarget& target);
std::vector<std::string> tighten_private_permissions(const fs::path& data_root);
void fix_path_mode(std::vector<std::string>& changes, const fs::path& path, unsigned mode);
bool init_marker_matches(const fs::path& data_root);
void log_prepare_summary(std::string_view mode, const PrepareReport& report);

struct FirstrunStep {
  std::string id;
  std::string label;
  std::string state;  // "ok", "pending", "error"
  std::string detail;
};
struct FirstrunStatus {
  std::vector<FirstrunStep> steps;
  std::string state;
  std::string key_url;
  std::string needs_key_reason;
  std::optional<std::string> runtime_reason;
  bool runtime_started = false;
  std::optional<std::string> runtime_error;
};

// What the daemon supervision knows at the moment of the call.
struct RuntimeView {
  std::uint16_t port = 0;
  bool needs_key = false;
};
RuntimeView current_runtime_view();

// Never fails: every problem becomes a step state and a text. Without `binary` the
// executable is searched afresh.
FirstrunStatus firstrun_compute_status(const fs::path& data_root, const std::optional<fs::path>& resource_dir,
                                       const std::optional<fs::path>& binary);
// The record as JSON, keys in its order; write_firstrun_status is its compact text.
core::OrderedJson firstrun_status_json(const FirstrunStatus& status);
std::string write_firstrun_status(const FirstrunStatus& status);
// "700", "600", or "缺失" when the path cannot be read.
std::string permission_text(const fs::path& path);

// The daemon executable found by a fresh search, or the search's failure text.
std::expected<fs::path, std::string> locate_binary_now(const std::optional<fs::path>& resource_dir,
                                                       const fs::path& data_root);

enum class ProbeOutcome { Rejected, Answered, Failed };
struct ProbeVerdict {
  ProbeOutcome outcome = ProbeOutcome::Failed;
  long status = 0;
  std::string error;
};
// One GET <url> with the key as Bearer; redirects are never followed, so the key goes to
// this origin only.
ProbeVerdict probe_models_endpoint(const std::string& url, const std::string& key);
// The base URL without its trailing "/", then "/models".
std::string models_url(std::string_view base_url);

std::expected<ConfigState, FirstrunError> apply_firstrun_key(const fs::path& data_root, const fs::path& binary,
                                                             std::string_view family, std::string_view key,
                                                             const std::optional<std::string>& base_url);

struct ProvisionInput {
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_tokens;
  fs::path data_root;
  fs::path binary;
  std::string family;
  std::string model;
  std::string base_url;
  std::string key;
};
std::expected<ConfigState, FirstrunError> run_firstrun_provision(const ProvisionInput& input);
FirstrunError rewrite_unsupported_family(FirstrunError error, std::string_view family);

std::expected<ConfigState, FirstrunError> run_firstrun_submit_key(const fs::path& data_root, const fs::path& binary,
                                                                  std::string_view key,
                                                                  const std::optional<std::string>& base_url);

// The retry's preparation with the preset, then the status. Fails with the locate text
// or the preparation's text.
std::expected<FirstrunStatus, std::string> firstrun_retry(const fs::path& data_root,
                                                          const std::optional<fs::path>& resource_dir);

// Starts the daemon; the port or the start's error text. Blocking.
using EnsureRunning = std::function<std::expected<std::uint16_t, std::string>()>;
// The status a first-run command answers for `state`, with the daemon started when ready.
// The configuration is shown as `state` found it, without validating it again.
// Blocking (the start waits for the daemon).
FirstrunStatus finish_firstrun_answer(const fs::path& data_root, const std::optional<fs::path>& resource_dir,
                                      const fs::path& binary, const ConfigState& state, const EnsureRunning& ensure);

}  // namespace ostrel::brindlex::firstrun
