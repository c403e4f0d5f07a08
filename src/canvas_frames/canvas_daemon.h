#pragma once
// The frame store kept in step with the daemon's canvas API (plain HTTP on the loopback
// address at the daemon's port, bearer gateway token): the replay of the stored frames
// after each daemon start, the once-a-minute backfill of the daemon's frames, and the
// page's requests to the canvas API passed through this program.
#include "brindlex/brindlex.h"
#include "canvas_frames/canvas_frames.h"
#include "core/json.h"
#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::canvas_frames {

inline constexpr std::string_view kCanvasApiPrefix = "/api/canvas";
// The whole-request limit of every canvas call to the daemon.
inline constexpr std::chrono::milliseconds kCanvasRequestLimit{5'000};

struct DaemonFrame {
  std::string content_type;  // "html" when the daemon gave none
  std::string content;       // may be empty; callers decide
};

// {"frame": {"content": text, "content_type"?: text}}; none for anything else.
std::optional<DaemonFrame> parse_daemon_frame(std::string_view body);

// Posts every stored frame the daemon at `endpoint` does not show yet (oldest first); it
// logs what it did.
core::Task<void> replay_canvas_frames(brindlex::GatewayEndpoint endpoint);
// One backfill pass with the port and token of the running daemon; does nothing while
// either is unknown. Blocking.
void backfill_canvas_frames_tick(const brindlex::GatewayApi& api);

// The token of the canvas requests when the running daemon's slot holds none: the data
// root's gateway-token file, trimmed; the page's text when it is unreadable or empty.
std::expected<std::string, std::string> canvas_gateway_token(const std::filesystem::path& data_root);

// One request of the page to the daemon's canvas API: `path` under "/api/canvas" (query
// included), `method` GET (default), POST, PUT or DELETE, `body` sent unchanged. Keeps
// the frame store in step for a path naming one canvas. The answer's text is decoded by
// the charset its Content-Type names. Blocking; the failure text is the page's rejection.
std::expected<CanvasApiAnswer, std::string> canvas_api(const brindlex::GatewayApi& api, std::string_view path,
                                                       std::optional<std::string> method,
                                                       std::optional<std::string> body);

// {"status": ..., "body": ...}, in that order.
core::OrderedJson canvas_api_answer_json(const CanvasApiAnswer& answer);

}  // namespace ostrel::canvas_frames
