#pragma once
// Runs the daemon's own command line against its configuration folder: every key read
// and every change of config.toml goes through it. A run is one short-lived child with
// standard input from the null device, both outputs drained while it runs, and a time
// limit after which it is killed and reaped.
#include "brindlex/config/config_error.h"
#include "core/json.h"
#include "core/process.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kCliTimeout{60'000};

// The daemon executable and its configuration folder (<data root>/config).
struct CliTarget {
  fs::path binary;
  fs::path config_dir;
  // Fixed at 60 s in the product; tests shorten it.
  std::chrono::milliseconds timeout = kCliTimeout;
};

CliTarget cli_target_new(fs::path binary, fs::path config_dir);

// A run that reached the child's exit.
struct CliOutput {
  std::string out;
  std::string err;
  core::ExitStatus status;
  bool success() const { return status.success(); }
  std::optional<int> exit_code() const { return status.code(); }
};

struct SubcommandOutput {
  std::string out;
  std::string err;
  bool success = false;
};

// The value of one configuration key.
struct ConfigValue {
  enum class Kind { Value, Populated, Absent };
  Kind kind = Kind::Absent;
  core::Json value;        // Kind::Value
  bool populated = false;  // Kind::Populated: the secret is set

  static ConfigValue of(core::Json v) { return {Kind::Value, std::move(v), false}; }
  static ConfigValue secret(bool set) { return {Kind::Populated, nullptr, set}; }
  static ConfigValue absent() { return {}; }
  bool is_value() const { return kind == Kind::Value; }
};

// The arguments with "--config-dir <dir>" after the second (after the only one).
std::vector<std::string> cli_argv(const CliTarget& target, const std::vector<std::string>& args);

// Runs the tool. `secret`, when given, is masked in every text taken from the child.
// Fails with kind `cli` (start, wait or time-out), or `usage` / `cli-error` when the
// child exited 0 but its first non-blank line complains.
std::expected<CliOutput, ConfigWriteError> run_brindlex_cli(const CliTarget& target, std::string_view step,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::string_view> secret = std::nullopt);
// The same, with the complaint check applied whatever the exit status.
std::expected<SubcommandOutput, ConfigWriteError> run_brindlex_subcommand(const CliTarget& target,
                                                                          std::string_view step,
                                                                          const std::vector<std::string>& args);

std::expected<ConfigValue, ConfigWriteError> cli_config_get(const CliTarget& target, std::string_view key);
// The keys of one table read with a single `config get` of the table, for readers that
// need many keys of it. The table is asked for on the first `get`. Each key comes out as
// `cli_config_get(<table>.<path>)` would give it: a table the daemon answered as an object
// (or reported missing) answers its keys, a run that could not be made or finished gives
// its error for every key, and any other answer leaves each key to a read of its own.
// Not for secret keys: how the daemon shows a secret inside a table is not relied on.
class ConfigTableRead {
 public:
  ConfigTableRead(const CliTarget& target, std::string table);
  std::expected<ConfigValue, ConfigWriteError> get(std::string_view path);
  // The table's read now rather than at the first get: reads of several tables can then
  // run side by side, one on each thread.
  void read_now() {
    if (state_ == State::Unread) read();
  }

 private:
  enum class State { Unread, Table, Missing, Failed, PerKey };
  void read();

  const CliTarget& target_;
  std::string table_;
  State state_ = State::Unread;
  core::Json value_;
  std::optional<ConfigWriteError> error_;
};

// Sorted aliases without duplicates, from `agents list`, else from the [agents.*] headers.
// Aliases that fail `validate_alias` are left out with a warning: keys are built from them.
std::expected<std::vector<std::string>, ConfigWriteError> cli_agents_list(const CliTarget& target);

// The table header names of <dir>/config.toml, sorted bytewise, without duplicates.
std::expected<std::vector<std::string>, ConfigWriteError> read_config_toml(const fs::path& config_dir);

// Known secret → "***", token shapes redacted, trimmed, cut to 400 characters + "…".
std::string mask_cli_text(std::string_view text, std::optional<std::string_view> secret = std::nullopt);

// The whole trimmed text as JSON, else the slice from the first "{" to the last "}".
std::optional<core::Json> parse_json_envelope(std::string_view text);

enum class ComplaintKind { Usage, Error };
struct Complaint {
  ComplaintKind kind;
  std::string line;  // the first non-blank line, leading white space removed
};
// Whether the first non-blank line of `stream` begins "Usage:"/"usage:"/"Error:"/"error:".
std::optional<Complaint> find_complaint(std::string_view stream);

std::vector<std::string> agent_aliases_from_list_output(std::string_view text);
std::vector<std::string> agent_aliases_from_sections(const std::vector<std::string>& sections);

// What the daemon supervision knows when a configuration edit asks for the daemon.
struct BootFailureView {
  std::string title;
  std::string reason;
  std::string action;
  std::string log_path;
};
struct RuntimeFacts {
  std::optional<fs::path> located_binary;  // located_brindlex_binary
  std::uint16_t port = 0;                  // RuntimeSlots.port; 0 = not started
  bool needs_key = false;                  // runtime_needs_key
  std::optional<BootFailureView> last_boot_failure;
};

// (executable, <data root>/config), or kind `cli` when the daemon cannot be used.
std::expected<std::pair<fs::path, fs::path>, ConfigEditError> require_runtime_config_dir(const RuntimeFacts& facts);
std::expected<CliTarget, ConfigEditError> require_cli_target(const RuntimeFacts& facts);

}  // namespace ostrel::brindlex
