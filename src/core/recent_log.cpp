#include "core/recent_log.h"

#include <chrono>
#include <deque>

#include "core/guarded.h"
#include "core/redact.h"
#include "core/time.h"

namespace ostrel::core {

namespace {

Guarded<std::deque<RecentLogEntry>>& ring() {
  static Guarded<std::deque<RecentLogEntry>> r;
  return r;
}

}  // namespace

void push_recent_log(std::string_view source, std::string_view message) {
  // Redaction and the clock stay outside the lock: it is held only to trim and append.
  RecentLogEntry entry{std::string(source), redact_secrets(message), local_datetime(std::chrono::system_clock::now())};
  ring().with([&](std::deque<RecentLogEntry>& entries) {
    while (entries.size() >= kRecentLogCapacity) entries.pop_front();
    entries.push_back(std::move(entry));
  });
}

std::vector<RecentLogEntry> recent_log_snapshot() {
  return ring().with([](const std::deque<RecentLogEntry>& entries) {
    return std::vector<RecentLogEntry>(entries.begin(), entries.end());
  });
}

}  // namespace ostrel::core
