/*
 * Describes the credential tools to the client and carries out its calls. call_tool checks the
 * envelope and picks a handler by name; the handler reads its arguments through the read_*
 * helpers, calls the credential library and wraps the outcome with tool_text_result or
 * tool_error_result. Each step returns its error as a value, and the first one becomes the tool's
 * answer. The handlers here keep no state of their own: the keyring and the index behind the
 * library hold it.
 */
#include "mcp_tools.h"

#include "core/try.h"
#include "credentials/credentials.h"
#include "mcp_server.h"
#include "request_tool.h"

#include <fmt/format.h>

namespace ostrel::cred_mcp {

namespace cred = ostrel::credentials;

namespace {

// Shared by the tools that take a host, so the client reads the same rule in each of them.
constexpr std::string_view kHostDescription = "站点 host，例如 github.com（不带 scheme / 端口 / 路径）";
constexpr std::string_view kOptionalUsername = "可省略；省略时看同 host 下最近使用的那一条";

Json property(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}

// additionalProperties=false tells the client that other arguments are not expected. `required` is
// left out of the schema entirely when there is none, as for credential_list.
Json definition(std::string_view name, std::string_view description, Json properties,
                std::optional<std::vector<std::string>> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) schema["required"] = *required;
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Library errors may already start with the words a caller is about to put in front; cutting them
// avoids "invalid username: invalid username: ...". A text without the prefix comes back
// unchanged.
std::string without_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Gives the username back unchanged when it is valid, so that both username readers can return
// this result directly.
std::expected<std::string, std::string> checked_username(const std::string& username) {
  if (auto ok = cred::validate_username(username); !ok) {
    return std::unexpected("invalid username: " + without_prefix(ok.error(), "invalid username: "));
  }
  return username;
}

// The credential of a host: the named account, or the most recently used one.
std::expected<std::optional<cred::StoredCredential>, std::string> look_up(const std::string& host,
                                                                          const std::optional<std::string>& username) {
  return username ? cred::read_stored_credential(host, *username) : cred::find_credential_by_host(host);
}

}  // namespace

// The answer to tools/list. The names must match those call_tool compares, and the argument names
// those the handlers read, since nothing ties them together at compile time. The schemas only
// inform the client: the handlers check presence and type again themselves.
Json tool_definitions() {
  Json tools = Json::array();
  tools.push_back(definition(
      "credential_has", "判断系统钥匙串里是否已存某站点（或某站点的某个账号）的凭据。不会返回 secret。",
      Json{{"host", property("string", kHostDescription)}, {"username", property("string", kOptionalUsername)}},
      std::vector<std::string>{"host"}));
  tools.push_back(definition(
      "credential_get",
      "读取站点凭据（含 secret）。username 省略时取同 host 下最近使用的一条；一条都没有时 found=false。",
      Json{{"host", property("string", kHostDescription)}, {"username", property("string", kOptionalUsername)}},
      std::vector<std::string>{"host"}));
  tools.push_back(
      definition("credential_list",
                 "列出索引里全部凭据的元数据（host / username / saved_at_ms / last_used_ms）。永不包含 secret。",
                 Json::object(), std::nullopt));
  tools.push_back(definition("credential_set",
                             "把一条站点凭据写入系统钥匙串（同 host+username 覆盖，同 host 不同 username 并存）。",
                             Json{{"host", property("string", kHostDescription)},
                                  {"username", property("string", "站点账号名（不含 '|'、不含换行）")},
                                  {"secret", property("string", "站点密码 / token；只写系统钥匙串，不落盘")}},
                             std::vector<std::string>{"host", "username", "secret"}));
  tools.push_back(
      definition("credential_delete", "从系统钥匙串删除一条站点凭据（不存在时 deleted=false）。",
                 Json{{"host", property("string", kHostDescription)}, {"username", property("string", "站点账号名")}},
                 std::vector<std::string>{"host", "username"}));
  // Built apart from the table because the list of allowed values has to be added to the finished
  // property.
  Json kind = property("string", "凭据类型，缺省 site（site=站点密码 / mail=邮箱授权码 / otp=二次验证码）");
  kind["enum"] = std::vector<std::string>{"site", "mail", "otp"};
  tools.push_back(definition(
      "credential_request",
      "钥匙串里没有这个站点的凭据时，向桌面客户端要一次凭据（用户端会弹窗）。写入 req-<id>.json → 客户端弹窗 → "
      "客户端写 res-<id>.json → 这里读回并删掉应答文件。返回 status=ok 时带明文 secret（只用一次，不要写进文件或对话）；"
      "status=cancelled 表示用户拒绝、不要再重试；status=timeout 表示没人应答；status=needs_human "
      "表示同一账号连续失败已转人工。",
      Json{{"host", property("string", kHostDescription)},
           {"username", property("string", "可省略；已知账号则预填给用户")},
           {"kind", kind},
           {"reason", property("string", "一句话说明为什么需要这次凭据（会显示给用户），最长 512 字符")},
           {"timeout_ms", property("integer", "等待用户应答的毫秒数，缺省 120000，上限 900000")},
           {"task_id", property("string", "来源任务号（可选）")},
           {"step", property("integer", "第几步（可选）")},
           {"tool", property("string", "发起方工具名（可选）")},
           {"report_failure",
            property("boolean", "上一条凭据用错了：只记一次失败，不再弹窗。连续 3 次后返回 needs_human")}},
      std::vector<std::string>{"host"}));
  return tools;
}

// The value travels as compact JSON inside a text item: {"found":true} becomes the string in
// content[0].text, which the client has to parse a second time.
Json tool_text_result(const Json& value) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", core::to_compact(value)}}})}};
}

// Same shape as a success plus the isError flag, so a client can read the details of a failure in
// the same way.
Json tool_json_error_result(const Json& value) {
  Json result = tool_text_result(value);
  result["isError"] = true;
  return result;
}

Json tool_error_result(std::string_view message) { return tool_json_error_result(Json{{"error", message}}); }

// Takes the params of a tools/call request. They may be null or of any other type, so the object
// check has to come before the member lookups.
Json call_tool(const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return tool_error_result("params.name is required and must be a string");
  }
  // Missing or null arguments become an empty object. Tools without arguments then work, and the
  // others report the first argument they miss.
  Json args = Json::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) return tool_error_result("params.arguments must be a JSON object");
    args = *it;
  }
  // A reference into params, which outlives the call; get_ref needs the string type checked above.
  const auto& name = params["name"].get_ref<const std::string&>();
  if (name == "credential_has") return tool_credential_has(args);
  if (name == "credential_get") return tool_credential_get(args);
  if (name == "credential_set") return tool_credential_set(args);
  if (name == "credential_list") return tool_credential_list();
  if (name == "credential_delete") return tool_credential_delete(args);
  if (name == "credential_request") return tool_credential_request(args);
  return tool_error_result("unknown tool: " + name);
}

// An explicit null is a wrong type here, not a missing argument. An empty string passes, so a
// caller that cannot use one must check for it.
ArgResult read_string_arg(const Json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end()) return std::unexpected(fmt::format("missing required argument: {}", name));
  if (!it->is_string()) return std::unexpected(fmt::format("argument '{}' must be a string", name));
  return it->get<std::string>();
}

// The message repeats the refused host in quotes, followed by the library's reason without its own
// prefix.
ArgResult read_host_arg(const Json& args) {
  auto host = read_string_arg(args, "host");
  if (!host) return host;
  if (auto ok = cred::validate_host(*host); !ok) {
    return std::unexpected(fmt::format("invalid host '{}': {}", *host, without_prefix(ok.error(), "invalid host: ")));
  }
  return host;
}

// Two layers again: an unexpected value means a bad argument, an empty optional means none was
// given. Unlike in read_string_arg, null counts as absent, which makes look_up choose by host
// alone.
std::expected<std::optional<std::string>, std::string> read_optional_username_arg(const Json& args) {
  auto it = args.find("username");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected("argument 'username' must be a string");
  OSTREL_TRY(username, checked_username(it->get<std::string>()));
  return std::move(*username);
}

ArgResult read_username_arg(const Json& args) {
  auto username = read_string_arg(args, "username");
  if (!username) return username;
  return checked_username(*username);
}

// Does the same lookup as credential_get, but only whether something was found leaves this
// function. It does not call touch_credential, so asking does not record a use.
Json tool_credential_has(const Json& args) {
  auto host = read_host_arg(args);
  if (!host) return tool_error_result(host.error());
  auto username = read_optional_username_arg(args);
  if (!username) return tool_error_result(username.error());
  auto found = look_up(*host, *username);
  if (!found) return tool_error_result(found.error());
  return tool_text_result(Json{{"found", found->has_value()}});
}

Json tool_credential_get(const Json& args) {
  auto host = read_host_arg(args);
  if (!host) return tool_error_result(host.error());
  auto username = read_optional_username_arg(args);
  if (!username) return tool_error_result(username.error());
  auto found = look_up(*host, *username);
  if (!found) return tool_error_result(found.error());
  // Nothing stored is a normal answer without isError; only a failed lookup is an error.
  if (!*found) return tool_text_result(Json{{"found", false}});
  const cred::StoredCredential& r = **found;
  // Records the use under the stored host and username, which matters when the request named no
  // username. A failure is logged with the secret masked and does not withhold the credential.
  if (auto touched = cred::touch_credential(r.host, r.username); !touched) {
    log_stderr("credential touch failed", r.host, touched.error(), r.secret);
  }
  return tool_text_result(Json{{"found", true},
                               {"host", r.host},
                               {"username", r.username},
                               {"secret", r.secret},
                               {"saved_at_ms", r.saved_at_ms}});
}

// Checks host, username and secret in that order and stores only when all three pass; the first
// fault is the one reported.
Json tool_credential_set(const Json& args) {
  auto host = read_host_arg(args);
  if (!host) return tool_error_result(host.error());
  auto username = read_username_arg(args);
  if (!username) return tool_error_result(username.error());
  auto secret = read_string_arg(args, "secret");
  if (!secret) return tool_error_result(secret.error());
  // read_string_arg lets an empty string through, so it is refused here, before anything is
  // written.
  if (secret->empty()) return tool_error_result(fmt::format("secret is empty for host {}", *host));
  // Index trouble after the keyring write is ignored here: the keyring decides.
  auto stored = cred::store_credential(*host, *username, *secret);
  if (!stored) {
    // The library's error text might quote the secret, and this message goes to the client as well
    // as to the log, so it is masked first. The log call gets the secret too, because it masks the
    // whole line including the host.
    std::string message = mask_secret(stored.error(), *secret);
    log_stderr("credential_set failed", *host, message, *secret);
    return tool_error_result(message);
  }
  return tool_text_result(Json{{"ok", true}});
}

// Reads the index alone, not the keyring. Without a configured data folder the list is empty
// rather than an error, while an index that fails to load is reported.
Json tool_credential_list() {
  std::vector<cred::CredentialEntry> entries;
  if (auto dir = cred::configured_data_dir()) {
    auto loaded = cred::load_credential_index(*dir);
    if (!loaded) return tool_error_result(loaded.error());
    entries = std::move(*loaded);
    cred::sort_credential_entries(entries);
  }
  Json list = Json::array();
  for (const auto& e : entries) {
    // Fields are copied by name, so a field added to the entry type does not reach the client by
    // itself.
    list.push_back(Json{
        {"host", e.host}, {"username", e.username}, {"saved_at_ms", e.saved_at_ms}, {"last_used_ms", e.last_used_ms}});
  }
  return tool_text_result(Json{{"entries", std::move(list)}});
}

// The username is required here, unlike in the lookups, so a host alone never selects an account
// to delete. Deleting one that does not exist succeeds with deleted=false, so repeating the call
// does no harm.
Json tool_credential_delete(const Json& args) {
  auto host = read_host_arg(args);
  if (!host) return tool_error_result(host.error());
  auto username = read_username_arg(args);
  if (!username) return tool_error_result(username.error());
  auto deleted = cred::delete_credential(*host, *username);
  if (!deleted) return tool_error_result(deleted.error());
  return tool_text_result(Json{{"deleted", deleted->existed}});
}

}  // namespace ostrel::cred_mcp
