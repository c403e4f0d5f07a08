#pragma once
// Forwarding a failed std::expected to the caller in one line, as `TRY` does elsewhere.
//
//   OSTREL_TRY(file, read_text(path));   // file stays the std::expected; use *file after
//   OSTREL_CHECK(write_text(path, body)); // for a result whose value is not needed
//
// OSTREL_TRY declares a variable, so it stands as a statement of its own (never as the body of an
// unbraced if). The error is passed on as it is: `return std::unexpected(x.error())`.
#include <expected>

#define OSTREL_TRY(var, ...) \
  auto var = (__VA_ARGS__);  \
  if (!var) return std::unexpected(var.error())

#define OSTREL_CHECK(...) \
  if (auto ostrel_checked_ = (__VA_ARGS__); !ostrel_checked_) return std::unexpected(ostrel_checked_.error())
