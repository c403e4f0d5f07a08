#include "binding/binding.h"

#include "core/fs.h"
#include "core/json_record.h"
#include "core/paths.h"
#include "core/strict_json.h"
#include "core/text.h"
#include "core/try.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel::binding {

namespace {

constexpr std::string_view kFileName = "binding.json";

constexpr std::array kFields{
    core::RecordField{"legacyPrefix", core::FieldKind::OptionalBool},
    core::RecordField{"deviceIdMode", core::FieldKind::OptionalString},
};
constexpr core::RecordShape kShape{"BindingSettings", kFields};

std::string error_text(const core::AtomicWriteError& e) { return e.error.message(); }

constexpr core::JsonRecord kSettingsJson{
    core::Field{"legacyPrefix", &BindingSettings::legacy_prefix},
    core::Field{"deviceIdMode", &BindingSettings::device_id_mode},
};

}  // namespace

core::OrderedJson binding_settings_json(const BindingSettings& s) { return kSettingsJson.of(s); }

std::string binding_settings_text(const BindingSettings& s) { return core::to_pretty(binding_settings_json(s)); }

fs::path binding_settings_path(const fs::path& data_root) { return data_root / kFileName; }

BindingSettings load_binding_settings(const fs::path& data_root) {
  BindingSettings settings;
  auto text = core::read_file(binding_settings_path(data_root));
  if (!text || !core::is_valid_utf8(*text)) return settings;
  auto values = core::parse_record(*text, kShape);
  if (!values) return settings;
  if ((*values)[0].is_boolean()) settings.legacy_prefix = (*values)[0].get<bool>();
  if ((*values)[1].is_string()) settings.device_id_mode = (*values)[1].get<std::string>();
  return settings;
}

std::expected<void, std::string> save_binding_settings(const fs::path& data_root, const BindingSettings& settings) {
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return std::unexpected(ec.message());
  // A unique, exclusively created temporary name: two writers never share one file.
  core::AtomicWriteOptions options;
  options.mode = core::default_file_mode();
  options.fsync = true;
  options.exclusive = true;
  auto written = core::write_file_atomic(binding_settings_path(data_root), binding_settings_text(settings), options);
  if (!written) return std::unexpected(error_text(written.error()));
  return {};
}

std::expected<BindingSettings, std::string> update_binding_settings(
    const fs::path& data_root, const std::function<void(BindingSettings&)>& change) {
  std::lock_guard lock(core::file_mutex(binding_settings_path(data_root)));
  BindingSettings settings = load_binding_settings(data_root);
  change(settings);
  OSTREL_CHECK(save_binding_settings(data_root, settings));
  return settings;
}

const std::string& select_device_id(const DeviceIdentity& identity, const BindingSettings& settings) {
  return settings.device_id_mode == std::string("raw") ? identity.base : identity.id;
}

}  // namespace ostrel::binding
