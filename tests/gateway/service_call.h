#pragma once
// Runs one service command entry with a hand-built shell::Invocation and waits for its
// answer; entries with injected endpoints are started here as the dispatcher would.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/runtime.h"
#include "shell/invoke.h"

namespace ostrel::test {

struct ServiceCall {
  std::shared_ptr<std::promise<shell::Reply>> promise = std::make_shared<std::promise<shell::Reply>>();
  std::future<shell::Reply> future = promise->get_future();
  shell::Invocation inv;

  ServiceCall(const std::string& name, shell::Json args)
      : inv(name, std::move(args), "main", [p = promise](shell::Reply r) { p->set_value(std::move(r)); }) {}

  shell::Reply wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (future.wait_for(limit) != std::future_status::ready) return shell::Reply::failure("no answer");
    return future.get();
  }
};

inline shell::Reply run_sync(void (*entry)(const shell::Invocation&), const std::string& name, shell::Json args) {
  ServiceCall call(name, std::move(args));
  entry(call.inv);
  return call.wait(std::chrono::seconds(1));
}

inline shell::Reply run_task(core::Task<void> task, ServiceCall& call) {
  core::runtime().spawn(std::move(task));
  return call.wait();
}

// The text of a reply: the answer's or the rejection's.
inline std::string reply_text(const shell::Reply& r) {
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

}  // namespace ostrel::test
