#pragma once
// Page calls in tests: through the dispatcher, as the bridge makes them, waiting for the
// answer; or the answer of one typed entry called straight (for entries whose endpoints a
// test injects).
#include "app/dispatcher.h"
#include "shell/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::test {

// Builds the invocation and hands it to `start`, which answers it or starts its task and
// says whether it took the call. None when it did not; the failure "no answer" when no
// answer came within `limit`.
template <typename Start>
std::optional<shell::Reply> run_invocation(const std::string& name, shell::Json args, std::chrono::seconds limit,
                                           bool bytes, Start start) {
  auto promise = std::make_shared<std::promise<shell::Reply>>();
  auto future = promise->get_future();
  shell::Invocation inv(
      name, std::move(args), "main", [promise](shell::Reply r) { promise->set_value(std::move(r)); }, bytes);
  if (!start(inv)) return std::nullopt;
  if (future.wait_for(limit) != std::future_status::ready) return shell::Reply::failure("no answer");
  return future.get();
}

// None when no command of that name was dispatched.
inline std::optional<shell::Reply> dispatch_page_call(const std::string& name, shell::Json args,
                                                      std::chrono::seconds limit, bool bytes = false) {
  return run_invocation(name, std::move(args), limit, bytes,
                        [](shell::Invocation& inv) { return app::invoke_handler(inv); });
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

// The reply the page gets for an entry's outcome, for tests that call a typed entry
// directly (with endpoints of their own) rather than through its row.
inline shell::Reply outcome_reply(shell::Outcome outcome) {
  shell::Reply out;
  shell::Invocation inv("", shell::Json::object(), "main", [&out](shell::Reply r) { out = std::move(r); });
  shell::answer_outcome(inv, std::move(outcome));
  return out;
}

// The text of a reply: the answer's or the rejection's.
inline std::string reply_text(const shell::Reply& r) {
  return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
}

}  // namespace ostrel::test
