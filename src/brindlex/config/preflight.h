#pragma once
// A shallow line lint of the daemon's config.toml, run before every configuration batch:
// it catches a truncated or hand-damaged file without a TOML parser, so that no change
// is stacked on top of a broken file.
#include "brindlex/config/config_error.h"

#include <string_view>
#include <vector>

namespace ostrel::brindlex {

inline constexpr long long kMaxSchemaVersion = 3;

// The findings in the order found; empty when the text passes. Pure.
std::vector<PreflightProblem> preflight_lint(std::string_view text);

// Whether `name` is one of the daemon's known top-level tables.
bool is_known_top_level_table(std::string_view name);

}  // namespace ostrel::brindlex
