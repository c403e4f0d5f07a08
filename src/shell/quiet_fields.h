#pragma once
// Fields of commands whose arguments may be secrets (keys, codes, passwords): a wrong
// type is refused with the usual text naming the key and the command, but without the
// value the page sent.
#include "shell/command.h"

#include <string_view>

namespace ostrel::shell {

namespace detail {
template <typename T>
std::expected<T, std::string> without_value(const Invocation& inv, std::string_view key,
                                            std::expected<T, std::string> read) {
  if (read || read.error() == inv.missing_key(key)) return read;
  return std::unexpected(inv.invalid_arg(key, "invalid type (the value is not shown)"));
}
}  // namespace detail

template <typename T, Key K>
struct QuietReq {
  using type = T;
  static std::expected<T, std::string> read(const Invocation& inv) {
    return detail::refuse_nul<T>(inv, K.view(), detail::without_value(inv, K.view(), inv.required<T>(K.view())));
  }
};

template <typename T, Key K>
struct QuietOpt {
  using type = std::optional<T>;
  static std::expected<std::optional<T>, std::string> read(const Invocation& inv) {
    return detail::refuse_nul<T>(inv, K.view(), detail::without_value(inv, K.view(), inv.optional<T>(K.view())));
  }
};

}  // namespace ostrel::shell
