#pragma once
// Forwarding a failed std::expected to the caller in one line, as `TRY` does elsewhere.
//
//   OSTREL_TRY(file, read_text(path));   // file stays the std::expected; use *file after
//   OSTREL_CHECK(write_text(path, body)); // for a result whose value is not needed
//   OSTREL_TRY_INTO(row.id, column(0));  // moves the value into an existing place
//
// In a coroutine the same two read OSTREL_CO_TRY and OSTREL_CO_CHECK (they `co_return`), and the
// expression may be a `co_await`:
//
//   OSTREL_CO_TRY(listed, co_await list_sessions(endpoint));
//
// OSTREL_TRY and OSTREL_CO_TRY declare a variable, so they stand as statements of their own (never
// as the body of an unbraced if). The error is passed on as it is: `return std::unexpected(x.error())`.
#include <expected>
#include <utility>

#define OSTREL_TRY(var, ...) \
  auto var = (__VA_ARGS__);  \
  if (!var) return std::unexpected(var.error())

#define OSTREL_CHECK(...) \
  if (auto ostrel_checked_ = (__VA_ARGS__); !ostrel_checked_) return std::unexpected(ostrel_checked_.error())

#define OSTREL_TRY_INTO(target, ...)                                   \
  do {                                                                 \
    auto ostrel_tried_ = (__VA_ARGS__);                                \
    if (!ostrel_tried_) return std::unexpected(ostrel_tried_.error()); \
    (target) = std::move(*ostrel_tried_);                              \
  } while (0)

#define OSTREL_CO_TRY(var, ...) \
  auto var = (__VA_ARGS__);     \
  if (!var) co_return std::unexpected(var.error())

#define OSTREL_CO_CHECK(...) \
  if (auto ostrel_checked_ = (__VA_ARGS__); !ostrel_checked_) co_return std::unexpected(ostrel_checked_.error())
