#pragma once
// The asynchronous runtime: one io_context served by worker threads, a separate pool
// for blocking work, timers, channels and coroutines. Include this only where async
// code is written; it brings Boost.Asio along.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ostrel::core {

namespace asio = boost::asio;

template <typename T>
using Task = asio::awaitable<T>;

// A channel of values between tasks (and from plain threads with try_send). The
// concurrent kind: tasks run on several worker threads, and the plain channel has no lock.
template <typename T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

class Runtime {
 public:
  // workers == 0 picks the number of cores (at least 2).
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task on the workers and forgets it; an escaping exception is logged.
  void spawn(Task<void> task);

  // Runs `task` on the workers and waits for it on the calling plain thread.
  // Never call this from a worker: it would wait for itself.
  template <typename T>
  T block_on(Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // Whether the calling thread is one of the workers or of the blocking pool.
  bool runs_this_thread();

  // Stops the workers and joins every thread; idempotent.
  void stop();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

// The completion token for awaiting a task co_spawned onto another executor (a strand, a
// pool). Boost 1.81 forwards the caller's cancellation there by dispatching a pointer to
// a signal that the task, finishing at the same moment on its own thread, may already
// have freed; so the cancellation is not forwarded. The task ends by its own limits, and
// a cancelled caller stops at its next wait.
inline auto use_awaitable_elsewhere() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// The process-wide runtime, started on first use.
Runtime& runtime();

// Runs blocking `f` on `pool` (run_blocking: the blocking pool) and resumes the caller
// with its result.
// g++ 12 destroys a temporary inside a `co_await` expression twice, so a callable with
// non-trivial captures must be named first:
//   auto job = [path] { return read(path); };  auto text = co_await run_blocking(std::move(job));
// This is a plain function, not a coroutine: g++ 12 also destroys a coroutine's by-value
// callable parameter twice.
template <typename F>
auto run_on_pool(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  return asio::co_spawn(pool, [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, use_awaitable_elsewhere());
}
template <typename F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
  return run_on_pool(runtime().blocking_pool(), std::move(f));
}

// Suspends the calling task for `d`.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace ostrel::core
