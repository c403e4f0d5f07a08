#include "gateway_rpc/commands.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "gateway_rpc/rpc.h"
#include "gateway_rpc/unavailable.h"

namespace ostrel::gateway_rpc {

using core::Json;

namespace {

using Error = std::unexpected<std::string>;

// argument records of the commands whose feature is not available yet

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
  OSTREL_TRY(value, shell::required_member<std::string>(object, key));
  out = std::move(*value);
  return {};
}

std::expected<void, std::string> read_nullable(const Json& object, std::string_view key,
                                               std::optional<std::string>& out) {
  OSTREL_TRY(value, shell::optional_member<std::string>(object, key));
  out = std::move(*value);
  return {};
}

std::expected<void, std::string> expect_object(const Json& value, std::string_view record) {
  if (value.is_object()) return {};
  return Error(shell::invalid_type(value, fmt::format("struct {}", record)));
}

std::expected<ModelDesc, std::string> read_model_desc(const Json& value) {
  if (auto ok = expect_object(value, "ModelDesc"); !ok) return Error(ok.error());
  ModelDesc desc;
  if (auto ok = read_required(value, "id", desc.id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "name", desc.name); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "reasoning", desc.reasoning); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "input", desc.input); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "contextWindow", desc.context_window); !ok) return Error(ok.error());
  if (auto ok = read_member(value, "maxTokens", desc.max_tokens); !ok) return Error(ok.error());
  return desc;
}

std::expected<WecomAccount, std::string> read_wecom_account(const Json& value) {
  if (auto ok = expect_object(value, "WecomAccount"); !ok) return Error(ok.error());
  WecomAccount account;
  if (auto ok = read_required(value, "accountId", account.account_id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "name", account.name); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "botId", account.bot_id); !ok) return Error(ok.error());
  if (auto ok = read_required(value, "secret", account.secret); !ok) return Error(ok.error());
  if (auto ok = read_nullable(value, "boundBotId", account.bound_bot_id); !ok) return Error(ok.error());
  if (auto ok = read_nullable(value, "boundAgentId", account.bound_agent_id); !ok) return Error(ok.error());
  return account;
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
  return std::unexpected(shell::PageError(report_unavailable_feature(feature.code, feature.planned_task, description)));
}

}  // namespace

void manage_rpc_client(shell::Builder& builder) { builder.manage(std::make_shared<GatewayClient>()); }

// One client for the whole run.
std::shared_ptr<GatewayClient> gateway_client(const shell::Invocation& inv) {
  if (const shell::AppHandle* app = inv.app()) {
    if (auto client = app->state<GatewayClient>()) return client;
  }
  static const auto client = std::make_shared<GatewayClient>();
  return client;
}

shell::Outcome cmd_connect_gateway(std::optional<std::string>, std::optional<std::string>,
                                   std::optional<std::uint64_t>) {
  log_connect_not_available();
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
  return shell::outcome_of(wecom_status(*gateway_client(inv)));
}

// features the daemon does not offer yet: the arguments are checked, then refused

shell::Outcome cmd_has_ai_provider() { return unavailable(kAiConfig, "检测 AI 提供商是否已配置"); }

shell::Outcome cmd_configure_ai_provider(std::string, std::string, std::optional<std::string>,
                                         std::optional<std::string>, std::optional<bool>,
                                         std::optional<std::vector<ModelDesc>>, std::optional<std::string>) {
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

}  // namespace ostrel::gateway_rpc

namespace ostrel::shell {

std::expected<std::vector<gateway_rpc::ModelDesc>, std::string> ArgReader<std::vector<gateway_rpc::ModelDesc>>::read(
    const Json& v) {
  return gateway_rpc::read_list<gateway_rpc::ModelDesc>(v, gateway_rpc::read_model_desc);
}

std::expected<std::vector<gateway_rpc::WecomAccount>, std::string>
ArgReader<std::vector<gateway_rpc::WecomAccount>>::read(const Json& v) {
  return gateway_rpc::read_list<gateway_rpc::WecomAccount>(v, gateway_rpc::read_wecom_account);
}

}  // namespace ostrel::shell
