#include "binding/commands.h"

#include "binding/binding.h"
#include "core/paths.h"
#include "device/commands.h"

#include <fmt/format.h>

namespace ostrel::binding {

namespace {

// The identity the device-identity command answers: one derivation for both.
std::expected<DeviceIdentity, std::string> system_identity() {
  auto answered = device::cmd_get_device_identity();
  if (!answered) {
    const auto& v = answered.error().value;
    return std::unexpected(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return DeviceIdentity{std::move(answered->base), std::move(answered->id), std::move(answered->name)};
}

BindingContext context() { return BindingContext{core::data_root(), &system_identity, companion_client()}; }

shell::PageError refusal(const BindingError& e) { return shell::PageError::ordered(binding_error_json(e)); }

}  // namespace

shell::PageError binding_fault(std::string_view what) {
  return refusal(BindingError{"network", fmt::format("任务失败：{}", what)});
}

shell::Outcome cmd_binding_settings_get() {
  return shell::Answer::ordered(binding_settings_json(load_binding_settings(core::data_root())));
}

shell::Outcome cmd_binding_settings_set(bool legacy_prefix) {
  auto saved = update_binding_settings(core::data_root(), [&](BindingSettings& s) { s.legacy_prefix = legacy_prefix; });
  if (!saved) return std::unexpected(shell::PageError(fmt::format("保存绑定设置失败：{}", saved.error())));
  return shell::Answer::ordered(binding_settings_json(*saved));
}

shell::Outcome cmd_binding_reset_device_mode() {
  auto saved = update_binding_settings(core::data_root(), [](BindingSettings& s) { s.device_id_mode.reset(); });
  if (!saved) return std::unexpected(shell::PageError(fmt::format("重置设备模式失败：{}", saved.error())));
  return nullptr;
}

shell::Outcome cmd_binding_list() {
  auto rows = binding_list(context());
  if (!rows) return std::unexpected(refusal(rows.error()));
  return shell::Answer::ordered(bot_bindings_json(*rows));
}

shell::Outcome cmd_binding_bind(std::string bot_id, std::string alias, std::string uid) {
  auto bound = binding_bind(context(), bot_id, alias, uid);
  if (!bound) return std::unexpected(refusal(bound.error()));
  return shell::Answer::ordered(bind_result_json(*bound));
}

shell::Outcome cmd_binding_unbind(std::string agent_id) {
  auto done = binding_unbind(context(), agent_id);
  if (!done) return std::unexpected(refusal(done.error()));
  return nullptr;
}

}  // namespace ostrel::binding
