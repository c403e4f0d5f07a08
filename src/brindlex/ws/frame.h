#pragma once
// The chat frames of the daemon's /ws/chat socket: one JSON value per text frame, in
// practice an object whose string member `type` names it. Frames stay generic JSON values
// so unknown members and types pass through to the page unchanged; these helpers read
// them by the shared rules and build the few frames the native side writes.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::brindlex {

using core::Json;

// Reading rules of every native receiver: a text counts only as a JSON string, a count
// only as a non-negative JSON integer, a flag only as a JSON boolean.
std::optional<std::string> frame_text(const Json& frame, std::string_view key);
std::optional<std::uint64_t> frame_count(const Json& frame, std::string_view key);
std::optional<bool> frame_flag(const Json& frame, std::string_view key);
// The frame's type; none when the frame is not an object or `type` is not a string.
std::optional<std::string> frame_type(const Json& frame);

// `done`, `error` or `aborted`: the frames that end a turn.
bool is_turn_end(std::string_view type);

// The values of the server's first frame; nullopt when `session_id` is not a string.
struct SessionStart {
  std::string session_id;
  bool resumed = false;
  std::uint64_t message_count = 0;
};
std::optional<SessionStart> read_session_start(const Json& frame);

// Frames the client writes (keys in ascending order once serialised).
Json connect_frame(std::string_view session_id);
Json message_frame(std::string_view content);
// nullopt for a decision other than "approve", "always" or "deny": such a frame is never sent.
std::optional<Json> approval_response_frame(std::string_view request_id, std::string_view decision);

// An `approval_request` as the receivers read it; `request_id` absent means it cannot be answered.
struct ApprovalRequest {
  std::optional<std::string> request_id;
  std::string tool;
  std::string arguments_summary;
  std::optional<std::uint64_t> timeout_secs;
};
ApprovalRequest read_approval_request(const Json& frame);

// Payload of the page event `bq:frame`: an object with `agent` set (overwriting one the
// frame has), any other value wrapped as {agent, frame}.
Json bq_frame_payload(std::string_view agent, const Json& frame);
// Payload of `bq:heartbeat`: {agent, pings, pongs} from the socket's received counters.
Json bq_heartbeat_payload(std::string_view agent, std::uint64_t pings, std::uint64_t pongs);

}  // namespace ostrel::brindlex
