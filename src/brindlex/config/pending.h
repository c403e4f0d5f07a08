#pragma once
// Which provider, agent-model and risk-level settings of config.toml the running daemon
// does not use yet: a light line scan of the file compared with the daemon's effective
// configuration from /api/config. Reads only. Blocking (one loopback request).
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct PendingItem {
  std::string kind;  // "provider-model", "provider-uri", "provider-extra", "agent-model-provider", "risk-level"
  std::string key;
  std::optional<std::string> file;
  std::optional<std::string> live;
};
struct PendingReport {
  std::string state;  // "equal", "diverged", "runtime-down", "shape-mismatch"
  std::vector<PendingItem> items;
  std::vector<std::string> actual;
  std::string note;
};
core::OrderedJson pending_report_json(const PendingReport& report);

struct FileSettings {
  std::map<std::string, std::map<std::string, std::string>> providers;
  std::map<std::string, std::string> agents;
  std::map<std::string, std::string> risk;
  std::vector<std::string> problems;
};
FileSettings scan_config_text(std::string_view text);

PendingReport shape_mismatch_report(const std::vector<std::string>& found, std::string_view label);
PendingReport runtime_down_report();
std::optional<std::string> live_value_text(const core::Json* value);
// The comparison of the file with the daemon's JSON (shape check included).
PendingReport compare_with_live(const FileSettings& file, const core::Json& live);

// The daemon's effective configuration (GET /api/config); none when it is not running or
// does not answer with JSON.
std::optional<core::Json> live_gateway_config(std::uint16_t port, const std::optional<std::string>& token);

// Each provider's saved API key as a digest (reference → digest); one without a key has none.
std::map<std::string, std::string> provider_key_digests(const FileSettings& file);
// The digests of `config_toml`'s keys; none when the file cannot be read or scanned.
std::optional<std::map<std::string, std::string>> provider_key_digests_of(const std::filesystem::path& config_toml);
// A "provider-key" item (no values: the keys never leave the file) for each provider whose
// saved key is not the one the daemon was started with; a report of a daemon that is down
// or of another shape stays as it is.
void add_key_changes(PendingReport& report, const FileSettings& file,
                     const std::map<std::string, std::string>& started);

// <data root>/config/config.toml against the daemon on `port` with `token` (none: down),
// and its keys against `started_keys` when they are known.
std::expected<PendingReport, std::string> pending_config_report(
    const std::filesystem::path& data_root, std::uint16_t port, const std::optional<std::string>& token,
    const std::optional<std::map<std::string, std::string>>& started_keys = std::nullopt);

}  // namespace ostrel::brindlex
