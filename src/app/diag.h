#pragma once
// The gateway diagnostics report: one read-only JSON answer to "why does the local
// gateway not work" (client, platform, folders, the located binary, the runtime slots,
// pairing, the last failed start and the recent problems). Every string in it is redacted.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/runtime.h"
#include "shell/command.h"

namespace ostrel::app {

// Keys in byte order throughout. May run the daemon's --version (up to 5 s) when the
// binary search has nothing memoised: call it off the GTK thread.
core::Json build_gateway_diag(std::string_view state, std::optional<std::string> last_error,
                              std::optional<std::filesystem::path> resource_dir);
// A deep copy with every string passed through redact_secrets.
core::Json redact_json_value(const core::Json& value);

}  // namespace ostrel::app
