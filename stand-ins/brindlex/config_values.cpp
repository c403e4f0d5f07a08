/*
 * Turns config.toml into JSON and turns command-line text or JSON values back into TOML text. A
 * dotted key is split by split_key, checked by check_key, and then type_value picks its type from
 * a table of key patterns and gives both the TOML spelling and the JSON value. Reading goes the
 * other way: load_config parses the file and node_to_json converts the tree, which find_path and
 * agent_aliases then walk. Problems with input come back as messages or empty results for the
 * caller to handle.
 */
#include "config_values.h"

#include "common.h"
#include "config_text.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "scenario.h"
#include "secrets.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace brindlex {

namespace {

// Any stands for keys without a schema entry; type_value then judges the type from the text
// itself.
enum class ValueType { String, Integer, Float, Boolean, StringArray, Any };

struct Pattern {
  std::vector<std::string> segs;  // "*" matches any one segment
  ValueType type;
};

// Each add() call makes one pattern per last segment, so the prefix "agents.*" with "enabled"
// becomes the three segments agents, *, enabled. A new typed key needs an entry here, or it falls
// back to Any.
std::vector<Pattern> build_schema() {
  std::vector<Pattern> out;
  auto add = [&](std::string_view prefix, std::initializer_list<std::string_view> lasts, ValueType t) {
    for (auto last : lasts) {
      std::vector<std::string> segs = split(prefix, '.');
      if (prefix.empty()) segs.clear();
      segs.emplace_back(last);
      out.push_back({segs, t});
    }
  };
  using T = ValueType;
  add("providers.models.*.*", {"uri", "model", "wire_api"}, T::String);
  add("agents.*", {"model_provider", "risk_profile", "runtime_profile"}, T::String);
  add("agents.*.identity", {"format"}, T::String);
  add("skill_bundles.*", {"directory"}, T::String);
  add("peer_groups.*", {"channel"}, T::String);
  add("risk_profiles.*", {"level"}, T::String);
  add("channels.email.*", {"imap_host", "username", "smtp_host", "from_address"}, T::String);
  add("gateway", {"host"}, T::String);
  add("multimodal", {"vision_model_provider"}, T::String);
  add("providers.models.*.*", {"context_window", "max_tokens"}, T::Integer);
  add("runtime_profiles.*",
      {"max_history_messages", "max_tool_iterations", "max_context_tokens", "max_actions_per_hour"}, T::Integer);
  add("runtime_profiles.*.history_pruning", {"max_tokens"}, T::Integer);
  add("channels", {"message_timeout_secs"}, T::Integer);
  add("channels.email.*", {"imap_port", "smtp_port"}, T::Integer);
  add("gateway", {"port"}, T::Integer);
  add("multimodal", {"max_images", "max_image_size_mb"}, T::Integer);
  add("runtime_profiles.*", {"context_compact_ratio"}, T::Float);
  add("skills", {"allow_scripts"}, T::Boolean);
  add("agents.*", {"enabled"}, T::Boolean);
  add("risk_profiles.*",
      {"workspace_only", "block_high_risk_commands", "require_approval_for_medium_risk", "deny_all_tools"}, T::Boolean);
  add("runtime_profiles.*.history_pruning", {"enabled"}, T::Boolean);
  add("channels.email.*", {"smtp_tls", "observer_mode", "enabled"}, T::Boolean);
  add("multimodal", {"allow_remote_fetch"}, T::Boolean);
  add("mcp", {"enabled"}, T::Boolean);
  add("agents.*", {"channels", "skill_bundles", "mcp_bundles"}, T::StringArray);
  add("peer_groups.*", {"agents"}, T::StringArray);
  add("risk_profiles.*",
      {"auto_approve", "allowed_commands", "forbidden_paths", "allowed_tools", "excluded_tools",
       "shell_env_passthrough"},
      T::StringArray);
  add("mcp_bundles.*", {"servers"}, T::StringArray);
  return out;
}

// The secret test comes before the patterns, so a secret made of digits stays a string and isn't
// stored as a number. Patterns match only at equal length and the first match wins; the table is
// built once, on first use.
ValueType schema_type(const std::vector<std::string>& segs) {
  if (is_secret_key(segs)) return ValueType::String;
  static const std::vector<Pattern> schema = build_schema();
  for (const Pattern& p : schema) {
    if (p.segs.size() != segs.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segs.size() && match; ++i) match = p.segs[i] == "*" || p.segs[i] == segs[i];
    if (match) return p.type;
  }
  return ValueType::Any;
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A key with other characters, or an empty one, is not a valid TOML bare key and has to be quoted.
std::string toml_key(const std::string& k) {
  if (!k.empty() && std::all_of(k.begin(), k.end(), bare_key_char)) return k;
  return toml_quote(k);
}

std::optional<std::string> format_float(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  std::string s = fmt::format("{}", d);
  // TOML reads a number without a dot or exponent as an integer, so "2" becomes "2.0", while "0.5"
  // and "1e+30" stay as they are.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string known_list() { return join(known_families(), ", "); }

std::string type_name(ValueType t) {
  switch (t) {
    case ValueType::String: return "string";
    case ValueType::Integer: return "integer";
    case ValueType::Float: return "float";
    case ValueType::Boolean: return "boolean";
    case ValueType::StringArray: return "array of strings";
    case ValueType::Any: return "value";
  }
  return "value";
}

// Recurses through tables and arrays. TOML has values that JSON lacks, and these become text:
// infinities and NaN here, dates and times at the end.
Json node_to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    Json obj = Json::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = node_to_json(v);
    return obj;
  }
  if (const auto* a = node.as_array()) {
    Json arr = Json::array();
    for (const auto& v : *a) arr.push_back(node_to_json(v));
    return arr;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) {
    double d = f->get();
    // JSON has no spelling for these numbers, and nlohmann would print them as null.
    if (!std::isfinite(d)) return fmt::format("{}", d);
    return d;
  }
  if (const auto* b = node.as_boolean()) return b->get();
  std::ostringstream out;
  if (const auto* d = node.as_date())
    out << d->get();
  else if (const auto* t = node.as_time())
    out << t->get();
  else if (const auto* dt = node.as_date_time())
    out << dt->get();
  return out.str();
}

}  // namespace

// One bad segment rejects the whole key, and the message quotes the key as given. Quoted segments
// are not supported, so an alias with a dot in it cannot be addressed this way.
std::expected<std::vector<std::string>, std::string> split_key(std::string_view key) {
  std::vector<std::string> segs = split(key, '.');
  for (const std::string& s : segs) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), bare_key_char)) {
      return std::unexpected(fmt::format("invalid key '{}'", key));
    }
  }
  return segs;
}

// The scenario is asked on each call. Entries are trimmed and blank ones skipped, so "a, ,b" gives
// a and b.
std::vector<std::string> known_families() {
  auto v = scenario().find("cli.families");
  if (!v) return default_families();
  std::vector<std::string> out;
  for (const std::string& f : split(*v, ',')) {
    std::string t(ostrel::core::trim(f));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// `segs` must hold at least one segment, as the first is read without a test. Outside `providers`
// only the top-level name is checked, so an unknown field further down passes here and is typed as
// Any.
std::expected<void, std::string> check_key(const std::vector<std::string>& segs, std::string_view key,
                                           std::size_t min_provider_parts) {
  if (!is_known_top_level(segs[0])) return std::unexpected(fmt::format("Unknown property '{}'", key));
  if (segs[0] != "providers") return {};
  if (segs.size() < 2 || segs[1] != "models") {
    std::string shown = segs.size() >= 2 ? "providers." + segs[1] : "providers";
    return std::unexpected(
        fmt::format("Unknown property '{}' (map-keyed section; known families: {})", shown, known_list()));
  }
  // The family is checked before the length, so a short key with a wrong family gets the message
  // that lists the known ones.
  if (segs.size() >= 3) {
    auto fams = known_families();
    if (std::find(fams.begin(), fams.end(), segs[2]) == fams.end()) {
      return std::unexpected(fmt::format(
          "Unknown property 'providers.models.{}' (map-keyed section; known families: {})", segs[2], known_list()));
    }
  }
  // With a minimum of 5, a key that stops at the alias has 4 segments and is refused, and the
  // message then asks for ".<field>" as well.
  if (segs.size() < min_provider_parts) {
    return std::unexpected(
        fmt::format("Unknown property '{}' (map-keyed section: expected providers.models.<family>.<alias>{})", key,
                    min_provider_parts > 4 ? ".<field>" : ""));
  }
  return {};
}

// Only the last segment decides, so the same field name is a secret in whatever table it stands.
bool is_secret_key(const std::vector<std::string>& segs) { return !segs.empty() && is_secret_segment(segs.back()); }

// The result stays on one line, inline tables included, which is what the line editor needs. TOML
// has no null, so a null at any depth makes the whole conversion answer nullopt rather than leave
// out an entry.
std::optional<std::string> toml_from_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return toml_quote(v.get<std::string>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return fmt::format("{}", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // TOML integers are signed 64-bit, so a larger unsigned number has no spelling.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return fmt::format("{}", u);
    }
    case Json::value_t::number_float: return format_float(v.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      for (const Json& e : v) {
        auto t = toml_from_json(e);
        if (!t) return std::nullopt;
        items.push_back(*t);
      }
      return "[" + join(items, ", ") + "]";
    }
    case Json::value_t::object: {
      if (v.empty()) return "{}";
      std::vector<std::string> items;
      for (const auto& [k, e] : v.items()) {
        auto t = toml_from_json(e);
        if (!t) return std::nullopt;
        items.push_back(toml_key(k) + " = " + *t);
      }
      return "{ " + join(items, ", ") + " }";
    }
    default: return std::nullopt;
  }
}

// `key` serves only for the message; the type comes from `segs`. Both halves of the result are
// built from the same parsed value, so the file and a later read agree.
std::expected<TypedValue, std::string> type_value(const std::vector<std::string>& segs, std::string_view key,
                                                  std::string_view text) {
  ValueType type = schema_type(segs);
  auto bad = [&]() { return std::unexpected(fmt::format("invalid value for {}: expected {}", key, type_name(type))); };
  switch (type) {
    case ValueType::String: {
      std::string s(text);
      // Text that is itself a JSON string loses its quotes: "abc" typed with quotes and abc
      // without them both store abc. Other JSON, such as 42 or true, stays literal text here.
      if (auto parsed = ostrel::core::parse_json(text); parsed && parsed->is_string()) s = parsed->get<std::string>();
      return TypedValue{toml_quote(s), s};
    }
    case ValueType::Integer: {
      // One leading '+' is allowed, so "+5" gives 5. A minus sign fails the digit test, which
      // means these keys accept zero and above only.
      std::string_view t = text.starts_with('+') ? text.substr(1) : text;
      if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return bad();
      auto n = ostrel::core::parse_u64(t);
      if (!n || *n > static_cast<std::uint64_t>(INT64_MAX)) return bad();
      auto i = static_cast<std::int64_t>(*n);
      return TypedValue{fmt::format("{}", i), i};
    }
    case ValueType::Float: {
      std::string s(ostrel::core::trim(text));
      if (s.empty()) return bad();
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // The whole text must be consumed, so "1.5x" is refused. "inf" and "1e999" do get through
      // strtod, but as infinities, which format_float turns down.
      if (end != s.c_str() + s.size()) return bad();
      auto f = format_float(d);
      if (!f) return bad();
      return TypedValue{*f, d};
    }
    case ValueType::Boolean:
      if (text == "true") return TypedValue{"true", true};
      if (text == "false") return TypedValue{"false", false};
      return bad();
    case ValueType::StringArray: {
      auto parsed = ostrel::core::parse_json(text);
      if (!parsed || !parsed->is_array()) return bad();
      for (const Json& e : *parsed) {
        if (!e.is_string()) return bad();
      }
      // The dereference relies on the loop above: an array holding only strings always has a TOML
      // form.
      return TypedValue{*toml_from_json(*parsed), *parsed};
    }
    case ValueType::Any: break;
  }
  // With no schema, the text decides: 8080 becomes an integer, true a boolean, hello a string. A
  // bare null, or a value that holds one inside, is kept as the literal text because TOML can't
  // express it.
  auto parsed = ostrel::core::parse_json(text);
  if (!parsed || parsed->is_null()) return TypedValue{toml_quote(text), std::string(text)};
  auto t = toml_from_json(*parsed);
  if (!t) return TypedValue{toml_quote(text), std::string(text)};
  return TypedValue{*t, *parsed};
}

// toml++ reports syntax errors by throwing; they are caught here, so callers see just a message
// with the position.
std::expected<Json, std::string> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return node_to_json(table);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(fmt::format("{} (line {}, column {})", e.description(), at.line, at.column));
  }
}

std::expected<LoadedConfig, std::string> load_config(const fs::path& config_dir) {
  LoadedConfig out;
  fs::path path = config_dir / "config.toml";
  auto text = ostrel::core::read_file(path, 16u << 20);
  if (!text) {
    // A missing file is no error: the caller gets `exists` false and an empty object, and decides
    // for itself whether that will do. Other read failures and syntax errors are reported.
    if (text.error() == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().message()));
  }
  out.exists = true;
  out.text = std::move(*text);
  auto doc = parse_toml(out.text);
  if (!doc) return std::unexpected(doc.error());
  out.doc = std::move(*doc);
  return out;
}

// Accepts nullptr, so the result of find_path can be passed straight in.
std::optional<std::uint64_t> positive_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // nlohmann counts unsigned numbers as integers too. They are handled first, since reading one
  // above INT64_MAX as signed would turn it negative.
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>() > 0 ? std::optional(value->get<std::uint64_t>()) : std::nullopt;
  std::int64_t v = value->get<std::int64_t>();
  return v > 0 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
}

// The pointer leads into `doc` and is good only while `doc` lives unchanged. Empty `segs` answer
// the document itself, and arrays are not entered.
const Json* find_path(const Json& doc, const std::vector<std::string>& segs) {
  const Json* cur = &doc;
  for (const std::string& s : segs) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(s);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::vector<std::string> agent_aliases(const Json& doc) {
  std::vector<std::string> out;
  auto it = doc.find("agents");
  if (it == doc.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_object()) out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace brindlex
