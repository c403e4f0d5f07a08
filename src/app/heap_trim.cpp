/*
 * A worker thread waits out a period on a stop-aware condition variable, then trims; a stop
 * request cuts the wait short.
 */
#include "heap_trim.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace ostrel::app {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period, std::function<void()> trim)
    : thread_([period, trim = std::move(trim)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        while (true) {
          // The constant false sends a spurious wake-up back to waiting for the rest of the
          // period.
          wake.wait_for(lock, stop, period, [] { return false; });
          if (stop.stop_requested()) return;
          trim();
        }
      }) {}

HeapTrimmer::~HeapTrimmer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void trim_free_pages() { ::malloc_trim(0); }

// The static is built once, so later calls start no second thread.
void start_heap_trimming() { static HeapTrimmer trimmer(std::chrono::minutes(1), trim_free_pages); }

}  // namespace ostrel::app
