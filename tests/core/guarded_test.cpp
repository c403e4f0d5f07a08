// A value shared between threads through its own lock: updates from many threads are
// none of them lost, and a copy outlives later replacements.
#include "core/guarded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core {
namespace {

TEST(Guarded, UpdatesFromManyThreadsAreAllKept) {
  Guarded<std::vector<int>> slot;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&slot, t] {
      // Each number is used once across all threads: thread 2 at i = 7 pushes 1007, and the whole
      // range is 0 to 3999.
      for (int i = 0; i < kEach; ++i) slot.with([&](std::vector<int>& v) { v.push_back(t * kEach + i); });
    });
  }
  // Destroying a jthread joins it, so every push has happened before the copy is taken.
  threads.clear();
  const auto all = slot.copy();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // The size alone would not show one number lost and another kept twice. at() throws for a number
  // outside the range.
  std::vector<bool> seen(all.size());
  for (int n : all) seen.at(static_cast<std::size_t>(n)) = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
}

TEST(Guarded, ACopyStaysWhatItWasWhenTheSlotIsReplaced) {
  Guarded<std::shared_ptr<std::string>> slot;
  EXPECT_EQ(slot.copy(), nullptr);
  slot.set(std::make_shared<std::string>("first"));
  // The copy is a further owner of the string, so the next set() drops only the slot's own share.
  auto held = slot.copy();
  slot.set(std::make_shared<std::string>("second"));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "first");
  EXPECT_EQ(*slot.copy(), "second");
  // The const reference selects the const form of with(); "second" has six letters.
  const auto& read_only = slot;
  EXPECT_EQ(read_only.with([](const std::shared_ptr<std::string>& s) { return s->size(); }), 6U);
}

}  // namespace
}  // namespace ostrel::core
