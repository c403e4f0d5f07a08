#include "gateway/device_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"

namespace ostrel::gateway {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "ostrelai_lib::gateway::device";

constexpr std::array<std::string_view, 2> kPlaceholderUuids = {
    "00000000-0000-0000-0000-000000000000",
    "03000200-0400-0500-0006-000700080009",
};

constexpr std::string_view kDeviceFile = "device.json";
constexpr std::string_view kUnknownDevice = "Unknown Device";
constexpr std::string_view kUnnamedDevice = "未知设备";
constexpr std::string_view kNameSuffix = " (AI)";

// A stuck `hostname` must not hold up the page's synchronous commands for long.
constexpr auto kHostnameTimeout = std::chrono::seconds(3);

// Concurrent first calls would each generate and persist a different id; one lock makes
// the second caller read back the first caller's id instead.
std::mutex generation_mutex;

// Trimmed file text; none when the file is missing or unreadable.
std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) return std::nullopt;
  return std::string(core::trim(*text));
}

fs::path device_file(const DeviceSources& sources) {
  return sources.data_root.value_or(core::data_root()) / kDeviceFile;
}

// The stored `device_id` exactly as stored, when it is a non-empty string.
std::optional<std::string> stored_device_id(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto value = core::parse_json(*text);
  if (!value) return std::nullopt;
  auto id = core::get_string(*value, "device_id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// A random version-4 UUID. The random source failing is not a reason to fail: the id
// then comes from the standard library's device, and as a last resort from the clock.
std::string generate_device_id() {
  try {
    return core::uuid_v4();
  } catch (const std::exception& e) {
    log::error(kLog, "machine_hash: random source failed: {}", e.what());
  }
  std::array<unsigned char, 16> b{};
  try {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  } catch (const std::exception&) {
    auto seed = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                (static_cast<std::uint64_t>(::getpid()) << 32);
    std::mt19937_64 generator(seed);
    for (auto& byte : b) byte = static_cast<unsigned char>(generator());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string h = core::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

// atomic_write_json, telling the caller whether the file was replaced.
bool write_json_file(const fs::path& target, const core::Json& value);

std::string persist_new_id(const DeviceSources& sources) {
  std::lock_guard lock(generation_mutex);
  const fs::path file = device_file(sources);
  // Another caller may have generated and stored one while we waited.
  if (auto stored = stored_device_id(file)) {
    log::info(kLog, "machine_hash: using pindle device_id");
    return *stored;
  }

  std::string id = generate_device_id();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);

  core::Json value = core::Json::object();
  if (auto text = core::read_file(file)) {
    if (auto parsed = core::parse_json(*text)) value = std::move(*parsed);
  }
  // Content that is valid JSON but not an object cannot hold the id; keeping it would
  // hand out a new id on every call, so it is replaced.
  if (!value.is_object()) {
    log::warn(kLog, "machine_hash: {} is not a JSON object, replacing it", file.string());
    value = core::Json::object();
  }
  value["device_id"] = id;
  // A failed write has been logged by the writer; claiming it was persisted would hide
  // why the next call hands out another id.
  if (write_json_file(file, value)) log::info(kLog, "machine_hash: persisted device_id to {}", file.string());
  log::info(kLog, "machine_hash: generated new device_id: {}", id);
  return id;
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  auto tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

}  // namespace

std::string machine_hash() { return machine_hash(DeviceSources{}); }

std::string machine_hash(const DeviceSources& sources) {
  if (auto dmi = read_trimmed(sources.dmi_product_uuid); dmi && !dmi->empty()) {
    bool placeholder = dmi->size() == 36 && (*dmi == kPlaceholderUuids[0] || *dmi == kPlaceholderUuids[1]);
    if (!placeholder) {
      log::info(kLog, "machine_hash: using DMI product_uuid");
      return *dmi;
    }
  }
  if (auto id = read_trimmed(sources.machine_id); id && !id->empty()) {
    log::info(kLog, "machine_hash: using /etc/machine-id");
    return *id;
  }
  if (auto id = read_trimmed(sources.dbus_machine_id); id && !id->empty()) {
    log::info(kLog, "machine_hash: using /var/lib/dbus/machine-id");
    return *id;
  }
  if (auto stored = stored_device_id(device_file(sources))) {
    log::info(kLog, "machine_hash: using pindle device_id");
    return *stored;
  }
  return persist_new_id(sources);
}

std::string device_name() { return device_name(DeviceSources{}); }

std::string device_name(const DeviceSources& sources) {
  if (auto name = read_trimmed(sources.hostname_file); name && !name->empty()) {
    log::info(kLog, "device_name: from /etc/hostname = {}", *name);
    return *name;
  }
  if (!sources.hostname_command.empty()) {
    core::SpawnSpec spec;
    spec.argv = sources.hostname_command;
    auto run = core::run_capture(std::move(spec), {.timeout = kHostnameTimeout});
    if (run && run->status.success()) {
      std::string name(core::trim(core::utf8_lossy(run->out)));
      if (!name.empty()) {
        log::info(kLog, "device_name: from hostname cmd = {}", name);
        return name;
      }
    }
  }
  log::warn(kLog, "device_name: unable to determine hostname");
  return std::string(kUnknownDevice);
}

std::expected<DeviceIdentity, std::string> device_identity_from(std::string_view device_id, std::string_view name) {
  std::string_view id = core::trim(device_id);
  if (id.empty()) return std::unexpected(std::string("设备标识为空，无法生成设备身份。"));
  std::string_view base = id;
  if (ends_with_ignore_ascii_case(base, kDeviceSuffix)) base.remove_suffix(kDeviceSuffix.size());
  if (base.empty() || ends_with_ignore_ascii_case(base, kDeviceSuffix)) {
    return std::unexpected(
        fmt::format("设备标识「{}」带有重复后缀（{}）。这是数据损坏，请重新识别设备。", id, kDeviceSuffix));
  }

  std::string display(core::trim(name));
  if (display.empty()) display = kUnnamedDevice;
  if (!ends_with_ignore_ascii_case(display, kNameSuffix)) display += kNameSuffix;
  return DeviceIdentity{
      .base = std::string(base),
      .id = fmt::format("{}{}", base, kDeviceSuffix),
      .name = std::move(display),
  };
}

std::expected<DeviceIdentity, std::string> device_identity() { return device_identity(DeviceSources{}); }

std::expected<DeviceIdentity, std::string> device_identity(const DeviceSources& sources) {
  std::string id = machine_hash(sources);
  std::string name = device_name(sources);
  return device_identity_from(id, name);
}

core::OrderedJson device_identity_json(const DeviceIdentity& identity) {
  core::OrderedJson out = core::OrderedJson::object();
  out["base"] = identity.base;
  out["id"] = identity.id;
  out["name"] = identity.name;
  return out;
}

void atomic_write_json(const fs::path& target, const core::Json& value) { (void)write_json_file(target, value); }

namespace {

bool write_json_file(const fs::path& target, const core::Json& value) {
  std::string bytes;
  try {
    bytes = core::to_pretty(value);
  } catch (const std::exception& e) {
    log::error(kLog, "atomic_write_json: serialize 失败: {}", e.what());
    return false;
  }
  auto name = target.filename().string();
  if (name.empty() || !core::is_valid_utf8(name)) {
    log::error(kLog, "atomic_write_json: 无效的 path {}", target.string());
    return false;
  }
  fs::path temp = target.parent_path() / fmt::format(".{}.tmp", name);
  auto written = core::write_file_atomic(target, bytes,
                                         {.temp_path = temp,
                                          .mode = core::default_file_mode(),
                                          .create_parent = false,
                                          .remove_temp_on_failure = true});
  if (!written) {
    const auto& failure = written.error();
    std::string why = core::os_error_text(failure.error.value());
    if (failure.step == core::AtomicWriteError::Step::Rename) {
      log::error(kLog, "atomic_write_json: rename 失败 {} -> {}: {}", temp.string(), target.string(), why);
    } else {
      log::error(kLog, "atomic_write_json: 写 .tmp 失败 {}: {}", temp.string(), why);
    }
    return false;
  }
  log::debug(kLog, "atomic_write_json: 写入 {}", target.string());
  return true;
}

}  // namespace

}  // namespace ostrel::gateway
