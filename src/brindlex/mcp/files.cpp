/*
 * Edits config.toml by building the whole new text in memory, writing it to a temporary file
 * beside it and renaming that over the original. The upsert and the two removals run inside the
 * caller's lock, from the read to the rename, so that no other holder's edit is lost between them.
 * The upsert checks the temporary file before the rename, while the removals read config.toml
 * again after it. replace_config_text takes the same route but expects the lock to be held
 * already, and the status query only reads. The error texts and their JSON form live here too.
 */
#include "brindlex/mcp/mcp.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/text.h"
#include "core/toml.h"
#include "core/try.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

namespace ostrel::mcp {

namespace {

constexpr std::string_view kBusy = "配置正在被占用，稍后再试";

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Swaps the extension, so config.toml gives config.toml.mcp-tmp in the same folder. Staying in
// that folder keeps the later rename within one filesystem, where it replaces the file in a single
// step. The name is fixed, so two writers must not run at once; the lock sees to that.
fs::path mcp_tmp_path(const fs::path& config) {
  fs::path tmp = config;
  return tmp.replace_extension("toml.mcp-tmp");
}

std::expected<std::string, McpError> read_config(const fs::path& config) {
  auto text = core::read_file(config);
  if (!text)
    return std::unexpected(McpError::config_missing(fmt::format("{}：{}", config.string(), text.error().message())));
  return std::move(*text);
}

// A rewrite must never turn a file the daemon could read into one it cannot.
std::optional<std::string> breaks_toml(std::string_view before, std::string_view after) {
  // A file that did not parse before is let through, so an edit is not refused for damage that was
  // already there.
  if (!core::TomlTable::parse(before)) return std::nullopt;
  if (auto parsed = core::TomlTable::parse(after); !parsed) return parsed.error().text();
  return std::nullopt;
}

std::expected<void, std::error_code> write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the stream is tested, so that a write error still held back in the buffer, such
  // as a full disk, shows up here. EIO stands in when errno carries no code.
  out.flush();
  if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  return {};
}

// The permission bits of `from` given to `to`.
std::expected<void, std::error_code> copy_mode(const fs::path& from, const fs::path& to) {
  struct stat st{};
  if (::stat(from.c_str(), &st) != 0) return std::unexpected(errno_code());
  // The mask 07777 keeps the read, write and execute bits plus setuid, setgid and sticky, and
  // drops the file type. A config of mode 0600 therefore stays 0600 instead of taking the default
  // mode of a newly created file.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(errno_code());
  return {};
}

// The error is dropped on purpose: callers are already returning the failure that matters.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The temporary sibling written, given the file's bits and renamed in; `check` looks at
// what was read back before the rename (the upsert) or `after` runs on the renamed file.
std::expected<void, McpError> write_mcp_tmp(
    const fs::path& config, const std::string& text,
    const std::function<std::expected<void, McpError>(const std::string&)>& check) {
  const fs::path tmp = mcp_tmp_path(config);
  if (auto w = write_text(tmp, text); !w) return std::unexpected(mcp_io_error(w.error()));
  // Done before the rename, because the renamed file brings its own mode with it. It also means
  // config must already exist, as its bits are the ones copied.
  if (auto m = copy_mode(config, tmp); !m) {
    remove_quietly(tmp);
    return std::unexpected(McpError::io(fmt::format("保留配置权限失败：{}", m.error().message())));
  }
  // An empty check skips the read-back; write_and_read_back passes nullptr and reads the final
  // file instead.
  if (check) {
    auto back = core::read_file(tmp);
    if (!back) return std::unexpected(mcp_io_error(back.error()));
    if (auto ok = check(*back); !ok) {
      remove_quietly(tmp);
      return std::unexpected(ok.error());
    }
  }
  std::error_code ec;
  // Up to this point config.toml has not been touched, so every earlier return leaves the old
  // contents in place.
  fs::rename(tmp, config, ec);
  if (ec) {
    remove_quietly(tmp);
    return std::unexpected(mcp_io_error(ec));
  }
  return {};
}

// Wraps breaks_toml as an mcp-io error for use with OSTREL_CHECK.
std::expected<void, McpError> keeps_toml(std::string_view before, std::string_view after) {
  if (auto broken = breaks_toml(before, after)) {
    return std::unexpected(McpError::io(fmt::format("改写后的配置不是合法 TOML：{}", *broken)));
  }
  return {};
}

// Puts the rewrite `next` of `text` in place of the file and reads the file back, for the
// caller to check what the daemon will find.
std::expected<std::string, McpError> write_and_read_back(const fs::path& config, std::string_view text,
                                                         const std::string& next) {
  // Parsed before anything is written, so a rejected text never reaches the disk.
  OSTREL_CHECK(keeps_toml(text, next));
  OSTREL_CHECK(write_mcp_tmp(config, next, nullptr));
  auto back = core::read_file(config);
  if (!back) return std::unexpected(mcp_io_error(back.error()));
  return std::move(*back);
}

// `change` under the lock; a lock that cannot be had is an mcp-io error.
template <typename T>
std::expected<T, McpError> locked(const ConfigWriteLock& lock, const fs::path& config,
                                  const std::function<std::expected<T, McpError>()>& change) {
  // Preset to an error, so a lock that reports success without running the change is not taken for
  // a finished edit.
  std::expected<T, McpError> result = std::unexpected(McpError::io("未执行"));
  auto held = lock(config.parent_path(), [&] { result = change(); });
  // A timeout gets the fixed busy text; other lock failures pass on their own. This comes before
  // the result, so a lock failure wins over whatever the change produced.
  if (!held) return std::unexpected(McpError::io(held.error().timed_out ? std::string(kBusy) : held.error().text));
  return result;
}

}  // namespace

// detail stays empty, since fmt_mcp_error builds this message from port and pid. not_visible does
// the same with its three counts.
McpError McpError::port_conflict(std::uint16_t port, std::uint32_t pid) {
  McpError e{Kind::BridgePortConflict, {}};
  e.port = port;
  e.pid = pid;
  return e;
}

McpError McpError::not_visible(std::size_t total, std::size_t expected, std::size_t prefixed) {
  McpError e{Kind::NotVisible, {}};
  e.total = total;
  e.expected = expected;
  e.prefixed = prefixed;
  return e;
}

std::string_view mcp_error_kind(const McpError& error) {
  using K = McpError::Kind;
  switch (error.kind) {
    case K::RegisterIncomplete: return "mcp-register-incomplete";
    case K::ConfigMissing: return "mcp-config-missing";
    case K::Io: return "mcp-io";
    case K::BridgePortConflict: return "bridge-port-conflict";
    case K::RestartRequired: return "mcp-restart-required";
    case K::NotVisible: return "mcp-not-visible";
  }
  // Reached only by a value outside the enumerators, which is reported as an I/O error.
  return "mcp-io";
}

std::string fmt_mcp_error(const McpError& e) {
  using K = McpError::Kind;
  switch (e.kind) {
    case K::RegisterIncomplete: return fmt::format("MCP 条目没有写全（{}）。已回滚，请重试。", e.detail);
    case K::ConfigMissing: return fmt::format("找不到配置文件：{}", e.detail);
    case K::Io: return fmt::format("写配置失败：{}", e.detail);
    case K::BridgePortConflict:
      return fmt::format(
          "浏览器桥的端口 {} 被别的进程占用（pid {}）。关掉占用进程，或改用已有的桥；本程序不会另起第二个桥。", e.port,
          e.pid);
    case K::RestartRequired:
      return fmt::format("配置已写入，但运行时没有重启，工具不会被加载（MCP 表是启动时建的）。{}", e.detail);
    case K::NotVisible:
      return fmt::format("重启后仍看不到浏览器工具：/api/tools 共 {} 个（期望 {} 个），chrome__ 前缀 {} 个。", e.total,
                         e.expected, e.prefixed);
  }
  return e.detail;
}

namespace {

constexpr core::JsonRecord kMcpErrorJson{
    core::Field{"kind", [](const McpError& e) { return std::string(mcp_error_kind(e)); }},
    core::Field{"message", [](const McpError& e) { return fmt_mcp_error(e); }},
};

}  // namespace

core::OrderedJson mcp_error_json(const McpError& error) { return kMcpErrorJson.of(error); }

McpError mcp_io_error(const std::error_code& error) { return McpError::io(error.message()); }

std::string replace_failed_error(const fs::path& path, std::string_view error_text) {
  return fmt::format("替换 {} 失败：{}", path.string(), error_text);
}

std::expected<McpUpsertOutcome, McpError> upsert_mcp_server(const fs::path& config, const McpServerSpec& spec,
                                                            const ConfigWriteLock& lock) {
  const std::string_view command = core::trim(spec.command);
  // The checks down to the entry script need no lock and run first, so a bad spec is refused
  // without reading or locking the config.
  if (spec.command.empty() || !spec.command.starts_with('/')) {
    return std::unexpected(McpError::incomplete(fmt::format("command 不是绝对路径：{}", spec.command)));
  }
  if (spec.command.find(" env ") != std::string::npos || command == "env") {
    return std::unexpected(McpError::incomplete("command 不许用 `env node` 这种依赖 PATH 的写法"));
  }
  if (spec.transport != "stdio") {
    return std::unexpected(McpError::incomplete(fmt::format("transport 应为 stdio，实际 {}", spec.transport)));
  }
  // Every caller names its entry script first; a spec without one has nothing to start.
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  if (spec.args.empty() || !fs::exists(fs::path(spec.args.front()), ec)) {
    return std::unexpected(McpError::incomplete(
        fmt::format("MCP 入口脚本不存在：{}", spec.args.empty() ? std::string() : spec.args.front())));
  }
  return locked<McpUpsertOutcome>(lock, config, [&]() -> std::expected<McpUpsertOutcome, McpError> {
    OSTREL_TRY(text, read_config(config));
    const auto entries = parse_mcp_server_entries(*text);
    // Taken from the old text, because after the replacement below an entry of this name is there
    // in either case.
    const bool updated =
        std::any_of(entries.begin(), entries.end(), [&](const McpServerEntry& e) { return e.name == spec.name; });
    // Each edit takes the previous one's output, so all four changes land in one rename: switch,
    // entry, bundle, grant. The agent is never granted a bundle whose server is not yet in the
    // file.
    std::string next = ensure_mcp_switch(*text);
    next = replace_mcp_server_entry(next, spec);
    next = render_mcp_bundle_block(next, kBrowserBundle, spec.name);
    next = ensure_agents_mcp_bundle(next, spec.agent, kBrowserBundle);
    // Verified twice: here on the text in memory, then inside write_mcp_tmp on what the disk gives
    // back. A mismatch in either leaves config.toml as it was.
    OSTREL_CHECK(verify_mcp_server_entry(next, spec));
    OSTREL_CHECK(keeps_toml(*text, next));
    OSTREL_TRY(written, write_mcp_tmp(config, next,
                                      [&](const std::string& back) { return verify_mcp_server_entry(back, spec); }));
    return McpUpsertOutcome{spec.name, render_mcp_server_entry(spec), updated, true};
  });
}

std::expected<bool, McpError> unregister_mcp_server(const fs::path& config, std::string_view name,
                                                    const ConfigWriteLock& lock) {
  return locked<bool>(lock, config, [&]() -> std::expected<bool, McpError> {
    OSTREL_TRY(text, read_config(config));
    auto entries = parse_mcp_server_entries(*text);
    // Nothing to remove is a success with false, and the file is not rewritten.
    if (std::none_of(entries.begin(), entries.end(), [&](const McpServerEntry& e) { return e.name == name; }))
      return false;
    const std::string next = remove_mcp_server_entries(*text, name);
    OSTREL_TRY(back, write_and_read_back(config, *text, next));
    // Parsed again from the renamed file, so true rests on what is on disk and not on the edit's
    // own result.
    entries = parse_mcp_server_entries(*back);
    if (std::any_of(entries.begin(), entries.end(), [&](const McpServerEntry& e) { return e.name == name; })) {
      return std::unexpected(McpError::incomplete(fmt::format("删除后回读仍有 name={}", name)));
    }
    return true;
  });
}

std::expected<bool, McpError> revoke_agent_bundle(const fs::path& config, std::string_view alias,
                                                  std::string_view bundle, const ConfigWriteLock& lock) {
  return locked<bool>(lock, config, [&]() -> std::expected<bool, McpError> {
    OSTREL_TRY(text, read_config(config));
    const auto before = read_agent_mcp_bundles(*text, alias);
    if (std::find(before.begin(), before.end(), bundle) == before.end()) return false;
    // The expected list is worked out independently of the text edit: ["ostrel-browser", "x"]
    // without ostrel-browser must read back as ["x"]. Comparing the full list also catches an edit
    // that lost or changed another grant. erase drops duplicates of the bundle as well.
    std::vector<std::string> wanted = before;
    std::erase(wanted, std::string(bundle));
    const std::string next = remove_agent_mcp_bundle(*text, alias, bundle);
    OSTREL_TRY(back, write_and_read_back(config, *text, next));
    const auto after = read_agent_mcp_bundles(*back, alias);
    if (after.size() != wanted.size() || !string_slices_equal(after, wanted)) {
      return std::unexpected(McpError::incomplete(
          fmt::format("撤销后回读不符：期望 {}，实际 {}", core::debug_list(wanted), core::debug_list(after))));
    }
    return true;
  });
}

std::expected<void, std::string> replace_config_text(const fs::path& config, const std::string& text,
                                                     std::string_view tag) {
  fs::path tmp = config;
  // A tag of "a" gives config.toml.tmp-a, a different name from the one the MCP edits use.
  tmp.replace_extension(fmt::format("toml.tmp-{}", tag));
  // An unreadable old file only skips this comparison. If it does not exist, copy_mode below
  // fails, so this function replaces a config but does not create one.
  if (auto old = core::read_file(config)) {
    if (auto broken = breaks_toml(*old, text))
      return std::unexpected(fmt::format("改写后的配置不是合法 TOML：{}", *broken));
  }
  if (auto w = write_text(tmp, text); !w)
    return std::unexpected(fmt::format("写临时文件失败：{}", w.error().message()));
  if (auto m = copy_mode(config, tmp); !m) {
    remove_quietly(tmp);
    return std::unexpected(fmt::format("保留配置权限失败：{}", m.error().message()));
  }
  auto back = core::read_file(tmp);
  if (!back) return std::unexpected(fmt::format("回读临时文件失败：{}", back.error().message()));
  // Compared byte for byte, stricter than the MCP edits, which check only the parsed entries or
  // grants.
  if (*back != text) {
    remove_quietly(tmp);
    return std::unexpected(std::string("配置回读与写入不一致，已放弃"));
  }
  std::error_code ec;
  fs::rename(tmp, config, ec);
  if (ec) {
    // config.toml stays as it was; the sibling would only be overwritten next time.
    remove_quietly(tmp);
    return std::unexpected(replace_failed_error(config, ec.message()));
  }
  return {};
}

// Takes no lock. The two answers are independent: an agent may hold the grant while no chrome
// entry exists, and the other way round. An unreadable config is an error, not two false values.
std::expected<BrowserToolsStatus, McpError> browser_tools_status(const fs::path& config, std::string_view alias) {
  OSTREL_TRY(text, read_config(config));
  BrowserToolsStatus s;
  const auto bundles = read_agent_mcp_bundles(*text, alias);
  s.granted = std::find(bundles.begin(), bundles.end(), kBrowserBundle) != bundles.end();
  const auto entries = parse_mcp_server_entries(*text);
  s.server_present =
      std::any_of(entries.begin(), entries.end(), [](const McpServerEntry& e) { return e.name == kChromeServer; });
  return s;
}

}  // namespace ostrel::mcp
