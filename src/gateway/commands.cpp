#include "gateway/commands.h"

#include "gateway/command_bodies.h"

#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <new>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "core/try.h"
#include "gateway/bridge_status.h"
#include "gateway/chrome_bridge.h"
#include "gateway/companion_files.h"
#include "gateway/device_identity.h"
#include "gateway/support_scripts.h"
#include "shell/shell.h"

namespace ostrel::gateway {

namespace fs = std::filesystem;
using core::Json;

namespace {

using Error = std::unexpected<std::string>;

shell::Outcome fail(std::string text) { return std::unexpected(shell::PageError(std::move(text))); }

shell::Outcome ok_outcome(const std::expected<void, std::string>& done) {
  if (!done) return fail(done.error());
  return "ok";
}

// argument records of the commands whose feature is not available yet

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

// A present key must hold a value of the field's type; null counts as another type.
template <typename T>
std::expected<bool, std::string> read_member(const Json& object, std::string_view key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  auto value = shell::ArgReader<T>::read(*it);
  if (!value) return Error(value.error());
  out = std::move(*value);
  return true;
}

std::expected<void, std::string> read_required(const Json& object, std::string_view key, std::string& out) {
  auto found = read_member(object, key, out);
  if (!found) return Error(found.error());
  if (!*found) return Error(missing_field(key));
  return {};
}

std::expected<void, std::string> read_nullable(const Json& object, std::string_view key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto value = shell::ArgReader<std::string>::read(*it);
  if (!value) return Error(value.error());
  out = std::move(*value);
  return {};
}

std::expected<void, std::string> expect_object(const Json& value, std::string_view record) {
  if (value.is_object()) return {};
  return Error(shell::invalid_type(value, fmt::format("struct {}", record)));
}

std::expected<gateway::ModelDesc, std::string> read_model_desc(const Json& value) {
  if (auto ok = expect_object(value, "ModelDesc"); !ok) return Error(ok.error());
  gateway::ModelDesc desc;
  if (auto ok = read_required(value, "id", desc.id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "name", desc.name); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "reasoning", desc.reasoning); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "input", desc.input); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "contextWindow", desc.context_window); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "maxTokens", desc.max_tokens); !ok) return Error(ok.error());
  return desc;
}

std::expected<gateway::WecomAccount, std::string> read_wecom_account(const Json& value) {
  if (auto ok = expect_object(value, "WecomAccount"); !ok) return Error(ok.error());
  gateway::WecomAccount account;
  if (auto ok = read_required(value, "accountId", account.account_id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "name", account.name); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "botId", account.bot_id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "secret", account.secret); !ok) return Error(ok.error());
  if (auto ok = read_nullable(value, "boundBotId", account.bound_bot_id); !ok) return Error(ok.error());
  if (auto ok = read_nullable(value, "boundAgentId", account.bound_agent_id); !ok) return Error(ok.error());
  return account;
}

std::expected<gateway::VideoModelInput, std::string> read_video_model(const Json& m) {
  if (!m.is_object()) return Error(shell::invalid_type(m, "struct VideoModelInput"));
  auto text = [&](const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return gateway::VideoModelInput{text("provider"), text("model"), text("name"), text("apiKey")};
}

template <typename T, typename Read>
std::expected<std::vector<T>, std::string> read_list(const Json& value, Read read) {
  if (!value.is_array()) return Error(shell::invalid_type(value, "a sequence"));
  std::vector<T> out;
  for (const auto& item : value) {
    auto record = read(item);
    if (!record) return Error(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

struct Feature {
  std::string_view code;
  std::string_view planned_task;
};
constexpr Feature kAiConfig{"ai-config", "Z4-06"};
constexpr Feature kAgentFile{"agent-file", "Z4-02"};
constexpr Feature kWecom{"wecom", "Z6-06"};
constexpr Feature kRuntime{"runtime", "Z2-04"};

shell::Outcome unavailable(Feature feature, std::string_view description) {
  return std::unexpected(shell::PageError(gateway::report_unavailable_feature(feature.code, feature.planned_task, description)));
}

// the fetch proxy's request

std::expected<std::string, std::string> text_member(const core::Json& v, std::string_view what) {
  if (!v.is_string()) return std::unexpected(fmt::format("{}: {}", what, shell::invalid_type(v, "a string")));
  return v.get<std::string>();
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> header_pairs(const core::Json& v) {
  if (!v.is_array()) return std::unexpected(fmt::format("headers: {}", shell::invalid_type(v, "a sequence")));
  std::vector<std::pair<std::string, std::string>> out;
  for (const core::Json& pair : v) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return std::unexpected(std::string("headers: each header must be a [name, value] pair of strings"));
    }
    out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return out;
}

std::expected<std::optional<std::string>, std::string> body_bytes(const core::Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_array()) return std::unexpected(fmt::format("body: {}", shell::invalid_type(v, "a sequence")));
  std::string out;
  out.reserve(v.size());
  for (const core::Json& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(fmt::format("body: {}", shell::invalid_type(b, "u8")));
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

shell::PageError plain_fault(std::string_view what) { return shell::PageError(std::string(what)); }

// companion settings files

shell::Outcome cmd_read_pindle_config(std::string key) { return gateway::read_pindle_config(core::data_root(), key); }

shell::Outcome cmd_write_pindle_config(std::string key, Json value) {
  return ok_outcome(gateway::write_pindle_config(core::data_root(), key, value));
}

shell::Outcome cmd_restrict_config_file(std::string key) {
  return ok_outcome(gateway::restrict_config_file(core::data_root(), key));
}

// support fixes

Json support_status_answer(const std::optional<fs::path>& dir) {
  std::vector<std::string> actions;
  if (dir) {
    for (auto word : support_action_words()) {
      if (support_fix_command(*dir, word)) actions.emplace_back(word);
    }
  }
  return Json{{"available", dir.has_value()}, {"dir", dir ? Json(dir->string()) : Json(nullptr)}, {"actions", actions}};
}

std::expected<void, std::string> run_support_fix(const std::optional<fs::path>& dir, std::string_view action,
                                                 const gateway::ProgramStarter& start) {
  if (!dir) return Error("未找到修复脚本目录（support）");
  auto command = support_fix_command(*dir, action);
  if (!command || command->args.empty()) return Error(fmt::format("未找到动作对应的修复脚本：{}", action));
  std::vector<std::string> argv{command->program};
  argv.insert(argv.end(), command->args.begin(), command->args.end());
  return gateway::start_in_terminal(argv, start);
}

shell::Outcome cmd_get_support_status() { return support_status_answer(support_scripts_dir()); }

shell::Outcome cmd_run_support_fix(std::string action) {
  auto started = run_support_fix(support_scripts_dir(), action, gateway::detached_starter());
  if (!started) return fail(std::move(started.error()));
  return std::string(gateway::kSupportFixStarted);
}

// the daemon's RPC channel

void manage_rpc_client(shell::Builder& builder) { builder.manage(std::make_shared<GatewayClient>()); }

// One client for the whole run.
std::shared_ptr<gateway::GatewayClient> gateway_client(const shell::Invocation& inv) {
  if (const shell::AppHandle* app = inv.app()) {
    if (auto client = app->state<gateway::GatewayClient>()) return client;
  }
  static const auto client = std::make_shared<gateway::GatewayClient>();
  return client;
}

shell::Outcome cmd_connect_gateway(std::optional<std::string>, std::optional<std::string>, std::optional<std::uint64_t>) {
  gateway::log_connect_not_available();
  return unavailable(kRuntime, "连接 AI 运行时");
}

shell::Outcome cmd_disconnect_gateway(const shell::Invocation& inv) {
  gateway_client(inv)->detach();
  return "disconnected";
}

// A full queue waits for room, so this runs on the blocking pool.
shell::Outcome cmd_gateway_rpc(const shell::Invocation& inv, std::string method, Json params) {
  return shell::outcome_of(gateway_client(inv)->send(method, params));
}

shell::Outcome cmd_get_wecom_status(const shell::Invocation& inv) {
  return shell::outcome_of(gateway::wecom_status(*gateway_client(inv)));
}

// features the daemon does not offer yet: the arguments are checked, then refused

shell::Outcome cmd_has_ai_provider() { return unavailable(kAiConfig, "检测 AI 提供商是否已配置"); }

shell::Outcome cmd_configure_ai_provider(std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                         std::optional<bool>, std::optional<std::vector<ModelDesc>>,
                                         std::optional<std::string>) {
  return unavailable(kAiConfig, "配置 AI 提供商");
}

shell::Outcome cmd_write_harrowen_agent_skill(std::string, std::string, std::string) {
  return unavailable(kAgentFile, "写入机器人知识包（Skill）");
}

shell::Outcome cmd_write_harrowen_agent_file(std::string, std::string, std::string) {
  return unavailable(kAgentFile, "保存机器人身份 / SOUL / 记忆文件");
}

shell::Outcome cmd_read_harrowen_agent_file(std::string, std::string) {
  return unavailable(kAgentFile, "读取机器人身份 / SOUL / 记忆文件");
}

shell::Outcome cmd_save_wecom_accounts(std::vector<WecomAccount>) { return unavailable(kWecom, "保存企业微信账号"); }

shell::Outcome cmd_get_harrowen_token() { return "(未检测到)"; }

// connection tests and the fetch proxy

std::expected<gateway::PindleHttpRequest, std::string> parse_pindle_request(const core::Json& value) {
  const core::Json* method = nullptr;
  const core::Json* url = nullptr;
  const core::Json* headers = nullptr;
  const core::Json* body = nullptr;
  if (value.is_object()) {
    auto member = [&](const char* key) -> const core::Json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    method = member("method");
    url = member("url");
    headers = member("headers");
    body = member("body");
    if (!method) return std::unexpected(std::string("missing field `method`"));
    if (!url) return std::unexpected(std::string("missing field `url`"));
    if (!headers) return std::unexpected(std::string("missing field `headers`"));
  } else if (value.is_array()) {
    if (value.size() < 3 || value.size() > 4) {
      return std::unexpected(fmt::format("invalid length {}, expected 3 or 4 elements", value.size()));
    }
    method = &value[0];
    url = &value[1];
    headers = &value[2];
    if (value.size() == 4) body = &value[3];
  } else {
    return std::unexpected(shell::invalid_type(value, "struct PindleHttpRequest"));
  }
  gateway::PindleHttpRequest out;
  OSTREL_TRY(m, text_member(*method, "method"));
  OSTREL_TRY(u, text_member(*url, "url"));
  OSTREL_TRY(h, header_pairs(*headers));
  out.method = std::move(*m);
  out.url = std::move(*u);
  out.headers = std::move(*h);
  if (body) {
    OSTREL_TRY(b, body_bytes(*body));
    out.body = std::move(*b);
  }
  return out;
}

shell::Outcome test_ai_connection_with(const ServiceEndpoints& endpoints, std::string provider, std::string api_key,
                                       std::optional<std::string> base_url, std::optional<bool> auth_header) {
  gateway::AiConnectionRequest request{std::move(provider), std::move(api_key), std::move(base_url), auth_header};
  return shell::outcome_of(gateway::test_ai_connection(request, endpoints.ai));
}

shell::Outcome cmd_test_ai_connection(std::string provider, std::string api_key, std::optional<std::string> base_url,
                                      std::optional<bool> auth_header) {
  return test_ai_connection_with({}, std::move(provider), std::move(api_key), std::move(base_url), auth_header);
}

shell::Outcome pindle_fetch_with(const ServiceEndpoints& endpoints, PindleHttpRequest request) {
  try {
    auto response = gateway::pindle_fetch(request, endpoints.fetch ? *endpoints.fetch : gateway::shared_fetch_client());
    if (!response) return fail(std::move(response.error()));
    return shell::Answer::ordered(gateway::pindle_response_json(*response));
  } catch (const std::bad_alloc&) {
    return fail("Failed to read response body: out of memory");
  }
}

shell::Outcome cmd_pindle_fetch(PindleHttpRequest request) { return pindle_fetch_with({}, std::move(request)); }

shell::Outcome cmd_get_video_config() { return gateway::video_config_view(gateway::video_config_path()); }

shell::Outcome cmd_video_model_options() { return gateway::video_model_options(gateway::video_config_path()); }

shell::Outcome cmd_set_video_config(std::vector<VideoModelInput> models) {
  return shell::outcome_of(gateway::set_video_config(gateway::video_config_path(), models));
}

shell::Outcome test_video_model_with(const ServiceEndpoints& endpoints, std::string provider, std::string model,
                                     std::optional<std::string> api_key) {
  return shell::outcome_of(gateway::test_video_model(gateway::video_config_path(), provider, model, api_key, endpoints.video));
}

shell::Outcome cmd_test_video_model(std::string provider, std::string model, std::optional<std::string> api_key) {
  return test_video_model_with({}, std::move(provider), std::move(model), std::move(api_key));
}

// device identity and the browser bridge

shell::Outcome cmd_get_machine_hash() { return gateway::machine_hash(); }

shell::Outcome cmd_get_device_name() { return gateway::device_name(); }

shell::Outcome cmd_get_device_identity() {
  auto identity = gateway::device_identity();
  if (!identity) return fail(std::move(identity.error()));
  return shell::Answer::ordered(gateway::device_identity_json(*identity));
}

shell::Outcome cmd_chrome_bridge_status() {
  auto status = gateway::chrome_bridge_status();
  if (!status) return std::unexpected(shell::PageError::ordered(status.error()));
  return shell::Answer::ordered(*status);
}

shell::Outcome cmd_ensure_pindle_chrome_bridge() {
  return shell::outcome_of(gateway::ensure_pindle_chrome_bridge(gateway::default_bridge_places()));
}

shell::Outcome cmd_install_pindle_chrome(std::optional<bool> force) {
  (void)force;  // every call copies the package again
  return shell::outcome_of(gateway::install_pindle_chrome(gateway::default_bridge_places()));
}

}  // namespace ostrel::gateway

namespace ostrel::shell {

std::expected<std::vector<gateway::ModelDesc>, std::string> ArgReader<std::vector<gateway::ModelDesc>>::read(const Json& v) {
  return gateway::read_list<gateway::ModelDesc>(v, gateway::read_model_desc);
}

std::expected<std::vector<gateway::WecomAccount>, std::string> ArgReader<std::vector<gateway::WecomAccount>>::read(
    const Json& v) {
  return gateway::read_list<gateway::WecomAccount>(v, gateway::read_wecom_account);
}

std::expected<std::vector<gateway::VideoModelInput>, std::string> ArgReader<std::vector<gateway::VideoModelInput>>::read(
    const Json& v) {
  return gateway::read_list<gateway::VideoModelInput>(v, gateway::read_video_model);
}

std::expected<gateway::PindleHttpRequest, std::string> ArgReader<gateway::PindleHttpRequest>::read(const Json& v) {
  return gateway::parse_pindle_request(v);
}

}  // namespace ostrel::shell
