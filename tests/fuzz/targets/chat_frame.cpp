// A text frame of the daemon's chat socket as the socket client takes it (the text read
// as JSON, a frame that is not JSON dropped), then every reading of the frame the
// receivers make and the page payload built from it.
#include "brindlex/ws/frame.h"
#include "core/json.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ostrel;
using core::Json;

// The way the socket client reads a text frame; kept in one place so the target follows
// the client when its reading changes.
std::optional<Json> read_text_frame(std::string_view text) {
  auto value = core::parse_json_described(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = read_text_frame(fuzz::input_text(data, size));
  if (!frame) return 0;
  auto type = brindlex::frame_type(*frame);
  if (type) (void)brindlex::is_turn_end(*type);
  for (std::string_view key :
       {"type", "content", "session_id", "message_count", "resumed", "request_id", "timeout_secs"}) {
    (void)brindlex::frame_text(*frame, key);
    (void)brindlex::frame_count(*frame, key);
    (void)brindlex::frame_flag(*frame, key);
  }
  if (auto start = brindlex::read_session_start(*frame); start && !(*frame)["session_id"].is_string()) {
    fuzz::fail("session start without a string session_id", core::to_compact(*frame));
  }
  auto approval = brindlex::read_approval_request(*frame);
  if (approval.request_id) {
    for (std::string_view decision : {"approve", "deny"}) {
      if (!brindlex::approval_response_frame(*approval.request_id, decision)) fuzz::fail("no answer frame", decision);
    }
  }
  Json payload = brindlex::bq_frame_payload("main", *frame);
  if (!payload.is_object() || payload["agent"] != "main")
    fuzz::fail("payload without its agent", core::to_compact(payload));
  (void)core::to_compact(payload);
  return 0;
}
