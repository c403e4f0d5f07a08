#pragma once
// The answer of the page's commands whose feature the daemon does not offer yet: the
// payload {feature, planned_task, message}, and the argument records two of those
// commands take (the bot binding reads `WecomAccount` from its account file too).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ostrel::gateway {

// "{description}暂不可用：该功能将在 Brindlex 接入后提供（{planned task}）"
std::string unavailable_feature_message(std::string_view description, std::string_view planned_task);

// {"feature", "message", "planned_task"}: sent to the page as the error value itself.
core::Json unavailable_feature_error(std::string_view feature, std::string_view planned_task, std::string_view message);

// The common tail of every such command: builds the message, leaves it in the recent-log
// list under the feature code, and returns the payload to reject with.
core::Json report_unavailable_feature(std::string_view feature, std::string_view planned_task,
                                      std::string_view description);

struct ModelDesc {
  std::string id;
  std::string name;
  bool reasoning = false;
  std::vector<std::string> input;
  std::int64_t context_window = 0;
  std::int64_t max_tokens = 0;
};

struct WecomAccount {
  std::string account_id;
  std::string name;
  std::string bot_id;
  std::string secret;
  std::optional<std::string> bound_bot_id;
  std::optional<std::string> bound_agent_id;
};

}  // namespace ostrel::gateway
