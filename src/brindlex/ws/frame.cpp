/*
 * Turns generic JSON frames into typed values and builds the outgoing ones. The composite readers
 * go through frame_text, frame_count and frame_flag, so one set of type rules decides what counts
 * as present.
 */
#include "brindlex/ws/frame.h"

#include "core/json_fields.h"

namespace ostrel::brindlex {

std::optional<std::string> frame_text(const Json& frame, std::string_view key) { return core::get_string(frame, key); }

std::optional<std::uint64_t> frame_count(const Json& frame, std::string_view key) {
  return core::get_uint64(frame, key);
}

std::optional<bool> frame_flag(const Json& frame, std::string_view key) { return core::get_bool(frame, key); }

std::optional<std::string> frame_type(const Json& frame) { return frame_text(frame, "type"); }

bool is_turn_end(std::string_view type) { return type == "done" || type == "error" || type == "aborted"; }

// Only the id is required. A frame with just `session_id` "s1" gives {"s1", false, 0}, and a
// `resumed` of the wrong type also falls back to false.
std::optional<SessionStart> read_session_start(const Json& frame) {
  auto id = frame_text(frame, "session_id");
  if (!id) return std::nullopt;
  return SessionStart{*id, frame_flag(frame, "resumed").value_or(false),
                      frame_count(frame, "message_count").value_or(0)};
}

Json connect_frame(std::string_view session_id) {
  return Json{{"capabilities", Json::array({"text"})}, {"session_id", session_id}, {"type", "connect"}};
}

Json message_frame(std::string_view content) { return Json{{"content", content}, {"type", "message"}}; }

std::optional<Json> approval_response_frame(std::string_view request_id, std::string_view decision) {
  if (decision != "approve" && decision != "always" && decision != "deny") return std::nullopt;
  return Json{{"decision", decision}, {"request_id", request_id}, {"type", "approval_response"}};
}

// Never fails: missing texts become empty, while `request_id` and `timeout_secs` stay optional so
// that absence can be told from an empty or zero value.
ApprovalRequest read_approval_request(const Json& frame) {
  return ApprovalRequest{frame_text(frame, "request_id"), frame_text(frame, "tool").value_or(""),
                         frame_text(frame, "arguments_summary").value_or(""), frame_count(frame, "timeout_secs")};
}

Json bq_frame_payload(std::string_view agent, const Json& frame) {
  if (!frame.is_object()) return Json{{"agent", agent}, {"frame", frame}};
  // A copy, so the caller's frame does not gain the `agent` member.
  Json payload = frame;
  payload["agent"] = agent;
  return payload;
}

Json bq_heartbeat_payload(std::string_view agent, std::uint64_t pings, std::uint64_t pongs) {
  return Json{{"agent", agent}, {"pings", pings}, {"pongs", pongs}};
}

}  // namespace ostrel::brindlex
