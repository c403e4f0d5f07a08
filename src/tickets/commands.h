#pragma once
// The page's ticket board: list and detail (read only), the four state changes by hand
// (each announced as "ticket:changed" after its commit), the distillation threshold, and
// writing a supervisor's persona files. Each call opens its own store; all touch files,
// so their rows run them on the blocking pool.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"
#include "core/runtime.h"
#include "shell/command.h"
#include "shell/shell.h"
#include "tickets/tickets.h"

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

// The board's records as the page receives them.

// Who may take a ticket now, and who is held back at which level.
struct BlockedWorker {
  std::string agent, level;
};
struct DispatchPicture {
  std::vector<std::string> capable;
  std::vector<BlockedWorker> blocked;
};

// A ticket on the board: its own columns, and what the board's picture adds to them.
struct TicketSummary {
  Ticket ticket;
  std::optional<std::int64_t> duration_ms;
  bool waiting_for_worker = false;
  std::optional<TicketEvent> last_event;
};

struct TicketListing {
  std::vector<TicketSummary> tickets;
  DispatchPicture dispatch;
  std::int64_t total = 0;
};

struct TicketDetail {
  TicketSummary ticket;
  std::vector<TicketCheck> checks;
  std::vector<TicketEvent> events;
  std::vector<TicketRun> runs;
};

struct DistillConfig {
  std::int64_t every_n = 0;
};

struct SupervisorFilesWritten {
  std::vector<std::string> written, skipped;
};

shell::Answered<TicketListing> cmd_ticket_list(std::optional<std::int64_t> limit);
shell::Answered<TicketDetail> cmd_ticket_detail(std::string id);
shell::Answered<std::nullptr_t> cmd_ticket_retry(std::string id);
shell::Answered<std::nullptr_t> cmd_ticket_accept(std::string id);
shell::Answered<std::nullptr_t> cmd_ticket_reject(std::string id, std::string reason);
shell::Answered<std::nullptr_t> cmd_ticket_waive(std::string id, std::string actor, std::string reason);
shell::Answered<DistillConfig> cmd_distill_config_get();
shell::Answered<DistillConfig> cmd_distill_config_set(std::int64_t every_n);
// What a force-cancel found the ticket in, and why the worker's turn may still run.
struct ForceCancelAnswer {
  std::string from;
  std::optional<std::string> warning;
};

// Cancel a ticket that waits; force-cancel one whatever it does.
core::Task<shell::Answered<std::nullptr_t>> cmd_ticket_cancel(std::string id);
core::Task<shell::Answered<ForceCancelAnswer>> cmd_ticket_force_cancel(std::string id);
shell::Answered<SupervisorFilesWritten> cmd_supervisor_apply_files(std::string target_dir,
                                                                   std::map<std::string, std::string> files);

// Binds the ticket-change hook to the application's windows (set-up).
void install_ticket_changed_emitter(const shell::AppHandle& app);

}  // namespace ostrel::tickets

namespace ostrel::core {

template <>
struct JsonShape<tickets::TicketEvent> {
  using E = tickets::TicketEvent;
  static constexpr std::string_view name = "TicketEvent";
  static constexpr JsonRecord table{
      Field{"id", &E::id},     Field{"ticket_id", &E::ticket_id}, Field{"at", &E::at},
      Field{"kind", &E::kind}, Field{"actor", &E::actor},         Field{"detail", &E::detail},
  };
};

template <>
struct JsonShape<tickets::TicketRun> {
  using R = tickets::TicketRun;
  // A cost that is not a finite number goes out as null.
  static constexpr auto finite_cost = [](const R& r) {
    return std::isfinite(r.cost_usd) ? std::optional<double>(r.cost_usd) : std::nullopt;
  };
  static constexpr std::string_view name = "TicketRun";
  static constexpr JsonRecord table{
      Field{"id", &R::id},
      Field{"ticket_id", &R::ticket_id},
      Field{"attempt", &R::attempt},
      Field{"worker", &R::worker},
      Field{"session_id", &R::session_id},
      Field{"state", &R::state},
      Field{"started_at", &R::started_at},
      Field{"ended_at", &R::ended_at},
      Field{"cost_usd", finite_cost},
      Field{"error", &R::error},
  };
};

template <>
struct JsonShape<tickets::TicketCheck> {
  using C = tickets::TicketCheck;
  static constexpr std::string_view name = "TicketCheck";
  static constexpr JsonRecord table{
      Field{"id", &C::id},           Field{"ticket_id", &C::ticket_id},
      Field{"attempt", &C::attempt}, Field{"idx", &C::idx},
      Field{"kind", &C::kind},       Field{"ok", &C::ok},
      Field{"detail", &C::detail},   Field{"checked_at", &C::checked_at},
  };
};

template <>
struct JsonShape<tickets::BlockedWorker> {
  static constexpr std::string_view name = "BlockedWorker";
  static constexpr JsonRecord table{Field{"agent", &tickets::BlockedWorker::agent},
                                    Field{"level", &tickets::BlockedWorker::level}};
};

template <>
struct JsonShape<tickets::DispatchPicture> {
  using P = tickets::DispatchPicture;
  // Why nothing can be dispatched, or null while some worker can take a ticket.
  static constexpr auto reason = [](const P& p) -> std::optional<std::string> {
    if (!p.capable.empty()) return std::nullopt;
    return p.blocked.empty() ? "no_worker" : "no_capable_worker";
  };
  static constexpr std::string_view name = "Dispatch";
  static constexpr JsonRecord table{Field{"capable", &P::capable}, Field{"blocked", &P::blocked},
                                    Field{"reason", reason}};
};

template <>
struct JsonShape<tickets::TicketSummary> {
  using S = tickets::TicketSummary;
  template <auto Member>
  static constexpr auto column = [](const S& s) -> const auto& { return s.ticket.*Member; };
  using T = tickets::Ticket;
  static constexpr std::string_view name = "Ticket";
  static constexpr JsonRecord table{
      Field{"id", column<&T::id>},
      Field{"short_no", column<&T::short_no>},
      Field{"title", column<&T::title>},
      Field{"state", column<&T::state>},
      Field{"requester", column<&T::requester>},
      Field{"assignee", column<&T::assignee>},
      Field{"attempt", column<&T::attempt>},
      Field{"max_attempts", column<&T::max_attempts>},
      Field{"priority", column<&T::priority>},
      Field{"created_at", column<&T::created_at>},
      Field{"updated_at", column<&T::updated_at>},
      Field{"started_at", column<&T::started_at>},
      Field{"ended_at", column<&T::ended_at>},
      Field{"duration_ms", &S::duration_ms},
      Field{"last_error", column<&T::last_error>},
      Field{"last_error_code", column<&T::last_error_code>},
      Field{"summary", column<&T::summary>},
      Field{"waiting_for_worker", &S::waiting_for_worker},
      Field{"last_event", &S::last_event},
      Field{"verify_budget_secs", column<&T::verify_budget_secs>},
      Field{"waiting_delay_secs", column<&T::waiting_delay_secs>},
      Field{"depends_on_title", column<&T::depends_on_title>},
      // Only this tells a waived ticket from a done one; the board shows it as such.
      Field{"waived_at", column<&T::waived_at>},
  };
};

template <>
struct JsonShape<tickets::TicketListing> {
  using L = tickets::TicketListing;
  static constexpr std::string_view name = "TicketListResult";
  static constexpr JsonRecord table{Field{"tickets", &L::tickets}, Field{"dispatch", &L::dispatch},
                                    Field{"total", &L::total}};
};

template <>
struct JsonShape<tickets::TicketDetail> {
  using D = tickets::TicketDetail;
  static constexpr std::string_view name = "TicketDetail";
  static constexpr JsonRecord table{
      Field{"ticket", &D::ticket},
      Field{"task_text", [](const D& d) -> const auto& { return d.ticket.ticket.task_text; }},
      Field{"scope", [](const D& d) -> const auto& { return d.ticket.ticket.scope; }},
      Field{"acceptance", [](const D& d) -> const auto& { return d.ticket.ticket.acceptance; }},
      Field{"checks", &D::checks},
      Field{"events", &D::events},
      Field{"runs", &D::runs},
  };
};

template <>
struct JsonShape<tickets::ForceCancelAnswer> {
  static constexpr std::string_view name = "ForceCancelAnswer";
  static constexpr JsonRecord table{Field{"from", &tickets::ForceCancelAnswer::from},
                                    Field{"warning", &tickets::ForceCancelAnswer::warning}};
};

template <>
struct JsonShape<tickets::DistillConfig> {
  static constexpr std::string_view name = "DistillConfig";
  static constexpr JsonRecord table{Field{"everyN", &tickets::DistillConfig::every_n}};
};

template <>
struct JsonShape<tickets::SupervisorFilesWritten> {
  using W = tickets::SupervisorFilesWritten;
  static constexpr std::string_view name = "SupervisorFilesWritten";
  static constexpr JsonRecord table{Field{"written", &W::written}, Field{"skipped", &W::skipped}};
};

}  // namespace ostrel::core
