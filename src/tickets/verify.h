#pragma once
// Acceptance of a ticket's work: the sealed check list, the check runner (files in the
// work folder, programs started there under a time limit), the verification pass of each
// dispatcher cycle and the precheck a run makes before it hands its work in.
//
// The seal is an unkeyed SHA-256 of the canonical list: it catches an edit that does not
// recompute it, nothing more. A worker that can run shell commands can rewrite both.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/runtime.h"
#include "tickets/dispatcher.h"
#include "tickets/tickets.h"

namespace ostrel::tickets {

struct CheckOutcome {
  enum class Kind { Passed, Failed, Denied, Pending, Aborted };
  Kind kind = Kind::Pending;
  std::string reason;  // Failed: verify_failed / check_timeout / check_spawn_failed; Denied, Pending: the text
  core::Json detail = core::Json::object();  // Passed, Failed
};

// Output kept per stream of a command check.
inline constexpr std::size_t kCheckOutputLimit = 8192;
// The most a verification may take per ticket, whatever the ticket asks for.
inline constexpr std::int64_t kMaxVerifyBudgetSecs = 600;

// Decides one check in `work_dir` within `left`; a set `shutdown` stops a command check.
CheckOutcome run_acceptance_check(const core::Json& check, const fs::path& work_dir, std::chrono::duration<double> left,
                                  const std::atomic<bool>& shutdown);
std::string exit_code_hint(int exit_code, bool stdout_empty, bool stderr_empty);

// The list the seal covers, and its text and digest (64 lowercase hex digits).
core::Json normalize_acceptance(const core::Json& acceptance);
std::string canonical_acceptance_text(const core::Json& acceptance);
std::string acceptance_seal(const core::Json& acceptance);

// The checks of a ticket: its list, or the one default check that report.json exists.
std::vector<core::Json> acceptance_check_list(const core::Json& acceptance);

// The run's own try of the checks before it reports done: a failure text, or none.
std::optional<std::string> precheck_acceptance(const std::vector<core::Json>& checks, const fs::path& work_dir,
                                               std::int64_t budget_secs, const std::atomic<bool>& shutdown);

// A checked move along the ticket states, with its event.
StoreResult<void> transition_ticket_state(Store& store, std::string_view id, std::string_view to);

// Runs a blocking step; the pass hands each check to the blocking pool with it.
using CheckExecutor = std::function<core::Task<CheckOutcome>(std::function<CheckOutcome()>)>;
CheckExecutor blocking_pool_executor();

// One pass over every `verifying` ticket: the number concluded.
core::Task<StoreResult<std::size_t>> verify_ticket_acceptance(std::shared_ptr<DispatcherContext> ctx,
                                                              CheckExecutor execute);

}  // namespace ostrel::tickets
