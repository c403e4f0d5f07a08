#pragma once
// Each chat session's tool calls, matched with their results: the page forwards every
// frame of a session, and reads back the session's calls with their statuses, arguments
// and durations. Memory only; one process-wide registry behind one lock.
#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::tool_events {

inline constexpr std::uint64_t kCallTimeoutMs = 3'000;
inline constexpr std::size_t kSummaryChars = 200;

// "ok", "failed", "denied", "degraded" or "unknown", from the tool's name and its output.
std::string_view classify_tool_status(std::string_view name, const std::optional<std::string>& output);

struct ArgsSummary {
  std::string text;
  std::uint32_t count = 0;
  bool truncated = false;
};
// One line for the arguments: an object's entries by key (without "approved") as
// key=value; null "(无参数)"; anything else its compact JSON. Cut at 200 characters.
ArgsSummary summarize_tool_args(const core::Json& args);
// Cut to `max_chars` characters (code points, not bytes) plus "…" when longer.
std::pair<std::string, bool> truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// The commands' work, with the clock given (the commands read the wall clock).
core::OrderedJson ingest(const std::string& session_id, const core::Json& frame, std::uint64_t now_ms);
core::OrderedJson sweep(const std::string& session_id, std::uint64_t now_ms);
core::OrderedJson snapshot(const std::string& session_id);
void forget(const std::string& session_id);

}  // namespace ostrel::tool_events
