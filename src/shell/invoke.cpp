#include "shell/invoke.h"

#include "core/json.h"
#include "core/strict_json.h"

#include <fmt/format.h>

#include <limits>

namespace ostrel::shell {

Invocation::Invocation(std::string name, Json args, std::string window_label, Responder respond, bool bytes_payload)
    : name_(std::move(name)),
      args_(std::move(args)),
      window_label_(std::move(window_label)),
      respond_(std::make_shared<const Responder>(std::move(respond))),
      answered_(std::make_shared<std::atomic<bool>>(false)),
      bytes_payload_(bytes_payload) {}

void Invocation::answer(Reply reply) const {
  if (answered_->exchange(true)) return;
  if (*respond_) (*respond_)(std::move(reply));
}

void Invocation::resolve(Json value) const { answer(Reply::success(std::move(value))); }
void Invocation::reject(Json error) const { answer(Reply::failure(std::move(error))); }
void Invocation::resolve_ordered(const core::OrderedJson& value) const { answer(Reply::ordered(true, value)); }
void Invocation::reject_ordered(const core::OrderedJson& error) const { answer(Reply::ordered(false, error)); }

Reply Reply::ordered(bool ok, const core::OrderedJson& value) {
  std::string text = core::to_compact(value);
  return {ok, Json::parse(text), std::move(text)};
}

std::string Invocation::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", name_, key);
}

std::string Invocation::invalid_arg(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, name_, why);
}

std::expected<const Json*, std::string> Invocation::lookup(std::string_view key) const {
  if (bytes_payload_) {
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name_, key));
  }
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return &*it;
}

namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

template <typename T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) return static_cast<T>(n);
    if (n >= 0 && static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return static_cast<T>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::optional<std::string> repeated_key_refusal(std::string_view command, std::string_view message) {
  auto repeated = core::first_duplicate_key(message);
  if (!repeated) return std::nullopt;
  const auto& path = repeated->path;
  if (path.empty() || path.front() != "a") return std::string("malformed page message");
  if (path.size() == 1) {
    return fmt::format("invalid args for command `{}`: argument `{}` given twice", command, repeated->key);
  }
  return fmt::format("invalid args `{}` for command `{}`: duplicate field `{}`", path[1], command, repeated->key);
}

std::expected<PageMessage, PageMessageRefusal> read_page_message(bool is_string, std::string_view text,
                                                                 std::string_view key, bool own_page) {
  const auto malformed = [] { return std::unexpected(PageMessageRefusal{std::string(kMalformedPageMessage)}); };
  if (!is_string) return malformed();
  auto message = core::parse_json(text);
  if (!message || !message->is_object()) return malformed();
  auto given_key = core::get_string(*message, "k");
  if (!given_key || *given_key != key || !own_page) {
    return std::unexpected(PageMessageRefusal{std::string(kNotTheOwnPage), true});
  }
  auto command = core::get_string(*message, "c");
  if (!command) return malformed();
  if (auto repeated = repeated_key_refusal(*command, text)) return std::unexpected(PageMessageRefusal{*repeated});
  PageMessage out{std::move(*command), Json::object(), false};
  if (auto bytes = message->find("b"); bytes != message->end()) {
    if (!bytes->is_boolean()) return malformed();
    out.bytes = bytes->get<bool>();
  }
  if (auto args = message->find("a"); args != message->end()) out.args = std::move(*args);
  return out;
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::expected<std::string, std::string> ArgReader<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> ArgReader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::int64_t, std::string> ArgReader<std::int64_t>::read(const Json& v) {
  return read_integer<std::int64_t>(v, "i64");
}

std::expected<std::uint64_t, std::string> ArgReader<std::uint64_t>::read(const Json& v) {
  return read_integer<std::uint64_t>(v, "u64");
}

std::expected<std::uint32_t, std::string> ArgReader<std::uint32_t>::read(const Json& v) {
  return read_integer<std::uint32_t>(v, "u32");
}

std::expected<double, std::string> ArgReader<double>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

std::expected<std::vector<std::string>, std::string> ArgReader<std::vector<std::string>>::read(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace ostrel::shell
