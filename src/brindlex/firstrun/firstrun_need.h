#pragma once
// The daemon start's view of the first-run preparation (brindlex/firstrun/firstrun.h): usable,
// waiting for the model key, or invalid.
#include "brindlex/config/config_check.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::brindlex {

struct FirstRunOutcome {
  enum class Kind {
    Usable,    // config.toml exists (or was just created)
    NeedsKey,  // only the model API key is missing
    Invalid,   // field problems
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
