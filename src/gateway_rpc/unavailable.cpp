/*
 * Builds the refusal for a command whose feature is not offered yet. The sentence for the user is
 * formatted once, then written to the recent log and put into the JSON payload, so that both
 * places show the same text.
 */
#include "gateway_rpc/unavailable.h"

#include <fmt/format.h>

#include "core/recent_log.h"

namespace ostrel::gateway_rpc {

using core::Json;

std::string unavailable_feature_message(std::string_view description, std::string_view planned_task) {
  return fmt::format("{}暂不可用：该功能将在 Brindlex 接入后提供（{}）", description, planned_task);
}

Json unavailable_feature_error(std::string_view feature, std::string_view planned_task, std::string_view message) {
  return Json{{"feature", feature}, {"planned_task", planned_task}, {"message", message}};
}

Json report_unavailable_feature(std::string_view feature, std::string_view planned_task, std::string_view description) {
  std::string message = unavailable_feature_message(description, planned_task);
  core::push_recent_log(feature, message);
  return unavailable_feature_error(feature, planned_task, message);
}

}  // namespace ostrel::gateway_rpc
