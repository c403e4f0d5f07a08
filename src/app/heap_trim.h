#pragma once
// Gives malloc's free pages back to the system on a timer. glibc returns only the top of
// a heap by itself; the pages freed inside it (a burst of large strings from the pools)
// stay resident, and a session's resident size crept up by them with nothing live.
#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::app {

class HeapTrimmer {
 public:
  // Calls `trim` every `period` on a thread of its own until destroyed; the destructor
  // returns at once, not at the end of a period.
  HeapTrimmer(std::chrono::milliseconds period, std::function<void()> trim);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  ~HeapTrimmer();

 private:
  std::jthread thread_;
};

// malloc_trim(0): every arena's free pages, not only the top of the main heap.
void trim_free_pages();

// The program's trimmer, once a minute for the rest of the process.
void start_heap_trimming();

}  // namespace ostrel::app
