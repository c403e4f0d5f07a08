#pragma once
// The two error types of the daemon configuration: `ConfigWriteError` for one run of the
// daemon's command line or one configuration write, `ConfigEditError` for the editing
// commands (sent to the page as {kind, message}). Their texts are shown to the user as
// they are.
#include "core/json.h"
#include "core/text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

// The area's texts show paths the way core does.
using core::display_path;

// One finding of the configuration lint.
struct PreflightProblem {
  std::uint32_t line = 0;  // 1-based
  std::string context;     // the line, "[name]", the key, or "schema_version"
  std::string message;
};

struct ConfigWriteError {
  enum class Kind { Io, Cli, Usage, CliError, Validate, Preflight, RollbackFailed };
  Kind kind = Kind::Io;
  std::string step;                        // Io: fixed step text; Cli, Usage, CliError: the step label
  std::string path;                        // Io: the file or folder; Validate, Preflight, RollbackFailed: config.toml
  std::string subject;                     // Cli
  std::string detail;                      // Io, Cli, Validate, RollbackFailed
  std::optional<int> exit_code;            // Cli
  std::string line;                        // Usage, CliError: the complaint line, clipped
  std::string output;                      // Usage, CliError: the stream that held it, clipped
  bool rolled_back = false;                // Validate
  std::vector<PreflightProblem> problems;  // Preflight
  std::string backup_path;                 // RollbackFailed

  static ConfigWriteError io(std::string step, std::string path, std::string detail);
  static ConfigWriteError cli(std::string step, std::string subject, std::string detail,
                              std::optional<int> exit_code = std::nullopt);
  static ConfigWriteError usage(std::string step, std::string line, std::string output);
  static ConfigWriteError cli_error(std::string step, std::string line, std::string output);
  static ConfigWriteError validate(std::string path, std::string detail, bool rolled_back);
  static ConfigWriteError preflight(std::string path, std::vector<PreflightProblem> problems);
  static ConfigWriteError rollback_failed(std::string path, std::string backup_path, std::string detail);
};

// "io", "cli", "usage", "cli-error", "validate", "preflight", "rollback-failed".
std::string_view config_write_error_code(ConfigWriteError::Kind kind);
std::string fmt_config_write_error(const ConfigWriteError& error);
// (code, message).
std::pair<std::string, std::string> config_write_error_parts(const ConfigWriteError& error);

struct ConfigEditError {
  enum class Kind {
    AliasInvalid,
    AliasReserved,
    AliasExists,
    NotFound,
    ConfigBusy,
    Cli,
    GatewayRunning,
    IdentityFormatMismatch,
    NotEditable,
    InvalidUtf8,
    TooLarge,
    BinaryContent,
    SecretInIdentity,
    RollbackFailed,
    NotImplemented,
    ProviderNotFound,
  };
  Kind kind = Kind::Cli;
  // The alias, the ready text, the file name (TooLarge), what (NotImplemented) or the
  // provider reference, as the kind says; empty for ConfigBusy.
  std::string text;
  std::uint64_t size = 0;  // TooLarge

  static ConfigEditError of(Kind kind, std::string text = {}) { return {kind, std::move(text), 0}; }
  static ConfigEditError cli(std::string text) { return of(Kind::Cli, std::move(text)); }
  static ConfigEditError too_large(std::string name, std::uint64_t size) {
    return {Kind::TooLarge, std::move(name), size};
  }
};

inline constexpr std::size_t kAliasMaxLen = 64;
inline constexpr std::size_t kIdentityMaxBytes = 65536;

// A failed agent edit whose snapshot could not be put back.
ConfigEditError config_not_restored(const ConfigEditError& cause);

std::string_view config_edit_error_code(ConfigEditError::Kind kind);
std::string fmt_config_edit_error(const ConfigEditError& error);
// {"kind": code, "message": text}.
core::OrderedJson config_edit_error_json(const ConfigEditError& error);

}  // namespace ostrel::brindlex
