#pragma once
// The page's canvas commands: the canvas's event file (record, read the latest settings)
// and `canvas_api`, the request handed to the daemon's canvas API. All three touch a file
// or a socket, so their rows run them on the blocking pool.
#include <optional>
#include <string>
#include <string_view>

#include "canvas_frames/canvas_frames.h"
#include "core/json.h"
#include "shell/command.h"

namespace ostrel::canvas_frames {

shell::Outcome cmd_canvas_event_record(std::string canvas_id, std::string kind, core::Json data);
shell::Outcome cmd_canvas_settings_read(std::string canvas_id);
shell::Answered<CanvasApiAnswer> cmd_canvas_api(const shell::Invocation& inv, std::string path,
                                                std::optional<std::string> method, std::optional<std::string> body);
// The calling window's canvas documents (memory only): `canvas_doc_publish` keeps
// {html, script} and answers its address; `canvas_doc_release` forgets one.
shell::Outcome cmd_canvas_doc_publish(const shell::Invocation& inv, std::string html, std::optional<bool> script);
shell::Outcome cmd_canvas_doc_release(const shell::Invocation& inv, std::string url);
// What an exception inside canvas_api answers: "canvas_api 失败：{what}".
shell::PageError canvas_api_fault(std::string_view what);

}  // namespace ostrel::canvas_frames
