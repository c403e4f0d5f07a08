#pragma once
// The reply the page gets for an entry's outcome, for tests that call a typed entry
// directly (with endpoints of their own) rather than through its row.
#include "shell/command.h"

namespace ostrel::test {

inline shell::Reply outcome_reply(shell::Outcome outcome) {
  shell::Reply out;
  shell::Invocation inv("", shell::Json::object(), "main", [&out](shell::Reply r) { out = std::move(r); });
  shell::answer_outcome(inv, std::move(outcome));
  return out;
}

}  // namespace ostrel::test
