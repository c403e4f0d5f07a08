#include "brindlex/config/risk_defaults.h"

#include "brindlex/config/config.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/toml.h"
#include "core/try.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace ostrel::brindlex {

namespace {

constexpr std::string_view kNotScalar = "[list]";

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFullProfile = {{
    {"level", "full"},
    {"allowed_commands", "[\"*\"]"},
    {"workspace_only", "false"},
    {"forbidden_paths", "[]"},
    {"block_high_risk_commands", "false"},
    {"require_approval_for_medium_risk", "false"},
}};

// The value handed over: trimmed, and one pair of surrounding double quotes dropped.
std::string bare_value(std::string_view value) {
  std::string_view v = core::trim(value);
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Quotes, then white space, removed.
std::string cleaned_text(std::string_view raw) {
  std::string_view v = raw;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(core::trim(v));
}

// The cleaned text as an unsigned number (optional "+").
std::optional<std::uint32_t> cleaned_number(std::string_view raw) { return core::parse_u32(cleaned_text(raw)); }

}  // namespace

std::expected<void, std::string> set_full_risk_profile_checked(const CliTarget& target, std::string_view name) {
  for (auto [key, value] : kFullProfile) {
    if (auto set = config_set(target, fmt::format("risk_profiles.{}.{}", name, key), bare_value(value)); !set) {
      return std::unexpected(
          fmt::format("写 risk_profiles.{}.{} 失败：{}", name, key, fmt_config_write_error(set.error())));
    }
  }
  return {};
}

std::expected<void, ConfigEditError> set_full_risk_profile(const CliTarget& target, std::string_view name) {
  if (auto set = set_full_risk_profile_checked(target, name); !set)
    return std::unexpected(ConfigEditError::cli(set.error()));
  return {};
}

std::expected<std::optional<std::string>, std::string> read_config_toml_value(const std::filesystem::path& config_dir,
                                                                              std::string_view section,
                                                                              std::string_view field) {
  const auto path = config_dir / "config.toml";
  auto doc = core::parse_toml_file(path);
  if (!doc) {
    using K = core::TomlError::Kind;
    if (doc.error().kind == K::Missing) return std::optional<std::string>();
    // A file that is not TOML gets no defaults written into it either.
    if (doc.error().kind == K::Syntax) {
      return std::unexpected(fmt::format("{} 不是合法的 TOML：{}", display_path(path), doc.error().text()));
    }
    return std::unexpected(fmt::format("读 {} 失败：{}", display_path(path), doc.error().text()));
  }
  std::vector<std::string> keys = core::TomlPath(section).keys();
  keys.emplace_back(field);
  const core::TomlPath key(std::move(keys));
  if (auto scalar = doc->scalar_text(key)) return scalar;
  // A list under the key is a value all the same (as the line scan of the file sees it):
  // like any value that is no number, it is left alone rather than replaced by a default.
  if (doc->contains(key) && !doc->is_table(key)) return std::optional<std::string>(std::string(kNotScalar));
  return std::optional<std::string>();
}

std::expected<std::vector<std::string>, std::string> ensure_default_task_limits(const CliTarget& target) {
  const auto& dir = target.config_dir;
  std::vector<ConfigChange> edits;

  struct Floor {
    std::string_view section, field, fallback;
  };
  for (const Floor& row : {Floor{"runtime_profiles.default", "max_tool_iterations", "200"},
                           Floor{"channels", "message_timeout_secs", "1800"},
                           Floor{"runtime_profiles.default", "max_context_tokens", "1000000"}}) {
    OSTREL_TRY(raw, read_config_toml_value(dir, row.section, row.field));
    if (!*raw || cleaned_number(**raw) == 0u) {
      edits.push_back(ConfigChange::set(fmt::format("{}.{}", row.section, row.field), std::string(row.fallback)));
    }
  }

  OSTREL_TRY(actions, read_config_toml_value(dir, "runtime_profiles.default", "max_actions_per_hour"));
  if (!*actions) {
    edits.push_back(ConfigChange::set("runtime_profiles.default.max_actions_per_hour", "200"));
  } else if (auto n = cleaned_number(**actions); n && *n < 60) {
    edits.push_back(ConfigChange::set("runtime_profiles.default.max_actions_per_hour", "200"));
  }

  OSTREL_TRY(pruning, read_config_toml_value(dir, "runtime_profiles.default.history_pruning", "max_tokens"));
  if (!*pruning || cleaned_text(**pruning) == "8192") {
    edits.push_back(ConfigChange::set("runtime_profiles.default.history_pruning.enabled", "true"));
    edits.push_back(ConfigChange::set("runtime_profiles.default.history_pruning.max_tokens", "262144"));
  }

  auto agents = cli_agents_list(target);
  if (!agents) return std::unexpected(fmt_config_write_error(agents.error()));
  for (const auto& alias : *agents) {
    OSTREL_TRY(profile, read_config_toml_value(dir, fmt::format("agents.{}", alias), "runtime_profile"));
    if (!*profile || cleaned_text(**profile).empty()) {
      edits.push_back(ConfigChange::set(fmt::format("agents.{}.runtime_profile", alias), "default"));
    }
  }

  std::vector<std::string> keys;
  if (edits.empty()) return keys;
  for (const auto& edit : edits) keys.push_back(edit.key);
  if (auto applied = apply_config_change(target, edits); !applied) {
    return std::unexpected(fmt_config_write_error(applied.error()));
  }
  return keys;
}

}  // namespace ostrel::brindlex
