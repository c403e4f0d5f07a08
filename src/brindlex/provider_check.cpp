// The provider connection test's checks and judgement; the turn itself goes over the chat
// socket in the page command.
#include "brindlex/config/config.h"
#include "brindlex/config/config_check.h"
#include "brindlex/config/pending.h"
#include "brindlex/providers/provider.h"
#include "core/json_fields.h"
#include "core/json_record.h"
#include "core/try.h"

#include <fmt/format.h>

namespace ostrel::brindlex {

// Picks the agent through which a provider can be tested. The checks go from the reference's form
// to its presence, its completeness and its use, so the error names the earliest obstacle. An
// agent is needed because the test is a real chat turn, and the first one bound to the provider is
// returned.
std::expected<std::string, ProviderError> provider_test_agent(const CliTarget& target, std::string_view reference) {
  OSTREL_TRY(parsed, parse_provider_ref(reference));
  if (!config_has_provider(target.config_dir, reference)) {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ProviderNotFound, std::string(reference)));
  }
  const std::string table = fmt::format("providers.models.{}", reference);
  // Gaps are gathered before returning, so a provider lacking both model and key is reported once
  // with both names. An address that is stored but is not a valid http or https one counts as
  // missing too.
  std::vector<std::string> missing;
  auto uri = config_get_populated(target, table + ".uri");
  if (!uri || !is_valid_http_url(*uri)) missing.push_back("base_url (uri)");
  if (!config_get_populated(target, table + ".model")) missing.push_back("model");
  if (!provider_has_api_key(target, reference)) missing.push_back("api_key");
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
    core::Field{"tested", &ProviderTestResult::tested},
    core::Field{"unapplied", &ProviderTestResult::unapplied},
};

// Passes a null parent through, which lets the calls below nest without a test at each level.
const core::Json* member(const core::Json* object, std::string_view name) {
  return object ? core::json_member(*object, name) : nullptr;
}

// Keeps an absent key (nullopt) apart from one saved as an empty string, matching what
// live_value_text returns so that the two optionals can be compared directly.
std::optional<std::string> saved_value(const std::map<std::string, std::string>& values, const char* name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace

core::OrderedJson provider_test_result_json(const ProviderTestResult& r) { return kTestResultJson.of(r); }

// The result has three meanings: nullopt when the comparison cannot be made, an empty list when
// the compared settings agree, and otherwise the names of those that differ. with_tested_note
// words its message from these three cases, so they must stay distinct.
std::optional<std::vector<std::string>> unapplied_provider_settings(std::string_view saved_toml,
                                                                    const std::optional<core::Json>& live,
                                                                    std::string_view reference,
                                                                    std::string_view agent) {
  const FileSettings file = scan_config_text(saved_toml);
  auto parsed = parse_provider_ref(reference);
  if (!file.problems.empty() || !parsed || !live) return std::nullopt;
  const core::Json* models = member(member(&*live, "providers"), "models");
  const core::Json* agents = member(&*live, "agents");
  if (!models || !models->is_object() || !agents || !agents->is_object()) return std::nullopt;
  const core::Json* running = member(member(models, parsed->family), parsed->alias);
  // Stands in for a provider the file does not have. It is static so that the reference saved,
  // bound just below, refers to an object that outlives the expression.
  static const std::map<std::string, std::string> kNone;
  auto it = file.providers.find(std::string(reference));
  const auto& saved = it == file.providers.end() ? kNone : it->second;

  std::vector<std::string> differ;
  for (const char* name : {"uri", "model"}) {
    // Comparing optionals makes absence count: both absent is equal, while a model that is saved
    // but not running, or running but not saved, is a difference. compare_with_live is more
    // lenient and skips fields the file leaves out.
    if (saved_value(saved, name) != live_value_text(member(running, name))) differ.emplace_back(name);
  }
  // Only whether a key is set can be compared: the daemon shows a set one masked.
  if (const core::Json* key = member(running, "api_key"); key && key->is_string()) {
    // An absent key and an empty one both count as unset. With a key in the file and an empty
    // string live, true differs from false and api_key is listed; two different keys that are both
    // set are not told apart.
    const bool saved_set = !saved_value(saved, "api_key").value_or("").empty();
    if (saved_set != !key->get<std::string>().empty()) differ.emplace_back("api_key");
  }
  auto bound = file.agents.find(std::string(agent));
  const std::optional<std::string> saved_bound =
      bound == file.agents.end() ? std::nullopt : std::optional<std::string>(bound->second);
  // An agent missing on both sides compares equal, as nullopt against nullopt; missing on one side
  // only is a difference.
  if (saved_bound != live_value_text(member(member(agents, agent), "model_provider")))
    differ.emplace_back("model_provider");
  return differ;
}

std::string with_tested_note(std::string message, const std::optional<std::vector<std::string>>& unapplied) {
  if (!unapplied) return message + "（测的是正在运行的 AI 运行时，没能确认它是否已用上保存的设置）";
  if (unapplied->empty()) return message;
  std::string names;
  // The separator is chosen while names still holds the earlier entries, so uri and model become
  // uri、model with nothing in front.
  for (const auto& name : *unapplied) names += (names.empty() ? "" : "、") + name;
  return fmt::format("{}（测的是正在运行的 AI 运行时：保存后的 {} 还没生效，重启 AI 运行时后再测）", message, names);
}

// Turns the last frame of the test turn into a verdict. No frame means the connection closed, and
// an error frame is classified by its text. For other frames, ok is set only when the provider
// that served the turn is the one under test, because a reply alone could have come from a
// different provider.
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
  // A frame that is not an object, or whose type is not a string, gets an empty type. It then
  // falls through to the served-by checks and ends as unknown instead of throwing.
  const std::string type =
      frame.is_object() && frame.contains("type") && frame["type"].is_string() ? frame["type"].get<std::string>() : "";
  if (type == "error") {
    std::string text = "未知错误";
    // The message member wins over error; when neither is a string, the placeholder text set above
    // is classified and matches no class, giving unknown.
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
    // The turn worked but proves nothing about this provider, so the message names both providers
    // and the agent whose binding should be looked at.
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
