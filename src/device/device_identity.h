#pragma once
// The installation's device id and display name, and the identity the companion service
// binds bots to. The id must stay the same from run to run: it is read from the machine
// (DMI product UUID, machine-id files) or, failing those, generated once and kept in
// "device.json" in the data root. Nothing is cached; every call reads its sources again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_record.h"

namespace ostrel::device {

// Where the id and the name are read from; the defaults are the real system files.
// Tests point every member into a fixture tree.
struct DeviceSources {
  std::filesystem::path dmi_product_uuid = "/sys/class/dmi/id/product_uuid";
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
  std::filesystem::path hostname_file = "/etc/hostname";
  // Program and arguments run when the hostname file gives nothing.
  std::vector<std::string> hostname_command = {"hostname"};
  // Folder holding "device.json"; none means the data root.
  std::optional<std::filesystem::path> data_root;
};

// The device id: the first source that yields one, taken as read (not hashed, not
// case-folded). Never fails: without any source an id is generated and persisted.
std::string machine_hash();
std::string machine_hash(const DeviceSources& sources);

// The host name, or "Unknown Device". Never fails.
std::string device_name();
std::string device_name(const DeviceSources& sources);

inline constexpr std::string_view kDeviceSuffix = "_ostrelai";

struct DeviceIdentity {
  std::string base;  // the device id without its product suffix
  std::string id;    // base + "_ostrelai"
  std::string name;  // the display name ending in " (AI)"
};

// Builds the identity from an id and a name as machine_hash/device_name give them; fails
// with the user-facing text for an empty id or a doubled suffix.
std::expected<DeviceIdentity, std::string> device_identity_from(std::string_view device_id, std::string_view name);
// machine_hash and device_name, then device_identity_from.
std::expected<DeviceIdentity, std::string> device_identity();
std::expected<DeviceIdentity, std::string> device_identity(const DeviceSources& sources);

// {"base", "id", "name"} in this order.
core::OrderedJson device_identity_json(const DeviceIdentity& identity);

}  // namespace ostrel::device

template <>
struct ostrel::core::JsonShape<ostrel::device::DeviceIdentity> {
  using D = device::DeviceIdentity;
  static constexpr std::string_view name = "DeviceIdentity";
  static constexpr JsonRecord table{Field{"base", &D::base}, Field{"id", &D::id}, Field{"name", &D::name}};
};

namespace ostrel::device {

// Replaces `target` with `value` pretty-printed (two-space indentation) through the
// hidden sibling ".<name>.tmp", with the default file permissions. Logs its failures
// and gives up; a reader never sees a half-written file.
void atomic_write_json(const std::filesystem::path& target, const core::Json& value);

}  // namespace ostrel::device
