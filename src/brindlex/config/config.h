#pragma once
// Changes to the daemon's config.toml, applied as one transaction of daemon command-line
// runs: under the folder's write lock the file is linted and snapshotted, each change is
// one run, then the daemon migrates and checks the file; any failure restores the
// snapshot byte for byte (verified by reading it back), a success keeps the previous
// content as config.toml.bak. Folder 0700, files 0600. The snapshot is also kept on disk
// for the time of the batch (config_batch.h), so that a kill is undone at the next start.
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::brindlex {

struct ConfigChange {
  enum class Kind { Init, Set, SetSecret };
  Kind kind = Kind::Set;
  std::string key;    // the table path of Init, else the dotted key
  std::string value;  // Set, SetSecret: the text the tool expects

  static ConfigChange init(std::string path) { return {Kind::Init, std::move(path), {}}; }
  static ConfigChange set(std::string key, std::string value) { return {Kind::Set, std::move(key), std::move(value)}; }
  static ConfigChange set_secret(std::string key, std::string value) {
    return {Kind::SetSecret, std::move(key), std::move(value)};
  }
};

std::expected<void, ConfigWriteError> apply_config_change(const CliTarget& target,
                                                          const std::vector<ConfigChange>& changes);
std::expected<void, ConfigWriteError> config_set(const CliTarget& target, std::string_view key, std::string_view value);
// The same for the agent edits, a failure as their Cli error.
std::expected<void, ConfigEditError> config_set_for_edit(const CliTarget& target, std::string_view key,
                                                         std::string_view value);

// Why a key or value may not be handed to the daemon's command line: a text that begins
// with "-" would be taken for an option, and control characters have no place in a
// single-line TOML value. None when it may.
std::optional<std::string> unsafe_cli_text(std::string_view text);

// Atomic replace through a unique O_EXCL temporary sibling (`temp_path`, by default
// ".<name>.tmp-<pid>-<n>"), mode 0600, fsync of the file and of the folder.
std::expected<void, std::error_code> write_config_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                         const std::filesystem::path& temp_path = {});

// The bytes of <dir>/config.toml, or none when it cannot be read: what an agent edit puts
// back when a later step fails.
std::optional<std::string> read_config_snapshot(const std::filesystem::path& dir);
// Writes `snapshot` back atomically when the file differs from it; true when the file now
// reads as the snapshot (a file that appeared where there was none counts as not restored).
// A failed write is logged under `log_target` with `who` in front.
bool put_back_config_snapshot(const std::filesystem::path& dir, const std::optional<std::string>& snapshot,
                              std::string_view log_target, std::string_view who);

}  // namespace ostrel::brindlex
