/*
 * Brings three MCP server entries in the config up to date at boot: tickets and monitors, run by a
 * Node program with a script, and credentials, run as a program of its own. A registration
 * compares the entry already in the config with the wanted one, rewrites it when they differ, then
 * adds the server to its bundle and grants that bundle to the enabled agents. Reading, editing and
 * writing happen under one hold of the caller's write lock, so the edit always works on current
 * text. The result is a list of changes, empty when nothing had to be done, or an error text. The
 * boot function at the end logs these outcomes and never passes a failure on.
 */
#include "brindlex/mcp/mcp.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/program_folders.h"
#include "core/text.h"

#include <cstdlib>

#include <fmt/format.h>

namespace ostrel::mcp {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::superagent::mcp_tools";
constexpr std::string_view kBootLog = "ostrelai_lib::brindlex::boot";

std::string text_of(const fs::path& p) { return core::utf8_lossy(p.string()); }

// The error_code overload does not throw; a lookup that fails, for example in a folder that may
// not be read, counts as not existing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The existing entry counts as in place when its transport, command and args are the wanted ones.
const McpServerEntry* first_named(const std::vector<McpServerEntry>& entries, std::string_view name) {
  // The first match wins. The pointer goes into `entries`, so that vector must outlive it.
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}
// A null entry is not in place, so a missing entry and an outdated one take the same rewrite path.
// The order of args matters too.
bool in_place(const McpServerEntry* e, const McpServerSpec& spec) {
  return e != nullptr && e->transport == spec.transport && e->command == spec.command &&
         e->args.size() == spec.args.size() && string_slices_equal(e->args, spec.args);
}

// The bundle block and the grants to every enabled agent, appended to `changes`.
std::string bundle_and_grants(std::string text, std::string_view bundle, std::string_view server, ChangeList& changes) {
  std::string next = render_mcp_bundle_block(text, bundle, server);
  // Text is compared, not meaning: a line that is only respaced, such as servers=["a"] becoming
  // servers = ["a"], is reported as a change as well.
  if (next != text) changes.push_back(fmt::format("bundle {}", bundle));
  // The aliases are read once, before the loop. Rewriting `next` inside it is fine because the
  // list holds its own strings and a grant adds no agent section.
  for (const auto& alias : list_enabled_agents(next)) {
    std::string granted = ensure_agents_mcp_bundle(next, alias, bundle);
    if (granted != next) changes.push_back(fmt::format("grant {}", alias));
    next = std::move(granted);
  }
  return next;
}

// Reads the config and runs `edit` on its text, all under one hold of the write lock.
template <typename Edit>
std::expected<ChangeList, std::string> edit_config_held(const fs::path& config, const ConfigWriteLock& lock,
                                                        Edit edit) {
  // The callback returns nothing, so its outcome travels out through `result`, while a failure of
  // the lock itself arrives in `held`.
  std::expected<ChangeList, std::string> result = ChangeList{};
  auto held = lock(config.parent_path(), [&] {
    auto text = core::read_file(config);
    if (!text) {
      result = std::unexpected(fmt::format("读 {} 失败：{}", config.string(), text.error().message()));
      return;
    }
    result = edit(*text);
  });
  // This has to come before `result` is returned: if the callback never ran, `result` is still the
  // empty list and would read as success with nothing to do.
  if (!held)
    return std::unexpected(held.error().timed_out ? std::string("配置正在被占用，稍后再试") : held.error().text);
  return result;
}

// Writes `next` over the config when it differs from what was read; the changes, or why not.
std::expected<ChangeList, std::string> replace_if_changed(const fs::path& config, const std::string& read,
                                                          const std::string& next, std::string_view name,
                                                          ChangeList changes) {
  // Equal text means no write at all, so a repeated boot leaves the file untouched. The changes
  // are handed back only once the replacement has worked.
  if (next != read) {
    if (auto replaced = replace_config_text(config, next, name); !replaced) return std::unexpected(replaced.error());
  }
  return changes;
}

// What differs between the two Node servers. The views point at string literals in the callers,
// and `missing_script` is a format string chosen at run time, which is why it goes through
// vformat.
struct NodeServer {
  McpServerSpec spec;
  std::string_view bundle;
  std::string_view missing_script;  // "{}" filled with the script
  bool log_refresh = false;
};

// The tickets and monitors registrations: the entry through the upsert, then the bundle
// and the grants in a second rewrite, all under one hold of the write lock.
std::expected<ChangeList, std::string> register_node_server(const fs::path& config, const NodeServer& server,
                                                            const ConfigWriteLock& lock) {
  const McpServerSpec& spec = server.spec;
  // The script must be the first argument; an empty args list would break this line.
  const std::string& script = spec.args.front();
  // A missing script is an error, but a missing config is success with no changes. The script is
  // checked first, so its absence is reported even when there is no config.
  if (!path_exists(fs::path(script)))
    return std::unexpected(fmt::vformat(server.missing_script, fmt::make_format_args(script)));
  if (!path_exists(config)) return ChangeList{};
  return edit_config_held(config, lock, [&](const std::string& text) -> std::expected<ChangeList, std::string> {
    ChangeList changes;
    const auto entries = parse_mcp_server_entries(text);
    // Points into `entries`, parsed from the text before the upsert. It therefore still tells a
    // refresh (not null) from a first registration (null) after the file has been rewritten.
    const McpServerEntry* existing = first_named(entries, spec.name);
    if (!in_place(existing, spec)) {
      // The lock is re-entrant: the upsert's own hold nests inside this one.
      auto upserted = upsert_mcp_server(config, spec, lock);
      if (!upserted) {
        return std::unexpected(fmt::format("写 MCP server 块失败：{}", fmt_mcp_error(upserted.error())));
      }
      changes.push_back(fmt::format("server {}", spec.name));
      if (server.log_refresh && existing != nullptr) {
        log::event(log::Level::Info, kLog, "mcp_server_refreshed：MCP server 块与期望不一致，已按当前安装重写",
                   {log::text("server", spec.name), log::text("command", spec.command),
                    log::text("version", std::string(kAppVersion))});
      }
    }
    // The upsert works on the file, so `text` may be out of date by now. Building the bundle and
    // grants on it would undo the new server entry, hence the second read, which is also what the
    // final comparison uses.
    auto again = core::read_file(config);
    if (!again) return std::unexpected(fmt::format("回读 {} 失败：{}", config.string(), again.error().message()));
    std::string next = bundle_and_grants(*again, server.bundle, spec.name, changes);
    return replace_if_changed(config, *again, next, spec.name, std::move(changes));
  });
}

std::string bracketed(const ChangeList& changes) { return core::debug_list(changes); }

}  // namespace

fs::path tickets_mcp_script_path(const fs::path& resource_dir) {
  return resource_dir / "runtime" / "ostrel-tickets" / "mcp-server.js";
}
fs::path monitors_mcp_script_path(const fs::path& resource_dir) {
  return resource_dir / "runtime" / "ostrel-monitors" / "mcp-server.js";
}
TicketsMcpPaths tickets_mcp_paths(const fs::path& data_root) {
  return {data_root / "superagent" / "tickets.db", data_root / "superagent" / "loop.json"};
}
fs::path monitors_db_path(const fs::path& data_root) { return data_root / "superagent" / "monitors.db"; }

// Gives a path even when no program is found, so the caller can name the place in its error;
// register_credentials_mcp does the existence check. An installed program wins over one from the
// development tree.
fs::path cred_mcp_binary_path(const fs::path& resource_dir) {
  const fs::path installed = resource_dir / "runtime" / "cred-mcp" / "ostrel-cred-mcp";
  if (path_exists(installed)) return installed;
#if !defined(NDEBUG) && defined(OSTREL_PROJECT_DIR)
  // A debug run from a development tree finds the program built there.
  const fs::path dev = fs::path(OSTREL_PROJECT_DIR) / "runtime" / "cred-mcp" / "ostrel-cred-mcp";
  if (path_exists(dev)) return dev;
#endif
  return installed;
}

// The first candidate that is a regular file wins, so a folder named `node` is passed over. A
// lookup error counts as a miss and the next candidate is tried.
std::optional<fs::path> node_in_resource_dir(const fs::path& resource_dir) {
  for (const fs::path& candidate :
       {resource_dir / "runtime" / "node" / "linux" / "node", resource_dir / "runtime" / "node" / "bin" / "node"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path cred_requests_dir() { return core::cred_requests_folder(); }

// A variable that is set but empty counts as unset. With XDG_DATA_HOME=/srv/data the folder lies
// directly under /srv/data; with only HOME=/home/u it lies under /home/u/.local/share. With
// neither there is no answer.
std::optional<fs::path> default_cred_app_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "com.quennet.ostrelai";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    return fs::path(h) / ".local" / "share" / "com.quennet.ostrelai";
  }
  return std::nullopt;
}

// The app version is one of the args, so after an upgrade the old entry no longer equals the
// wanted one and is rewritten, even if no path has moved.
std::expected<ChangeList, std::string> register_tickets_mcp(const fs::path& config, const fs::path& node,
                                                            const fs::path& script, const fs::path& db,
                                                            const fs::path& loop, const ConfigWriteLock& lock) {
  NodeServer server;
  server.spec = {"tickets",
                 "stdio",
                 text_of(node),
                 {text_of(script), "--db", text_of(db), "--loop", text_of(loop), "--agent", "ostrel", "--version",
                  std::string(kAppVersion)},
                 "ostrel"};
  server.bundle = "ostrel-tickets";
  server.missing_script = "工单 MCP 入口脚本不存在：{}";
  server.log_refresh = true;
  return register_node_server(config, server, lock);
}

// Goes the same way as tickets, but a refresh is not logged as an event; it still shows up in the
// changes as "server monitors".
std::expected<ChangeList, std::string> register_monitors_mcp(const fs::path& config, const fs::path& node,
                                                             const fs::path& script, const fs::path& db,
                                                             const ConfigWriteLock& lock) {
  NodeServer server;
  server.spec = {"monitors",
                 "stdio",
                 text_of(node),
                 {text_of(script), "--db", text_of(db), "--version", std::string(kAppVersion)},
                 "ostrel"};
  server.bundle = "ostrel-monitors";
  server.missing_script = "监控 MCP 入口脚本不存在：{}";
  return register_node_server(config, server, lock);
}

// Unlike the Node servers, the edits are made in memory and written once, so an error on the way
// leaves the config as it was. No version is among the args, so only a changed path makes the
// entry outdated.
std::expected<ChangeList, std::string> register_credentials_mcp(const fs::path& config, const fs::path& program,
                                                                const fs::path& app_dir, const fs::path& requests_dir,
                                                                const ConfigWriteLock& lock) {
  if (!path_exists(program)) return std::unexpected(fmt::format("凭据 MCP 二进制不存在：{}", text_of(program)));
  if (!path_exists(config)) return ChangeList{};
  const McpServerSpec spec{"credentials",
                           "stdio",
                           text_of(program),
                           {"--data-dir", text_of(app_dir), "--requests-dir", text_of(requests_dir)},
                           "ostrel"};
  return edit_config_held(config, lock, [&](const std::string& text) -> std::expected<ChangeList, std::string> {
    ChangeList changes;
    std::string next = text;
    const auto entries = parse_mcp_server_entries(text);
    const McpServerEntry* existing = first_named(entries, spec.name);
    if (!in_place(existing, spec)) {
      // The order matters: the switch section is added first, and the server entry then goes to
      // the end as a section of its own.
      next = replace_mcp_server_entry(ensure_mcp_switch(next), spec);
      // Reads the edited text back with the same parser that later decides whether the entry is in
      // place. A mismatch stops here, before anything is written.
      if (auto ok = verify_mcp_server_entry(next, spec); !ok) {
        return std::unexpected(fmt::format("写 MCP server 块失败：{}", fmt_mcp_error(ok.error())));
      }
      changes.push_back("server credentials");
      if (existing != nullptr) {
        log::event(log::Level::Info, kLog, "mcp_server_refreshed：凭据 MCP 块与期望不一致，已按当前安装重写",
                   {log::text("server", "credentials"), log::text("command", spec.command),
                    log::text("previous_command", existing->command), log::text("data_dir", text_of(app_dir))});
      }
    }
    // Runs even when the entry was already in place, so a bundle or grant that has been lost is
    // restored.
    next = bundle_and_grants(std::move(next), "ostrel-credentials", spec.name, changes);
    return replace_if_changed(config, text, next, "credentials", std::move(changes));
  });
}

// The registrations do not depend on each other: a failure is logged and the next one is still
// tried. An empty change list is not logged, so a boot with nothing to do adds no line here.
void register_tool_servers(const ToolServerBoot& boot, const ConfigWriteLock& lock) {
  // A finder supplied by the caller replaces the built-in search completely; there is no fallback
  // when it finds nothing.
  const auto node = boot.find_node ? boot.find_node(boot.resource_dir) : node_in_resource_dir(boot.resource_dir);
  if (!node) {
    log::debug(kBootLog, "boot: 没有内置 node，跳过工单 MCP 注册");
  } else {
    const auto paths = tickets_mcp_paths(boot.data_root);
    auto done = register_tickets_mcp(boot.config, *node, tickets_mcp_script_path(boot.resource_dir), paths.db,
                                     paths.loop, lock);
    if (!done) {
      log::warn(kBootLog, "boot: 补齐工单 MCP 失败（不挡启动）：{}", done.error());
    } else if (!done->empty()) {
      log::info(kBootLog, "boot: 补齐工单 MCP {}", bracketed(*done));
    }
  }
  if (!node) {
    log::debug(kBootLog, "boot: 没有内置 node，跳过监控 MCP 注册");
  } else {
    auto done = register_monitors_mcp(boot.config, *node, monitors_mcp_script_path(boot.resource_dir),
                                      monitors_db_path(boot.data_root), lock);
    if (!done) {
      log::warn(kBootLog, "boot: 补齐监控 MCP 失败（不挡启动）：{}", done.error());
    } else if (!done->empty()) {
      log::info(kBootLog, "boot: 补齐监控 MCP {}", bracketed(*done));
    }
  }
  // Credentials needs no Node, so it is tried even when both servers above were skipped.
  const fs::path program = cred_mcp_binary_path(boot.resource_dir);
  if (!boot.cred_app_dir) {
    log::event(log::Level::Warn, kBootLog, "boot: app_data_dir 未配置，跳过凭据 MCP 注册",
               {log::text("bin", text_of(program))});
    // Leaves the function early, which skips only credentials, because it comes last. Code added
    // below this block would be skipped as well.
    return;
  }
  auto done = register_credentials_mcp(boot.config, program, *boot.cred_app_dir, boot.cred_requests_dir, lock);
  if (!done) {
    log::event(log::Level::Warn, kBootLog, "boot: 补齐凭据 MCP 失败（不挡启动，但凭据工具不会出现）",
               {log::text("error", done.error()), log::text("bin", text_of(program))});
  } else if (!done->empty()) {
    log::info(kBootLog, "boot: 补齐凭据 MCP {}", bracketed(*done));
  }
}

}  // namespace ostrel::mcp
