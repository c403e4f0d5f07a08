/*
 * Offers configuration reads, writes and the write lock to callers that do not handle the area's
 * own error types: failures come out as user texts, empty optionals or a time-out flag. A caller
 * gets a ConfigEditTarget first and hands it to the key read or the batch write, which each build
 * a CliTarget from it.
 */
#include "brindlex/brindlex.h"
#include "brindlex/config/config_cli.h"

namespace ostrel::brindlex {

// The result has one entry per key, in the order of `keys`. A failed read, a secret and an absent
// key all give an empty entry, so this suits callers that need no reason: for {a, b} with b absent
// the result is {value of a, nullopt}.
std::vector<std::optional<core::Json>> read_config_values_or_none(const std::filesystem::path& binary,
                                                                  const std::filesystem::path& config_dir,
                                                                  const std::string& table,
                                                                  const std::vector<std::string>& keys) {
  // ConfigTableRead keeps a reference to the target, so it must be a named local that outlives
  // `read`.
  const CliTarget target = cli_target_new(binary, config_dir);
  ConfigTableRead read(target, table);
  std::vector<std::optional<core::Json>> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    auto value = read.get(key);
    if (value && value->is_value())
      out.emplace_back(std::move(value->value));
    else
      out.emplace_back(std::nullopt);
  }
  return out;
}

}  // namespace ostrel::brindlex

#include "brindlex/config/config.h"
#include "brindlex/config/config_error.h"

namespace ostrel::brindlex {

std::expected<ConfigEditTarget, std::string> config_edit_target(const Daemon& daemon) {
  auto dirs = require_runtime_config_dir(daemon.edit_facts());
  if (!dirs) return std::unexpected(fmt_config_edit_error(dirs.error()));
  return ConfigEditTarget{std::move(dirs->first), std::move(dirs->second)};
}

std::expected<ConfigKeyRead, std::string> read_config_key(const ConfigEditTarget& target, std::string_view key) {
  auto value = cli_config_get(cli_target_new(target.binary, target.config_dir), key);
  if (!value) return std::unexpected(fmt_config_write_error(value.error()));
  switch (value->kind) {
    case ConfigValue::Kind::Value: return ConfigKeyRead{ConfigKeyRead::Kind::Value, std::move(value->value)};
    // A secret is reported as such without a value; whether it is set is not passed on.
    case ConfigValue::Kind::Populated: return ConfigKeyRead{ConfigKeyRead::Kind::Secret, nullptr};
    // An absent key is no error: it leaves the switch and gives a default ConfigKeyRead.
    case ConfigValue::Kind::Absent: break;
  }
  return ConfigKeyRead{};
}

std::expected<void, std::string> set_config_values(const ConfigEditTarget& target,
                                                   const std::vector<std::pair<std::string, std::string>>& sets) {
  std::vector<ConfigChange> changes;
  for (const auto& [key, value] : sets) changes.push_back(ConfigChange::set(key, value));
  // The sets go out in their given order in one call, so one error text answers for the whole
  // batch.
  auto applied = apply_config_change(cli_target_new(target.binary, target.config_dir), changes);
  if (!applied) return std::unexpected(fmt_config_write_error(applied.error()));
  return {};
}

}  // namespace ostrel::brindlex

#include "brindlex/config/write_lock.h"

namespace ostrel::brindlex {

std::expected<void, ConfigLockError> with_config_write_lock(const std::filesystem::path& config_dir,
                                                            const std::function<void()>& change) {
  // The guard has to stay a named local, so that it lives until change() has returned or thrown.
  // When the lock is not obtained, change() is not run, and the flag in the error tells a time-out
  // from other failures.
  auto guard = acquire_write_lock(config_dir);
  if (!guard)
    return std::unexpected(ConfigLockError{guard.error().kind == WriteLockError::Kind::Timeout, guard.error().text});
  change();
  return {};
}

}  // namespace ostrel::brindlex
