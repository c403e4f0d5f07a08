// The provider connection test's checks and judgement; the turn itself goes over the chat
// socket in the page command.
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/providers/provider.h"
#include "core/json_record.h"
#include "core/try.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

std::expected<std::string, ProviderError> provider_test_agent(const CliTarget& target, std::string_view reference) {
  OSTREL_TRY(parsed, parse_provider_ref(reference));
  if (!config_has_provider(target.config_dir, reference)) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderNotFound, std::string(reference)));
  }
  const std::string table = fmt::format("providers.models.{}", reference);
  std::vector<std::string> missing;
  auto uri = config_get_populated(target, table + ".uri");
  if (!uri || !is_valid_http_url(*uri)) missing.push_back("base_url (uri)");
  if (!config_get_populated(target, table + ".model")) missing.push_back("model");
  auto key = cli_config_get(target, table + ".api_key");
  bool has_key = false;
  if (key) {
    if (key->kind == ConfigValue::Kind::Populated)
      has_key = key->populated;
    else if (key->is_value())
      has_key = !key->value.is_null() && !(key->value.is_string() && key->value.get<std::string>().empty());
  }
  if (!has_key) missing.push_back("api_key");
  if (!missing.empty())
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderIncomplete, std::string(reference), missing));
  OSTREL_TRY(users, agents_using_provider(target, reference));
  if (users->empty())
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderNotInUse, std::string(reference)));
  return users->front();
}

namespace {

constexpr core::JsonRecord kTestResultJson{
    core::Field{"ok", &ProviderTestResult::ok},
    core::Field{"reference", &ProviderTestResult::reference},
    core::Field{"category", &ProviderTestResult::category},
    core::Field{"message", &ProviderTestResult::message},
    core::Field{"elapsedMs", &ProviderTestResult::elapsed_ms},
    core::Field{"servedBy", &ProviderTestResult::served_by},
};

}  // namespace

core::OrderedJson provider_test_result_json(const ProviderTestResult& r) { return kTestResultJson.of(r); }

ProviderTestResult judge_provider_test(std::string_view reference, std::string_view agent,
                                       const std::optional<core::Json>& last) {
  ProviderTestResult r;
  r.reference = std::string(reference);
  if (!last) {
    r.category = "network";
    r.message = "连接被关闭";
    return r;
  }
  const core::Json& frame = *last;
  const std::string type =
      frame.is_object() && frame.contains("type") && frame["type"].is_string() ? frame["type"].get<std::string>() : "";
  if (type == "error") {
    std::string text = "未知错误";
    if (frame.contains("message") && frame["message"].is_string())
      text = frame["message"].get<std::string>();
    else if (frame.contains("error") && frame["error"].is_string())
      text = frame["error"].get<std::string>();
    r.category = std::string(classify_provider_error(text));
    r.message = text;
    return r;
  }
  if (frame.contains("last_serving_provider_ref") && frame["last_serving_provider_ref"].is_string()) {
    r.served_by = frame["last_serving_provider_ref"].get<std::string>();
  }
  if (!r.served_by) {
    r.category = "unknown";
    r.message = "done 帧里没有 last_serving_provider_ref";
  } else if (*r.served_by != reference) {
    r.category = "unknown";
    r.message = fmt::format("配置的是 {}，但这一轮实际由 {} 提供服务 —— 检查 agent「{}」的 model_provider", reference,
                            *r.served_by, agent);
  } else {
    r.ok = true;
    r.message = fmt::format("成功（实际由 {} 提供服务）", *r.served_by);
  }
  return r;
}

}  // namespace ostrel::brindlex
