// The web context's memory thresholds reach WebKit as given: WebKit checks each threshold
// against the other's current value and drops one it refuses with only a warning.
#include <gtest/gtest.h>

#include "shell/memory_pressure.h"

namespace ostrel::shell {
namespace {

TEST(MemoryPressure, SettingsHoldWhatWasAsked) {
  struct Case {
    const char* what;
    MemoryPressure pressure;
  };
  const Case cases[] = {
      {"the web context's own", kWebMemoryPressure},
      {"a conservative threshold above WebKit's default strict one", {1024, 0.6, 0.8, 30}},
      {"a strict threshold below WebKit's default conservative one", {4096, 0.1, 0.2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebKitMemoryPressureSettings* settings = new_memory_pressure_settings(c.pressure);
    EXPECT_EQ(webkit_memory_pressure_settings_get_memory_limit(settings), c.pressure.limit_mb);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_conservative_threshold(settings), c.pressure.conservative);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_strict_threshold(settings), c.pressure.strict);
    EXPECT_DOUBLE_EQ(webkit_memory_pressure_settings_get_poll_interval(settings), c.pressure.poll_seconds);
    EXPECT_EQ(webkit_memory_pressure_settings_get_kill_threshold(settings), 0.0) << "never killed for its size";
    webkit_memory_pressure_settings_free(settings);
  }
}

}  // namespace
}  // namespace ostrel::shell
