/*
 * Registers, removes and reports the chrome tool server by editing config.toml and talking to the
 * daemon's gateway. Registration is the long path: it checks what it needs, counts the tools the
 * running daemon offers, writes the server entry, restarts the daemon and confirms the result.
 * Removing, revoking and status work on the configuration and restart nothing. Listing the chrome
 * tools asks the gateway and reports failures in the session commands' error form, while the
 * others use the mcp form.
 */
#include "mcp/commands.h"

#include "brindlex/brindlex.h"
#include "brindlex/mcp/mcp.h"
#include "core/fs.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/runtime_dir.h"
#include "core/text.h"
#include "core/toml.h"
#include "sessions/sessions.h"
#include "shell/shell.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace ostrel::mcp {

namespace {

constexpr core::JsonRecord kUpsertJson{
    core::Field{"name", &McpUpsertOutcome::name},
    core::Field{"updated", &McpUpsertOutcome::updated},
    core::Field{"restartRequired", &McpUpsertOutcome::restart_required},
    core::Field{"block", &McpUpsertOutcome::block},
};

// What registering the browser tools wrote and what the agent now sees of them.
struct RegisterAnswer {
  // Borrowed from the registering command, so the JSON has to be built while that outcome still
  // lives.
  const McpUpsertOutcome* upserted;
  ToolVisibility visibility;
  std::string_view restart_reason;
  std::size_t expected;
  // True when the result was confirmed by reading the configuration back, not by asking the new
  // daemon for its tools; expected is then 0.
  bool config_only;
};
constexpr core::JsonRecord kRegisterAnswerJson{
    core::Field{"register", [](const RegisterAnswer& a) { return kUpsertJson.of(*a.upserted); }},
    core::Field{"visibility", [](const RegisterAnswer& a) { return tool_visibility_json(a.visibility); }},
    core::Field{"restartReason", &RegisterAnswer::restart_reason},
    core::Field{"expected", &RegisterAnswer::expected},
    core::Field{"configOnly", &RegisterAnswer::config_only},
};

// A bot's browser tools as the page reads them. A registration lists the chrome server in
// the browser bundle and removing the server leaves that line, so the line tells a server
// that is gone from one that never was: the boot's own tool servers grant the same bundle
// to the main agent on every home.
struct ChromeStatus {
  BrowserToolsStatus tools;
  bool ever_registered = false;
};
constexpr core::JsonRecord kToolsStatusJson{
    core::Field{"granted", [](const ChromeStatus& s) { return s.tools.granted; }},
    core::Field{"serverPresent", [](const ChromeStatus& s) { return s.tools.server_present; }},
    core::Field{"everRegistered", &ChromeStatus::ever_registered},
};

// A file the daemon could not read reads as never registered.
bool bundle_lists_chrome(const fs::path& config) {
  auto doc = core::parse_toml_file(config);
  if (!doc) return false;
  // Looks at the bundle and not at an agent, so the answer is the same whichever agent the page
  // asks about.
  auto servers = doc->string_items({"mcp_bundles", kBrowserBundle, "servers"});
  return servers && std::find(servers->begin(), servers->end(), kChromeServer) != servers->end();
}

constexpr std::string_view kMainAgent = "ostrel";
constexpr std::string_view kStandaloneReason =
    "standalone 网关没有 daemon supervisor：/admin/reload 是空操作，只能重启进程。";

std::mutex g_node_mutex;
std::function<std::optional<fs::path>()> g_node_lookup;

std::optional<fs::path> find_node() {
  std::function<std::optional<fs::path>()> lookup;
  {
    // The function is copied under the lock and called outside it, so a slow lookup holds up no
    // setter, and one that sets a new lookup does not deadlock.
    std::lock_guard lock(g_node_mutex);
    lookup = g_node_lookup;
  }
  return lookup ? lookup() : core::find_node_binary();
}

shell::Outcome fail(const McpError& e) { return std::unexpected(shell::PageError::ordered(mcp_error_json(e))); }

fs::path config_path() { return core::data_root() / "config" / "config.toml"; }

// Adapts the daemon library's lock to the form the configuration functions take: the change is
// handed to the lock, and a failure keeps its timed-out flag apart from its text.
const ConfigWriteLock& write_lock() {
  static const ConfigWriteLock lock = [](const fs::path& dir,
                                         const std::function<void()>& change) -> std::expected<void, LockFailure> {
    auto held = brindlex::with_config_write_lock(dir, change);
    if (!held) return std::unexpected(LockFailure{held.error().timed_out, held.error().text});
    return {};
  };
  return lock;
}

// A failed request, a status outside 200 to 299 and an unreadable body all become an io error,
// each with its own text. Registration calls this before the restart and, for the main agent,
// again after it.
std::expected<std::vector<std::string>, McpError> fetch_gateway_tool_names(std::uint16_t port,
                                                                           const std::string& token) {
  const brindlex::GatewayApi api(brindlex::GatewayEndpoint{port, token});
  brindlex::GatewayCall call;
  call.timeout = std::chrono::seconds(10);
  auto r = api.send("GET", "/api/tools", std::nullopt, call);
  if (!r) return std::unexpected(McpError::io(fmt::format("/api/tools 请求失败：{}", r.error().text())));
  if (r->status < 200 || r->status > 299)
    return std::unexpected(McpError::io(fmt::format("/api/tools 返回 {}", r->status)));
  auto names = tool_names_of(r->body);
  if (!names) return std::unexpected(McpError::io(fmt::format("/api/tools 解析失败：{}", names.error())));
  return std::move(*names);
}

// Why the daemon process is restarted: the daemon's own word when it has no supervisor
// to reload it, else the fixed text. The reload never replaces the restart.
std::string restart_reason(std::uint16_t port) {
  auto token = core::read_file(core::data_root() / "config" / "data" / "gateway-admin.token", 4096);
  if (!token) return std::string(kStandaloneReason);
  const std::string trimmed(core::trim(*token));
  if (trimmed.empty()) return std::string(kStandaloneReason);
  const brindlex::GatewayApi api(brindlex::GatewayEndpoint{port, std::nullopt});
  brindlex::GatewayCall call;
  call.timeout = std::chrono::seconds(5);
  call.connect_timeout = std::chrono::seconds(5);
  call.headers.push_back({"x-brindlex-admin-token", trimmed});
  auto r = api.send("POST", "/admin/reload", std::string(), call);
  if (!r) return std::string(kStandaloneReason);
  // The daemon's own text is used for a 503 or when it mentions the supervisor. Another answer, or
  // a failed request, gives the fixed text, so a failed reload does not stop the registration.
  if (r->status == 503 || r->body.find("daemon supervisor") != std::string::npos)
    return std::string(core::trim(r->body));
  return std::string(kStandaloneReason);
}

}  // namespace

void set_browser_node_lookup(std::function<std::optional<fs::path>()> lookup) {
  std::lock_guard lock(g_node_mutex);
  g_node_lookup = std::move(lookup);
}

shell::Outcome cmd_mcp_register_chrome(const shell::Invocation& inv, std::string agent) {
  const fs::path config = config_path();
  const fs::path skill = core::data_root() / "skills" / "ostrel-chrome";
  // The checks from here to the located binary come before the write, so a failure in one of them
  // leaves config.toml untouched.
  auto node = find_node();
  if (!node) return fail(McpError::restart_required("找不到内置 node，无法注册浏览器工具"));
  const std::string alias = strip_agent_prefix(agent);
  // The entry starts node with the skill's cli.js and the argument "mcp". Paths go through
  // utf8_lossy because TOML holds UTF-8 text.
  const McpServerSpec spec{std::string(kChromeServer),
                           "stdio",
                           core::utf8_lossy(node->string()),
                           {core::utf8_lossy((skill / "src" / "cli.js").string()), "mcp"},
                           alias};

  brindlex::Daemon& daemon = brindlex::daemon_of(inv.app());
  auto endpoint = daemon.endpoint();
  if (!endpoint || endpoint->port == 0) return fail(McpError::restart_required("AI 运行时还没启动，请先启动再注册"));
  if (!endpoint->token) return fail(McpError::restart_required("运行时没有配对 token"));
  // Taken before the write and the restart: it is the count that the later tool list is compared
  // with.
  auto baseline = fetch_gateway_tool_names(endpoint->port, *endpoint->token);
  if (!baseline) return fail(baseline.error());
  if (!daemon.facts().located_binary) return fail(McpError::restart_required("不知道运行时二进制路径，无法重启"));
  const bool main_agent = alias == kMainAgent;

  // From here on a failure leaves the written entry in place; nothing below takes it out again.
  auto upserted = upsert_mcp_server(config, spec, write_lock());
  if (!upserted) return fail(upserted.error());

  // Asked while the old daemon still runs, since the restart replaces it. The restart failures
  // below carry this reason in their messages.
  const std::string reason = restart_reason(endpoint->port);
  // Held until the new daemon has answered, so no other stop or start lands in between.
  auto held = brindlex::Daemon::lifecycle_lock();
  auto restarted = daemon.restart(held);
  if (!restarted) return fail(McpError::restart_required(fmt::format("{}（{}）", reason, restarted.error())));
  auto after = daemon.endpoint();
  if (!after || !after->token)
    return fail(McpError::restart_required(fmt::format("{}（{}）", reason, "重启后没有拿到 token")));
  // Health comes before the tool request, which could otherwise reach a gateway that is still
  // starting.
  if (!brindlex::wait_gateway_health(restarted->port)) {
    return fail(McpError::restart_required(
        fmt::format("{}（重启后 {} 在 {} 内没有 /health 200）", reason, restarted->port, "15s")));
  }

  if (main_agent) {
    auto names = fetch_gateway_tool_names(restarted->port, *after->token);
    if (!names) return fail(names.error());
    const ToolVisibility v = tool_visibility(*names, baseline->size());
    if (v.chrome.empty()) return fail(McpError::not_visible(v.total, baseline->size() + 2, 0));
    // With 40 tools before and 20 chrome tools now, expected is 40 + 20 + 2 = 62.
    const std::size_t expected = baseline->size() + v.chrome.size() + 2;
    return shell::Answer::ordered(kRegisterAnswerJson.of(RegisterAnswer{&*upserted, v, reason, expected, false}));
  }
  // For another agent the configuration is the evidence: it must show both the grant and the
  // server, and the gateway is not asked for its tools again.
  auto status = browser_tools_status(config, alias);
  if (!status) return fail(status.error());
  if (!status->granted || !status->server_present) {
    return fail(McpError::incomplete(fmt::format("配置回读不通过：agent {} 的 granted={}、serverPresent={}", alias,
                                                 status->granted, status->server_present)));
  }
  ToolVisibility v;
  v.baseline = v.total = baseline->size();
  return shell::Answer::ordered(kRegisterAnswerJson.of(RegisterAnswer{&*upserted, v, reason, 0, true}));
}

shell::Outcome cmd_mcp_unregister_chrome(const shell::Invocation&) {
  // The call names the server and no agent, so the removal is not tied to one agent. The running
  // daemon is not restarted here.
  auto removed = unregister_mcp_server(config_path(), kChromeServer, write_lock());
  if (!removed) return fail(removed.error());
  return *removed;
}

shell::Outcome cmd_mcp_chrome_status(const shell::Invocation&, std::string agent) {
  const fs::path config = config_path();
  auto status = browser_tools_status(config, strip_agent_prefix(agent));
  if (!status) return fail(status.error());
  return shell::Answer::ordered(kToolsStatusJson.of(ChromeStatus{*status, bundle_lists_chrome(config)}));
}

shell::Outcome cmd_mcp_revoke_chrome(const shell::Invocation&, std::string agent) {
  auto revoked = revoke_agent_bundle(config_path(), strip_agent_prefix(agent), kBrowserBundle, write_lock());
  if (!revoked) return fail(revoked.error());
  return *revoked;
}

shell::Outcome cmd_mcp_tools_with_prefix(const shell::Invocation& inv) {
  auto session_fail = [](const sessions::SessionOpError& e) {
    return std::unexpected(shell::PageError::ordered(sessions::session_op_error_json(e)));
  };
  auto endpoint = sessions::gateway_endpoint(brindlex::daemon_of(inv.app()));
  if (!endpoint) return session_fail(endpoint.error());
  const brindlex::GatewayApi api(brindlex::GatewayEndpoint{endpoint->port, endpoint->token});
  brindlex::GatewayCall call;
  // A daemon that accepts and never answers must not hold a blocking worker for ever.
  call.timeout = std::chrono::seconds(10);
  auto r = api.send("GET", "/api/tools", std::nullopt, call);
  if (!r) return session_fail(sessions::SessionOpError::gateway_down());
  // Tested before the general range check, which would otherwise report a 401 as a plain http
  // error.
  if (r->status == 401) return session_fail(sessions::SessionOpError::unauthorized());
  if (r->status < 200 || r->status > 299) {
    // The body is cut to its first 200 characters, so a long error page does not reach the page
    // whole.
    return session_fail(sessions::SessionOpError::http(static_cast<std::uint16_t>(r->status),
                                                       std::string(core::first_chars(r->body, 200))));
  }
  auto names = tool_names_of(r->body);
  if (!names) return session_fail(sessions::SessionOpError::bad_response(names.error()));
  std::vector<std::string> chrome;
  // Names are moved out of the list, which is not used afterwards. No match gives an empty list,
  // not an error.
  for (auto& name : *names) {
    if (name.starts_with("chrome__")) chrome.push_back(std::move(name));
  }
  return core::Json(chrome);
}

}  // namespace ostrel::mcp
