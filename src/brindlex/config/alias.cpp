/*
 * Decides whether an agent alias is acceptable; alias_refusal runs validate_alias and formats its
 * error for display, with nullopt meaning accepted.
 */
#include "brindlex/config/alias.h"
#include "brindlex/brindlex.h"

#include <algorithm>
#include <string>

namespace ostrel::brindlex {

std::expected<void, ConfigEditError> validate_alias(std::string_view alias) {
  using K = ConfigEditError::Kind;
  if (alias == "system" || alias == "default")
    return std::unexpected(ConfigEditError::of(K::AliasReserved, std::string(alias)));
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The empty check must come first, since front() and back() need a character. "a_b" passes;
  // "a__b", "a_" and "_a" fail.
  bool ok = !alias.empty() && alias.size() <= kAliasMaxLen && lower_or_digit(alias.front()) && alias.back() != '_' &&
            alias.find("__") == std::string_view::npos &&
            std::all_of(alias.begin(), alias.end(), [&](char c) { return lower_or_digit(c) || c == '_'; });
  if (!ok) return std::unexpected(ConfigEditError::of(K::AliasInvalid, std::string(alias)));
  return {};
}

std::optional<std::string> alias_refusal(std::string_view alias) {
  auto valid = validate_alias(alias);
  if (valid) return std::nullopt;
  return fmt_config_edit_error(valid.error());
}

}  // namespace ostrel::brindlex
