#pragma once
// What the daemon start needs of the first-run preparation of the configuration area.
// Until that area builds the baseline (the provider preset, the first config.toml and the
// key check), this form only looks at the file that is there: an existing configuration
// is used as it is, a missing one is not created (the start then says so).
#include "brindlex/config_check.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::brindlex {

struct FirstRunOutcome {
  enum class Kind {
    Usable,       // config.toml exists (or was just created)
    NeedsKey,     // only the model API key is missing
    Invalid,      // field problems
    NotPrepared,  // no configuration and nothing here can create one yet
  };
  Kind kind = Kind::Usable;
  std::string key_page;                 // NeedsKey
  std::string reason;                   // NeedsKey: empty when the key is the only thing missing
  std::vector<ConfigProblem> problems;  // Invalid
};

struct BaselineConfigSpec {
  std::string family;
  std::string model;
  std::string base_url;
};
BaselineConfigSpec baseline_config_spec(std::string family, std::string model, std::string base_url);

// A failure is a plain message.
std::expected<FirstRunOutcome, std::string> firstrun_prepare_config(const std::filesystem::path& data_root,
                                                                    const std::filesystem::path& executable,
                                                                    const BaselineConfigSpec& spec);

}  // namespace ostrel::brindlex
