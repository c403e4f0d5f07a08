#pragma once
// A value with its own mutex, for the process-wide slots (a registry, a ring, a hook) that
// several threads read and replace. The value is reached only under the lock.
#include <mutex>
#include <utility>

namespace ostrel::core {

template <typename T>
class Guarded {
 public:
  // Runs `fn` on the value under the lock and gives back what it returns. `fn` must not
  // reach this slot again (the lock is not recursive).
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(std::as_const(value_));
  }
  // A copy taken under the lock, to use after releasing it.
  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ostrel::core
