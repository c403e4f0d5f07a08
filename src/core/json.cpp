/*
 * Turns JSON text into nlohmann values and back, and reads typed members out of parsed objects.
 * The parse functions first scan the raw text for nesting depth, then run the parser, then reject
 * text holding a NUL, so a value reaches the caller only after all three checks. The member
 * readers report an absent key, a non-object or a wrong type as an empty result instead of
 * throwing. No state is kept between calls.
 */
#include "core/json.h"
#include "core/json_fields.h"

namespace ostrel::core {

// An indent of -1 writes everything on one line, and false leaves non-ASCII characters unescaped.
std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Tracks string state so that brackets inside strings are skipped: [{"a":"]"}] gives 2, since the
// quoted bracket closes nothing.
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
        // The result here is limit + 1 (129 for a limit of 128), enough for json_depth_within to
        // answer false.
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
  // With exceptions off, malformed text yields a discarded value, which must be tested before use.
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
    // This overload throws on malformed text; the exception carries the description returned
    // below.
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
  // The pointer refers into the object, so it must not outlive it or a removal of that member.
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // is_number_integer also holds for unsigned values; without this test 9223372036854775808 would
  // convert to a negative number.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return value.get<std::int64_t>();
}

std::optional<std::uint64_t> json_uint64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A value built from a signed C++ integer is stored as signed even when positive, so 5 may
  // arrive here; -1 falls through to nullopt.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> get_int64(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_int64(*member) : std::nullopt;
}

std::optional<std::uint64_t> get_uint64(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member ? json_uint64(*member) : std::nullopt;
}

std::optional<bool> get_bool(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

// A member that is present but null is returned as null, not replaced by the fallback.
Json member_or(const Json& object, std::string_view key, Json fallback) {
  const Json* member = json_member(object, key);
  return member ? *member : fallback;
}

std::optional<std::string> nonempty_string(const Json& object, std::string_view key) {
  auto text = get_string(object, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace ostrel::core
