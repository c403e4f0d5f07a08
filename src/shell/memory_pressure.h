#pragma once
// When WebKit's processes give back what they keep for speed. WebKit lets go of decoded
// pictures, dead resources, compiled code, layer tiles, glyph caches and malloc's free
// pages only under memory pressure, which by default begins at a third of 3 GiB: a long
// session's web process kept growing with nothing of the page's own left behind.
#include <webkit2/webkit2.h>

namespace ostrel::shell {

struct MemoryPressure {
  unsigned limit_mb;    // the footprint (private memory) the thresholds are fractions of
  double conservative;  // from here the process drops its non-critical caches at each poll
  double strict;        // from here it releases all it can and collects
  double poll_seconds;
};

// The page at rest, the material pane's 2,000 pictures loaded, holds about 125 MiB of
// private memory. Releases from 100 MiB and full ones from 150 MiB give back what the
// process keeps beyond that within a minute or two; it is never killed for its size.
inline constexpr MemoryPressure kWebMemoryPressure{200, 0.5, 0.75, 5};

// A new settings object holding `pressure` (free it with
// webkit_memory_pressure_settings_free).
WebKitMemoryPressureSettings* new_memory_pressure_settings(const MemoryPressure& pressure);

}  // namespace ostrel::shell
