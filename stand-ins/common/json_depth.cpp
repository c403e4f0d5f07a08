/*
 * Parses JSON text only after a scan of its nesting, and reports failure as a short text instead
 * of an exception.
 */
#include "json_depth.h"

#include "core/json.h"

#include <fmt/format.h>

namespace standin {

std::size_t json_depth(std::string_view text, std::size_t limit) { return ostrel::core::json_depth(text, limit); }

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text, std::size_t max_depth) {
  // Exactly max_depth levels still pass; one more is refused.
  if (json_depth(text, max_depth) > max_depth) {
    return std::unexpected(fmt::format("nested deeper than {} levels", max_depth));
  }
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded() || ostrel::core::holds_nul(text)) return std::unexpected("not JSON");
  return v;
}

}  // namespace standin
