#pragma once
// What every benchmark here times with: milliseconds of a steady clock, repeated runs, and
// the quantiles of their samples.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bench {

// BENCH_QUICK=1 runs a benchmark at its smallest sizes: the suite's check that it still
// runs through (bench/quick.cmake), whose figures mean nothing.
inline bool quick() {
  const char* v = std::getenv("BENCH_QUICK");
  return v != nullptr && std::string_view(v) == "1";
}

// `full` in a measuring run, `small` in a quick one.
template <typename T>
T sized(T full, T small) {
  return quick() ? small : full;
}

// An error of any of the kinds the commands answer with, as one line.
template <typename E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (requires { e.text(); }) {
    return std::string(e.text());
  } else if constexpr (requires { e.value.dump(); }) {
    return e.value.dump();  // a page error: its text or record
  } else if constexpr (requires { e.dump(); }) {
    return e.dump();
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    return "(an error without a text)";
  }
}

// What a command answered, or the end of the run: a timed command that failed measured
// nothing, so the benchmark stops with the command's error and a failing status (a quick
// run in the suite fails with it). Takes an expected (whose value it gives back), an
// optional, a pointer or a bool.
template <typename R>
decltype(auto) must(std::string_view what, R&& result) {
  if (!result) {
    if constexpr (requires { result.error(); })
      std::fprintf(stderr, "benchmark: %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
                   error_text(result.error()).c_str());
    else
      std::fprintf(stderr, "benchmark: %.*s failed\n", static_cast<int>(what.size()), what.data());
    std::exit(1);
  }
  using Plain = std::remove_cvref_t<R>;
  if constexpr (requires { typename Plain::value_type; }) {
    if constexpr (!std::is_void_v<typename Plain::value_type>) {
      // The caller's own result stays where it is; a temporary one gives its value up.
      if constexpr (std::is_lvalue_reference_v<R>)
        return *result;
      else
        return typename Plain::value_type(std::move(*result));
    }
  }
}

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
std::vector<double> time_runs(int reps, F f) {
  std::vector<double> out;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    f();
    out.push_back(ms(Clock::now() - start));
  }
  return out;
}

// The samples sorted once; `(q)` gives the sample at rank q·n (the last one at most).
class Quantiles {
 public:
  explicit Quantiles(std::vector<double> samples) : sorted_(std::move(samples)) {
    std::sort(sorted_.begin(), sorted_.end());
  }
  double operator()(double q) const {
    return sorted_.empty() ? 0.0 : sorted_[std::min(sorted_.size() - 1, static_cast<std::size_t>(q * sorted_.size()))];
  }

 private:
  std::vector<double> sorted_;
};

}  // namespace bench
