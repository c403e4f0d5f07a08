/*
 * Decides whether a start can go ahead from the mere presence of config/config.toml under the data
 * root. Nothing is created here, and no path returns the error side of the result.
 */
#include "brindlex/firstrun_need.h"

#include "brindlex/pair.h"
#include "core/log.h"

#include <sys/stat.h>

#include <atomic>

namespace ostrel::brindlex {

namespace {
constexpr std::string_view kLog = "ostrelai_lib::brindlex::firstrun";
}

BaselineConfigSpec baseline_config_spec(std::string family, std::string model, std::string base_url) {
  return {std::move(family), std::move(model), std::move(base_url)};
}

std::expected<FirstRunOutcome, std::string> firstrun_prepare_config(const std::filesystem::path& data_root,
                                                                    const std::filesystem::path&,
                                                                    const BaselineConfigSpec&) {
  struct stat st {};
  // Success means only that the path exists, since its contents are not read. Any stat failure,
  // not just a missing file, ends in NotPrepared.
  if (::stat((data_root / "config" / "config.toml").c_str(), &st) == 0) {
    // The marker records the configuration the start prepared; its failure is not fatal.
    (void)refresh_config_init_marker(data_root);
    return FirstRunOutcome{FirstRunOutcome::Kind::Usable};
  }
  static std::atomic<bool> told{false};
  // exchange returns the previous value, so one caller logs per process even when several arrive
  // together.
  if (!told.exchange(true)) {
    log::info(kLog, "firstrun: 首启基线配置的生成（baseline_config_changes / firstrun_prepare_config）尚未提供，不会创建 config.toml");
  }
  return FirstRunOutcome{FirstRunOutcome::Kind::NotPrepared};
}

}  // namespace ostrel::brindlex
