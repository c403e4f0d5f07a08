#pragma once
// The last 20 notable problems (a failed pairing or runtime start, a panic, an error the
// page reported, calls of features not available yet), kept in memory so the
// diagnostics report can show them without reading files. A restart empties it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct RecentLogEntry {
  std::string source;   // who pushed it: "panic", "frontend", "pairing", "runtime-start", …
  std::string message;  // already passed through redact_secrets
  std::string at;       // local "%Y-%m-%d %H:%M:%S" of the push
};

inline constexpr std::size_t kRecentLogCapacity = 20;

// Redacts the message and appends it, pushing out the oldest entry beyond 20. Any thread.
void push_recent_log(std::string_view source, std::string_view message);
// A copy of the ring, oldest first.
std::vector<RecentLogEntry> recent_log_snapshot();

}  // namespace ostrel::core
