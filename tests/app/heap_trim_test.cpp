#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/heap_trim.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(HeapTrimmer, TrimsOnEveryPeriodAndStopsWithoutWaitingOutThePeriod) {
  std::mutex mutex;
  std::condition_variable seen;
  int calls = 0;
  {
    app::HeapTrimmer trimmer(1ms, [&] {
      std::lock_guard lock(mutex);
      ++calls;
      seen.notify_all();
    });
    std::unique_lock lock(mutex);
    seen.wait(lock, [&] { return calls >= 3; });
  }
  // An hour's period: the destructor must end the wait, not sit it out.
  std::atomic<bool> called{false};
  {
    app::HeapTrimmer idle(1h, [&] { called = true; });
  }
  EXPECT_FALSE(called);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZED 1
#endif
#endif

// Blocks freed between blocks still held stay resident after free(); the trim hands
// them back.
TEST(HeapTrimmer, GivesBackPagesFreedInsideTheHeap) {
#ifdef OSTREL_SANITIZED
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages";
#else
  constexpr std::size_t kBlock = 32 * 1024;
  constexpr int kBlocks = 2048;
  std::vector<char*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    auto* p = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 16 != 15) {
      std::free(blocks[i]);
      blocks[i] = nullptr;
    }
  }
  long before = rss_anon_kib();
  app::trim_free_pages();
  long after = rss_anon_kib();
  for (char* p : blocks) std::free(p);
  // 60 MiB were freed inside the heap; most of it must leave.
  EXPECT_GT(before - after, 32 * 1024) << "RssAnon " << before << " -> " << after << " KiB";
#endif
}

}  // namespace
}  // namespace ostrel::test
