#include "core/recent_log.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "core/redact.h"
#include "core/time.h"

namespace ostrel::core {

namespace {

struct Ring {
  std::mutex mutex;
  std::deque<RecentLogEntry> entries;
};

Ring& ring() {
  static Ring r;
  return r;
}

}  // namespace

void push_recent_log(std::string_view source, std::string_view message) {
  // Redaction and the clock stay outside the lock: it is held only to trim and append.
  RecentLogEntry entry{std::string(source), redact_secrets(message), local_datetime(std::chrono::system_clock::now())};
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  while (r.entries.size() >= kRecentLogCapacity) r.entries.pop_front();
  r.entries.push_back(std::move(entry));
}

std::vector<RecentLogEntry> recent_log_snapshot() {
  Ring& r = ring();
  std::lock_guard lock(r.mutex);
  return {r.entries.begin(), r.entries.end()};
}

}  // namespace ostrel::core
