#pragma once
// The page's ticket board: list and detail (read only), the four state changes by hand
// (each announced as "ticket:changed" after its commit), the distillation threshold, and
// writing a supervisor's persona files. Each call opens its own store; all touch files,
// so their rows run them on the blocking pool.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/runtime.h"
#include "shell/command.h"
#include "shell/shell.h"

namespace ostrel::shell {

// A JSON object of texts, e.g. file name → content.
template <>
struct ArgReader<std::map<std::string, std::string>> {
  static std::expected<std::map<std::string, std::string>, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
      out.emplace(it.key(), it->get<std::string>());
    }
    return out;
  }
};

}  // namespace ostrel::shell

namespace ostrel::tickets {

shell::Outcome cmd_ticket_list(std::optional<std::int64_t> limit);
shell::Outcome cmd_ticket_detail(std::string id);
shell::Outcome cmd_ticket_retry(std::string id);
shell::Outcome cmd_ticket_accept(std::string id);
shell::Outcome cmd_ticket_reject(std::string id, std::string reason);
shell::Outcome cmd_ticket_waive(std::string id, std::string actor, std::string reason);
shell::Outcome cmd_distill_config_get();
shell::Outcome cmd_distill_config_set(std::int64_t every_n);
// Cancel a ticket that waits; force-cancel one whatever it does: {"from", "warning"}.
core::Task<shell::Outcome> cmd_ticket_cancel(std::string id);
core::Task<shell::Outcome> cmd_ticket_force_cancel(std::string id);
shell::Outcome cmd_supervisor_apply_files(std::string target_dir, std::map<std::string, std::string> files);

// Binds the ticket-change hook to the application's windows (set-up).
void install_ticket_changed_emitter(const shell::AppHandle& app);

}  // namespace ostrel::tickets
