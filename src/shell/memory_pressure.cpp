#include "shell/memory_pressure.h"

namespace ostrel::shell {

WebKitMemoryPressureSettings* new_memory_pressure_settings(const MemoryPressure& pressure) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, pressure.limit_mb);
  // Each threshold is checked against the other's current value and refused, with only a
  // warning, if it would cross it: the one that moves away from the other goes first.
  if (pressure.conservative < webkit_memory_pressure_settings_get_strict_threshold(settings)) {
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
  } else {
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
  }
  webkit_memory_pressure_settings_set_poll_interval(settings, pressure.poll_seconds);
  return settings;
}

}  // namespace ostrel::shell
