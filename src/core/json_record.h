#pragma once
// A record's JSON shape declared once, as a table of (key, member) in the order the keys
// are written. A member may be a pointer to a data member or a function of the record
// (for computed keys). An optional member that is empty is written as null; keys that are
// left out when empty are added by hand after the table.
//
//   constexpr core::JsonRecord kRunJson{core::Field{"id", &Run::id}, core::Field{"state", &Run::state}};
//   core::OrderedJson run_json(const Run& r) { return kRunJson.of(r); }
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

template <typename J, typename V>
J value_json(const V& v) {
  if constexpr (is_optional<V>::value) {
    return v ? value_json<J>(*v) : J(nullptr);
  } else {
    return J(v);
  }
}

}  // namespace json_record_detail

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

 private:
  template <typename J, typename F, typename T>
  static void put(J& out, const F& field, const T& record) {
    using V = std::remove_cvref_t<std::invoke_result_t<decltype(field.get), const T&>>;
    out[std::string(field.key)] = json_record_detail::value_json<J, V>(std::invoke(field.get, record));
  }

  std::tuple<Field<Get>...> fields_;
};

}  // namespace ostrel::core
