#pragma once
// Reading the daemon configuration through its command line (never as TOML), the health
// check of the whole configuration, and the repair of every agent's link to the main
// bot `ostrel`.
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

inline constexpr std::string_view kMainAgent = "ostrel";
inline constexpr std::string_view kPeerChannel = "cli";
inline constexpr std::string_view kPeerTool = "send_message_to_peer";

// "hub_<alias>".
std::string peer_group_of(std::string_view alias);

// The string elements of a list value (an array, or a string holding one); empty for
// anything else, including a failed read.
std::vector<std::string> config_get_string_list(const CliTarget& target, std::string_view key);
// A compact JSON array of strings: ["ostrel","writer"]; "[]" for none.
std::string format_string_list(const std::vector<std::string>& items);

// A value as text: a string's characters, else compact JSON; null and "<unset>" give "".
std::string config_value_text(const core::Json& value);
// An array (or a string holding one) with a string element equal to `name`.
bool json_array_contains(const core::Json& value, std::string_view name);
// "::1", "[::1]", "127.0.0.1", "localhost", any 127.x.y.z, any spelling of ::1.
bool is_loopback_host(std::string_view host);

// A string's text, or compact JSON of any other value; none for null, a secret, a
// missing key and every failure.
std::optional<std::string> config_get_populated(const CliTarget& target, std::string_view key);
// The same rule for a value already read.
std::optional<std::string> populated_text(const std::expected<ConfigValue, ConfigWriteError>& value);

struct ConfigProblem {
  std::string key;
  std::string message;
};

struct ConfigValidation {
  enum class Kind { Valid, Invalid, CheckFailed };
  Kind kind = Kind::Valid;
  std::vector<ConfigProblem> problems;  // Invalid: sorted by key, stable
  std::string code;                     // CheckFailed
  std::string message;                  // CheckFailed
};

ConfigValidation validate_gateway_config(const CliTarget& target);

// Writes what is missing of: agents.<a>.channels ∋ cli, risk_profiles.<a>.auto_approve ∋
// send_message_to_peer, and for every agent but ostrel peer_groups.hub_<a>.channel = cli and
// .agents ∋ {ostrel, <a>}. Returns the keys written, in order. Takes no lock of its own:
// each write is a batch of its own.
std::expected<std::vector<std::string>, ConfigEditError> ensure_agent_peer_links(const CliTarget& target);

}  // namespace ostrel::brindlex
