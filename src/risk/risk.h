#pragma once
// The agents' risk profiles in the daemon's config.toml: read as text, rewritten as text
// through a verified temporary sibling under the configuration write lock, compared with
// the level the running daemon uses, and applied by a restart.
#include "core/json.h"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::risk {

struct RiskError {
  std::string kind;
  std::string message;
};
core::OrderedJson risk_error_json(const RiskError& error);
std::expected<void, RiskError> validate_agent_alias(std::string_view alias);

struct RiskProfileView {
  std::string alias;
  std::string level;
  std::vector<std::string> allowed_tools;
  bool denied_all = false;
  std::vector<std::string> excluded_tools;
  bool missing = true;
  bool unrestricted = true;
  std::string level_behavior;
  std::string allowlist_label;
};
core::OrderedJson risk_profile_view_json(const RiskProfileView& view);

struct RiskLiveStatus {
  std::optional<std::string> live_level;
  std::string file_level;
  bool pending = false;
  std::string note;
};
core::OrderedJson risk_live_status_json(const RiskLiveStatus& status);
RiskLiveStatus risk_live_status(const RiskProfileView& view, const std::optional<std::string>& live);

// The names a confirmed apply compares with the running daemon, in this order.
inline constexpr std::array<std::string_view, 4> kAppliedFields = {"level", "allowed_tools", "deny_all_tools",
                                                                   "excluded_tools"};
// The tool lists and the deny-all switch of the file's view against the daemon's profile
// object (an absent key reads as an empty list or false, as the daemon takes it): one text
// per field that differs, "<name> 文件=<value> 网关=<value>".
std::vector<std::string> live_profile_differences(const RiskProfileView& view, const core::Json& live_profile);

// The raw value text of `key` in [risk_profiles.<alias>]; none when absent.
std::optional<std::string> profile_table_value(std::string_view text, std::string_view alias, std::string_view key);
std::vector<std::string> parse_tool_list(std::string_view value_text);
RiskProfileView read_risk_profile(std::string_view text, std::string_view alias);

std::string upsert_profile_key(std::string_view text, std::string_view alias, std::string_view key,
                               std::string_view value_text);

struct RiskPatch {
  std::string level;
  std::vector<std::string> allowed_tools;
  bool denied_all = false;
  std::vector<std::string> excluded_tools;
};
// The whole new text for the patch (its keys in their order; a controlled level also sets
// the two approval switches).
std::string apply_risk_patch(std::string_view text, std::string_view alias, const RiskPatch& patch);
// The differences between what was asked and what the text holds; empty when none.
std::vector<std::string> verify_risk_patch(std::string_view text, std::string_view alias, const RiskPatch& patch);
// The three levels with their labels and behaviour texts, for the page.
core::OrderedJson risk_levels_json();

}  // namespace ostrel::risk
