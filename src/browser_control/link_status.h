#pragma once
// Whether the extension link's process runs at the installed extension's version, is stale,
// or a foreign process holds its port. Reads only: bridge.json, /proc and one 200 ms probe.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/json.h"

namespace ostrel::browser_control {

// The status record {state, pid, port, version, installed, extensionDir}, or the
// conflict error {kind: "bridge-port-conflict", message}.
std::expected<core::OrderedJson, core::OrderedJson> extension_link_status();
std::expected<core::OrderedJson, core::OrderedJson> extension_link_status_at(const std::filesystem::path& data_root,
                                                                             const std::filesystem::path& skill_dir);
// The bridge-port-conflict error as the page gets it.
core::OrderedJson link_port_conflict_json(std::uint16_t port, std::uint32_t pid);

}  // namespace ostrel::browser_control
