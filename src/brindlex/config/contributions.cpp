/*
 * Passes batches of edits and daemon commands to the command-line layer with errors as user texts,
 * and keeps the process-wide list of boot contributions, which is filled by name and handed out as
 * copies.
 */
#include "brindlex/brindlex.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"
#include "core/guarded.h"

#include <algorithm>

namespace ostrel::brindlex {

namespace {

// A function-local static is built on first use, so contributions can be installed even while
// other static objects are being initialised.
core::Guarded<std::vector<BootContribution>>& contributions() {
  static core::Guarded<std::vector<BootContribution>> c;
  return c;
}

}  // namespace

std::expected<void, std::string> apply_config_edits(const ConfigEditTarget& target,
                                                    const std::vector<ConfigEdit>& edits) {
  std::vector<ConfigChange> changes;
  // An init edit passes on its key alone; its value is ignored.
  for (const auto& e : edits) changes.push_back(e.init ? ConfigChange::init(e.key) : ConfigChange::set(e.key, e.value));
  auto applied = apply_config_change(cli_target_new(target.binary, target.config_dir), changes);
  if (!applied) return std::unexpected(fmt_config_write_error(applied.error()));
  return {};
}

std::expected<DaemonCommandOutput, std::string> run_daemon_command(const ConfigEditTarget& target,
                                                                   std::string_view step,
                                                                   const std::vector<std::string>& args) {
  auto ran = run_brindlex_subcommand(cli_target_new(target.binary, target.config_dir), step, args);
  if (!ran) return std::unexpected(fmt_config_write_error(ran.error()));
  // A child that ran and exited with a failure can still arrive here, so callers must look at
  // `success` too.
  return DaemonCommandOutput{std::move(ran->out), std::move(ran->err), ran->success};
}

void install_boot_contribution(BootContribution contribution) {
  // Lookup and write share one with() call, so the list cannot change between them. A known name
  // is replaced in place: installing A, B and A again leaves the new A first.
  contributions().with([&](std::vector<BootContribution>& list) {
    auto same = std::find_if(list.begin(), list.end(), [&](const auto& b) { return b.name == contribution.name; });
    if (same != list.end()) {
      *same = std::move(contribution);
    } else {
      list.push_back(std::move(contribution));
    }
  });
}

std::vector<BootContribution> boot_contributions() { return contributions().copy(); }

}  // namespace ostrel::brindlex
