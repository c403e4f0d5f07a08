#include <fmt/format.h>

#include "core/http.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/redact.h"
#include "core/text.h"
#include "monitors/monitor.h"

namespace ostrel::monitor {

namespace {

constexpr std::string_view kTarget = "ostrelai_lib::superagent::monitor_explain";

}  // namespace

LlmExplainer::LlmExplainer(std::string base_url, std::optional<std::string> api_key, std::string model)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)), model_(std::move(model)) {}

std::string explain_prompt(const Monitor& monitor, const CheckResult& result) {
  return fmt::format(
      "下面是一条监控检查失败的证据。请用一句中文（不超过 40 字）说清为什么失败。\n监控名：{}\n目标：{}\n规则结论：{}\n证据：\n{}",
      monitor.name, monitor.goal, result.summary, core::first_chars(result.evidence.value_or(""), 1500));
}

std::optional<std::string> LlmExplainer::explain(const Monitor& monitor, const CheckResult& result) const {
  core::Json body = {
      {"max_tokens", 120},
      {"messages", core::Json::array({{{"content", explain_prompt(monitor, result)}, {"role", "user"}}})},
      {"model", model_},
      {"temperature", 0.2}};
  core::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/chat/completions";
  request.timeout = timeout;
  request.connect_timeout = timeout;
  request.max_body = 1u << 20;
  request.progress = [c = cancel](std::uint64_t, std::optional<std::uint64_t>) { return !(c && c->stop.load()); };
  if (api_key_) request.headers.push_back({"Authorization", "Bearer " + *api_key_});
  core::set_json_body(request, body);
  auto response = core::http_send(request);
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  auto parsed = core::parse_json(response->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto choices = parsed->find("choices");
  if (choices == parsed->end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return std::nullopt;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::nullopt;
  auto text = core::trim(content->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return core::redact_secrets(text);
}

std::shared_ptr<const FailureExplainer> explainer_from_env(const Cancel* cancel) {
  auto url = core::env_text("OSTRELAI_MONITOR_LLM_URL");
  if (!url || core::trim(*url).empty()) return std::make_shared<NoExplainer>();
  std::string base = *url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto key = core::env_text("OSTRELAI_MONITOR_LLM_KEY");
  if (!credential_url_allowed(base + "/")) {
    log::event(log::Level::Warn, kTarget, "监控失败解释的地址既不是 https 也不是本机，不会把密钥发过去，解释关闭",
               {log::text("url", core::redact_secrets(base))});
    return std::make_shared<NoExplainer>();
  }
  auto llm = std::make_shared<LlmExplainer>(std::move(base), std::move(key),
                                            core::env_text("OSTRELAI_MONITOR_LLM_MODEL").value_or("gpt-4o-mini"));
  llm->cancel = cancel;
  return llm;
}

}  // namespace ostrel::monitor
