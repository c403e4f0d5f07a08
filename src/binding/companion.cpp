#include "binding/binding.h"

#include "core/http.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/text.h"
#include "core/try.h"
#include "core/url.h"
#include "manifest/manifest.h"

#include <fmt/format.h>

#include <cstdlib>

namespace ostrel::binding {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::binding";
constexpr std::string_view kAgentsPath = "/api/harrowen-agents";

BindingError error(std::string kind, std::string message) { return BindingError{std::move(kind), std::move(message)}; }

bool contains_lower(std::string_view body, std::string_view needle) {
  return core::ascii_lower(body).find(needle) != std::string::npos;
}

BotBinding row_of(const core::Json& entry) {
  BotBinding row;
  if (auto id = core::get_string(entry, "id"))
    row.agent_id = *id;
  else if (auto agent = core::get_string(entry, "agent_id"))
    row.agent_id = *agent;
  const std::string& a = row.agent_id;
  if (a.size() > 9 && (a.starts_with("ostrelai/") || a.starts_with("harrowen/"))) row.name = a.substr(9);
  if (entry.is_object()) {
    if (auto b = entry.find("binding"); b != entry.end() && b->is_object()) {
      row.bot_id = core::get_string(*b, "bot_id");
      row.bot_name = core::get_string(*b, "bot_name");
    }
  }
  row.device_id = core::get_string(entry, "device_id");
  row.device_name = core::get_string(entry, "device_name");
  return row;
}

// One request on a client of its own; the answer's status and body, or `network`.
std::expected<core::HttpAnswer, BindingError> send(const CompanionClient& client, std::string method, std::string path,
                                                   std::optional<core::Json> body = std::nullopt) {
  // Plain http only to loopback: a remote companion is reached over TLS or not at all.
  if (!manifest::companion_origin(client.base_url)) {
    return std::unexpected(
        error("network",
              fmt::format("连接服务端失败：{}",
                          fmt::format("服务端地址「{}」不可用（只认 https://，或本机的 http://）", client.base_url))));
  }
  core::HttpRequest request;
  request.method = std::move(method);
  request.url = client.base_url + path;
  request.timeout = client.timeout;
  request.connect_timeout = client.timeout;
  if (body) core::set_json_body(request, *body);
  auto answer = core::answer_of(core::http_send(request));
  if (!answer) return std::unexpected(error("network", fmt::format("连接服务端失败：{}", answer.error().text())));
  return std::move(*answer);
}

}  // namespace

core::OrderedJson binding_error_json(const BindingError& e) { return core::kind_message_json(e.kind, e.message); }

BindingError classify_status_error(long status, std::string_view body) {
  std::string b(body);
  if (status == 400 && contains_lower(body, "device_id required")) {
    return error("device-required", "还没有生成设备标识（machine_hash），无法绑定机器人。请先完成首次启动。");
  }
  if (status == 401 || (status == 403 && !contains_lower(body, "another device"))) {
    return error("unauthorized", fmt::format("登录状态无效或没有权限绑定（{}）。请重新登录。", b));
  }
  if (status == 403)
    return error("device-mismatch", "这个机器人已经绑定到另一台设备了。请先在原设备上解绑，或换一个机器人。");
  if (status == 404) return error("bot-not-found", "找不到这个机器人（可能已被删除，或不属于当前账号）。");
  return error("http", fmt::format("服务端返回 {}：{}", status, b));
}

CompanionClient companion_client() {
  CompanionClient client;
  const char* value = std::getenv("PINDLE_API");
  if (value != nullptr && core::is_valid_utf8(value)) {
    client.base_url = value;
  } else {
    client.base_url = manifest::companion_base();
  }
  while (!client.base_url.empty() && client.base_url.back() == '/') client.base_url.pop_back();
  return client;
}

namespace {

constexpr core::JsonRecord kBotBindingJson{
    core::Field{"agentId", &BotBinding::agent_id},   core::Field{"name", &BotBinding::name},
    core::Field{"botId", &BotBinding::bot_id},       core::Field{"botName", &BotBinding::bot_name},
    core::Field{"deviceId", &BotBinding::device_id}, core::Field{"deviceName", &BotBinding::device_name},
};

constexpr core::JsonRecord kBindResultJson{
    core::Field{"agentId", &BindResult::agent_id},
    core::Field{"botId", &BindResult::bot_id},
    core::Field{"deviceId", &BindResult::device_id},
    core::Field{"verified", [](const BindResult&) { return true; }},
    core::Field{"legacyPrefix", &BindResult::legacy_prefix},
    core::Field{"deviceIdMode", [](const BindResult& r) { return r.raw ? "raw" : "suffixed"; }},
};

}  // namespace

core::OrderedJson bot_bindings_json(const std::vector<BotBinding>& rows) { return kBotBindingJson.list_of(rows); }

std::expected<std::vector<BotBinding>, BindingError> parse_binding_list(std::string_view body) {
  auto parsed = core::parse_json_described(body);
  if (!parsed)
    return std::unexpected(
        error("bad-response", fmt::format("服务端返回了看不懂的内容：{}：{}", parsed.error(), body)));
  const core::Json& value = *parsed;
  const auto no_devices = error("bad-response", "服务端返回了看不懂的内容：响应里没有 devices 字段");
  std::vector<BotBinding> rows;
  if (value.is_array()) {
    for (const auto& entry : value) rows.push_back(row_of(entry));
    return rows;
  }
  if (!value.is_object()) return std::unexpected(no_devices);
  auto devices = value.find("devices");
  if (devices == value.end() || !devices->is_array()) return std::unexpected(no_devices);
  for (const auto& device : *devices) {
    if (!device.is_object() || device.empty()) continue;
    auto device_id = core::get_string(device, "device_id");
    auto device_name = core::get_string(device, "device_name");
    auto agents = device.find("agents");
    if (agents == device.end() || !agents->is_array()) continue;
    for (const auto& entry : *agents) {
      BotBinding row = row_of(entry);
      if (!row.device_id) row.device_id = device_id;
      if (!row.device_name) row.device_name = device_name;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::expected<core::Json, std::string> sign_in_with_kept(const CompanionClient& client, const KeptSignIn& request,
                                                         const KeptPassword& kept) {
  std::string base = request.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The page's address is its own setting (and script can change it): the password goes
  // only where the program itself sends its requests.
  if (base != client.base_url) {
    return std::unexpected(
        fmt::format("记住的密码只用于本程序的服务端（{}），现在的服务端是 {}：请输入密码登录", client.base_url, base));
  }
  if (request.login_type != "id" && request.login_type != "email" && request.login_type != "phone")
    return std::unexpected(fmt::format("不支持的登录方式「{}」", request.login_type));
  auto password = kept(request.account);
  if (!password) return std::unexpected(password.error());
  if (!*password || (*password)->empty()) return std::unexpected("这个账户没有记住的密码：请输入密码登录");
  core::OrderedJson body;
  body["login_type"] = request.login_type;
  body["account"] = request.account;
  body["password"] = **password;
  if (request.machine_hash) body["machine_hash"] = *request.machine_hash;
  if (request.device_name) body["device_name"] = *request.device_name;
  if (request.device_os) body["device_os"] = *request.device_os;
  auto answer = send(client, "POST", "/api/auth/login", core::Json::parse(body.dump()));
  if (!answer) return std::unexpected(answer.error().message);
  auto parsed = core::parse_json_described(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    auto message = parsed && parsed->is_object() ? core::get_string(*parsed, "message") : std::nullopt;
    if (message && !message->empty()) return std::unexpected(*message);
    return std::unexpected(fmt::format("HTTP {}", answer->status));
  }
  if (!parsed || !parsed->is_object()) return std::unexpected("服务端返回了看不懂的内容");
  return std::move(*parsed);
}

std::expected<std::vector<BotBinding>, BindingError> list_bot_bindings(const CompanionClient& client,
                                                                       std::string_view device_id) {
  OSTREL_TRY(answer,
             send(client, "GET", fmt::format("{}?machine_hash={}", kAgentsPath, core::encode_path_segment(device_id))));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(classify_status_error(answer->status, answer->body));
  return parse_binding_list(answer->body);
}

core::OrderedJson bind_result_json(const BindResult& r) { return kBindResultJson.of(r); }

namespace {

std::expected<void, BindingError> post_bind(const CompanionClient& client, const core::OrderedJson& request) {
  OSTREL_TRY(answer, send(client, "POST", fmt::format("{}/bind", kAgentsPath), core::Json::parse(request.dump())));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(classify_status_error(answer->status, answer->body));
  return {};
}

std::expected<DeviceIdentity, BindingError> identity_of(const BindingContext& ctx) {
  auto identity = ctx.identity();
  if (!identity) return std::unexpected(error("device-id-malformed", identity.error()));
  return std::move(*identity);
}

}  // namespace

std::expected<std::vector<BotBinding>, BindingError> binding_list(const BindingContext& ctx) {
  OSTREL_TRY(identity, identity_of(ctx));
  const std::string& device = select_device_id(*identity, load_binding_settings(ctx.data_root));
  return list_bot_bindings(ctx.client, device);
}

std::expected<BindResult, BindingError> binding_bind(const BindingContext& ctx, const std::string& bot_id,
                                                     const std::string& alias, const std::string& uid) {
  const BindingSettings first = load_binding_settings(ctx.data_root);
  OSTREL_TRY(identity, identity_of(ctx));
  if (core::trim(alias).empty()) return std::unexpected(error("invalid-input", "agent 别名不能为空"));
  if (core::trim(bot_id).empty()) return std::unexpected(error("invalid-input", "bot_id 不能为空"));
  const std::string agent_id = (first.legacy_prefix ? "harrowen/" : "ostrelai/") + alias;

  const BindingSettings now = load_binding_settings(ctx.data_root);
  bool raw = now.device_id_mode == std::string("raw");
  auto request = [&](const std::string& device) {
    core::OrderedJson body;
    body["agent_id"] = agent_id;
    body["bot_id"] = bot_id;
    body["uid"] = uid;
    body["machine_hash"] = device;
    body["device_name"] = identity->name;
    return body;
  };
  auto posted = post_bind(ctx.client, request(raw ? identity->base : identity->id));
  if (!posted && !raw && posted.error().kind == "device-mismatch") {
    log::warn(kLog, "device_id downgraded to raw (bot={}, reason=device-mismatch)", bot_id);
    posted = post_bind(ctx.client, request(identity->base));
    if (posted) {
      raw = true;
      auto saved = update_binding_settings(ctx.data_root, [](BindingSettings& s) { s.device_id_mode = "raw"; });
      if (!saved) log::warn(kLog, "device_id downgrade 未能落盘：{}", saved.error());
    }
  }
  if (!posted) return std::unexpected(posted.error());
  const std::string& device = raw ? identity->base : identity->id;

  OSTREL_TRY(rows, list_bot_bindings(ctx.client, device));
  const BotBinding* found = nullptr;
  for (const auto& row : *rows) {
    if (row.bot_id == bot_id) {
      found = &row;
      break;
    }
  }
  if (found == nullptr || found->agent_id != agent_id) {
    return std::unexpected(
        error("binding-verify-failed",
              fmt::format("绑定回读不一致：发出去的是「{}」，服务端在机器人「{}」上存的是「{}」。绑定可能没有生效。",
                          agent_id, bot_id, found ? found->agent_id : std::string("<没有记录>"))));
  }
  return BindResult{agent_id, bot_id, device, first.legacy_prefix, raw};
}

std::expected<void, BindingError> binding_unbind(const BindingContext& ctx, const std::string& agent_id) {
  // A blank id would address the whole collection.
  if (core::trim(agent_id).empty()) return std::unexpected(error("invalid-input", "agentId 不能为空"));
  OSTREL_TRY(identity, identity_of(ctx));
  const std::string& device = select_device_id(*identity, load_binding_settings(ctx.data_root));
  OSTREL_TRY(answer,
             send(ctx.client, "DELETE", fmt::format("{}/{}", kAgentsPath, core::encode_path_segment(agent_id))));
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(classify_status_error(answer->status, answer->body));
  OSTREL_TRY(rows, list_bot_bindings(ctx.client, device));
  for (const auto& row : *rows) {
    if (row.agent_id == agent_id) {
      return std::unexpected(
          error("unbind-not-verified", fmt::format("解绑后回读仍能看到「{}」，解绑可能没有生效。", agent_id)));
    }
  }
  return {};
}

}  // namespace ostrel::binding
