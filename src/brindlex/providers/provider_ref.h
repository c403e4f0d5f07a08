#pragma once
// Provider references ("<family>.<alias>", naming providers.models.<family>.<alias>) and
// the provider error type with its texts.
#include "brindlex/config/config_cli.h"

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::brindlex {

struct ProviderError {
  enum class Kind {
    ReferenceInvalid,
    WireApiInvalid,
    BaseUrlInvalid,
    ProviderExists,
    ProviderNotFound,
    ProviderInUse,
    ProviderIsDefault,
    Bind,
    ProviderIncomplete,
    ProviderNotInUse,
    GatewayNotRunning,
    ConfigBusy,
    ApiKeyEmpty,
    Cli,
  };
  Kind kind = Kind::Cli;
  std::string text;                // the reference, the given value, the detail or the ready text
  std::vector<std::string> names;  // ProviderInUse: agents; ProviderIncomplete: missing fields

  static ProviderError of(Kind kind, std::string text = {}, std::vector<std::string> names = {}) {
    return {kind, std::move(text), std::move(names)};
  }
};

std::string_view provider_error_code(ProviderError::Kind kind);
std::string fmt_provider_error(const ProviderError& error);
// {"kind": code, "message": text}.
core::OrderedJson provider_error_json(const ProviderError& error);

struct ProviderRef {
  std::string family;
  std::string alias;
};

// Exactly two parts joined by one "."; each 1 to 64 bytes of a-z, 0-9, "_" and "-",
// starting with a-z or 0-9.
std::expected<ProviderRef, ProviderError> parse_provider_ref(std::string_view reference);

// The reference parses and providers.models.<family>.<alias>.model has a value.
bool provider_exists(const CliTarget& target, std::string_view reference);

}  // namespace ostrel::brindlex
