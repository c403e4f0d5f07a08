#include "brindlex/config/write_lock.h"

#include "support/temp_home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace ostrel::brindlex;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ostrel::test::test_root;

TEST(WriteLock, AFreeFolderIsLockedAtOnceAndCreatedWithItsParents) {
  const fs::path dir = test_root() / "a" / "b" / "config";
  auto guard = acquire_write_lock(dir);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->held());
  EXPECT_EQ(fs::file_size(dir / ".write.lock"), 0u);
  guard->release();
  EXPECT_TRUE(fs::exists(dir / ".write.lock"));
  EXPECT_TRUE(acquire_write_lock(dir, 0ms));
}

// Private like every file of the data root, also when an older version left it 0644.
TEST(WriteLock, TheLockFileIsPrivate) {
  const fs::path fresh = test_root() / "fresh" / "config";
  ASSERT_TRUE(acquire_write_lock(fresh));
  EXPECT_EQ(ostrel::test::file_mode(fresh / ".write.lock"), 0600u);
  const fs::path old = test_root() / "old" / "config";
  ostrel::test::write_text(old / ".write.lock", "", 0644);
  ASSERT_TRUE(acquire_write_lock(old));
  EXPECT_EQ(ostrel::test::file_mode(old / ".write.lock"), 0600u);
}

TEST(WriteLock, TheHoldingThreadMayTakeItAgainAndTheLastGuardFreesIt) {
  const fs::path dir = test_root() / "config";
  auto outer = acquire_write_lock(dir);
  ASSERT_TRUE(outer);
  auto inner = acquire_write_lock(dir, 0ms);
  ASSERT_TRUE(inner);

  auto try_other_thread = [&] {
    bool got = false;
    std::thread([&] { got = acquire_write_lock(dir, 0ms).has_value(); }).join();
    return got;
  };
  outer->release();
  EXPECT_FALSE(try_other_thread()) << "the inner guard still holds the lock";
  inner->release();
  EXPECT_TRUE(try_other_thread());
}

TEST(WriteLock, AnotherThreadWaitsForTheHolder) {
  const fs::path dir = test_root() / "config";
  auto held = acquire_write_lock(dir);
  ASSERT_TRUE(held);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(300ms);
    released = true;
    held->release();
  });
  auto started = std::chrono::steady_clock::now();
  std::expected<WriteLockGuard, WriteLockError> waiter = std::unexpected(WriteLockError{});
  std::thread([&] { waiter = acquire_write_lock(dir, 5s); }).join();
  holder.join();
  ASSERT_TRUE(waiter);
  EXPECT_TRUE(released.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(WriteLock, AThreadThatTakesItAgainAndAgainDoesNotStarveAWaiter) {
  const fs::path dir = test_root() / "config";
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      auto guard = acquire_write_lock(dir, 5s);
      if (!guard) break;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  std::expected<WriteLockGuard, WriteLockError> waiter = std::unexpected(WriteLockError{});
  std::thread([&] { waiter = acquire_write_lock(dir, 1s); }).join();
  stop = true;
  busy.join();
  EXPECT_TRUE(waiter);
}

TEST(WriteLock, AHolderInAnotherProcessMakesTheWaitTimeOut) {
  const fs::path dir = test_root() / "config";
  fs::create_directories(dir);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open((dir / ".write.lock").c_str(), O_RDWR | O_CREAT, 0666);
    ::flock(fd, LOCK_EX);
    (void)::write(ready[1], "x", 1);
    ::sleep(30);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  auto started = std::chrono::steady_clock::now();
  auto guard = acquire_write_lock(dir, 200ms);
  auto waited = std::chrono::steady_clock::now() - started;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind, WriteLockError::Kind::Timeout);
  EXPECT_EQ(guard.error().waited, 200ms);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(acquire_write_lock(dir, 1s)) << "the lock goes with the holder's death";
}

TEST(WriteLock, AFileWhereTheFolderShouldBeIsAnIoError) {
  const fs::path file = test_root() / "plain";
  ostrel::test::write_text(file, "x");
  auto guard = acquire_write_lock(file, 0ms);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind, WriteLockError::Kind::Io);
  EXPECT_TRUE(guard.error().text.starts_with(file.string() + "："));
}

}  // namespace
