#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ostrel::core {
namespace {

TEST(Runtime, BlockOnReturnsValuesAndExceptions) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkLeavesTheWorkersFree) {
  // The shared runtime: one worker waits on blocking work while timers still fire.
  auto& rt = runtime();
  std::atomic<bool> release{false};
  auto slow = [&]() -> Task<int> {
    int v = co_await run_blocking([&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 5;
    });
    co_return v;
  };
  auto fut = asio::co_spawn(rt.io(), slow(), asio::use_future);
  rt.block_on([&]() -> Task<void> {
    co_await sleep_for(std::chrono::milliseconds(5));
    release = true;
  }());
  EXPECT_EQ(fut.get(), 5);
}

TEST(Runtime, BlockingWorkKeepsItsCapturesAndExceptions) {
  auto& rt = runtime();
  std::string text(200, 'x');  // heap-held, so a double destruction would be caught
  auto size = rt.block_on([](std::string s) -> Task<std::size_t> {
    auto job = [s] { return s.size(); };
    co_return co_await run_blocking(std::move(job));
  }(text));
  EXPECT_EQ(size, 200u);
  // Captures moved out of the coroutine's own parameters: a double destruction there
  // corrupts the heap only now and then, hence the repetitions.
  struct Owner {
    std::string name;
  };
  auto moved = [](std::string id, Owner owner) -> Task<std::size_t> {
    auto job = [id = std::move(id), owner = std::move(owner)] { return id.size() + owner.name.size(); };
    co_return co_await run_blocking(std::move(job));
  };
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(rt.block_on(moved(std::string(100, 'i'), Owner{std::string(100, 'o')})), 200u);
  }
  auto failing = [] { throw std::runtime_error("disk gone"); };
  EXPECT_THROW(rt.block_on([&]() -> Task<void> { co_await run_blocking(failing); }()), std::runtime_error);
}

TEST(Runtime, ChannelsCarryValuesBetweenTasks) {
  Runtime rt(2, 1);
  Channel<int> ch(rt.io(), 4);
  auto consumer = asio::co_spawn(
      rt.io(),
      [&]() -> Task<int> {
        int sum = 0;
        for (int i = 0; i < 3; ++i) sum += co_await ch.async_receive(asio::use_awaitable);
        co_return sum;
      },
      asio::use_future);
  rt.block_on([&]() -> Task<void> {
    for (int i = 1; i <= 3; ++i) co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
  }());
  EXPECT_EQ(consumer.get(), 6);
}

TEST(Runtime, StopJoinsAndIsIdempotent) {
  // A handler busy on a worker and a job on the blocking pool, each still running when
  // stop is called: both have ended when it returns.
  Runtime rt(2, 1);
  std::atomic<int> running{0};
  std::atomic<bool> worker_done{false};
  std::atomic<bool> blocking_done{false};
  auto busy_until_stopped = [&](std::atomic<bool>& done) {
    return [&] {
      ++running;
      while (!rt.io().stopped()) std::this_thread::yield();
      // Past the stop's own start: a stop that did not join returns within this pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    };
  };
  asio::post(rt.io(), busy_until_stopped(worker_done));
  asio::post(rt.blocking_pool(), busy_until_stopped(blocking_done));
  while (running < 2) std::this_thread::yield();
  rt.stop();
  EXPECT_TRUE(worker_done);
  EXPECT_TRUE(blocking_done);

  // Again, and then by the destructor: nothing joined twice, nothing thrown.
  EXPECT_NO_THROW(rt.stop());
  EXPECT_TRUE(rt.io().stopped());
}

}  // namespace
}  // namespace ostrel::core
