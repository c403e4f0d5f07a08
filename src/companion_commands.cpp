#include "companion_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "core/paths.h"
#include "gateway/companion_files.h"
#include "gateway/unavailable.h"
#include "setup.h"
#include "support_scripts.h"

namespace ostrel::app {

namespace fs = std::filesystem;
using core::Json;

namespace {

using Error = std::unexpected<std::string>;

// --- argument records of the commands whose feature is not available yet ---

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

// Reads each named argument as T (required, or optional when `optional` is set); the
// first failure is the command's argument error.
struct ArgCheck {
  const shell::Invocation& inv;
  std::optional<std::string> error;

  template <typename T>
  ArgCheck& required(std::string_view key) {
    if (!error) {
      if (auto v = inv.required<T>(key); !v) error = v.error();
    }
    return *this;
  }
  template <typename T>
  ArgCheck& optional(std::string_view key) {
    if (!error) {
      if (auto v = inv.optional<T>(key); !v) error = v.error();
    }
    return *this;
  }
  bool failed() const {
    if (error) inv.reject(*error);
    return error.has_value();
  }
};

struct Feature {
  std::string_view code;
  std::string_view planned_task;
};
constexpr Feature kAiConfig{"ai-config", "Z4-06"};
constexpr Feature kAgentFile{"agent-file", "Z4-02"};
constexpr Feature kWecom{"wecom", "Z6-06"};
constexpr Feature kRuntime{"runtime", "Z2-04"};

void reject_unavailable(const shell::Invocation& inv, Feature feature, std::string_view description) {
  inv.reject(gateway::report_unavailable_feature(feature.code, feature.planned_task, description));
}

}  // namespace

// --- companion settings files ---

void cmd_read_pindle_config(const shell::Invocation& inv) {
  auto key = inv.required<std::string>("key");
  if (!key) return inv.reject(key.error());
  inv.resolve(gateway::read_pindle_config(core::data_root(), *key));
}

void cmd_write_pindle_config(const shell::Invocation& inv) {
  auto key = inv.required<std::string>("key");
  if (!key) return inv.reject(key.error());
  auto value = inv.required<Json>("value");
  if (!value) return inv.reject(value.error());
  auto written = gateway::write_pindle_config(core::data_root(), *key, *value);
  if (!written) return inv.reject(written.error());
  inv.resolve("ok");
}

void cmd_restrict_config_file(const shell::Invocation& inv) {
  auto key = inv.required<std::string>("key");
  if (!key) return inv.reject(key.error());
  auto restricted = gateway::restrict_config_file(core::data_root(), *key);
  if (!restricted) return inv.reject(restricted.error());
  inv.resolve("ok");
}

// --- support fixes ---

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

void cmd_get_support_status(const shell::Invocation& inv) { inv.resolve(support_status_answer(support_scripts_dir())); }

void cmd_run_support_fix(const shell::Invocation& inv) {
  auto action = inv.required<std::string>("action");
  if (!action) return inv.reject(action.error());
  auto started = run_support_fix(support_scripts_dir(), *action, gateway::detached_starter());
  if (!started) return inv.reject(started.error());
  inv.resolve(std::string(gateway::kSupportFixStarted));
}

// --- the daemon's RPC channel ---

// One client for the whole run.
std::shared_ptr<gateway::GatewayClient> gateway_client() {
  static const auto client = std::make_shared<gateway::GatewayClient>();
  return client;
}

core::Task<void> cmd_connect_gateway(shell::Invocation inv) {
  if (ArgCheck{inv}.optional<std::string>("url").optional<std::string>("token").optional<std::uint64_t>("startupWaitSecs").failed()) {
    co_return;
  }
  gateway::log_connect_not_available();
  reject_unavailable(inv, kRuntime, "连接 AI 运行时");
}

void cmd_disconnect_gateway(const shell::Invocation& inv) {
  gateway_client()->detach();
  inv.resolve("disconnected");
}

core::Task<void> cmd_gateway_rpc(shell::Invocation inv) {
  auto method = inv.required<std::string>("method");
  if (!method) co_return inv.reject(method.error());
  auto params = inv.required<Json>("params");
  if (!params) co_return inv.reject(params.error());
  auto client = gateway_client();
  // A full queue waits for room: off the async workers.
  auto job = [client, m = *method, p = *params] { return client->send(m, p); };
  auto sent = co_await core::run_blocking(std::move(job));
  if (!sent) co_return inv.reject(sent.error());
  inv.resolve(*sent);
}

core::Task<void> cmd_get_wecom_status(shell::Invocation inv) {
  auto client = gateway_client();
  auto job = [client] { return gateway::wecom_status(*client); };
  auto status = co_await core::run_blocking(std::move(job));
  if (!status) co_return inv.reject(status.error());
  inv.resolve(*status);
}

// --- features the daemon does not offer yet ---

void cmd_has_ai_provider(const shell::Invocation& inv) { reject_unavailable(inv, kAiConfig, "检测 AI 提供商是否已配置"); }

core::Task<void> cmd_configure_ai_provider(shell::Invocation inv) {
  ArgCheck check{inv};
  check.required<std::string>("provider").required<std::string>("apiKey").optional<std::string>("baseUrl");
  check.optional<std::string>("apiType").optional<bool>("authHeader");
  if (!check.error) {
    auto models = inv.optional<Json>("models");
    if (!models) {
      check.error = models.error();
    } else if (*models) {
      auto read = read_list<gateway::ModelDesc>(**models, read_model_desc);
      if (!read) check.error = inv.invalid_arg("models", read.error());
    }
  }
  check.optional<std::string>("defaultModel");
  if (check.failed()) co_return;
  reject_unavailable(inv, kAiConfig, "配置 AI 提供商");
}

core::Task<void> cmd_write_harrowen_agent_skill(shell::Invocation inv) {
  if (ArgCheck{inv}.required<std::string>("agentId").required<std::string>("skillName").required<std::string>("content").failed()) {
    co_return;
  }
  reject_unavailable(inv, kAgentFile, "写入机器人知识包（Skill）");
}

core::Task<void> cmd_write_harrowen_agent_file(shell::Invocation inv) {
  if (ArgCheck{inv}.required<std::string>("agentId").required<std::string>("fileType").required<std::string>("content").failed()) {
    co_return;
  }
  reject_unavailable(inv, kAgentFile, "保存机器人身份 / SOUL / 记忆文件");
}

core::Task<void> cmd_read_harrowen_agent_file(shell::Invocation inv) {
  if (ArgCheck{inv}.required<std::string>("agentId").required<std::string>("fileType").failed()) co_return;
  reject_unavailable(inv, kAgentFile, "读取机器人身份 / SOUL / 记忆文件");
}

core::Task<void> cmd_save_wecom_accounts(shell::Invocation inv) {
  auto accounts = inv.required<Json>("accounts");
  if (!accounts) co_return inv.reject(accounts.error());
  if (auto read = read_list<gateway::WecomAccount>(*accounts, read_wecom_account); !read) {
    co_return inv.reject(inv.invalid_arg("accounts", read.error()));
  }
  reject_unavailable(inv, kWecom, "保存企业微信账号");
}

void cmd_get_harrowen_token(const shell::Invocation& inv) { inv.resolve("(未检测到)"); }

}  // namespace ostrel::app
