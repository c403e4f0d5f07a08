#pragma once
// A record's JSON shape declared once, as a table of (key, member) in the order the keys
// are written. A member may be a pointer to a data member or a function of the record
// (for computed keys). An optional member that is empty is written as null; keys that are
// left out when empty are added by hand after the table.
//
//   constexpr core::JsonRecord kRunJson{core::Field{"id", &Run::id}, core::Field{"state", &Run::state}};
//   core::OrderedJson run_json(const Run& r) { return kRunJson.of(r); }
//
// A record the page receives whole declares its shape once, under the name its page
// interface takes; a member that is such a record (or a list or map of them) is then
// written through its own table, and `TsInterfaces` spells the shape in TypeScript:
//
//   template <> struct core::JsonShape<Run> {
//     static constexpr std::string_view name = "TicketRun";
//     static constexpr JsonRecord table{Field{"id", &Run::id}, Field{"state", &Run::state}};
//   };
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.h"

namespace ostrel::core {

template <typename Get>
struct Field {
  std::string_view key;
  Get get;
};
template <typename Get>
Field(std::string_view, Get) -> Field<Get>;

namespace json_record_detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_text_map : std::false_type {};
template <typename T, typename C, typename A>
struct is_text_map<std::map<std::string, T, C, A>> : std::true_type {};

}  // namespace json_record_detail

// Specialised for a record with a declared shape: `name` (its page interface) and `table`.
template <typename T>
struct JsonShape;

template <typename T>
concept Shaped = requires {
  { JsonShape<T>::name } -> std::convertible_to<std::string_view>;
  JsonShape<T>::table;
};

namespace json_record_detail {

template <typename J, typename V>
J value_json(const V& v) {
  if constexpr (is_optional<V>::value) {
    return v ? value_json<J>(*v) : J(nullptr);
  } else if constexpr (Shaped<V>) {
    return JsonShape<V>::table.template of<J>(v);
  } else if constexpr (is_vector<V>::value && !std::is_constructible_v<J, const V&>) {
    J out = J::array();
    for (const auto& item : v) out.push_back(value_json<J>(item));
    return out;
  } else if constexpr (is_text_map<V>::value && !std::is_constructible_v<J, const V&>) {
    J out = J::object();
    for (const auto& [key, item] : v) out[key] = value_json<J>(item);
    return out;
  } else {
    return J(v);
  }
}

// A union as the item of a list keeps its own brackets.
inline std::string ts_item(std::string type) { return type.find(" | ") == std::string::npos ? type : "(" + type + ")"; }

}  // namespace json_record_detail

namespace json_record_detail {

// Whether a record with a declared shape is `V` or inside it: its keys then have an order.
template <typename V>
constexpr bool holds_shape() {
  if constexpr (Shaped<V>) {
    return true;
  } else if constexpr (is_optional<V>::value || is_vector<V>::value) {
    return holds_shape<typename V::value_type>();
  } else if constexpr (is_text_map<V>::value) {
    return holds_shape<typename V::mapped_type>();
  } else {
    return false;
  }
}

}  // namespace json_record_detail

class TsInterfaces;
// The TypeScript type of a member of type `V`; a record with a declared shape is added to
// `out` and named by its interface.
template <typename V>
std::string ts_type(TsInterfaces& out);

template <typename... Get>
class JsonRecord {
 public:
  constexpr explicit JsonRecord(Field<Get>... fields) : fields_(fields...) {}

  // The record's members under their keys, in table order; `J` = Json sorts them instead.
  template <typename J = OrderedJson, typename T>
  J of(const T& record) const {
    J out = J::object();
    std::apply([&](const auto&... field) { (put<J>(out, field, record), ...); }, fields_);
    return out;
  }

  // Each record of `records` under its keys, as an array in their order.
  template <typename J = OrderedJson, typename Range>
  J list_of(const Range& records) const {
    J out = J::array();
    for (const auto& record : records) out.push_back(of<J>(record));
    return out;
  }

  // The members of the interface of `T`, one `  key: type;` line each, in table order.
  template <typename T>
  std::string ts_members(TsInterfaces& out) const {
    std::string text;
    std::apply([&](const auto&... field) { (ts_member<T>(text, field, out), ...); }, fields_);
    return text;
  }

 private:
  template <typename T, typename F>
  static void ts_member(std::string& text, const F& field, TsInterfaces& out) {
    using V = std::remove_cvref_t<std::invoke_result_t<decltype(field.get), const T&>>;
    text += "  ";
    text += ts_key(field.key);
    text += ": ";
    text += ts_type<V>(out);
    text += ";\n";
  }

  // A key that is not an identifier is quoted.
  static std::string ts_key(std::string_view key) {
    bool plain = !key.empty() && !(key.front() >= '0' && key.front() <= '9');
    for (char c : key) {
      bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
      plain = plain && word;
    }
    if (plain) return std::string(key);
    std::string quoted = "\"";
    for (char c : key) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return quoted + "\"";
  }

  template <typename J, typename F, typename T>
  static void put(J& out, const F& field, const T& record) {
    using V = std::remove_cvref_t<std::invoke_result_t<decltype(field.get), const T&>>;
    out[std::string(field.key)] = json_record_detail::value_json<J, V>(std::invoke(field.get, record));
  }

  std::tuple<Field<Get>...> fields_;
};

// The interfaces of the records with a declared shape met so far, by name.
class TsInterfaces {
 public:
  // Adds the interface of `T` (and of the records it names) once; its name.
  template <Shaped T>
  std::string add() {
    std::string name(JsonShape<T>::name);
    static const char tag = 0;  // one per record type: two types under one name are a mistake
    auto [it, fresh] = bodies_.try_emplace(name, Entry{&tag, {}});
    if (it->second.type != &tag) throw std::logic_error("two records declare the page interface " + name);
    if (fresh) {
      std::string members = JsonShape<T>::table.template ts_members<T>(*this);
      bodies_.at(name).members = std::move(members);
    }
    return name;
  }

  // `export interface Name {...}` for each, sorted by name.
  std::string text() const {
    std::string out;
    for (const auto& [name, entry] : bodies_) out += "export interface " + name + " {\n" + entry.members + "}\n";
    return out;
  }

 private:
  struct Entry {
    const void* type;
    std::string members;
  };
  std::map<std::string, Entry, std::less<>> bodies_;
};

template <typename V>
std::string ts_type(TsInterfaces& out) {
  using namespace json_record_detail;
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
    return "string";
  } else if constexpr (std::is_same_v<V, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    return "null";
  } else if constexpr (std::is_arithmetic_v<V> && !std::is_same_v<V, char>) {
    return "number";
  } else if constexpr (std::is_same_v<V, Json> || std::is_same_v<V, OrderedJson>) {
    return "unknown";
  } else if constexpr (is_optional<V>::value) {
    return ts_type<typename V::value_type>(out) + " | null";
  } else if constexpr (Shaped<V>) {
    return out.add<V>();
  } else if constexpr (is_vector<V>::value) {
    return json_record_detail::ts_item(ts_type<typename V::value_type>(out)) + "[]";
  } else if constexpr (is_text_map<V>::value) {
    return "Record<string, " + ts_type<typename V::mapped_type>(out) + ">";
  } else {
    static_assert(sizeof(V) == 0, "no TypeScript spelling for this member type");
  }
}

}  // namespace ostrel::core
