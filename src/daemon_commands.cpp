/*
 * The entries read the page's arguments, hand the work to the gateway or the error classifier, and
 * answer the invocation once. Ensure and restart run their gateway call through run_blocking and
 * share answer_run_info, while classification is answered directly.
 */
#include "daemon_commands.h"

#include <fmt/format.h>

#include "brindlex/error_kind.h"
#include "gateway/runtime_ensure.h"

namespace ostrel::app {

namespace {

void answer_run_info(const shell::Invocation& inv, const std::expected<gateway::RuntimeRunInfo, std::string>& result) {
  if (result) {
    inv.resolve_ordered(gateway::runtime_run_info_json(*result));
  } else {
    inv.reject(result.error());
  }
}

}  // namespace

core::Task<void> cmd_ensure_runtime_running(shell::Invocation inv) {
  auto result = co_await core::run_blocking([] { return gateway::ensure_runtime_running_core(); });
  answer_run_info(inv, result);
}

core::Task<void> cmd_restart_runtime(shell::Invocation inv) {
  auto result = co_await core::run_blocking([] { return gateway::restart_runtime_now(); });
  answer_run_info(inv, result);
}

void cmd_classify_model_error(const shell::Invocation& inv) {
  auto message = inv.required<std::string>("message");
  if (!message) return inv.reject(message.error());
  auto status = inv.optional<std::uint32_t>("status");
  if (!status) return inv.reject(status.error());
  // The status is read as 32 bits so that a value too large for 16 is refused with a message.
  // Without this check 70000 would be cut to 4464 by the cast below. A missing status is accepted
  // and leaves code empty.
  if (*status && **status > 65535) {
    return inv.reject(inv.invalid_arg("status", fmt::format("invalid value: integer `{}`, expected u16", **status)));
  }
  std::optional<std::uint16_t> code;
  if (*status) code = static_cast<std::uint16_t>(**status);
  inv.resolve_ordered(brindlex::model_error_class_json(brindlex::classify_model_error(*message, code)));
}

}  // namespace ostrel::app
