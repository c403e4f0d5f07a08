#pragma once
// The answer of the page's commands whose feature the daemon does not offer yet: the
// payload {feature, planned_task, message}.
#include <string>
#include <string_view>

#include "core/json.h"

namespace ostrel::gateway_rpc {

// "{description}暂不可用：该功能将在 Brindlex 接入后提供（{planned task}）"
std::string unavailable_feature_message(std::string_view description, std::string_view planned_task);

// {"feature", "message", "planned_task"}: sent to the page as the error value itself.
core::Json unavailable_feature_error(std::string_view feature, std::string_view planned_task, std::string_view message);

// The common tail of every such command: builds the message, leaves it in the recent-log
// list under the feature code, and returns the payload to reject with.
core::Json report_unavailable_feature(std::string_view feature, std::string_view planned_task,
                                      std::string_view description);

}  // namespace ostrel::gateway_rpc
