#include "core/json.h"
#include "core/json_fields.h"

namespace ostrel::core {

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        // A stray closer makes the text invalid anyway; the parser reports it.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

bool json_depth_within(std::string_view text, std::size_t limit) { return json_depth(text, limit) <= limit; }

std::optional<Json> parse_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || holds_nul(text)) return std::nullopt;
  return v;
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  OrderedJson v = OrderedJson::parse(text, nullptr, false);
  if (v.is_discarded() || holds_nul(text)) return std::nullopt;
  return v;
}

std::expected<Json, std::string> parse_json_described(std::string_view text) {
  if (!json_depth_within(text)) return std::unexpected(std::string(kJsonTooDeep));
  try {
    Json v = Json::parse(text);
    if (holds_nul(text)) return std::unexpected(std::string(kJsonTrailingNul));
    return v;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

OrderedJson kind_message_json(std::string_view kind, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = kind;
  out["message"] = message;
  return out;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace ostrel::core
