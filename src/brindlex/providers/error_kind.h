#pragma once
// Sorting a model provider's error text into a kind the page explains to the user. Pure:
// text rules only, no network, no state.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::brindlex {

struct ModelErrorClass {
  std::string kind;  // "billing", "auth", "model", "rate_limit", "request", "network", "unknown"
  std::string hint;
  std::optional<std::uint16_t> status;
};

ModelErrorClass classify_model_error(std::string_view message, std::optional<std::uint16_t> status);
// {"kind", "hint", "status"} in this order; status null when none was used.
core::OrderedJson model_error_class_json(const ModelErrorClass& c);

// Every run of 16 or more hexadecimal digits becomes one space (request ids and hashes
// must not read as status or error codes).
std::string strip_long_hex_runs(std::string_view text);

}  // namespace ostrel::brindlex
