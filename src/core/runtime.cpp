/*
 * Runs coroutines on a set of worker threads that share one io_context, next to a separate pool
 * for blocking calls. The constructor starts the workers, spawn feeds them, and stop, also called
 * by the destructor, ends both groups.
 */
#include "core/runtime.h"

#include "core/log.h"

#include <exception>

namespace ostrel::core {

Runtime::Runtime(unsigned workers, unsigned blocking_threads) : blocking_(blocking_threads) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  // The work guard must exist before the workers start: run() returns as soon as an io_context has
  // no work, which would end the threads at once.
  guard_.emplace(io_.get_executor());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("ostrelai_lib::runtime", "task failed: {}", ex.what());
    } catch (...) {
      log::error("ostrelai_lib::runtime", "task failed with an unknown error");
    }
  });
}

bool Runtime::runs_this_thread() {
  return io_.get_executor().running_in_this_thread() || blocking_.get_executor().running_in_this_thread();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Makes run() return without waiting for queued work, so the joins below wait only for handlers
  // already executing.
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

Runtime& runtime() {
  // Never destroyed: tasks may still run while static objects go away at exit.
  static Runtime* rt = new Runtime();
  return *rt;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace ostrel::core
