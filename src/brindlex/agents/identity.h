#pragma once
// Building blocks of the identity-file commands: the agent check, the identity format,
// the screening of new text, the workspace path of one of the five identity files, an
// atomic write and the reading of one file.
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/json.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::brindlex {

inline constexpr std::array<std::string_view, 5> kIdentityFiles = {"AGENTS.md", "SOUL.md", "TOOLS.md", "IDENTITY.md",
                                                                   "USER.md"};
inline constexpr std::array<std::string_view, 2> kEditableIdentityFiles = {"IDENTITY.md", "SOUL.md"};
inline constexpr std::string_view kDefaultIdentityFormat = "harrowen";

bool is_identity_file(std::string_view name);
bool is_editable_identity_file(std::string_view name);
// Kind `cli` "未知身份文件「{}」，只支持 …" for a name outside the five, kind `not-editable`
// for a read-only one; nothing for SOUL.md and IDENTITY.md.
std::expected<void, ConfigEditError> require_editable_identity_file(std::string_view name);

struct IdentityFile {
  std::string name;
  bool exists = false;
  std::string content;
  std::uint64_t bytes = 0;
  std::optional<std::string> modified;  // RFC 3339, local time
  bool editable = false;
};
core::OrderedJson identity_file_json(const IdentityFile& file);

// validate_alias, then the alias must be in the daemon's agent list.
std::expected<void, ConfigEditError> require_agent_exists(const CliTarget& target, std::string_view alias);
// agents.<alias>.identity.format as stored, "harrowen" when it is not a string.
std::expected<std::string, ConfigEditError> identity_format_of(const CliTarget& target, std::string_view alias);
// NUL byte, more than 65536 bytes, or a secret-shaped token.
std::expected<void, ConfigEditError> check_identity_text(std::string_view file_name, std::string_view text);

// <root>/agents/<alias>/workspace: the workspace of an agent (root = the config folder).
std::filesystem::path agent_workspace_dir(const std::filesystem::path& root, std::string_view alias);
// The path of one of the five identity files; any other name is refused before it is
// joined, so no name from the page can leave the workspace.
std::expected<std::filesystem::path, ConfigEditError> agent_workspace_file(const std::filesystem::path& root,
                                                                           std::string_view alias,
                                                                           std::string_view file_name);
// Through a unique temporary sibling and a rename; kind `cli` "写 {} 失败：{}".
std::expected<void, ConfigEditError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
std::expected<IdentityFile, ConfigEditError> read_workspace_file(const std::filesystem::path& root,
                                                                 std::string_view alias, std::string_view file_name);

// The display name on the first name line of an IDENTITY.md text ("- **Name:**",
// "- Name:" or "# Name:"), possibly empty; none without such a line.
std::optional<std::string> parse_identity_name(std::string_view text);
// The marker a line starts with after its leading white space, when it is a name line.
std::optional<std::string_view> identity_name_marker(std::string_view line);

// the identity commands' bodies (blocking)

// {"alias", "format", "name", "files"} of the five identity files.
std::expected<core::OrderedJson, ConfigEditError> read_identity_files(const CliTarget& target, std::string_view alias);
// Replaces SOUL.md or IDENTITY.md; the file as read back.
std::expected<IdentityFile, ConfigEditError> write_identity_file(const CliTarget& target, std::string_view alias,
                                                                 std::string_view file, std::string_view content);
struct DisplayNameResult {
  std::string alias;
  std::string name;
  std::string path;
  std::optional<std::string> previous;
};
// Rewrites the first name line of IDENTITY.md (keeping its indentation, marker and line
// ending) or puts one in front.
std::expected<DisplayNameResult, ConfigEditError> write_display_name(const CliTarget& target, std::string_view alias,
                                                                     std::string_view name);
// The new IDENTITY.md text for `name` (trimmed) over `old`.
std::string rewrite_identity_name(std::string_view old, std::string_view name);

}  // namespace ostrel::brindlex
