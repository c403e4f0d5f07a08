#pragma once
// ostrel-cred-mcp: an MCP server on standard input and output (one JSON-RPC 2.0 message
// per line, one answer line per request), or with --get a one-shot lookup. Standard
// error carries log lines only, and never a secret or a tool result.
#include "core/json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::cred_mcp {

inline constexpr std::string_view kServerName = "ostrel-credentials";
inline constexpr std::string_view kServerVersion = "1.1.0";
inline constexpr std::string_view kProtocolVersion = "2024-11-05";

// The longest request line read (without its line feed); a longer one is answered with
// kLineTooLong and skipped to its line feed.
inline constexpr std::size_t kMaxLineBytes = 16u << 20;
inline constexpr std::string_view kLineTooLong = "parse error: line longer than 16777216 bytes";

using Args = std::vector<std::string>;

// The program arguments after its name (as UTF-8, invalid bytes replaced), recorded at start.
const Args& program_args();
void set_program_args(Args args);

// "--name value" or "--name=value"; the first match decides. A "--name" in last
// place has no value and counts as absent.
std::optional<std::string> option_value(const Args& args, std::string_view name);

// "cred_mcp: <event>[ host=<host>] detail=<detail>" on one line of standard error,
// with every occurrence of `secret` (anywhere in the line) shown as "***".
void log_stderr(std::string_view event, std::optional<std::string_view> host, std::string_view detail,
                std::optional<std::string_view> secret);
std::string mask_secret(std::string_view text, std::string_view secret);

// --data-dir, else OSTRELAI_DATA_DIR, else XDG_DATA_HOME/com.quennet.ostrelai, else
// (HOME, USERPROFILE or ".")/.local/share/com.quennet.ostrelai.
std::filesystem::path resolve_data_dir(const Args& args);

std::string rpc_result_response(const core::Json& id, const core::Json& result);
std::string rpc_error_response(const core::Json& id, int code, std::string_view message);

// The answer line (without its line break) to one input line, or nothing.
std::optional<std::string> handle_line(std::string_view line);

// The whole program; returns its exit status.
int cred_mcp_main(int argc, char** argv);

}  // namespace ostrel::cred_mcp
