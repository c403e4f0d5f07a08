#include "canvas_frames/commands.h"

#include "shell/canvas_docs.h"

#include <fmt/format.h>

#include <mutex>

#include "brindlex/brindlex.h"
#include "canvas_frames/canvas_daemon.h"
#include "canvas_frames/canvas_events.h"
#include "shell/shell.h"

namespace ostrel::canvas_frames {

namespace {

// The event file is appended to and, past its size cap, rewritten through a sibling and
// a rename; on the pool two calls could interleave those steps and lose lines, so the
// calls take turns as they did on the main thread.
std::mutex& event_file_turn() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

shell::Outcome cmd_canvas_event_record(std::string canvas_id, std::string kind, core::Json data) {
  std::lock_guard turn(event_file_turn());
  if (auto recorded = record_canvas_event(canvas_id, kind, data); !recorded) {
    return std::unexpected(shell::PageError(std::move(recorded.error())));
  }
  return nullptr;
}

shell::Outcome cmd_canvas_settings_read(std::string canvas_id) {
  std::lock_guard turn(event_file_turn());
  return shell::outcome_of(read_canvas_settings(canvas_id));
}

shell::Answered<CanvasApiAnswer> cmd_canvas_api(const shell::Invocation& inv, std::string path,
                                                std::optional<std::string> method, std::optional<std::string> body) {
  return shell::answered(canvas_api(brindlex::gateway_api_of(inv.app()), path, std::move(method), std::move(body)));
}

shell::Outcome cmd_canvas_doc_publish(const shell::Invocation& inv, std::string html, std::optional<bool> script) {
  auto url = shell::canvas_documents().publish(inv.window_label(), std::move(html), script.value_or(false));
  if (!url) return std::unexpected(shell::PageError(std::move(url.error())));
  return *url;
}

shell::Outcome cmd_canvas_doc_release(const shell::Invocation& inv, std::string url) {
  return shell::canvas_documents().release(inv.window_label(), url);
}

shell::PageError canvas_api_fault(std::string_view what) {
  return shell::PageError(fmt::format("canvas_api 失败：{}", what));
}

}  // namespace ostrel::canvas_frames
