#include "binding/commands.h"

#include "binding/binding.h"
#include "core/paths.h"
#include "credentials/commands.h"
#include "device/device_identity.h"

#include <fmt/format.h>

namespace ostrel::binding {

namespace {

BindingContext context() {
  return BindingContext{core::data_root(), [] { return device::device_identity(); }, companion_client()};
}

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

shell::Outcome cmd_signin_with_kept(std::string base, std::string login_type, std::string account,
                                    std::optional<std::string> machine_hash, std::optional<std::string> device_name,
                                    std::optional<std::string> device_os) {
  KeptSignIn request{std::move(base),         std::move(login_type),  std::move(account),
                     std::move(machine_hash), std::move(device_name), std::move(device_os)};
  auto answer = sign_in_with_kept(companion_client(), request, &credentials::kept_signin_password);
  if (!answer) return std::unexpected(shell::PageError(std::move(answer.error())));
  return std::move(*answer);
}

}  // namespace ostrel::binding
