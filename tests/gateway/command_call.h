/*
 * Hands a command entry an invocation whose reply callback fulfils a promise, then blocks the test
 * thread on the matching future. Plain entries run on the calling thread, while coroutine entries
 * are spawned on the core runtime; both end in the same timed wait.
 */
#pragma once
// Calls one command entry directly, as the dispatcher would, and waits for its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::test {

inline shell::Invocation invocation_for(const std::string& name, shell::Json args,
                                        std::shared_ptr<std::promise<shell::Reply>> promise) {
  // The callback holds its own share of the promise, so an answer arriving after the wait gave up
  // still finds it alive. A second answer would make set_value throw.
  return shell::Invocation(name, std::move(args), "main",
                           [promise](shell::Reply r) { promise->set_value(std::move(r)); });
}

inline shell::Reply wait_reply(std::future<shell::Reply>& future, std::chrono::seconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return shell::Reply::failure("no answer");
  }
  // get() empties the future, so a given future can be waited on here once.
  return future.get();
}

inline shell::Reply call_sync(void (*entry)(const shell::Invocation&), const std::string& name,
                              shell::Json args = shell::Json::object()) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  entry(invocation_for(name, std::move(args), promise));
  return wait_reply(future, std::chrono::seconds(5));
}

inline shell::Reply call_async(core::Task<void> (*entry)(shell::Invocation), const std::string& name,
                               shell::Json args = shell::Json::object(),
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  core::runtime().spawn(entry(invocation_for(name, std::move(args), promise)));
  return wait_reply(future, limit);
}

}  // namespace ostrel::test
