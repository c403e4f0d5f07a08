#pragma once
// The desktop side of credential requests as the program runs it, for tests: the watcher
// ticking on the wall clock in its own thread over one state, its events kept in order,
// and the user's answer.
#include "core/json.h"
#include "credentials/requests.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::credentials {

using namespace std::chrono_literals;

// The desktop side as the program runs it, ticking on the wall clock in its own thread.
class Desktop {
 public:
  explicit Desktop(std::filesystem::path dir) : dir_(std::move(dir)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        cred_request_tick(
            dir_, state_,
            [this](std::string name, core::Json payload) {
              std::lock_guard lock(mutex_);
              events_.push_back({std::move(name), std::move(payload)});
              changed_.notify_all();
              return true;
            },
            now_ms());
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Desktop() { stop(); }
  // Waits for the n-th event (1-based).
  std::pair<std::string, core::Json> event(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return events_.size() >= n; });
    if (events_.size() < n) return {"none", nullptr};
    return events_[n - 1];
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  // Waits until `n` requests are pending.
  bool pending(std::size_t n) {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lock(state_.mutex);
        if (state_.pending_ids.size() >= n) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
  }
  std::expected<void, std::string> answer(const CredAnswer& a) { return apply_credential_answer(dir_, state_, a); }

 private:
  std::filesystem::path dir_;
  CredRequestState state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, core::Json>> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel::credentials
