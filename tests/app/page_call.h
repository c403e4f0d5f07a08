#pragma once
// One page call through the dispatcher, as the bridge makes it, waiting for an
// asynchronous answer.
#include "dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::test {

// None when no command of that name was dispatched; the failure "no answer" when it
// did not answer within `limit`.
inline std::optional<shell::Reply> dispatch_page_call(const std::string& name, shell::Json args,
                                                      std::chrono::seconds limit, bool bytes = false) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::Invocation inv(name, std::move(args), "main", [promise](shell::Reply r) { promise->set_value(std::move(r)); },
                        bytes);
  if (!app::invoke_handler(inv)) return std::nullopt;
  if (future.wait_for(limit) != std::future_status::ready) return shell::Reply::failure("no answer");
  return future.get();
}

// A call that must be dispatched and answered; a test failure otherwise.
inline shell::Reply page_call(const std::string& name, shell::Json args = shell::Json::object(),
                              std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto reply = dispatch_page_call(name, std::move(args), limit);
  EXPECT_TRUE(reply) << name << " was not dispatched";
  if (!reply) return {};
  EXPECT_FALSE(!reply->ok && reply->value == "no answer") << name << " did not answer";
  return *reply;
}

}  // namespace ostrel::test
