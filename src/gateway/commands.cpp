#include "gateway/commands.h"

#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "gateway/companion_files.h"
#include "gateway/device_identity.h"
#include "gateway/unavailable.h"
#include "shell/shell.h"
#include "gateway/support_scripts.h"

namespace ostrel::gateway {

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
std::shared_ptr<gateway::GatewayClient> gateway_client(const shell::Invocation& inv) {
  if (const shell::AppHandle* app = inv.app()) {
    if (auto client = app->state<gateway::GatewayClient>()) return client;
  }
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
  gateway_client(inv)->detach();
  inv.resolve("disconnected");
}

core::Task<void> cmd_gateway_rpc(shell::Invocation inv) {
  auto method = inv.required<std::string>("method");
  if (!method) co_return inv.reject(method.error());
  auto params = inv.required<Json>("params");
  if (!params) co_return inv.reject(params.error());
  auto client = gateway_client(inv);
  // A full queue waits for room: off the async workers.
  auto job = [client, m = *method, p = *params] { return client->send(m, p); };
  auto sent = co_await core::run_blocking(std::move(job));
  if (!sent) co_return inv.reject(sent.error());
  inv.resolve(*sent);
}

core::Task<void> cmd_get_wecom_status(shell::Invocation inv) {
  auto client = gateway_client(inv);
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

}  // namespace ostrel::gateway

namespace ostrel::gateway {

namespace {

// A fault inside a job still answers the page instead of leaving it waiting.
template <typename Job>
auto guarded(Job job) {
  return [job = std::move(job)]() mutable -> decltype(job()) {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
}

void answer_text(const shell::Invocation& inv, const std::expected<std::string, std::string>& result) {
  if (result) return inv.resolve(*result);
  inv.reject(result.error());
}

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
  auto m = text_member(*method, "method");
  if (!m) return std::unexpected(m.error());
  auto u = text_member(*url, "url");
  if (!u) return std::unexpected(u.error());
  auto h = header_pairs(*headers);
  if (!h) return std::unexpected(h.error());
  out.method = std::move(*m);
  out.url = std::move(*u);
  out.headers = std::move(*h);
  if (body) {
    auto b = body_bytes(*body);
    if (!b) return std::unexpected(b.error());
    out.body = std::move(*b);
  }
  return out;
}

core::Task<void> test_ai_connection_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto provider = inv.required<std::string>("provider");
  if (!provider) co_return inv.reject(provider.error());
  auto key = inv.required<std::string>("apiKey");
  if (!key) co_return inv.reject(key.error());
  auto base_url = inv.optional<std::string>("baseUrl");
  if (!base_url) co_return inv.reject(base_url.error());
  auto auth_header = inv.optional<bool>("authHeader");
  if (!auth_header) co_return inv.reject(auth_header.error());
  gateway::AiConnectionRequest request{std::move(*provider), std::move(*key), std::move(*base_url), *auth_header};
  auto job = guarded([request = std::move(request), options = endpoints.ai] { return gateway::test_ai_connection(request, options); });
  auto result = co_await core::run_blocking(std::move(job));
  answer_text(inv, result);
}

core::Task<void> cmd_test_ai_connection(shell::Invocation inv) { return test_ai_connection_with(std::move(inv), {}); }

core::Task<void> pindle_fetch_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto raw = inv.required<core::Json>("req");
  if (!raw) co_return inv.reject(raw.error());
  auto request = parse_pindle_request(*raw);
  if (!request) co_return inv.reject(inv.invalid_arg("req", request.error()));
  auto job = [request = std::move(*request), client = endpoints.fetch]()
      -> std::expected<core::OrderedJson, std::string> {
    try {
      auto response = gateway::pindle_fetch(request, client ? *client : gateway::shared_fetch_client());
      if (!response) return std::unexpected(response.error());
      return gateway::pindle_response_json(*response);
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("Failed to read response body: out of memory"));
    }
  };
  auto result = co_await core::run_blocking(std::move(job));
  if (!result) co_return inv.reject(result.error());
  inv.resolve_ordered(*result);
}

core::Task<void> cmd_pindle_fetch(shell::Invocation inv) { return pindle_fetch_with(std::move(inv), {}); }

void cmd_get_video_config(const shell::Invocation& inv) {
  inv.resolve(gateway::video_config_view(gateway::video_config_path()));
}

void cmd_video_model_options(const shell::Invocation& inv) {
  inv.resolve(gateway::video_model_options(gateway::video_config_path()));
}

void cmd_set_video_config(const shell::Invocation& inv) {
  auto models = inv.required<core::Json>("models");
  if (!models) return inv.reject(models.error());
  if (!models->is_array()) return inv.reject(inv.invalid_arg("models", shell::invalid_type(*models, "a sequence")));
  std::vector<gateway::VideoModelInput> entries;
  for (const core::Json& m : *models) {
    if (!m.is_object()) return inv.reject(inv.invalid_arg("models", shell::invalid_type(m, "struct VideoModelInput")));
    auto text = [&](const char* key) {
      auto it = m.find(key);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    entries.push_back({text("provider"), text("model"), text("name"), text("apiKey")});
  }
  answer_text(inv, gateway::set_video_config(gateway::video_config_path(), entries));
}

core::Task<void> test_video_model_with(shell::Invocation inv, ServiceEndpoints endpoints) {
  auto provider = inv.required<std::string>("provider");
  if (!provider) co_return inv.reject(provider.error());
  auto model = inv.required<std::string>("model");
  if (!model) co_return inv.reject(model.error());
  auto key = inv.optional<std::string>("apiKey");
  if (!key) co_return inv.reject(key.error());
  auto job = guarded([provider = std::move(*provider), model = std::move(*model), key = std::move(*key),
                      options = endpoints.video] {
    return gateway::test_video_model(gateway::video_config_path(), provider, model, key, options);
  });
  auto result = co_await core::run_blocking(std::move(job));
  answer_text(inv, result);
}

core::Task<void> cmd_test_video_model(shell::Invocation inv) { return test_video_model_with(std::move(inv), {}); }

}  // namespace ostrel::gateway

namespace ostrel::gateway {

void cmd_get_machine_hash(const shell::Invocation& inv) { inv.resolve(gateway::machine_hash()); }

void cmd_get_device_name(const shell::Invocation& inv) { inv.resolve(gateway::device_name()); }

void cmd_get_device_identity(const shell::Invocation& inv) {
  auto identity = gateway::device_identity();
  if (!identity) return inv.reject(identity.error());
  inv.resolve_ordered(gateway::device_identity_json(*identity));
}

}  // namespace ostrel::gateway
