#include "bots/commands.h"

#include "bots/bots.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "events/events.h"

#include <fmt/format.h>

namespace ostrel::bots {

namespace {

constexpr std::string_view kLog = "ostrelai_lib::bots::supervisors";

shell::Outcome change_answer(const std::expected<SupervisorChange, std::string>& change) {
  if (!change) return std::unexpected(shell::PageError(change.error()));
  emit_supervisors_changed(change->table);
  return core::Json{{"slot", change->slot}, {"table", supervisor_table_to_json(change->table)}};
}

}  // namespace

void install_supervisor_hook(const shell::AppHandle& app) {
  auto emitter = app::make_supervisors_emitter(
      [app](std::string event, core::OrderedJson payload) { app.emit(std::move(event), std::move(payload)); });
  install_supervisors_changed_hook([emitter](const core::Json& table) { emitter(table); });
}

shell::Outcome cmd_supervisor_register(std::string alias, std::optional<std::string> name,
                                       std::optional<std::string> bot_id, std::optional<std::string> label,
                                       std::optional<std::string> category) {
  const std::string shown(core::trim(alias));
  auto change = register_supervisor(supervisors_file(core::data_root()),
                                    SupervisorRegistration{std::move(alias), std::move(name), std::move(bot_id),
                                                           std::move(label), std::move(category)});
  if (change) {
    log::event(log::Level::Info, kLog, fmt::format("总管表已更新（slot {}）", change->slot),
               {log::text("alias", shown), log::display("slot", std::to_string(change->slot))});
  }
  return change_answer(change);
}

shell::Outcome cmd_supervisor_set_label(const shell::Invocation& inv, std::uint32_t number, std::string label) {
  if (number > 255) {
    return std::unexpected(
        shell::PageError(inv.invalid_arg("slot", fmt::format("invalid value: integer `{}`, expected u8", number))));
  }
  const auto slot = static_cast<std::uint8_t>(number);
  auto change = set_supervisor_label(supervisors_file(core::data_root()), slot, label);
  if (change) log::event(log::Level::Info, kLog, "总管标签已更新", {log::display("slot", std::to_string(slot))});
  return change_answer(change);
}

shell::Outcome cmd_get_wecom_accounts() { return shell::Answer::ordered(wecom_accounts_json(core::data_root())); }

}  // namespace ostrel::bots
