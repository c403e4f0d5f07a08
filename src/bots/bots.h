#pragma once
// The bots' settings kept directly in the data root: the supervisor table
// (supervisors.json, whose only writer this is) and the saved WeCom accounts (read only).
// Everything here touches files: call it on the blocking pool.
#include "core/json.h"
#include "tickets/tickets.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::bots {

namespace fs = std::filesystem;
using tickets::SupervisorSlot;
using tickets::SupervisorTable;

// <data root>/supervisors.json; the data root is created (0700) when missing.
fs::path supervisors_file(const fs::path& data_root);

// Validates, sorts and writes `table` through an exclusive 0600 temporary sibling that is
// fsynced and read back before the rename; the file is unchanged on any failure. The
// table as written, or the error's display text.
std::expected<SupervisorTable, std::string> write_supervisor_table(const fs::path& path, const SupervisorTable& table);
// {"version", "slots", extras...}.
core::Json supervisor_table_to_json(const SupervisorTable& table);

struct SupervisorChange {
  std::uint8_t slot = 0;
  SupervisorTable table;
};
struct SupervisorRegistration {
  std::string alias;
  std::optional<std::string> name, bot_id, label, category;
};
// Load, change, write under the file's process-wide lock. Corrupt or unreadable files are
// never overwritten.
std::expected<SupervisorChange, std::string> register_supervisor(const fs::path& path, const SupervisorRegistration& r);
std::expected<SupervisorChange, std::string> set_supervisor_label(const fs::path& path, std::uint8_t slot,
                                                                  const std::string& label);

// The page event `supervisors:changed`, installed at start-up.
using SupervisorsChangedHook = std::function<void(const core::Json& table)>;
void install_supervisors_changed_hook(SupervisorsChangedHook hook);
void emit_supervisors_changed(const SupervisorTable& table);

// WeCom accounts (wecom_accounts.json in the data root)

// The saved accounts with their secrets masked, in file order; one malformed element,
// a missing file or a parse failure all give the empty array. Never fails.
core::OrderedJson wecom_accounts_json(const fs::path& data_root);

}  // namespace ostrel::bots
