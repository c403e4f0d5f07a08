#include "shell/command.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace ostrel::shell {

Answer Answer::ordered(const core::OrderedJson& v) {
  Reply reply = Reply::ordered(true, v);
  Answer a;
  a.value = std::move(reply.value);
  a.ordered_text = std::move(reply.ordered_text);
  return a;
}

PageError PageError::ordered(const core::OrderedJson& v) {
  Reply reply = Reply::ordered(false, v);
  PageError e(std::move(reply.value));
  e.ordered_text = std::move(reply.ordered_text);
  return e;
}

void answer_outcome(const Invocation& inv, Outcome outcome) {
  if (outcome) return inv.answer(Reply{true, std::move(outcome->value), std::move(outcome->ordered_text)});
  inv.answer(Reply{false, std::move(outcome.error().value), std::move(outcome.error().ordered_text)});
}

PageError task_fault(std::string_view what) { return PageError(fmt::format("任务失败：{}", what)); }

void run_entry(const CommandEntry& entry, const Invocation& inv) {
  switch (entry.runs_on) {
    case RunsOn::Main: entry.run(inv); return;
    case RunsOn::BlockingPool:
      boost::asio::post(core::runtime().blocking_pool(), [inv, run = entry.run, fault = entry.fault] {
        try {
          run(inv);
        } catch (const std::exception& e) {
          answer_outcome(inv, std::unexpected(fault(e.what())));
        } catch (...) {
          answer_outcome(inv, std::unexpected(fault("unknown fault")));
        }
      });
      return;
    case RunsOn::Runtime: core::runtime().spawn(entry.task(inv)); return;
  }
}

}  // namespace ostrel::shell
