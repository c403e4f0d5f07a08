#include "core/log.h"

#include <atomic>
#include <mutex>

namespace ostrel::log {

namespace {
std::mutex g_install_mutex;
// Set once and never cleared, so readers can use the raw pointer without a lock. The owner
// is never destroyed either: a pool thread may still log while statics go away at exit.
std::atomic<Sink*> g_sink{nullptr};
std::shared_ptr<Sink>& owner() {
  static auto* held = new std::shared_ptr<Sink>;
  return *held;
}
}  // namespace

bool install_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_install_mutex);
  std::shared_ptr<Sink>& held = owner();
  if (held) return false;
  held = std::move(sink);
  g_sink.store(held.get(), std::memory_order_release);
  return true;
}

bool enabled(Level level, std::string_view target) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void emit(Event event) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s != nullptr) s->write(event);
}

}  // namespace ostrel::log
