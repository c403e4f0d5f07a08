#include "brindlex/brindlex.h"
#include "brindlex/config/config.h"
#include "brindlex/config/config_cli.h"
#include "brindlex/config/config_error.h"

#include <algorithm>
#include <mutex>

namespace ostrel::brindlex {

namespace {

struct Contributions {
  std::mutex mutex;
  std::vector<BootContribution> list;
};

Contributions& contributions() {
  static Contributions c;
  return c;
}

}  // namespace

std::expected<void, std::string> apply_config_edits(const ConfigEditTarget& target,
                                                    const std::vector<ConfigEdit>& edits) {
  std::vector<ConfigChange> changes;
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
  return DaemonCommandOutput{std::move(ran->out), std::move(ran->err), ran->success};
}

void install_boot_contribution(BootContribution contribution) {
  auto& c = contributions();
  std::lock_guard lock(c.mutex);
  auto same = std::find_if(c.list.begin(), c.list.end(), [&](const auto& b) { return b.name == contribution.name; });
  if (same != c.list.end()) {
    *same = std::move(contribution);
  } else {
    c.list.push_back(std::move(contribution));
  }
}

std::vector<BootContribution> boot_contributions() {
  auto& c = contributions();
  std::lock_guard lock(c.mutex);
  return c.list;
}

}  // namespace ostrel::brindlex
