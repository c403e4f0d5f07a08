#pragma once
// The page's canvas events (settings, result, log), one JSON line each in
// <data root>/superagent/canvas-events/<id>.jsonl, with a per-canvas rate limit and a
// file that is cut back to its newest 200 lines once it reaches 256 KiB.
#include "core/json.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::canvas_frames {

inline constexpr std::size_t kMaxEventDataBytes = 16'384;
inline constexpr std::uint64_t kEventsTrimAtBytes = 262'145;
inline constexpr std::size_t kEventsKeptLines = 200;
inline constexpr std::size_t kEventsPerSecond = 5;
inline constexpr std::size_t kEventsPerMinute = 200;

// The events file of a canvas (the data root is created; the events folder is not).
std::expected<std::filesystem::path, std::string> canvas_events_path(std::string_view id);

// {"ts":…,"kind":"…","data":…} and a newline; `data_json` is inserted as given.
std::string canvas_event_line(std::uint64_t ts_ms, std::string_view kind, std::string_view data_json);

// Appends the line; true when the file was then cut back to its newest 200 lines.
std::expected<bool, std::error_code> append_canvas_event(const std::filesystem::path& path, std::string_view line);

// "写画布事件失败（<path>）：<error kind>".
std::string canvas_event_write_error(const std::filesystem::path& path, const std::error_code& error);

// Admits one event of the canvas at `now_ms` under the rate limit (5 a second, 200 a
// minute); an admitted event counts even when its write fails later.
std::expected<void, std::string> admit_canvas_event(std::string_view id, std::uint64_t now_ms);

// The page's `canvas_event_record`: checks, rate limit, append. The text is the rejection.
std::expected<void, std::string> record_canvas_event(std::string_view id, std::string_view kind,
                                                     const core::Json& data);

// The page's `canvas_settings_read`: the data of the newest settings event, or null.
std::expected<core::Json, std::string> read_canvas_settings(std::string_view id);

// The short description of an I/O error's kind ("entity not found", "permission denied").
std::string io_error_kind_text(const std::error_code& error);

}  // namespace ostrel::canvas_frames
