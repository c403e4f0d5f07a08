#pragma once
// What every benchmark here times with: milliseconds of a steady clock, repeated runs, and
// the quantiles of their samples.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string_view>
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
