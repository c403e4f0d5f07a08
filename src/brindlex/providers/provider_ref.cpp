/*
 * Parses and checks provider references and turns a ProviderError into its code, its text for the
 * user and the JSON object that carries both. A reference that passes parse_provider_ref holds no
 * dot, quote or space inside its parts, which is why provider_exists can place them straight into
 * a dotted configuration path.
 */
#include "brindlex/providers/provider_ref.h"

#include "brindlex/config/config_check.h"
#include "brindlex/config/config_error.h"
#include "core/json_record.h"

#include <algorithm>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

// Puts the separator between items only: `a` and `b` with `、` give `a、b`, and an empty list gives
// an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The ranges are spelled out rather than taken from the locale's character classes, so capitals
// and non-ASCII bytes fail. `gpt-4_x` passes; `-gpt` fails on its first character, and 65 bytes
// are too long.
bool valid_part(std::string_view part) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !part.empty() && part.size() <= 64 && lower_or_digit(part.front()) &&
         std::all_of(part.begin(), part.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

}  // namespace

std::string_view provider_error_code(ProviderError::Kind kind) {
  using K = ProviderError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a Kind
  // without a code. The return below the switch covers a value outside the enumerators.
  switch (kind) {
    case K::ReferenceInvalid: return "reference-invalid";
    case K::WireApiInvalid: return "wire-api-invalid";
    case K::BaseUrlInvalid: return "base-url-invalid";
    case K::ProviderExists: return "provider-exists";
    case K::ProviderNotFound: return "provider-not-found";
    case K::ProviderInUse: return "provider-in-use";
    case K::ProviderIsDefault: return "provider-is-default";
    case K::Bind: return "bind";
    case K::ProviderIncomplete: return "provider-incomplete";
    case K::ProviderNotInUse: return "provider-not-in-use";
    case K::GatewayNotRunning: return "gateway-not-running";
    case K::ConfigBusy: return "config-busy";
    case K::ApiKeyEmpty: return "api-key-empty";
    case K::Cli: return "cli";
  }
  return "cli";
}

std::string fmt_provider_error(const ProviderError& e) {
  using K = ProviderError::Kind;
  // What `text` holds depends on the kind: a reference, the rejected value, a detail or the
  // finished message. `names` is read for ProviderInUse and ProviderIncomplete only.
  switch (e.kind) {
    case K::ReferenceInvalid:
      return fmt::format(
          "提供方引用「{}」不合法：应形如 `kind.alias`（如 `openai.deepseek`），两段都只用小写字母、数字、下划线和连字符",
          e.text);
    case K::WireApiInvalid:
      return fmt::format("wire_api「{}」不合法。只能是：{}（写 `chat` 会让 CLI 抛 TOML 解析错误）", e.text,
                         "responses / chat_completions");
    case K::BaseUrlInvalid:
      return fmt::format("base_url「{}」不合法：必须以 http:// 或 https:// 开头，且包含主机名", e.text);
    case K::ProviderExists: return fmt::format("提供方「{}」已经存在", e.text);
    case K::ProviderNotFound: return fmt::format("没有提供方「{}」", e.text);
    case K::ProviderInUse:
      return fmt::format("提供方「{}」正被这些 agent 使用，不能删除：{}。先把它们改成别的模型，或先删掉这些 agent。",
                         e.text, join(e.names, "、"));
    case K::ProviderIsDefault:
      return fmt::format("「{}」是默认模型（主机器人正在用）。先给主机器人换一个模型，再删这条。", e.text);
    // The message tells the user that the provider was rolled back, so this kind belongs only
    // after cli_providers_delete has been called for it.
    case K::Bind: return fmt::format("模型已保存，但没能建好主机器人/绑定默认：{}。已回滚这次的模型配置。", e.text);
    case K::ProviderIncomplete:
      return fmt::format("提供方「{}」还缺：{}。补齐后再测试连接。", e.text, join(e.names, "、"));
    case K::ProviderNotInUse:
      return fmt::format("没有 agent 使用「{}」，无法测试连接。先把它绑定给一个 agent。", e.text);
    case K::GatewayNotRunning: return "AI 运行时没有在运行，无法测试连接。";
    case K::ConfigBusy: return "配置正在被占用，稍后再试";
    case K::ApiKeyEmpty: return "API Key 不能是空字符串（不想改就别传这个字段）";
    case K::Cli: return e.text;
  }
  return e.text;
}

namespace {

constexpr core::JsonRecord kProviderErrorJson{
    core::Field{"kind", [](const ProviderError& e) { return std::string(provider_error_code(e.kind)); }},
    core::Field{"message", [](const ProviderError& e) { return fmt_provider_error(e); }},
};

}  // namespace

core::OrderedJson provider_error_json(const ProviderError& error) { return kProviderErrorJson.of(error); }

std::expected<ProviderRef, ProviderError> parse_provider_ref(std::string_view reference) {
  // Splits at the first dot: `openai.deepseek` gives dot 6, family `openai` and alias `deepseek`.
  // In `a.b.c` the alias becomes `b.c`, which valid_part refuses for its dot, so exactly one dot
  // gets through.
  const std::size_t dot = reference.find('.');
  auto invalid = [&] {
    return std::unexpected(ProviderError::of(ProviderError::Kind::ReferenceInvalid, std::string(reference)));
  };
  if (dot == std::string_view::npos) return invalid();
  std::string_view family = reference.substr(0, dot);
  std::string_view alias = reference.substr(dot + 1);
  // Also catches an empty side: `.x` has an empty family and `x.` an empty alias.
  if (!valid_part(family) || !valid_part(alias)) return invalid();
  return ProviderRef{std::string(family), std::string(alias)};
}

bool provider_exists(const CliTarget& target, std::string_view reference) {
  // A malformed reference answers false, just like a provider without a model value; callers that
  // must tell the two apart parse the reference first.
  auto ref = parse_provider_ref(reference);
  if (!ref) return false;
  return config_get_populated(target, fmt::format("providers.models.{}.{}.model", ref->family, ref->alias)).has_value();
}

}  // namespace ostrel::brindlex
