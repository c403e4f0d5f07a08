#pragma once
// The page's monitor commands: the list and one monitor's detail, pause, resume, delete,
// mute, and the notification inbox. Each opens monitors.db itself; a failure answers one
// text.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "monitors/monitor.h"
#include "shell/command.h"

namespace ostrel::monitor {

core::OrderedJson monitor_to_json(const monitor::Monitor& m);

shell::Outcome cmd_monitor_list(std::optional<std::string> filter);
shell::Outcome cmd_monitor_get(std::string id);
shell::Outcome cmd_monitor_pause(std::string id);
shell::Outcome cmd_monitor_resume(std::string id);
shell::Outcome cmd_monitor_delete(std::string id);
shell::Outcome cmd_monitor_mute(std::string id, std::optional<std::uint32_t> hours);
shell::Outcome cmd_monitor_notifications(std::optional<std::uint64_t> limit);
shell::Outcome cmd_monitor_notifications_unread();
shell::Outcome cmd_monitor_notifications_read_all();

// The same with the clock given (tests).
shell::Outcome monitor_mute_at(std::string id, std::optional<std::uint32_t> hours, core::SystemTime now);

}  // namespace ostrel::monitor
