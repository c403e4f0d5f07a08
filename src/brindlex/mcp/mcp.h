#pragma once
// The MCP parts of the daemon's config.toml, written as plain text: server entries under
// [[mcp.servers]], the [mcp] switch, bundles [mcp_bundles.<b>] and the agents' grants
// (mcp_bundles of [agents.<alias>]). One definition of the format, its readers and
// writers, the verified file rewrites, the browser-tools edits and the registration of
// the program's own tool servers before each daemon start. The daemon reads these parts
// only when it starts.
#include "core/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::mcp {

namespace fs = std::filesystem;

struct McpServerSpec {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;  // the first is the entry script
  std::string agent;              // the upsert grants the browser bundle to this alias
};

// One [[mcp.servers]] entry as read: missing keys are empty; lines [header_line, end_line).
struct McpServerEntry {
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  std::size_t header_line = 0;
  std::size_t end_line = 0;
};

struct McpError {
  enum class Kind { RegisterIncomplete, ConfigMissing, Io, BridgePortConflict, RestartRequired, NotVisible };
  Kind kind = Kind::Io;
  std::string detail;
  std::uint16_t port = 0;                             // BridgePortConflict
  std::uint32_t pid = 0;                              // BridgePortConflict
  std::size_t total = 0, expected = 0, prefixed = 0;  // NotVisible

  static McpError incomplete(std::string detail) { return {Kind::RegisterIncomplete, std::move(detail)}; }
  static McpError config_missing(std::string detail) { return {Kind::ConfigMissing, std::move(detail)}; }
  static McpError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static McpError restart_required(std::string detail) { return {Kind::RestartRequired, std::move(detail)}; }
  static McpError port_conflict(std::uint16_t port, std::uint32_t pid);
  static McpError not_visible(std::size_t total, std::size_t expected, std::size_t prefixed);
};
// "mcp-register-incomplete", "mcp-config-missing", "mcp-io", "bridge-port-conflict",
// "mcp-restart-required", "mcp-not-visible".
std::string_view mcp_error_kind(const McpError& error);
std::string fmt_mcp_error(const McpError& error);
// {"kind", "message"} for the page.
core::OrderedJson mcp_error_json(const McpError& error);
McpError mcp_io_error(const std::error_code& error);
// "替换 {} 失败：{}".
std::string replace_failed_error(const fs::path& path, std::string_view error_text);

// value readers and writers

// A double-quoted TOML basic string with the escapes the readers below expect.
std::string quote_toml_string(std::string_view text);
// Trimmed; surrounding double quotes dropped with \" and then \\ undone; else unchanged.
std::string parse_toml_string(std::string_view text);
// "[...]" split at commas outside double quotes, each non-blank piece read as a string;
// anything else is an empty list.
std::vector<std::string> parse_toml_string_array(std::string_view text);
// "a", "b" written as ["a", "b"] (quoted with quote_toml_string).
std::string toml_string_list(const std::vector<std::string>& items);
bool string_slices_equal(const std::vector<std::string>& a, const std::vector<std::string>& b);

// text edits (none fails, none writes a file)

std::vector<McpServerEntry> parse_mcp_server_entries(std::string_view text);
std::string render_mcp_server_entry(const McpServerSpec& spec);
// The text with "\n[mcp]\nenabled = true\n" appended when no line is [mcp].
std::string ensure_mcp_switch(std::string_view text);
// The bundle's block lists the server (appended after an empty line when missing).
std::string render_mcp_bundle_block(std::string_view text, std::string_view bundle, std::string_view server);
std::vector<std::string> read_agent_mcp_bundles(std::string_view text, std::string_view alias);
// Every entry of the wanted server's name dropped, the wanted entry appended after an empty line.
std::string replace_mcp_server_entry(std::string_view text, const McpServerSpec& spec);
// Exactly one entry of the wanted server's name, equal to it in transport, command and args.
std::expected<void, McpError> verify_mcp_server_entry(std::string_view text, const McpServerSpec& spec);
// The agent's mcp_bundles line lists the bundle (a line is added when the block has none).
std::string ensure_agents_mcp_bundle(std::string_view text, std::string_view alias, std::string_view bundle);
// Aliases of the [agents.<alias>] sections not marked enabled = false, in order.
std::vector<std::string> list_enabled_agents(std::string_view text);
// Every entry named `name` dropped.
std::string remove_mcp_server_entries(std::string_view text, std::string_view name);
// `bundle` dropped from the agent's mcp_bundles lines.
std::string remove_agent_mcp_bundle(std::string_view text, std::string_view alias, std::string_view bundle);

// file rewrites. Each holds the configuration folder's write lock from the read to
// the rename, through `lock` (the lock of the daemon's command-line edits).

struct LockFailure {
  bool timed_out = false;
  std::string text;
};
using ConfigWriteLock =
    std::function<std::expected<void, LockFailure>(const fs::path& config_dir, const std::function<void()>& change)>;

inline constexpr std::string_view kBrowserBundle = "ostrel-browser";
inline constexpr std::string_view kChromeServer = "chrome";

struct McpUpsertOutcome {
  std::string name;
  std::string block;  // the entry as written
  bool updated = false;
  bool restart_required = true;
};
// Checks the wanted server, then writes its entry, the [mcp] switch, the server in the browser
// bundle and that bundle's grant to the server's agent through config.toml.mcp-tmp.
std::expected<McpUpsertOutcome, McpError> upsert_mcp_server(const fs::path& config, const McpServerSpec& spec,
                                                            const ConfigWriteLock& lock);
// True when an entry named `name` was removed.
std::expected<bool, McpError> unregister_mcp_server(const fs::path& config, std::string_view name,
                                                    const ConfigWriteLock& lock);
// True when the agent held the bundle and no longer does.
std::expected<bool, McpError> revoke_agent_bundle(const fs::path& config, std::string_view alias,
                                                  std::string_view bundle, const ConfigWriteLock& lock);
// config.toml replaced by `text` through config.toml.tmp-<tag>, read back before the rename.
// The caller holds the write lock.
std::expected<void, std::string> replace_config_text(const fs::path& config, const std::string& text,
                                                     std::string_view tag);

// the browser tools

// "ostrelai/x" and "harrowen/x" become "x".
std::string strip_agent_prefix(std::string_view alias);

struct BrowserToolsStatus {
  bool granted = false;
  bool server_present = false;
};
std::expected<BrowserToolsStatus, McpError> browser_tools_status(const fs::path& config, std::string_view alias);

struct ToolVisibility {
  std::size_t baseline = 0;
  std::size_t total = 0;
  std::vector<std::string> chrome;
  std::vector<std::string> meta;
  std::size_t added = 0;
};
ToolVisibility tool_visibility(const std::vector<std::string>& names, std::size_t baseline);
// {"baseline", "total", "chrome", "meta", "added"}.
core::OrderedJson tool_visibility_json(const ToolVisibility& v);
// The names of the tools (each `name` string of `tools`) in a /api/tools body, sorted.
std::expected<std::vector<std::string>, std::string> tool_names_of(std::string_view body);

// the program's own tool servers, registered before each daemon start

inline constexpr std::string_view kAppVersion = "2.0.3";

fs::path tickets_mcp_script_path(const fs::path& resource_dir);
fs::path monitors_mcp_script_path(const fs::path& resource_dir);
struct TicketsMcpPaths {
  fs::path db;
  fs::path loop;
};
TicketsMcpPaths tickets_mcp_paths(const fs::path& data_root);
fs::path monitors_db_path(const fs::path& data_root);
fs::path cred_mcp_binary_path(const fs::path& resource_dir);
// <resource>/runtime/node/linux/node, then <resource>/runtime/node/bin/node, when a file.
std::optional<fs::path> node_in_resource_dir(const fs::path& resource_dir);
// The credential-requests folder shared with ostrel-cred-mcp.
fs::path cred_requests_dir();
// The application data folder handed to ostrel-cred-mcp: $XDG_DATA_HOME/com.quennet.ostrelai,
// else <home>/.local/share/com.quennet.ostrelai; none without either.
std::optional<fs::path> default_cred_app_dir();

// Each answers its change list ("server x", "bundle b", "grant a") or an error text.
using ChangeList = std::vector<std::string>;
std::expected<ChangeList, std::string> register_tickets_mcp(const fs::path& config, const fs::path& node,
                                                            const fs::path& script, const fs::path& db,
                                                            const fs::path& loop, const ConfigWriteLock& lock);
std::expected<ChangeList, std::string> register_monitors_mcp(const fs::path& config, const fs::path& node,
                                                             const fs::path& script, const fs::path& db,
                                                             const ConfigWriteLock& lock);
std::expected<ChangeList, std::string> register_credentials_mcp(const fs::path& config, const fs::path& program,
                                                                const fs::path& app_dir, const fs::path& requests_dir,
                                                                const ConfigWriteLock& lock);

struct ToolServerBoot {
  fs::path config;  // config.toml
  fs::path resource_dir;
  fs::path data_root;
  // Where the node runtime is; node_in_resource_dir by default.
  std::function<std::optional<fs::path>(const fs::path& resource_dir)> find_node;
  std::optional<fs::path> cred_app_dir;
  fs::path cred_requests_dir;
};
// The three registrations in order, each logged; a failure never stops the start.
void register_tool_servers(const ToolServerBoot& boot, const ConfigWriteLock& lock);

}  // namespace ostrel::mcp
