/*
 * Adapts the preparation in the inner firstrun namespace to the smaller result type the daemon
 * start uses. The call goes inward with a rebuilt spec, and on the way back the error becomes
 * plain text and the state one of three kinds.
 */
#include "brindlex/firstrun/firstrun_need.h"

#include "brindlex/firstrun/firstrun.h"

namespace ostrel::brindlex {

BaselineConfigSpec baseline_config_spec(std::string family, std::string model, std::string base_url) {
  return {std::move(family), std::move(model), std::move(base_url)};
}

// The daemon start's view of the first-run preparation.
std::expected<FirstRunOutcome, std::string> firstrun_prepare_config(const std::filesystem::path& data_root,
                                                                    const std::filesystem::path& executable,
                                                                    const BaselineConfigSpec& spec) {
  // The firstrun:: qualifier matters: without it the name would resolve to this function itself.
  auto report = firstrun::firstrun_prepare_config(
      data_root, executable, firstrun::baseline_config_spec(spec.family, spec.model, spec.base_url));
  if (!report) return std::unexpected(report.error().text());
  const firstrun::ConfigState& state = report->state;
  switch (state.kind) {
    case firstrun::ConfigState::Kind::NeedsKey:
      // Only the fields belonging to the kind are filled; the rest stay empty.
      return FirstRunOutcome{FirstRunOutcome::Kind::NeedsKey, state.key_url, state.reason, {}};
    case firstrun::ConfigState::Kind::Invalid:
      return FirstRunOutcome{FirstRunOutcome::Kind::Invalid, {}, {}, state.problems};
    // Ready leaves the switch and becomes Usable below.
    case firstrun::ConfigState::Kind::Ready: break;
  }
  return FirstRunOutcome{FirstRunOutcome::Kind::Usable};
}

}  // namespace ostrel::brindlex
