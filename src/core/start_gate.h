#pragma once
// A start that runs off its caller's thread (a database opened behind the window): what
// needs its result waits for it. Open until a start begins, so code run without that
// start (tests, the command-line tools) never waits.
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace ostrel::core {

class StartGate {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  // Notifies under the lock: the start's thread may be detached, and a woken waiter must
  // not go on (and the process end) while that thread is still inside the notification.
  void finish() {
    std::lock_guard lock(mutex_);
    if (pending_ > 0) --pending_;
    changed_.notify_all();
  }
  // Runs `start` on a detached thread named `name`, the gate closed until it ends. When no
  // thread can be made, the gate opens again and `failed` gets the reason.
  template <typename Start, typename Failed>
  void run_detached(const char* name, Start start, Failed failed) {
    begin();
    try {
      std::thread([this, name, start = std::move(start)]() mutable {
        ::pthread_setname_np(::pthread_self(), name);
        start();
        finish();
      }).detach();
    } catch (const std::system_error& e) {
      finish();
      failed(e.what());
    }
  }
  // Blocks: never on the GTK thread or an async worker.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return pending_ == 0; });
    --waiting_;
  }
  // Until `n` callers wait here or `stop()` holds (checked again at each nudge): a test
  // holds a start back until its early caller is known to be waiting.
  template <typename Stop>
  void wait_for_waiters(std::size_t n, Stop stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n || stop(); });
  }
  void nudge() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace ostrel::core
